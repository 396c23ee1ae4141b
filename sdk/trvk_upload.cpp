/*
 * Turns a client's file name into one plain path component and writes an upload's bytes to a new
 * file. FormFile::save calls secureFilename only when its path is an existing folder; any other
 * path is used as the caller gave it. Failures come back in SaveResult::error, and a file that
 * could not be written in full is removed again.
 */
#include "sdk/trvk_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "sdk/ascii_text.h"
#include "sdk/trvk_text.h"

namespace trvk::sdk {
namespace {

// Windows keeps these for devices, in any letter case and with any
// extension: a file of that name on a Windows share cannot be opened.
constexpr std::array<std::string_view, 26> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM0", "COM1", "COM2",
    "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",    "COM9", "LPT0", "LPT1",
    "LPT2", "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7",    "LPT8", "LPT9"};

// Compares only what stands before the first dot, so "com1.tar.gz" matches COM1 while
// "console.txt" does not match CON.
bool isDeviceName(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  for (const std::string_view device : kDeviceNames) {
    if (ascii::equalsIgnoringCase(stem, device)) return true;
  }
  return false;
}

bool isSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

std::string secureFilename(std::string_view fileName) {
  std::string spaced;
  for (const char c : fileName) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) continue;
    spaced.push_back(c);
  }
  // Trimmed before separators are replaced, or a trailing blank would end up as a '_' in the name.
  std::string_view trimmed(spaced);
  while (trimmed.starts_with(' ')) trimmed.remove_prefix(1);
  while (trimmed.ends_with(' ')) trimmed.remove_suffix(1);
  std::string text;
  bool inRun = false;
  for (const char c : trimmed) {
    const bool separator = c == '/' || c == '\\' || c == ' ';
    if (separator) {
      if (!inRun) text.push_back('_');
      inRun = true;
      continue;
    }
    // A character that is dropped still ends a run, so "a * b" gives "a__b".
    inRun = false;
    if (isSafe(c)) text.push_back(c);
  }
  // "../../etc/passwd" is ".._.._etc_passwd" by now and loses its first six characters; a name of
  // dots alone becomes empty.
  const std::size_t start = text.find_first_not_of("._");
  text.erase(0, start == std::string::npos ? text.size() : start);
  // Has to follow the stripping above, which would take the added '_' off again and which can
  // itself lay bare a device name, as in ".con".
  if (!text.empty() && isDeviceName(text)) text = cat('_', text);
  if (text.size() > kMaxFilenameLength) {
    const std::size_t dot = text.rfind('.');
    const std::size_t extension = dot == std::string::npos ? 0 : text.size() - dot - 1;
    // An extension of 1 to 15 bytes survives the cut: with ".jpeg", 200 - 4 - 1 = 195 bytes of the
    // name stay before the dot. With a longer or empty extension the text is simply cut at the
    // limit.
    if (dot != std::string::npos && extension > 0 && extension < 16) {
      text = cat(std::string_view(text).substr(0, kMaxFilenameLength - extension - 1), '.',
                 std::string_view(text).substr(dot + 1));
    } else {
      text.resize(kMaxFilenameLength);
    }
  }
  return text;
}

SaveResult FormFile::save(std::string_view path) const {
  SaveResult result;
  result.path = path;
  struct stat info {};
  // stat follows links, so a link to a folder counts as a folder too.
  if (::stat(result.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    const std::string name = secureFilename(fileName);
    if (name.empty()) {
      result.error = cat("the upload's file name \"", fileName, "\" leaves no name to save under");
      return result;
    }
    result.path = cat(result.path, result.path.ends_with('/') ? "" : "/", name);
  }
  // O_EXCL makes the check for an existing file and its creation a single step, and it also fails
  // on a symbolic link in the last component, even a dangling one.
  const int fd = ::open(result.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    result.exists = errno == EEXIST;
    result.error = cat("cannot create ", result.path, ": ", std::strerror(errno));
    return result;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // Interrupted before writing anything: try again. A short write is no error either; the loop
    // goes on with the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink, which may change errno. Unlinking removes
      // only what this call created, since O_EXCL ruled out an older file.
      result.error = cat("cannot write ", result.path, ": ", std::strerror(errno));
      ::close(fd);
      ::unlink(result.path.c_str());
      return result;
    }
    rest.remove_prefix(std::size_t(n));
  }
  // Some file systems report a failed write only at close, so the file is given up here as well.
  if (::close(fd) != 0) {
    result.error = cat("cannot write ", result.path, ": ", std::strerror(errno));
    ::unlink(result.path.c_str());
  }
  return result;
}

}  // namespace trvk::sdk
