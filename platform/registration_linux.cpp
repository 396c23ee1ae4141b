// Registration: how this process enters the registry and leaves it, and
// the serial numbers it is given.
#include "platform/process_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"
#include "platform/registry_entry.h"
#include "platform/registry_held.h"
#include "platform/registry_names.h"
#include "platform/registry_read.h"
#include "platform/registry_walk.h"
#include "platform/runtime_dir.h"

namespace trvk {

using namespace registry;

namespace {

// A decimal 64-bit number and its line feed, with room to see a longer text
// as the corruption it is.
inline constexpr std::size_t kCounterTextMax = 32;
// A registration that finds its hash folder removed (by the withdrawal of
// the last entry of that hash, between its mkdir and its link) makes it
// again. Each turn needs another withdrawal to have come in between; this
// many in a row is no race but a folder that keeps failing.
inline constexpr int kIndexLinkAttempts = 16;

// Links file as index, making the index and hash folders when absent. The
// hash folder may vanish between its mkdir and the link (removeIndexName of
// another entry of the same hash): then both are made again.
OSErr linkIndexName(const std::string& apps, std::string_view bundlePath,
                    const std::string& file, const std::string& index) {
  const std::string folder = hashFolderOf(apps, bundlePath);
  for (int attempt = 0; attempt < kIndexLinkAttempts; ++attempt) {
    if (mkdir(indexFolderOf(apps).c_str(), 0700) != 0 && errno != EEXIST) return ioErr;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno == ENOENT) continue;  // the index folder itself went
      return ioErr;
    }
    if (link(file.c_str(), index.c_str()) == 0) return noErr;
    if (errno != ENOENT) return ioErr;
  }
  return ioErr;
}

// Takes the next serial number from the counter file (docs/platform.md,
// "Serial numbers").
OSErr nextSerialNumber(const std::string& runtimeDir, std::uint64_t* serial) {
  std::string path = runtimeDir + "/" + kCounterFile;
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return ioErr;
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ioErr;
  }
  std::string text;
  if (!readUpTo(fd.get(), kCounterTextMax, &text)) return ioErr;
  std::uint64_t last = kFirstSerialNumber - 1;
  if (!text.empty()) {
    // A counter that cannot be read is not guessed at: a guess could give a
    // number a second time.
    if (text.size() > kCounterTextMax || text.back() != '\n' ||
        !parseNumber(std::string_view(text).substr(0, text.size() - 1), &last))
      return ioErr;
    last = std::max(last, kFirstSerialNumber - 1);
  }
  if (last == UINT64_MAX) return ioErr;
  std::uint64_t next = last + 1;
  // A counter written by another hand may carry leading zeros, so its new
  // text can be shorter: cut what the old one leaves behind.
  const std::string nextText = std::to_string(next) + "\n";
  if (!writeAllAt(fd.get(), nextText, 0) || ftruncate(fd.get(), off_t(nextText.size())) != 0) {
    return ioErr;
  }
  *serial = next;
  return noErr;
}

enum class Naming { same, other, unknown };

// Whether path still names the file (dev, ino). A name that is gone, or
// holds another file, is `other`; a name that cannot be examined for any
// other reason tells nothing.
Naming naming(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Naming::other : Naming::unknown;
  return st.st_dev == device && st.st_ino == inode ? Naming::same : Naming::other;
}

// The file the application at entry->bundlePath runs, and its version:
// startedAs when the process found that file's version as it started
// (closer to what it runs than a look now, should a deploy land in between),
// else the version there now. Nothing is recorded when the bundle names no
// executable (a registration under any other path).
void recordExecutable(RegisteredProcess* entry, const ExecutableFile* startedAs) {
  std::string executable;
  if (locateExecutable(entry->bundlePath, &executable, nullptr) != noErr ||
      executable.find('\n') != std::string::npos)
    return;
  ExecutableVersion version;
  if (startedAs != nullptr && startedAs->path == executable) {
    version = startedAs->version;
  } else if (readExecutableVersion(executable, &version) != noErr) {
    return;
  }
  entry->executablePath = std::move(executable);
  entry->executableVersion = version;
}

}  // namespace

Registration::Registration(Registration&& other) noexcept
    : entry_(std::move(other.entry_)),
      fd_(std::exchange(other.fd_, -1)),
      filePath_(std::move(other.filePath_)),
      published_(std::exchange(other.published_, false)),
      retired_(std::exchange(other.retired_, false)),
      socketKnown_(std::exchange(other.socketKnown_, false)),
      socketDevice_(other.socketDevice_),
      socketInode_(other.socketInode_) {
  other.entry_ = RegisteredProcess{};
  other.filePath_.clear();
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    withdraw();
    entry_ = std::move(other.entry_);
    fd_ = std::exchange(other.fd_, -1);
    filePath_ = std::move(other.filePath_);
    published_ = std::exchange(other.published_, false);
    retired_ = std::exchange(other.retired_, false);
    socketKnown_ = std::exchange(other.socketKnown_, false);
    socketDevice_ = other.socketDevice_;
    socketInode_ = other.socketInode_;
    other.entry_ = RegisteredProcess{};
    other.filePath_.clear();
  }
  return *this;
}

Registration::~Registration() { withdraw(); }

