#include "platform/process_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime_dir.h"

namespace trvk {
namespace {

// Serial numbers below this stay free for {0, kNoProcess}, {0, kSystemProcess},
// {0, kCurrentProcess} and whatever else the Mac reserved low down.
inline constexpr std::uint64_t kFirstSerialNumber = 16;
// The file in the runtime folder that holds the last serial number given.
inline constexpr char kCounterFile[] = "serial";
// A decimal 64-bit number and its line feed, with room to see a longer text
// as the corruption it is.
inline constexpr std::size_t kCounterTextMax = 32;
inline constexpr char kEntryMagic[] = "trvk-registration 1";
// An entry holds three paths of at most PATH_MAX bytes (bundle, socket,
// executable) and a few short lines; a larger file is no entry.
inline constexpr std::size_t kEntrySizeMax = 3 * PATH_MAX + 256;
// A socket path and its NUL must fit in sockaddr_un.
inline constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path);
inline constexpr std::size_t kHexDigits = 16;

// --- Descriptors and names --------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::uint64_t countOf(const ProcessSerialNumber& psn) {
  return (std::uint64_t(psn.highLongOfPSN) << 32) | psn.lowLongOfPSN;
}

ProcessSerialNumber psnOf(std::uint64_t count) {
  return ProcessSerialNumber{static_cast<std::uint32_t>(count >> 32),
                             static_cast<std::uint32_t>(count)};
}

std::string hexName(std::uint64_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kHexDigits, '0');
  for (std::size_t i = 0; i < kHexDigits; ++i)
    name[kHexDigits - 1 - i] = kDigits[(count >> (4 * i)) & 0xF];
  return name;
}

// The value of 16 lower-case hex digits, or false.
bool parseHex(std::string_view digits, std::uint64_t* count) {
  if (digits.size() != kHexDigits) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    char c = digits[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else {
      return false;
    }
    value = (value << 4) | digit;
  }
  *count = value;
  return true;
}

// The count of a name "<16 lower-case hex digits><suffix>", or false.
bool parseName(std::string_view name, std::string_view suffix, std::uint64_t* count) {
  if (name.size() != kHexDigits + suffix.size() || name.substr(kHexDigits) != suffix) return false;
  return parseHex(name.substr(0, kHexDigits), count);
}

// The folder in apps/ that holds a folder per bundle-path hash, each with a
// link named <hex> to every published entry of that hash.
inline constexpr char kIndexFolder[] = "index";
// A registration that finds its hash folder removed (by the withdrawal of
// the last entry of that hash, between its mkdir and its link) makes it
// again. Each turn needs another withdrawal to have come in between; this
// many in a row is no race but a folder that keeps failing.
inline constexpr int kIndexLinkAttempts = 16;

std::string entryPath(const std::string& apps, std::uint64_t count) {
  return apps + "/" + hexName(count) + ".reg";
}
std::string pendingPath(const std::string& apps, std::uint64_t count) {
  return apps + "/" + hexName(count) + ".tmp";
}
std::string socketPathOf(const std::string& apps, std::uint64_t count) {
  return apps + "/" + hexName(count) + ".sock";
}
std::string indexFolderOf(const std::string& apps) { return apps + "/" + kIndexFolder; }
std::string hashFolderOf(const std::string& apps, std::string_view bundlePath) {
  return indexFolderOf(apps) + "/" + hexName(bundlePathHash(bundlePath));
}
// A second name of the entry file, in the folder of its bundle path's hash:
// a search by bundle path reads that folder alone.
std::string indexPathOf(const std::string& apps, std::uint64_t count,
                        std::string_view bundlePath) {
  return hashFolderOf(apps, bundlePath) + "/" + hexName(count);
}

// Removes the index name, and its hash folder when that was the last name in
// it. A registration that is linking into the folder meanwhile either keeps
// it (rmdir of a folder with a name fails) or finds it gone and makes it
// again.
void removeIndexName(const std::string& apps, std::uint64_t count, std::string_view bundlePath) {
  unlink(indexPathOf(apps, count, bundlePath).c_str());
  rmdir(hashFolderOf(apps, bundlePath).c_str());
}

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

