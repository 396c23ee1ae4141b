#include "platform/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/process_manager.h"
#include "platform/runtime_dir.h"

namespace trvk {
namespace {

constexpr std::string_view kLogSuffix = ".log";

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
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return fd;
  close(fd);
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
  if (name.size() + kLogSuffix.size() <= NAME_MAX) return name + std::string(kLogSuffix);
  char hash[18];
  std::snprintf(hash, sizeof hash, "@%016llx",
                static_cast<unsigned long long>(bundlePathHash(bundlePath)));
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
    return trustedFolder(folder) ? folder : std::string();
  }
  if (trustedFolder(kSiteLogFolder)) return kSiteLogFolder;
  const std::string folder = runtimeDir + "/" + kLogsFolder;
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

}  // namespace trvk
