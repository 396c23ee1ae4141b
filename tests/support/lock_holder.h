// A process apart from the test that holds a POSIX write lock on a file, as a
// registered application holds its entry, until the holder is destroyed.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace trvk::testing {

class LockHolder {
 public:
  // text, when given, makes the bytes the holder writes into the file once it
  // holds the lock, from its own pid (what an entry must name).
  explicit LockHolder(const std::string& path, std::string (*text)(pid_t) = nullptr) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      bool ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
      if (ok && text != nullptr) {
        const std::string bytes = text(getpid());
        ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
      }
      const char answer = ok ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    holdFd_ = hold[1];
    char answer = 'n';
    locked_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (holdFd_ >= 0) close(holdFd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int holdFd_ = -1;  // closing it tells the holder to let go
  bool locked_ = false;
};

}  // namespace trvk::testing
