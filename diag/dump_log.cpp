#include "diag/dump_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "diag/dump_entries.h"
#include "diag/failure_counts.h"
#include "platform/fd.h"
#include "platform/runtime_dir_path.h"

namespace trvk {

int openDumpFolder(const std::string& folder) {
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return -1;
  struct stat dir;
  if (fstat(dirFd, &dir) == 0 && S_ISDIR(dir.st_mode) &&
      (dir.st_uid == geteuid() || dir.st_uid == 0) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return dirFd;
  close(dirFd);
  errno = 0;
  return -1;
}

bool isDumpFileName(std::string_view name) {
  constexpr std::string_view kStem = "dump_", kSuffix = ".txt";
  if (name.size() <= kStem.size() + kSuffix.size() || name.substr(0, kStem.size()) != kStem ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  for (char c : name.substr(kStem.size(), name.size() - kStem.size() - kSuffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string describeDumpFolderProblem(const std::string& folder, int error) {
  // O_NOFOLLOW | O_DIRECTORY fails a link with ELOOP or ENOTDIR.
  const bool untrusted = error == 0 || error == ELOOP || error == ENOTDIR;
  return "the dump folder " + folder + " " +
         (untrusted ? std::string("is not a real directory of this user or of root "
                                  "closed to writing by others")
                    : "cannot be read: " + std::string(std::strerror(error)));
}

// Calls each(name, info) for the regular files named like dump files in the
// folder dirFd opens; links are not followed. false when it cannot be read.
bool forEachDumpFile(int dirFd, const std::function<void(const char*, const struct stat&)>& each) {
  // The listing reads through a descriptor of its own; dirFd stays for the
  // *at calls.
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  while (const dirent* entry = readdir(listing)) {
    if (!isDumpFileName(entry->d_name)) continue;
    struct stat info;
    if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    each(entry->d_name, info);
  }
  closedir(listing);
  return true;
}

namespace {

// The calling thread's innermost capture, if any.
thread_local DumpCapture* gCapture = nullptr;

// The calling thread's request, if a scope names one.
thread_local DumpRequestScope* gRequest = nullptr;

// The dump files the folder holds, and their bytes.
struct FolderTally {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// A full folder is the common case under a flood of failures, and every
// failing process then asks: the names alone decide it there (the listing
// says which are regular files), and only a folder below its count of
// files has its files' sizes looked at.
FolderTally tallyDumpFiles(int dirFd, std::size_t maxFiles) {
  FolderTally tally;
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) close(listFd);
    return tally;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (!isDumpFileName(entry->d_name)) continue;
    if (entry->d_type == DT_REG) {
      ++tally.files;
    } else if (entry->d_type != DT_UNKNOWN) {
      continue;
    }
    names.emplace_back(entry->d_name);
  }
  closedir(listing);
  if (tally.files >= maxFiles) return tally;
  tally.files = 0;
  for (const std::string& name : names) {
    struct stat info;
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    ++tally.files;
    tally.bytes += std::uint64_t(info.st_size);
  }
  return tally;
}

// Whether the file of size bytes ends with text already.
bool endsWith(int fd, std::uint64_t size, std::string_view text) {
  if (size < text.size()) return false;
  std::string tail(text.size(), '\0');
  return pread(fd, tail.data(), tail.size(), off_t(size - text.size())) == ssize_t(tail.size()) &&
         tail == text;
}

// An entry as one line of the journal's MESSAGE: without the line feeds
// that end it.
std::string_view withoutFinalLineFeeds(std::string_view entry) {
  while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  return entry;
}

}  // namespace

DumpRequestScope::DumpRequestScope() : outer_(gRequest) { gRequest = this; }

DumpRequestScope::~DumpRequestScope() { gRequest = outer_; }

const DumpRequestScope* currentDumpRequest() { return gRequest; }

DumpCapture::DumpCapture() : outer_(gCapture) { gCapture = this; }

DumpCapture::~DumpCapture() { gCapture = outer_; }

void DumpCapture::add(std::string_view entry) {
  const std::size_t room = kMaxCapturedDump - std::min(text_.size(), kMaxCapturedDump);
  text_.append(entry.substr(0, room));
}

int getPID(pid_t* out) {
  *out = getpid();
  return 0;
}

DumpLog::DumpLog(std::string folder, std::FILE* notices, DumpBounds bounds,
                 std::string journalSocket, std::string countsFolder)
    : folderPath(std::move(folder)),
      noticeStream(notices),
      bounds_(bounds),
      journal_(std::move(journalSocket)),
      countsFolder_(std::move(countsFolder)) {}

void DumpLog::setUp() {
  if (pid != 0) return;
  getPID(&pid);
  filePath_ = folderPath + "/dump_" + std::to_string(long(pid)) + ".txt";
}

const std::string& DumpLog::filePath() {
  setUp();
  return filePath_;
}

// The file is opened without O_CREAT first: a process's file exists after
// its first entry, and only a new file is weighed against the folder's
// bounds, under a lock of the folder so that processes failing at once
// cannot pass the bound together.
DumpLog::Placed DumpLog::place(int dirFd, const std::string& entry) {
  const std::string name = filePath_.substr(folderPath.size() + 1);
  Fd fd(openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  std::string_view folderNotice;
  if (!fd.valid()) {
    if (errno != ENOENT) return Placed::kNotOpened;
    while (flock(dirFd, LOCK_EX) != 0) {
      if (errno != EINTR) return Placed::kNotOpened;
    }
    const FolderTally tally = tallyDumpFiles(dirFd, bounds_.files);
    if (tally.files >= bounds_.files || tally.bytes >= bounds_.folderBytes) {
      flock(dirFd, LOCK_UN);
      return Placed::kFolderFull;
    }
    fd.reset(openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    kDumpFileMode));
    if (tally.files + 1 == bounds_.files) folderNotice = kDumpFolderFullNotice;
    flock(dirFd, LOCK_UN);
    if (!fd.valid()) return Placed::kNotOpened;
  }
  struct stat file;
  if (fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode)) return Placed::kNotOpened;
  const auto size = std::uint64_t(file.st_size);
  // The file's own notice always finds room behind its last entry.
  const std::uint64_t room =
      bounds_.fileBytes - std::min<std::uint64_t>(bounds_.fileBytes, kDumpFileFullNotice.size());
  if (size + entry.size() + folderNotice.size() > room) {
    if (size + kDumpFileFullNotice.size() <= bounds_.fileBytes &&
        !endsWith(fd.get(), size, kDumpFileFullNotice))
      writeAll(fd.get(), kDumpFileFullNotice);
    return Placed::kFileFull;
  }
  // One write call per entry, so entries of processes that share a reused
  // pid never interleave within a line.
  writeAll(fd.get(), folderNotice.empty() ? entry : entry + std::string(folderNotice));
  return Placed::kWritten;
}

void DumpLog::sendToJournal(const std::string& entry) {
  const std::string_view line = std::string_view(entry).substr(0, entry.find('\n'));
  std::string_view kind = dumpEntryMessage(line);
  if (kind.empty()) kind = "other";
  std::vector<JournalField> fields = {{"MESSAGE", withoutFinalLineFeeds(entry)},
                                      {"PRIORITY", kJournalError},
                                      {"SYSLOG_IDENTIFIER", "trvk"},
                                      {"TRVK_ENTRY", kind}};
  if (gRequest != nullptr && !gRequest->request().empty())
    fields.push_back({"TRVK_REQUEST", gRequest->request()});
  if (gRequest != nullptr && !gRequest->application().empty())
    fields.push_back({"TRVK_APP", gRequest->application()});
  journal_.send(fields);
}

// Each line of the entry that the report would count adds one to its
// kind's count (a failed put's entry holds the banner's line, which counts
// for nothing, and its parameter's). A count that cannot be kept is
// skipped: trvkctl metrics says why the file was not used.
void DumpLog::count(const std::string& entry) {
  std::vector<std::string_view> kinds;
  for (std::string_view rest = entry; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (const std::string_view kind = dumpEntryMessage(rest.substr(0, end)); !kind.empty())
      kinds.push_back(kind);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (kinds.empty()) return;
  addFailureCounts(countsFolder_.empty() ? runtimeDirPath() : countsFolder_, kinds);
}

int DumpLog::write(std::string_view prefix, std::string_view message) {
  setUp();
  // An existing folder, or one that cannot be made, is no error here: the
  // open below decides.
  mkdir(folderPath.c_str(), kDumpFolderMode);

  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry.append(prefix).append(message).push_back('\n');
  sendToJournal(entry);
  count(entry);

  Placed placed = Placed::kNotOpened;
  if (const int dirFd = openDumpFolder(folderPath); dirFd >= 0) {
    placed = place(dirFd, entry);
    close(dirFd);
  }
  if (placed == Placed::kWritten) return 0;
  // The web server puts standard error in its error log; standard output is
  // the response and must stay clean. One write, so that the server logs the
  // notice and its entry together.
  std::string text;
  if (placed == Placed::kNotOpened) {
    text = "Can't open dump file: ";
  } else if (!saidFull_) {
    saidFull_ = true;
    text = placed == Placed::kFolderFull
               ? "trvk: the dump folder " + folderPath + " holds its most dump files (" +
                     std::to_string(bounds_.files) + " files or " +
                     std::to_string(bounds_.folderBytes) +
                     " bytes): entries go to standard error and the journal until trvkctl clean "
                     "removes old files\n"
               : "trvk: the dump file " + filePath_ + " holds its most bytes (" +
                     std::to_string(bounds_.fileBytes) +
                     "): this process's later entries go to standard error and the journal\n";
    const JournalField fields[] = {{"MESSAGE", withoutFinalLineFeeds(text)},
                                   {"PRIORITY", kJournalWarning},
                                   {"SYSLOG_IDENTIFIER", "trvk"},
                                   {"TRVK_ENTRY", placed == Placed::kFolderFull
                                                      ? "dump folder full"
                                                      : "dump file full"}};
    journal_.send(fields);
  }
  text += entry;
  std::fwrite(text.data(), 1, text.size(), noticeStream);
  std::fflush(noticeStream);
  return 0;
}

DumpCleanResult removeOldDumpFiles(const std::string& folder, std::time_t now,
                                   std::size_t kept) {
  DumpCleanResult result;
  const int dirFd = openDumpFolder(folder);
  if (dirFd < 0) {
    if (errno != ENOENT) result.problem = describeDumpFolderProblem(folder, errno);
    return result;
  }
  // The files this user may remove, newest first.
  std::vector<std::pair<std::time_t, std::string>> files;
  if (!forEachDumpFile(dirFd, [&](const char* name, const struct stat& info) {
        if (info.st_uid == geteuid()) files.emplace_back(info.st_mtime, name);
      })) {
    result.problem = "the dump folder " + folder + " cannot be read: " + std::strerror(errno);
    close(dirFd);
    return result;
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::time_t cutoff = now - kDumpFileMaxAgeSeconds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i < kept && files[i].first >= cutoff) continue;
    const std::string& name = files[i].second;
    if (unlinkat(dirFd, name.c_str(), 0) == 0) {
      ++result.removed;
    } else if (errno != ENOENT && result.problem.empty()) {
      result.problem = "the dump file " + folder + "/" + name + " cannot be removed: " +
                       std::strerror(errno);
    }
  }
  close(dirFd);
  return result;
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int writeToDump(std::string_view prefix, OutsideText message) {
  return writeToDump(prefix, escapeControlBytes(message.text));
}

int writeToDump(std::string_view prefix, std::string_view message) {
  if (gCapture != nullptr) {
    gCapture->add(prefix);
    gCapture->add(message);
    gCapture->add("\n");
  }
  static DumpLog log(dumpFolderPath());
  // A resident responder fails requests on several threads at once; the
  // log's first write sets its file name.
  static std::mutex writing;
  std::lock_guard<std::mutex> guard(writing);
  return log.write(prefix, message);
}

}  // namespace trvk