// The 16-hex-digit names in folder, as numbers; false when it cannot be
// read (*missing says whether it is absent).
// A hash folder holds a name or two: it is read with getdents64 into a
// buffer on the stack, without the stream of 32 KiB and the look at the
// folder that opendir takes.
bool listHexNames(const std::string& folder, std::vector<std::uint64_t>* counts, bool* missing) {
  counts->clear();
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
      std::uint64_t count = 0;
      if (parseHex(item->d_name, &count)) counts->push_back(count);
      at += item->d_reclen;
    }
  }
}

bool writeAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
    offset += n;
  }
  return true;
}

// Reads at most limit + 1 bytes, so that the caller sees a longer file. Only
// a file that can seek gets past pread, and the files read here are regular
// files, which give fewer bytes than asked only at their end: a short read
// ends the loop without another pread to confirm it. (A walk reads every
// entry, so that pread was a fifth of its system calls.)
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

// --- The entry's text ----------------------------------------------------------

template <typename T>
bool parseNumber(std::string_view text, T* value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads the entry's lines one by one, each "<key> <value>\n".
class EntryReader {
 public:
  explicit EntryReader(std::string_view text) : rest_(text) {}
  bool line(std::string_view expected) {
    std::string_view got;
    return next(&got) && got == expected;
  }
  bool field(std::string_view key, std::string_view* value) {
    std::string_view got;
    if (!next(&got) || got.size() <= key.size() || got.substr(0, key.size()) != key ||
        got[key.size()] != ' ')
      return false;
    *value = got.substr(key.size() + 1);
    return true;
  }
  bool atEnd() const { return rest_.empty(); }
  bool startsWith(std::string_view prefix) const { return rest_.starts_with(prefix); }

 private:
  bool next(std::string_view* got) {
    std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return false;
    *got = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }
  std::string_view rest_;
};

std::string formatEntry(const RegisteredProcess& entry) {
  std::string text =
      std::string(kEntryMagic) + "\npsn " + std::to_string(entry.psn.highLongOfPSN) + " " +
      std::to_string(entry.psn.lowLongOfPSN) + "\npid " + std::to_string(entry.pid) +
      "\nbundle " + entry.bundlePath + "\nsocket " + entry.socketPath + "\nstarted " +
      std::to_string(static_cast<long long>(entry.started)) + "\n";
  if (!entry.executablePath.empty()) {
    const ExecutableVersion& v = entry.executableVersion;
    text += "executable " + std::to_string(v.device) + " " + std::to_string(v.inode) + " " +
            std::to_string(v.size) + " " + std::to_string(v.mtimeNs) + " " +
            entry.executablePath + "\n";
  }
  if (entry.takesFiles) text += "frames 2\n";
  return text;
}

// "<device> <inode> <size> <mtime ns> <path>": four numbers, then an
// absolute path that runs to the end of the line (it may hold blanks).
bool parseExecutable(std::string_view text, RegisteredProcess* entry) {
  ExecutableVersion v;
  std::string_view rest = text;
  auto number = [&rest](auto* value) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || !parseNumber(rest.substr(0, blank), value)) return false;
    rest.remove_prefix(blank + 1);
    return true;
  };
  if (!number(&v.device) || !number(&v.inode) || !number(&v.size) || !number(&v.mtimeNs) ||
      rest.empty() || rest.front() != '/')
    return false;
  entry->executablePath = std::string(rest);
  entry->executableVersion = v;
  return true;
}

