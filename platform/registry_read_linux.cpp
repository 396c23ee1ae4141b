#include "platform/registry_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/registry_entry.h"
#include "platform/registry_held.h"
#include "platform/registry_names.h"
#include "platform/runtime_dir.h"

namespace trvk::registry {

OSErr openApps(std::string* apps) { return openRuntimeSubdir(kAppsFolder, apps, nullptr); }

// Only a file that can seek gets past pread, and the files read here are
// regular files, which give fewer bytes than asked only at their end: a
// short read ends the loop without another pread to confirm it. (A walk
// reads every entry, so that pread was a fifth of its system calls.)
//
// An entry has a few hundred bytes: the first read goes to a small buffer
// on the stack, and only a file that fills it is read on into the string. A
// string resized to the limit at once would be filled with zeros, pages of
// them.
bool readUpTo(int fd, std::size_t limit, std::string* text) {
  char first[1024];
  const std::size_t firstSize = std::min(sizeof first, limit + 1);
  ssize_t n = 0;
  do {
    n = pread(fd, first, firstSize, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  text->assign(first, std::size_t(n));
  if (std::size_t(n) < firstSize || firstSize == limit + 1) return true;
  text->resize(limit + 1);
  std::size_t have = std::size_t(n);
  while (have < text->size()) {
    const std::size_t asked = text->size() - have;
    n = pread(fd, text->data() + have, asked, off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += std::size_t(n);
    if (std::size_t(n) < asked) break;
  }
  text->resize(have);
  return true;
}

Lock lockHolder(int fd, pid_t* holder) {
  struct flock query {};
  query.l_type = F_RDLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (fcntl(fd, F_GETLK, &query) != 0) return Lock::kUnknown;
  if (query.l_type == F_UNLCK) return Lock::kFree;
  *holder = query.l_pid;
  return Lock::kHeld;
}

// A hash folder holds a name or two: it is read with getdents64 into a
// buffer on the stack, without the stream of 32 KiB and the look at the
// folder that opendir takes.
bool listHexNames(const std::string& folder, std::vector<std::uint64_t>* values, bool* missing) {
  values->clear();
  *missing = false;
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return false;
  }
  alignas(dirent64) char buffer[2048];
  for (;;) {
    const ssize_t got = getdents64(dir.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
      std::uint64_t value = 0;
      if (parseHex(item->d_name, &value)) values->push_back(value);
      at += item->d_reclen;
    }
  }
}

void removeIndexName(const std::string& apps, std::uint64_t serial, std::string_view bundlePath) {
  unlink(indexPathOf(apps, serial, bundlePath).c_str());
  rmdir(hashFolderOf(apps, bundlePath).c_str());
}

namespace {

void removeEntryFiles(const std::string& apps, std::uint64_t serial) {
  unlink(entryPath(apps, serial).c_str());
  unlink(socketPathOf(apps, serial).c_str());
}

}  // namespace

Liveness checkEntry(const std::string& apps, std::uint64_t serial, RegisteredProcess* entry) {
  // Opening its own entry file and closing it again would give up the lock.
  if (HeldRegistration own; heldRegistration(serial, &own)) {
    struct stat file {};
    if (lstat(entryPath(apps, serial).c_str(), &file) != 0) {
      return errno == ENOENT ? Liveness::kAbsent : Liveness::kInvalid;
    }
    if (S_ISREG(file.st_mode) && file.st_dev == own.device && file.st_ino == own.inode) {
      *entry = std::move(own.entry);
      return Liveness::kLive;
    }
  }
  Fd fd(open(entryPath(apps, serial).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? Liveness::kAbsent : Liveness::kInvalid;
  pid_t holder = 0;
  Lock lock = lockHolder(fd.get(), &holder);
  if (lock == Lock::kUnknown) return Liveness::kInvalid;
  bool own = lock == Lock::kFree && holdsRegistration(serial);
  std::string text;
  const bool parsed = readUpTo(fd.get(), kEntrySizeMax, &text) && text.size() <= kEntrySizeMax &&
                      parseEntry(text, serial, entry);
  if (lock == Lock::kFree && !own) {
    // Its index name is known only from its bundle path; an entry that does
    // not parse leaves it to removeStaleRegistrations.
    if (parsed) removeIndexName(apps, serial, entry->bundlePath);
    removeEntryFiles(apps, serial);
    return Liveness::kDead;
  }
  if (!parsed) return Liveness::kInvalid;
  // A lock held by anyone but the registered process proves nothing.
  if (own ? entry->pid != getpid() : entry->pid != holder) return Liveness::kInvalid;
  return Liveness::kLive;
}

OSErr listEntries(const std::string& apps, std::vector<std::uint64_t>* serials) {
  serials->clear();
  DIR* dir = opendir(apps.c_str());
  if (dir == nullptr) return errno == ENOENT ? noErr : ioErr;
  while (dirent* item = readdir(dir)) {
    std::uint64_t serial = 0;
    if (parseName(item->d_name, ".reg", &serial) && serial >= kFirstSerialNumber)
      serials->push_back(serial);
  }
  closedir(dir);
  std::sort(serials->begin(), serials->end());
  return noErr;
}

}  // namespace trvk::registry