OSErr Registration::reserve(const std::string& bundlePath, const ExecutableFile* startedAs,
                           bool takesFiles, int processes, bool takesStreams) {
  if (fd_ >= 0 || processes < 1) return paramErr;
  FSRef bundle;
  if (OSStatus err = FSPathMakeRef(bundlePath.c_str(), &bundle, nullptr); err != noErr)
    return static_cast<OSErr>(err);
  // The entry is made of lines.
  if (bundle.path.find('\n') != std::string::npos) return bdNamErr;
  std::string runtimeDir, apps;
  if (OSErr err = openRuntimeDir(&runtimeDir, nullptr); err != noErr) return err;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  // Every socket path in this folder has the same length: check it before a
  // serial number is spent.
  if (socketPathOf(apps, 0).size() >= kSocketPathMax || apps.find('\n') != std::string::npos)
    return bdNamErr;
  std::uint64_t serial = 0;
  if (OSErr err = nextSerialNumber(runtimeDir, &serial); err != noErr) return err;

  RegisteredProcess entry;
  entry.psn = psnOf(serial);
  entry.pid = getpid();
  entry.bundlePath = std::move(bundle.path);
  entry.socketPath = socketPathOf(apps, serial);
  entry.started = std::time(nullptr);
  recordExecutable(&entry, startedAs);
  entry.takesFiles = takesFiles;
  entry.processes = processes;
  entry.takesStreams = takesStreams;
  std::string pending = pendingPath(apps, serial);
  Fd fd(open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return ioErr;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.get(), F_SETLK, &lock) != 0 || !writeAllAt(fd.get(), formatEntry(entry), 0)) {
    unlink(pending.c_str());
    return ioErr;
  }
  recordHeld(entry, fd.get(), false);
  entry_ = std::move(entry);
  fd_ = fd.release();
  filePath_ = std::move(pending);
  published_ = false;
  return noErr;
}

OSErr Registration::publish() {
  if (fd_ < 0) return paramErr;
  if (published_) return noErr;
  std::string apps = appsFolderOf(entry_);
  std::string visible = entryPath(apps, serialOf(entry_.psn));
  // The index name is the same file, so it carries the lock. A search by
  // bundle path reads nothing else: an entry published without it would be
  // one the launcher never finds, so its absence fails the registration.
  const std::string index = indexPathOf(entry_);
  if (OSErr err = linkIndexName(apps, entry_.bundlePath, filePath_, index); err != noErr)
    return err;
  if (rename(filePath_.c_str(), visible.c_str()) != 0) {
    removeIndexName(apps, serialOf(entry_.psn), entry_.bundlePath);
    return ioErr;
  }
  filePath_ = std::move(visible);
  published_ = true;
  recordHeld(entry_, fd_, true);
  struct stat socket {};
  if (lstat(entry_.socketPath.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode)) {
    socketKnown_ = true;
    socketDevice_ = socket.st_dev;
    socketInode_ = socket.st_ino;
  }
  return noErr;
}

OSErr Registration::verify(std::string* why, bool withIndex) const {
  if (fd_ < 0 || !published_) return paramErr;
  struct stat own {};
  if (fstat(fd_, &own) != 0) return noErr;
  const std::string& socket = entry_.socketPath;
  const std::string index = indexPathOf(entry_);
  struct Name {
    const char* what;
    const std::string& path;
    bool known;
    dev_t device;
    ino_t inode;
  };
  const Name names[] = {
      {"entry file", filePath_, true, own.st_dev, own.st_ino},
      {"index name", index, withIndex && !retired_, own.st_dev, own.st_ino},
      {"socket", socket, socketKnown_, socketDevice_, socketInode_},
  };
  for (const Name& name : names) {
    if (name.known && naming(name.path, name.device, name.inode) == Naming::other) {
      if (why != nullptr)
        *why = std::string("its ") + name.what + " " + name.path + " was removed or replaced";
      return fnfErr;
    }
  }
  return noErr;
}

OSErr Registration::retire() {
  if (fd_ < 0 || !published_) return paramErr;
  if (retired_ || entry_.pid != getpid()) return noErr;
  struct stat own {};
  const std::string apps = appsFolderOf(entry_);
  const std::string index = indexPathOf(entry_);
  if (fstat(fd_, &own) == 0 && naming(index, own.st_dev, own.st_ino) == Naming::same)
    unlink(index.c_str());
  rmdir(hashFolderOf(apps, entry_.bundlePath).c_str());  // fails while it holds a name
  retired_ = true;
  return noErr;
}

void Registration::withdraw() {
  if (fd_ < 0) return;
  // A forked child holds a copy of this object but neither the lock nor
  // the right to end its parent's registration.
  if (entry_.pid == getpid()) {
    // After the runtime folder was deleted, a later process may have been
    // given the same serial number and so the same names: only what is
    // still ours goes.
    struct stat own {};
    const bool known = fstat(fd_, &own) == 0;
    auto ours = [&](const std::string& path) {
      return known && naming(path, own.st_dev, own.st_ino) == Naming::same;
    };
    const std::string& socket = entry_.socketPath;
    const std::string apps = appsFolderOf(entry_);
    if (published_) {
      const std::string index = indexPathOf(entry_);
      if (ours(index)) unlink(index.c_str());
      rmdir(hashFolderOf(apps, entry_.bundlePath).c_str());  // fails while it holds a name
    }
    if (ours(filePath_)) unlink(filePath_.c_str());
    if (!socketKnown_ || naming(socket, socketDevice_, socketInode_) == Naming::same)
      unlink(socket.c_str());
    dropHeld(serialOf(entry_.psn));
    forgetWalkedEntry(entry_.psn);
  }
  close(fd_);
  fd_ = -1;
  entry_ = RegisteredProcess{};
  filePath_.clear();
  published_ = false;
  retired_ = false;
  socketKnown_ = false;
}

}  // namespace trvk