bool parseEntry(std::string_view text, std::uint64_t count, RegisteredProcess* entry) {
  EntryReader reader(text);
  std::string_view psnText, pidText, bundle, socket, started;
  if (!reader.line(kEntryMagic) || !reader.field("psn", &psnText) ||
      !reader.field("pid", &pidText) || !reader.field("bundle", &bundle) ||
      !reader.field("socket", &socket) || !reader.field("started", &started))
    return false;
  // The executable line came later, and the frames line after it: an entry
  // of an older SDK ends before either.
  std::string_view executable, frames;
  const bool hasExecutable = reader.startsWith("executable ");
  if (hasExecutable && !reader.field("executable", &executable)) return false;
  const bool hasFrames = !reader.atEnd();
  if (hasFrames && (!reader.field("frames", &frames) || frames != "2" || !reader.atEnd()))
    return false;
  std::size_t blank = psnText.find(' ');
  std::uint32_t high = 0, low = 0;
  long long startedAt = 0;
  pid_t pid = 0;
  if (blank == std::string_view::npos || !parseNumber(psnText.substr(0, blank), &high) ||
      !parseNumber(psnText.substr(blank + 1), &low) || !parseNumber(pidText, &pid) || pid <= 0 ||
      !parseNumber(started, &startedAt))
    return false;
  if (countOf(ProcessSerialNumber{high, low}) != count) return false;
  if (bundle.front() != '/' || socket.front() != '/' || socket.size() >= kSocketPathMax)
    return false;
  entry->psn = ProcessSerialNumber{high, low};
  entry->pid = pid;
  entry->bundlePath = std::string(bundle);
  entry->socketPath = std::string(socket);
  entry->started = static_cast<std::time_t>(startedAt);
  entry->executablePath.clear();
  entry->executableVersion = ExecutableVersion{};
  entry->takesFiles = hasFrames;
  return !hasExecutable || parseExecutable(executable, entry);
}

// --- The registrations this process holds --------------------------------------

// F_GETLK does not report the caller's own locks, so the registry must know
// which entries this process holds. owner tells a forked child, which
// inherits this table but not the locks, from the process that registered.
// The entry itself is kept too: the process reads its own entry from here,
// never from the file, since closing any descriptor of that file would
// drop the process's lock on it.
struct Held {
  std::uint64_t count;
  pid_t owner;
  bool published;
  RegisteredProcess entry;
  dev_t device;  // of the entry file, which a folder made anew may hold
  ino_t inode;   // under the same name for another process
};
std::mutex heldMutex;
std::vector<Held> held;

bool holdsOwn(std::uint64_t count) {
  std::lock_guard<std::mutex> guard(heldMutex);
  pid_t self = getpid();
  return std::any_of(held.begin(), held.end(),
                     [&](const Held& h) { return h.count == count && h.owner == self; });
}

// What this process holds under count, when it holds it.
bool ownHeld(std::uint64_t count, Held* found) {
  std::lock_guard<std::mutex> guard(heldMutex);
  const pid_t self = getpid();
  for (const Held& h : held) {
    if (h.count == count && h.owner == self) {
      *found = h;
      return true;
    }
  }
  return false;
}

// fd: the entry file, locked.
void setHeld(const RegisteredProcess& entry, int fd, bool published) {
  const std::uint64_t count = countOf(entry.psn);
  struct stat file {};
  fstat(fd, &file);
  std::lock_guard<std::mutex> guard(heldMutex);
  for (Held& h : held) {
    if (h.count == count) {
      h = Held{count, entry.pid, published, entry, file.st_dev, file.st_ino};
      return;
    }
  }
  held.push_back(Held{count, entry.pid, published, entry, file.st_dev, file.st_ino});
}

void dropHeld(std::uint64_t count) {
  std::lock_guard<std::mutex> guard(heldMutex);
  held.erase(std::remove_if(held.begin(), held.end(),
                            [&](const Held& h) { return h.count == count; }),
             held.end());
}

bool ownPublished(ProcessSerialNumber* psn) {
  std::lock_guard<std::mutex> guard(heldMutex);
  pid_t self = getpid();
  for (const Held& h : held) {
    if (h.owner == self && h.published) {
      *psn = psnOf(h.count);
      return true;
    }
  }
  return false;
}

