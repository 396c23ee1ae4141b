#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trvk {
namespace {

inline constexpr mode_t kFolderMode = 0700;

OSErr notTrusted(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return kRuntimeFolderNotTrusted;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// lstat follows a link named with a trailing '/', which would let a link
// pass the checks; the paths built from the folder also stay alike.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The checks every folder is held to, on what lstat found; "" when it passes.
std::string untrustedBecause(const std::string& path, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "runtime folder " + path + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "runtime folder " + path + " is not a directory";
  if (info.st_uid != geteuid())
    return "runtime folder " + path + " belongs to uid " + std::to_string(info.st_uid) +
           ", not to uid " + std::to_string(geteuid());
  if ((info.st_mode & 077) != 0)
    return "runtime folder " + path + " is open to group or others (mode " + octal(info.st_mode) +
           ")";
  return "";
}

// Makes the folder when it is absent, then holds it to the checks. lstat
// comes first so that a folder that exists, the usual case, costs one call.
OSErr checkFolder(const std::string& path, std::string* why) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return notTrusted(why, "runtime folder " + path + ": " + std::strerror(errno));
    if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return notTrusted(why,
                        "runtime folder " + path + " cannot be created: " + std::strerror(errno));
    if (lstat(path.c_str(), &info) != 0)
      return notTrusted(why, "runtime folder " + path + ": " + std::strerror(errno));
  }
  if (std::string reason = untrustedBecause(path, info); !reason.empty())
    return notTrusted(why, reason);
  return noErr;
}

// $XDG_RUNTIME_DIR when it names a folder that passes the checks as it
// stands: the session manager makes it, so it is never created here.
bool trustedXdgRuntimeDir(std::string* path) {
  const char* value = std::getenv(kXdgRuntimeDirVariable);
  if (value == nullptr || value[0] != '/') return false;
  const std::string folder = withoutTrailingSlashes(value);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !untrustedBecause(folder, info).empty()) return false;
  *path = folder;
  return true;
}

}  // namespace

std::string runtimeDirPath() {
  const char* value = std::getenv(kRuntimeDirVariable);
  if (value != nullptr && value[0] != '\0') return value;
  if (std::string xdg; trustedXdgRuntimeDir(&xdg))
    return xdg == "/" ? xdg + kXdgRuntimeSubfolder : xdg + "/" + kXdgRuntimeSubfolder;
  return "/tmp/trvk-" + std::to_string(geteuid());
}

OSErr openRuntimeDir(std::string* path, std::string* why) {
  if (path == nullptr) return paramErr;
  std::string folder = runtimeDirPath();
  if (folder.front() != '/')
    return notTrusted(why, "runtime folder " + folder + " is not an absolute path");
  folder = withoutTrailingSlashes(folder);
  if (OSErr err = checkFolder(folder, why); err != noErr) return err;
  *path = folder;
  return noErr;
}

OSErr openRuntimeSubdir(const char* name, std::string* path, std::string* why) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || path == nullptr)
    return paramErr;
  std::string folder;
  if (OSErr err = openRuntimeDir(&folder, why); err != noErr) return err;
  folder += folder == "/" ? name : std::string("/") + name;
  if (OSErr err = checkFolder(folder, why); err != noErr) return err;
  *path = folder;
  return noErr;
}

}  // namespace trvk
