// The runtime folder's path as every part of trvk finds it (runtime_dir.h
// gives the rules), header-only so that the dump log, which links nothing,
// finds the folder the registry lives in too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace trvk {

inline constexpr char kRuntimeDirVariable[] = "TRVK_RUNTIME_DIR";
inline constexpr char kXdgRuntimeDirVariable[] = "XDG_RUNTIME_DIR";
inline constexpr char kXdgRuntimeSubfolder[] = "trvk";

namespace runtime_path {

// lstat follows a link named with a trailing '/', which would let a link
// pass the checks; the paths built from the folder also stay alike.
inline std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What lstat found is a real directory of the effective user, closed to
// group and others.
inline bool isPrivateFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// $XDG_RUNTIME_DIR when it names a folder that passes the checks as it
// stands: the session manager makes it, so it is never created here.
inline bool trustedXdgRuntimeDir(std::string* path) {
  const char* value = std::getenv(kXdgRuntimeDirVariable);
  if (value == nullptr || value[0] != '/') return false;
  const std::string folder = withoutTrailingSlashes(value);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !isPrivateFolder(info)) return false;
  *path = folder;
  return true;
}

}  // namespace runtime_path

// The folder's path, whether or not it exists. It looks at $XDG_RUNTIME_DIR
// (one lstat) when $TRVK_RUNTIME_DIR is unset.
inline std::string runtimeDirPath() {
  const char* value = std::getenv(kRuntimeDirVariable);
  if (value != nullptr && value[0] != '\0') return value;
  if (std::string xdg; runtime_path::trustedXdgRuntimeDir(&xdg))
    return xdg == "/" ? xdg + kXdgRuntimeSubfolder : xdg + "/" + kXdgRuntimeSubfolder;
  return "/tmp/trvk-" + std::to_string(geteuid());
}

}  // namespace trvk