// --- Reading entries ---------------------------------------------------------------

enum class Liveness { kLive, kDead, kAbsent, kInvalid };

enum class Lock { kHeld, kFree, kUnknown };

// Whether a process holds a write lock on fd, and which. kUnknown when the
// kernel would not say: such an entry is neither live nor proven dead.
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

void removeEntryFiles(const std::string& apps, std::uint64_t count) {
  unlink(entryPath(apps, count).c_str());
  unlink(socketPathOf(apps, count).c_str());
}

// One entry: open, ask for the lock, read. An entry that nobody holds is
// dead for good (its serial number is never given again), so it may go.
Liveness checkEntry(const std::string& apps, std::uint64_t count, RegisteredProcess* entry) {
  // Opening its own entry file and closing it again would give up the lock.
  if (Held own; ownHeld(count, &own)) {
    struct stat file {};
    if (lstat(entryPath(apps, count).c_str(), &file) != 0) {
      return errno == ENOENT ? Liveness::kAbsent : Liveness::kInvalid;
    }
    if (S_ISREG(file.st_mode) && file.st_dev == own.device && file.st_ino == own.inode) {
      *entry = std::move(own.entry);
      return Liveness::kLive;
    }
  }
  Fd fd(open(entryPath(apps, count).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? Liveness::kAbsent : Liveness::kInvalid;
  pid_t holder = 0;
  Lock lock = lockHolder(fd.get(), &holder);
  if (lock == Lock::kUnknown) return Liveness::kInvalid;
  bool own = lock == Lock::kFree && holdsOwn(count);
  std::string text;
  const bool parsed = readUpTo(fd.get(), kEntrySizeMax, &text) && text.size() <= kEntrySizeMax &&
                      parseEntry(text, count, entry);
  if (lock == Lock::kFree && !own) {
    // Its index name is known only from its bundle path; an entry that does
    // not parse leaves it to removeStaleRegistrations.
    if (parsed) removeIndexName(apps, count, entry->bundlePath);
    removeEntryFiles(apps, count);
    return Liveness::kDead;
  }
  if (!parsed) return Liveness::kInvalid;
  // A lock held by anyone but the registered process proves nothing.
  if (own ? entry->pid != getpid() : entry->pid != holder) return Liveness::kInvalid;
  return Liveness::kLive;
}

// The serial numbers of the published entries, in ascending order.
OSErr listEntries(const std::string& apps, std::vector<std::uint64_t>* counts) {
  counts->clear();
  DIR* dir = opendir(apps.c_str());
  if (dir == nullptr) return errno == ENOENT ? noErr : ioErr;
  while (dirent* item = readdir(dir)) {
    std::uint64_t count = 0;
    if (parseName(item->d_name, ".reg", &count) && count >= kFirstSerialNumber)
      counts->push_back(count);
  }
  closedir(dir);
  std::sort(counts->begin(), counts->end());
  return noErr;
}

OSErr openApps(std::string* apps) { return openRuntimeSubdir(kAppsFolder, apps, nullptr); }

// --- The walk ---------------------------------------------------------------------

// What a walk of GetNextProcess read: the listing from its start, and the
// entry it stopped at, which GetProcessPID and GetProcessBundleLocation of
// that number answer from without reading it again.
struct Walk {
  bool listed = false;
  std::string apps;
  std::vector<std::uint64_t> counts;
  bool haveCurrent = false;
  RegisteredProcess current;
};
std::mutex walkMutex;
Walk walk;

OSErr lookupLive(const ProcessSerialNumber& psn, RegisteredProcess* entry) {
  {
    std::lock_guard<std::mutex> guard(walkMutex);
    if (walk.haveCurrent && walk.current.psn == psn) {
      *entry = walk.current;
      return noErr;
    }
  }
  return lookupProcess(psn, entry);
}

// --- Serial numbers ------------------------------------------------------------------

OSErr nextSerialNumber(const std::string& runtimeDir, std::uint64_t* count) {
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
  if (!writeAll(fd.get(), nextText, 0) || ftruncate(fd.get(), off_t(nextText.size())) != 0) {
    return ioErr;
  }
  *count = next;
  return noErr;
}

}  // namespace

// --- The Process Manager calls ---------------------------------------------------------

OSErr GetCurrentProcess(ProcessSerialNumber* psn) {
  if (psn == nullptr) return paramErr;
  if (!ownPublished(psn)) *psn = ProcessSerialNumber{0, kCurrentProcess};
  return noErr;
}

OSErr GetProcessPID(const ProcessSerialNumber* psn, pid_t* pid) {
  if (psn == nullptr || pid == nullptr) return paramErr;
  if (*psn == ProcessSerialNumber{0, kCurrentProcess}) {
    *pid = getpid();
    return noErr;
  }
  RegisteredProcess entry;
  if (OSErr err = lookupLive(*psn, &entry); err != noErr) return err;
  *pid = entry.pid;
  return noErr;
}

OSErr GetNextProcess(ProcessSerialNumber* psn) {
  if (psn == nullptr) return paramErr;
  std::lock_guard<std::mutex> guard(walkMutex);
  bool start = *psn == ProcessSerialNumber{0, kNoProcess};
  if (start || !walk.listed) {
    walk.listed = false;
    walk.haveCurrent = false;
    if (OSErr err = openApps(&walk.apps); err != noErr) return err;
    if (OSErr err = listEntries(walk.apps, &walk.counts); err != noErr) return err;
    walk.listed = true;
  }
  std::uint64_t from = countOf(*psn);
  for (auto it = std::upper_bound(walk.counts.begin(), walk.counts.end(), from);
       it != walk.counts.end(); ++it) {
    RegisteredProcess entry;
    if (checkEntry(walk.apps, *it, &entry) != Liveness::kLive) continue;
    walk.current = std::move(entry);
    walk.haveCurrent = true;
    *psn = walk.current.psn;
    return noErr;
  }
  walk.haveCurrent = false;
  return procNotFound;
}

OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location) {
  if (psn == nullptr || location == nullptr) return paramErr;
  RegisteredProcess entry;
  if (OSErr err = lookupLive(*psn, &entry); err != noErr) return err;
  location->path = std::move(entry.bundlePath);
  return noErr;
}

