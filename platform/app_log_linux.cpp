/*
 * Gives an application's path a log file of its own in one flat folder, and clears old logs out of
 * such folders. openApplicationLog picks the folder, opens it, derives the file name from the
 * bundle path and opens that name relative to the folder's descriptor. A folder is used only after
 * openTrustedFolder has checked the opened descriptor itself. removeOldLogs lists, sorts and
 * unlinks through one such descriptor, and a name must pass isLogFileName before logOf may cut it.
 */
#include "platform/app_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/process_manager.h"
#include "platform/runtime_dir.h"

namespace trvk {
namespace {

constexpr std::string_view kLogSuffix = ".log";

// A '-' is not kept, because escapedPath writes one for each inner '/': "/a-b" becomes "a\x2db"
// and so cannot meet "/a/b", which becomes "a-b".
bool keptAsIs(char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_';
}

std::string escapedPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      out.push_back('-');
    } else if (keptAsIs(c, out.empty())) {
      out.push_back(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(static_cast<unsigned char>(c)));
      out.append(escape);
    }
  }
  return out;
}

// The folder opened when it is a real directory of this user's that no one
// else may write; -1 otherwise.
int openTrustedFolder(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component. Owner and mode are then read from
  // the descriptor, so the folder checked is the folder opened even if the path changes meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return fd;
  close(fd);
  // Zero marks a folder that opened but was refused. removeOldLogs reads errno and would otherwise
  // take a leftover ENOENT for a missing folder.
  errno = 0;
  return -1;
}

bool trustedFolder(const std::string& path) {
  const int fd = openTrustedFolder(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

std::string applicationLogName(std::string_view bundlePath) {
  std::string name = escapedPath(bundlePath);
  if (name.empty()) name = "-";
  // With NAME_MAX at 255, an escaped path of up to 251 bytes keeps its whole name.
  if (name.size() + kLogSuffix.size() <= NAME_MAX) return name + std::string(kLogSuffix);
  char hash[18];
  std::snprintf(hash, sizeof hash, "@%016llx",
                static_cast<unsigned long long>(bundlePathHash(bundlePath)));
  // That is 255 - 4 - 17 = 234 bytes, the hash's closing null not counted. The end of the path is
  // kept, since it holds the application's own name.
  std::size_t keep = NAME_MAX - kLogSuffix.size() - (sizeof hash - 1);
  std::string_view tail = std::string_view(name).substr(name.size() - keep);
  // Starts at a whole escape, not inside one.
  for (std::size_t i = 0; i < 3 && i < tail.size(); ++i) {
    if (tail[i] == '\\') {
      tail.remove_prefix(i);
      break;
    }
  }
  return std::string(tail) + hash + std::string(kLogSuffix);
}

std::string applicationLogFolder(const std::string& runtimeDir) {
  if (const char* given = std::getenv(kLogFolderVariable); given != nullptr && given[0] == '/') {
    const std::string folder = given;
    // Absent: made for this user, group-readable as the site's folder is.
    if (mkdir(folder.c_str(), kLogFolderMode) == 0) chmod(folder.c_str(), kLogFolderMode);
    // A folder given by the variable is final: when it fails the check the result is empty, with
    // no fallback to the site's folder or the runtime directory.
    return trustedFolder(folder) ? folder : std::string();
  }
  if (trustedFolder(kSiteLogFolder)) return kSiteLogFolder;
  const std::string folder = runtimeDir + "/" + kLogsFolder;
  // EEXIST is no failure here, as trustedFolder judges whatever already stands at the path.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return trustedFolder(folder) ? folder : std::string();
}

OSStatus openApplicationLog(const std::string& runtimeDir, const std::string& bundlePath, Fd* log) {
  const std::string folder = applicationLogFolder(runtimeDir);
  if (folder.empty()) return ioErr;
  const Fd dir(openTrustedFolder(folder));
  if (!dir.valid()) return ioErr;
  const std::string name = applicationLogName(bundlePath);
  Fd fd(openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
               kLogFileMode));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ioErr;
  // The umask of a web server may have taken the group's read away.
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != kLogFileMode) fchmod(fd.get(), kLogFileMode);
  *log = std::move(fd);
  return noErr;
}

// Creates nothing, unlike applicationLogFolder, and gives both folders when both pass, the site's
// first.
std::vector<std::string> existingLogFolders(const std::string& runtimeDir) {
  std::vector<std::string> folders;
  const char* given = std::getenv(kLogFolderVariable);
  const std::string site = given != nullptr && given[0] == '/' ? given : kSiteLogFolder;
  if (trustedFolder(site)) folders.push_back(site);
  const std::string inside = runtimeDir + "/" + kLogsFolder;
  if (inside != site && trustedFolder(inside)) folders.push_back(inside);
  return folders;
}

bool isLogFileName(std::string_view name) {
  const std::size_t at = name.rfind(kLogSuffix);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + kLogSuffix.size());
  if (rest.empty()) return true;
  // "a.log.12.gz" leaves ".12" and passes; "a.log.gz" leaves nothing and fails the size check
  // below.
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  if (rest.size() < 2 || rest.front() != '.') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The application's log that name is, or a rotated copy of: its name up
// to and with ".log".
std::string_view logOf(std::string_view name) {
  // The name must contain ".log": without it rfind gives npos and the sum wraps round to 3.
  return name.substr(0, name.rfind(kLogSuffix) + kLogSuffix.size());
}

LogCleanResult removeOldLogs(const std::string& folder, std::time_t now,
                             const std::set<std::string>& inUse, std::size_t kept) {
  LogCleanResult result;
  const Fd dir(openTrustedFolder(folder));
  if (!dir.valid()) {
    if (errno != ENOENT) result.problem = "the log folder " + folder + " is not a real directory "
                                          "of this user closed to writing by others";
    return result;
  }
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate; dir stays
  // open for fstatat and unlinkat.
  const int listFd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) close(listFd);
    result.problem = "the log folder " + folder + " cannot be read: " + std::strerror(errno);
    return result;
  }
  std::vector<std::pair<std::time_t, std::string>> logs;  // newest first, below
  while (const dirent* entry = readdir(listing)) {
    if (!isLogFileName(entry->d_name)) continue;
    struct stat info {};
    if (fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != geteuid())
      continue;
    logs.emplace_back(info.st_mtime, entry->d_name);
  }
  closedir(listing);
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::time_t cutoff = now - kLogMaxAgeSeconds;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const std::string& name = logs[i].second;
    // With kept at 2, the third newest goes however young it is, and the first two go once older
    // than the cutoff. Rotated copies take up places too. A copy such as "a.log.1" stays while
    // "a.log" is in inUse.
    if ((i < kept && logs[i].first >= cutoff) || inUse.count(std::string(logOf(name))) != 0) continue;
    if (unlinkat(dir.get(), name.c_str(), 0) == 0) {
      ++result.removed;
    } else if (errno != ENOENT && result.problem.empty()) {
      result.problem = "the log " + folder + "/" + name + " cannot be removed: " + std::strerror(errno);
    }
  }
  return result;
}

}  // namespace trvk
