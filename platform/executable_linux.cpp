/*
 * Turns an application path into the one file to run, and reads that file's version from stat.
 * readExecutableFile chains the steps: it resolves links, lets locateExecutable pick the file,
 * then stats the picked file, not the bundle folder. The functions share no state; results go out
 * through pointers and count only when the call reports success.
 */
#include "platform/executable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace trvk {
namespace {

std::string_view fileName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parentFolder(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // "/Tool" has its only slash at 0, where substr would give an empty string instead of the root.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The name's stem when it has an extension ("Tool" of "Tool.acgi"), else
// empty: ".hidden" and "name." have none.
std::string_view bundleStem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(0, dot);
}

// The executable of a bundle: Contents/MacOS/<stem>, else the only
// executable regular file in Contents/MacOS.
OSStatus findBundleExecutable(const std::string& macosDir, std::string_view stem,
                              std::string* path) {
  std::string named = macosDir + "/" + std::string(stem);
  // The file named after the bundle wins outright, so helper executables beside it do no harm.
  if (isExecutableFile(named)) {
    *path = named;
    return noErr;
  }
  DIR* dir = opendir(macosDir.c_str());
  if (dir == nullptr) return kLSNoExecutableErr;
  int found = 0;
  while (const dirent* item = readdir(dir)) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    std::string candidate = macosDir + "/" + std::string(name);
    if (isExecutableFile(candidate)) {
      ++found;
      *path = candidate;
    }
  }
  closedir(dir);
  // With two or more candidates the choice would hang on readdir's order, so the bundle is
  // refused; path then holds the last one seen.
  return found == 1 ? noErr : kLSNoExecutableErr;
}

}  // namespace

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // root passes access(X_OK) for any file with one execute bit; the mode
  // check keeps a plain text from counting as an application for root too.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  // AT_EACCESS checks with the effective user and group, as exec does; the default would use the
  // real ones.
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

OSStatus locateExecutable(const std::string& appPath, std::string* executable,
                          std::string* workingDir) {
  struct stat st {};
  if (stat(appPath.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? fnfErr : permErr;
  // Set before the kind of file is known, so it is filled even when a later check fails.
  if (workingDir != nullptr) *workingDir = parentFolder(appPath);
  if (S_ISREG(st.st_mode)) {
    if (!isExecutableFile(appPath)) return kLSNoLaunchPermissionErr;
    *executable = appPath;
    return noErr;
  }
  if (!S_ISDIR(st.st_mode)) return kLSNotAnApplicationErr;
  // A view into appPath, which outlives its use here. A trailing slash leaves an empty name and so
  // no stem: "Tool.acgi/" is refused.
  std::string_view stem = bundleStem(fileName(appPath));
  std::string macosDir = appPath + "/Contents/MacOS";
  struct stat macos {};
  if (stem.empty() || stat(macosDir.c_str(), &macos) != 0 || !S_ISDIR(macos.st_mode)) {
    return kLSNotAnApplicationErr;
  }
  return findBundleExecutable(macosDir, stem, executable);
}

OSErr readExecutableVersion(const std::string& path, ExecutableVersion* version) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? fnfErr : ioErr;
  *version = executableVersionOf(st);
  return noErr;
}

ExecutableVersion executableVersionOf(const struct stat& item) {
  // Widened before multiplying to keep the product in 64 bits: 2 s and 5 ns give 2000000005.
  return {std::uint64_t(item.st_dev), std::uint64_t(item.st_ino), std::uint64_t(item.st_size),
          std::int64_t(item.st_mtim.tv_sec) * 1000000000 + item.st_mtim.tv_nsec};
}

bool readExecutableFile(const std::string& bundlePath, ExecutableFile* file) {
  std::string canonical(PATH_MAX, '\0');
  // The stem must come from the real folder name: a link "current" to "Tool.acgi" has no extension
  // itself.
  if (realpath(bundlePath.c_str(), canonical.data()) == nullptr) return false;
  // Cuts the unused NUL padding, which would otherwise stay inside the string when a suffix is
  // appended.
  canonical.resize(std::strlen(canonical.c_str()));
  return locateExecutable(canonical, &file->path, nullptr) == noErr &&
         readExecutableVersion(file->path, &file->version) == noErr;
}

}  // namespace trvk