OSErr lookupProcess(const ProcessSerialNumber& psn, RegisteredProcess* entry) {
  if (entry == nullptr) return paramErr;
  ProcessSerialNumber wanted = psn;
  if (wanted == ProcessSerialNumber{0, kCurrentProcess} && !ownPublished(&wanted))
    return procNotFound;
  std::uint64_t count = countOf(wanted);
  if (count < kFirstSerialNumber) return procNotFound;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  RegisteredProcess found;
  if (checkEntry(apps, count, &found) != Liveness::kLive) return procNotFound;
  *entry = std::move(found);
  return noErr;
}

OSErr findProcessByPID(pid_t pid, RegisteredProcess* entry) {
  if (entry == nullptr) return paramErr;
  if (pid <= 0) return procNotFound;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  std::vector<std::uint64_t> counts;
  if (OSErr err = listEntries(apps, &counts); err != noErr) return err;
  for (std::uint64_t count : counts) {
    RegisteredProcess found;
    if (checkEntry(apps, count, &found) == Liveness::kLive && found.pid == pid) {
      *entry = std::move(found);
      return noErr;
    }
  }
  return procNotFound;
}

OSErr findProcessByBundlePath(const std::string& path, RegisteredProcess* entry) {
  if (entry == nullptr) return paramErr;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  // Every published entry has its index name (a registration that cannot
  // make it fails), so the entries of this hash are all the candidates.
  std::vector<std::uint64_t> counts;
  bool missing = false;
  if (!listHexNames(hashFolderOf(apps, path), &counts, &missing))
    return missing ? procNotFound : ioErr;
  std::sort(counts.begin(), counts.end());
  for (std::uint64_t count : counts) {
    if (count < kFirstSerialNumber) continue;
    RegisteredProcess live;
    // Read as the walk reads it: two paths may share a hash, and a name may
    // outlive its entry until the cleanup.
    if (checkEntry(apps, count, &live) == Liveness::kLive && live.bundlePath == path &&
        runsCurrentExecutable(live)) {
      *entry = std::move(live);
      return noErr;
    }
  }
  return procNotFound;
}

