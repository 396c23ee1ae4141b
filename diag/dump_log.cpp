#include "diag/dump_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process_manager.h"

namespace trvk {
namespace {

// Opens folder/name for appending, so that nothing planted in the folder can
// redirect the entry: the folder must be a real directory owned by us or by
// root and writable by no one else, and the file must be a regular file that
// is no symbolic link. -1 when either check fails.
int openDumpFile(const std::string& folder, const std::string& name) {
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return -1;
  struct stat dir;
  const bool trusted = fstat(dirFd, &dir) == 0 && S_ISDIR(dir.st_mode) &&
                       (dir.st_uid == geteuid() || dir.st_uid == 0) &&
                       (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  int fd = -1;
  if (trusted) {
    fd = openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                kDumpFileMode);
    struct stat file;
    if (fd >= 0 && (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))) {
      close(fd);
      fd = -1;
    }
  }
  close(dirFd);
  return fd;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

std::string dumpFolderPath() {
  const char* value = std::getenv(kDumpFolderVariable);
  if (value != nullptr && value[0] == '/') return value;
  return kDumpFolder;
}

int getPID(pid_t* out) {
  ProcessSerialNumber psn;
  GetCurrentProcess(&psn);
  return GetProcessPID(&psn, out);
}

DumpLog::DumpLog(std::string folder, std::FILE* notices)
    : folderPath(std::move(folder)), noticeStream(notices) {}

void DumpLog::setUp() {
  if (pid != 0) return;
  getPID(&pid);
  filePath_ = folderPath + "/dump_" + std::to_string(long(pid)) + ".txt";
}

const std::string& DumpLog::filePath() {
  setUp();
  return filePath_;
}

int DumpLog::write(std::string_view prefix, std::string_view message) {
  setUp();
  // An existing folder, or one that cannot be made, is no error here: the
  // open below decides.
  mkdir(folderPath.c_str(), kDumpFolderMode);

  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry.append(prefix).append(message).push_back('\n');

  const int fd = openDumpFile(folderPath, filePath_.substr(folderPath.size() + 1));
  if (fd >= 0) {
    // One write call per entry, so entries of processes that share a reused
    // pid never interleave within a line.
    writeAll(fd, entry);
    close(fd);
    return 0;
  }
  // The web server puts standard error in its error log; standard output is
  // the response and must stay clean.
  std::fputs("Can't open dump file: ", noticeStream);
  std::fwrite(entry.data(), 1, entry.size(), noticeStream);
  std::fflush(noticeStream);
  return 0;
}

int writeToDump(std::string_view prefix, std::string_view message) {
  static DumpLog log(dumpFolderPath());
  return log.write(prefix, message);
}

}  // namespace trvk
