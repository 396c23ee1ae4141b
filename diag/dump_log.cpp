#include "diag/dump_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fd.h"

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

namespace {

// Opens folder/name for appending: the folder must pass openDumpFolder and
// the file must be a regular file that is no symbolic link. -1 when either
// check fails.
int openDumpFile(const std::string& folder, const std::string& name) {
  const int dirFd = openDumpFolder(folder);
  int fd = -1;
  if (dirFd >= 0) {
    fd = openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                kDumpFileMode);
    struct stat file;
    if (fd >= 0 && (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))) {
      close(fd);
      fd = -1;
    }
  }
  if (dirFd >= 0) close(dirFd);
  return fd;
}

// The calling thread's innermost capture, if any.
thread_local DumpCapture* gCapture = nullptr;

}  // namespace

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

DumpCleanResult removeOldDumpFiles(const std::string& folder, std::time_t now) {
  DumpCleanResult result;
  const int dirFd = openDumpFolder(folder);
  if (dirFd < 0) {
    if (errno != ENOENT) result.problem = describeDumpFolderProblem(folder, errno);
    return result;
  }
  // The listing reads through a descriptor of its own; dirFd stays for the
  // *at calls.
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    result.problem = "the dump folder " + folder + " cannot be read: " + std::strerror(errno);
    if (listFd >= 0) close(listFd);
    close(dirFd);
    return result;
  }
  const std::time_t cutoff = now - kDumpFileMaxAgeSeconds;
  while (const dirent* entry = readdir(listing)) {
    if (!isDumpFileName(entry->d_name)) continue;
    struct stat info;
    if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_mtime >= cutoff)
      continue;
    if (unlinkat(dirFd, entry->d_name, 0) == 0) {
      ++result.removed;
    } else if (errno != ENOENT && result.problem.empty()) {
      result.problem = "the dump file " + folder + "/" + entry->d_name + " cannot be removed: " +
                       std::strerror(errno);
    }
  }
  closedir(listing);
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