bool runsCurrentExecutable(const RegisteredProcess& entry) {
  if (entry.executablePath.empty()) return true;
  ExecutableVersion now;
  // A file that is gone was not replaced: the instance runs the last one
  // that lay there, and its bundle path still names it.
  const OSErr err = readExecutableVersion(entry.executablePath, &now);
  return err != noErr || now == entry.executableVersion;
}

bool isRetiring(const RegisteredProcess& entry) {
  const std::string& socket = entry.socketPath;
  const std::string apps = socket.substr(0, socket.rfind('/'));
  struct stat st {};
  return lstat(indexPathOf(apps, countOf(entry.psn), entry.bundlePath).c_str(), &st) != 0 &&
         errno == ENOENT;
}

std::uint64_t bundlePathHash(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

int removeStaleRegistrations() {
  std::string apps;
  if (openApps(&apps) != noErr) return 0;
  std::vector<std::string> names;
  if (DIR* dir = opendir(apps.c_str())) {
    while (dirent* item = readdir(dir)) names.emplace_back(item->d_name);
    closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    std::uint64_t count = 0;
    if (parseName(name, ".reg", &count)) {
      RegisteredProcess ignored;
      if (checkEntry(apps, count, &ignored) == Liveness::kDead) ++removed;
    } else if (parseName(name, ".tmp", &count)) {
      if (holdsOwn(count)) continue;
      std::string path = pendingPath(apps, count);
      Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      struct stat info {};
      pid_t holder = 0;
      // The owner locks before it writes a byte: a file with bytes and no
      // lock has lost its owner, an empty one may be a moment old.
      if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || info.st_size == 0 ||
          lockHolder(fd.get(), &holder) != Lock::kFree)
        continue;
      unlink(path.c_str());
      unlink(socketPathOf(apps, count).c_str());
      ++removed;
    } else if (parseName(name, ".sock", &count)) {
      // The pending entry exists before the socket and turns into the
      // published one by rename; when neither is there, the socket is left
      // over. The order of the two checks matters.
      if (holdsOwn(count) || access(pendingPath(apps, count).c_str(), F_OK) == 0 ||
          access(entryPath(apps, count).c_str(), F_OK) == 0)
        continue;
      unlink(socketPathOf(apps, count).c_str());
    }
  }
  // After the entries, so that the index names of the dead ones removed
  // above go now. An index name is made while the pending entry exists,
  // before the rename that publishes: as for a socket, the order of the
  // checks matters.
  const std::string index = indexFolderOf(apps);
  std::vector<std::string> hashFolders;
  if (DIR* dir = opendir(index.c_str())) {
    while (dirent* item = readdir(dir)) {
      std::uint64_t hash = 0;
      if (parseHex(item->d_name, &hash)) hashFolders.emplace_back(index + "/" + item->d_name);
    }
    closedir(dir);
  }
  for (const std::string& folder : hashFolders) {
    std::vector<std::uint64_t> counts;
    bool missing = false;
    if (!listHexNames(folder, &counts, &missing)) continue;
    for (std::uint64_t count : counts) {
      if (holdsOwn(count) || access(pendingPath(apps, count).c_str(), F_OK) == 0 ||
          access(entryPath(apps, count).c_str(), F_OK) == 0)
        continue;
      unlink((folder + "/" + hexName(count)).c_str());
    }
    rmdir(folder.c_str());  // fails while it holds a name, as it should
  }
  return removed;
}

