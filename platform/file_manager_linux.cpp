#include "platform/file_manager.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace trvk {
namespace {

// The longest name an FSSpec carries: a Pascal string in a 64-byte field.
inline constexpr std::size_t kFSSpecNameMax = 63;
inline constexpr std::size_t kVRefNumOffset = 0;
inline constexpr std::size_t kParIDOffset = 2;
inline constexpr std::size_t kNameOffset = 6;

OSErr errorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a loop of links leads nowhere: there is nothing to name
      return fnfErr;
    case EACCES:
    case EPERM:
      return permErr;
    case ENAMETOOLONG:
      return bdNamErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Volume numbers were small negative numbers; the device number is folded to
// 16 bits and mapped into -1..-32767, so distinct file systems mostly (not
// always) get distinct numbers, and the same one always the same number.
std::int16_t volumeNumber(dev_t device) {
  auto d = static_cast<std::uint64_t>(device);
  auto folded = static_cast<std::uint16_t>(d ^ (d >> 16) ^ (d >> 32) ^ (d >> 48));
  return static_cast<std::int16_t>(-1 - static_cast<int>(folded % 32767u));
}

// The name is cut to 63 bytes; a cut that would split a UTF-8 sequence goes
// back to the start of that character (at most three bytes).
std::size_t cutName(std::string_view name) {
  if (name.size() <= kFSSpecNameMax) return name.size();
  std::size_t n = kFSSpecNameMax;
  while (n > kFSSpecNameMax - 3 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Whether realpath would give path back as it is, were none of its
// components a link: absolute, without "." or ".." components and without a
// doubled or trailing '/'.
bool lexicallyCanonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at + 1), path.size());
    const std::string_view component = path.substr(at + 1, end - at - 1);
    if (component.empty() || component == "." || component == "..") return false;
    at = end;
  }
  return true;
}

// Opens the item at path without following a link anywhere on the way, for
// a path that is canonical as it stands: one call where realpath reads each
// component as a link. -1 when the kernel has no such open, or when the path
// is not canonical or names nothing: realpath then decides, and reports.
int openCanonical(const char* path) {
  if (!lexicallyCanonical(path)) return -1;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

OSStatus resolvedRef(const char* path, FSRef* ref, bool* isDirectory) {
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path, nullptr));
  if (!resolved) return errorFromErrno(errno);
  if (isDirectory != nullptr) {
    struct stat info {};
    if (stat(resolved.get(), &info) != 0) return errorFromErrno(errno);
    *isDirectory = S_ISDIR(info.st_mode);
  }
  ref->path = resolved.get();
  return noErr;
}

}  // namespace

OSStatus FSPathMakeRef(const char* path, FSRef* ref, bool* isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  if (path[0] == '\0') return fnfErr;
  const int fd = openCanonical(path);
  if (fd < 0) return resolvedRef(path, ref, isDirectory);
  struct stat info {};
  const bool looked = isDirectory == nullptr || fstat(fd, &info) == 0;
  close(fd);
  if (!looked) return resolvedRef(path, ref, isDirectory);
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode);
  ref->path = path;
  return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, char* buffer, std::uint32_t maxPathSize) {
  if (ref == nullptr || buffer == nullptr) return paramErr;
  if (maxPathSize > 0) buffer[0] = '\0';
  if (ref->path.empty()) return fnfErr;
  if (ref->path.size() >= maxPathSize) return bdNamErr;
  std::memcpy(buffer, ref->path.c_str(), ref->path.size() + 1);
  return noErr;
}

OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSSpec* location) {
  if (ref == nullptr || location == nullptr || whichInfo != kFSCatInfoNone) return paramErr;
  if (ref->path.empty()) return fnfErr;
  if (ref->path.front() != '/') return paramErr;  // a reference holds an absolute path
  // A reference made by hand may end in '/': the name is the last component.
  std::string path = ref->path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat item {};
  if (lstat(path.c_str(), &item) != 0) return errorFromErrno(errno);

  // The root is its own parent and keeps "/" as its name.
  std::size_t slash = path.find_last_of('/');
  std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  std::string_view name = path.size() == 1 ? std::string_view("/")
                                           : std::string_view(path).substr(slash + 1);
  struct stat folder {};
  if (stat(parent.c_str(), &folder) != 0) return errorFromErrno(errno);

  location->fill(0);
  auto vRefNum = static_cast<std::uint16_t>(volumeNumber(item.st_dev));
  (*location)[kVRefNumOffset] = static_cast<std::uint8_t>(vRefNum >> 8);
  (*location)[kVRefNumOffset + 1] = static_cast<std::uint8_t>(vRefNum);
  auto parID = static_cast<std::uint32_t>(folder.st_ino);
  for (std::size_t i = 0; i < 4; ++i)
    (*location)[kParIDOffset + i] = static_cast<std::uint8_t>(parID >> (24 - 8 * i));
  std::size_t length = cutName(name);
  (*location)[kNameOffset] = static_cast<std::uint8_t>(length);
  std::memcpy(location->data() + kNameOffset + 1, name.data(), length);
  return noErr;
}

OSErr realPathOf(const char* path, std::string* real) {
  if (path == nullptr || *path == '\0') return fnfErr;
  std::string existing(path);
  std::string missing;  // the names that name nothing yet, each behind a '/'
  for (;;) {
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(existing.c_str(), nullptr));
    if (resolved) {
      const std::string_view base(resolved.get());
      *real = base == "/" && !missing.empty() ? missing : std::string(base) + missing;
      return noErr;
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      return error == ELOOP ? fnfErr : error == ENAMETOOLONG ? bdNamErr : errorFromErrno(error);
    }
    // A link that leads nowhere could lead anywhere once its target is made.
    struct stat item {};
    if (lstat(existing.c_str(), &item) == 0 && S_ISLNK(item.st_mode)) return fnfErr;
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    const std::size_t slash = existing.rfind('/');
    const std::string name = existing.substr(slash == std::string::npos ? 0 : slash + 1);
    // Behind a name that is missing, ".." would climb out of a folder that
    // does not exist: there is no telling where such a path would lead.
    if (name == "." || name == "..") return bdNamErr;
    if (!name.empty()) missing.insert(0, "/" + name);
    if (slash == std::string::npos) {
      existing = ".";
    } else if (slash == 0) {
      existing = "/";
    } else {
      existing.resize(slash);
    }
  }
}

}  // namespace trvk