// --- Registration -------------------------------------------------------------------

namespace {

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

}  // namespace

namespace {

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
                           bool takesFiles) {
  if (fd_ >= 0) return paramErr;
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
  std::uint64_t count = 0;
  if (OSErr err = nextSerialNumber(runtimeDir, &count); err != noErr) return err;

  RegisteredProcess entry;
  entry.psn = psnOf(count);
  entry.pid = getpid();
  entry.bundlePath = std::move(bundle.path);
  entry.socketPath = socketPathOf(apps, count);
  entry.started = std::time(nullptr);
  recordExecutable(&entry, startedAs);
  entry.takesFiles = takesFiles;
  std::string pending = pendingPath(apps, count);
  Fd fd(open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return ioErr;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.get(), F_SETLK, &lock) != 0 ||
      !writeAll(fd.get(), formatEntry(entry), 0)) {
    unlink(pending.c_str());
    return ioErr;
  }
  setHeld(entry, fd.get(), false);
  entry_ = std::move(entry);
  fd_ = fd.release();
  filePath_ = std::move(pending);
  published_ = false;
  return noErr;
}

OSErr Registration::publish() {
  if (fd_ < 0) return paramErr;
  if (published_) return noErr;
  std::string apps = entry_.socketPath.substr(0, entry_.socketPath.rfind('/'));
  std::string visible = entryPath(apps, countOf(entry_.psn));
  // The index name is the same file, so it carries the lock. A search by
  // bundle path reads nothing else: an entry published without it would be
  // one the launcher never finds, so its absence fails the registration.
  const std::string index = indexPathOf(apps, countOf(entry_.psn), entry_.bundlePath);
  if (OSErr err = linkIndexName(apps, entry_.bundlePath, filePath_, index); err != noErr)
    return err;
  if (rename(filePath_.c_str(), visible.c_str()) != 0) {
    removeIndexName(apps, countOf(entry_.psn), entry_.bundlePath);
    return ioErr;
  }
  filePath_ = std::move(visible);
  published_ = true;
  setHeld(entry_, fd_, true);
  struct stat socket {};
  if (lstat(entry_.socketPath.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode)) {
    socketKnown_ = true;
    socketDevice_ = socket.st_dev;
    socketInode_ = socket.st_ino;
  }
  return noErr;
}

OSErr Registration::verify(std::string* why) const {
  if (fd_ < 0 || !published_) return paramErr;
  struct stat own {};
  if (fstat(fd_, &own) != 0) return noErr;
  const std::string& socket = entry_.socketPath;
  const std::string index =
      indexPathOf(socket.substr(0, socket.rfind('/')), countOf(entry_.psn), entry_.bundlePath);
  struct Name {
    const char* what;
    const std::string& path;
    bool known;
    dev_t device;
    ino_t inode;
  };
  const Name names[] = {
      {"entry file", filePath_, true, own.st_dev, own.st_ino},
      {"index name", index, !retired_, own.st_dev, own.st_ino},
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
  const std::string& socket = entry_.socketPath;
  const std::string apps = socket.substr(0, socket.rfind('/'));
  const std::string index = indexPathOf(apps, countOf(entry_.psn), entry_.bundlePath);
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
    const std::string apps = socket.substr(0, socket.rfind('/'));
    if (published_) {
      const std::string index = indexPathOf(apps, countOf(entry_.psn), entry_.bundlePath);
      if (ours(index)) unlink(index.c_str());
      rmdir(hashFolderOf(apps, entry_.bundlePath).c_str());  // fails while it holds a name
    }
    if (ours(filePath_)) unlink(filePath_.c_str());
    if (!socketKnown_ || naming(socket, socketDevice_, socketInode_) == Naming::same)
      unlink(socket.c_str());
    dropHeld(countOf(entry_.psn));
    std::lock_guard<std::mutex> guard(walkMutex);
    if (walk.haveCurrent && walk.current.psn == entry_.psn) walk.haveCurrent = false;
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
