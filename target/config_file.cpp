#include "target/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/get_str_file.h"
#include "target/config_file_memory.h"
#include "target/target_resolution.h"
#include "text/arg_lookup.h"

namespace trvk {
namespace {

// A config file's first line begins with these bytes, in this letter case.
constexpr char kConfigMark[] = "trvk";
constexpr std::size_t kConfigMarkLength = sizeof kConfigMark - 1;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, CloseFile>;

using LineBuffer = char[kConfigLineLength + 1];

// The stream's buffer: a config file is short, and the first read of any
// other file shows its first line, the only one read of it.
constexpr std::size_t kStreamBuffer = 4096;

bool readableKind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The item at path as a stream, when it is a regular file or a folder (a
// folder opens but gives no line). Anything else is reported as special and
// not read: the look with stat keeps a device from being opened at all, and
// the open does not wait (O_NONBLOCK), so a pipe put in the item's place
// after the look is caught by fstat instead of blocking the request.
// looked is the look at path, item what fstat shows of the file opened.
OpenFile openReadable(const char* path, const Services& services, const struct stat& looked,
                      bool* special, std::array<char, kStreamBuffer>* buffer, struct stat* item) {
  if (!readableKind(looked.st_mode)) {
    *special = true;
    return nullptr;
  }
  const int fd = services.openForReading(path);
  if (fd < 0) return nullptr;
  const bool seen = fstat(fd, item) == 0;
  if (!seen || !readableKind(item->st_mode)) {
    *special = seen;
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  // A buffer of the caller's spares stdio a look at the file to choose one.
  std::setvbuf(file, buffer->data(), _IOFBF, buffer->size());
  return OpenFile(file);
}

// One line of at most kConfigLineLength characters (a longer line leaves its
// rest for the next read); empty at the end of the file. False when nothing
// could be read.
bool readLine(std::FILE* file, LineBuffer& line) {
  if (std::fgets(line, sizeof line, file) != nullptr) return true;
  line[0] = '\0';
  return false;
}

// The line up to its first NUL, without one line feed at its end; a carriage
// return in front of that line feed stays.
std::unique_ptr<char[]> copyLine(const LineBuffer& line, const Services& services) {
  std::size_t kept = std::strlen(line);
  if (kept >= 1 && line[kept - 1] == '\n') --kept;
  std::unique_ptr<char[]> text = services.allocate(Allocation::kConfigLine, kept + 1);
  if (!text) return nullptr;
  std::memcpy(text.get(), line, kept);
  text[kept] = '\0';
  return text;
}

// Rewrites appPath behind the last '/' among positions 0 to pathLength - 2
// (a final '/' is not looked at). Returns false when there is none.
bool replaceFileName(RequestState& state, std::size_t pathLength, std::string_view name) {
  char* path = state.appPath.get();
  for (std::size_t i = pathLength >= 2 ? pathLength - 1 : 0; i-- > 0;) {
    if (path[i] != '/') continue;
    const std::size_t start = i + 1;
    // The intake's spare bytes hold the longest name; the bound keeps a
    // smaller buffer whole.
    const std::size_t room = state.appPathSize > start ? state.appPathSize - start - 1 : 0;
    const std::size_t n = name.size() < room ? name.size() : room;
    if (start < state.appPathSize) {
      std::memcpy(path + start, name.data(), n);
      path[start + n] = '\0';
    }
    return true;
  }
  return false;
}

}  // namespace

int checkForConfigFile(const char* path, const Services& services, ConfigTexts* texts,
                       bool* specialItem, PathLook* look) {
  bool special = false;
  if (path == nullptr) return 0;
  struct stat looked {};
  if (services.statItem(path, &looked) != 0) {
    if (look != nullptr) *look = PathLook{true, errno == ENOENT || errno == ENOTDIR, false, {}};
    if (specialItem != nullptr) *specialItem = false;
    return 0;
  }
  if (look != nullptr) *look = PathLook{true, false, true, looked};
  // A resident responder reads a file it found to be none only once.
  ConfigFileMemory* const memory = services.configFileMemory;
  if (memory != nullptr && memory->knownPlain(path, looked)) {
    if (specialItem != nullptr) *specialItem = false;
    return 0;
  }
  timespec before{};
  if (memory != nullptr) clock_gettime(CLOCK_REALTIME, &before);
  // Declared before the stream, which is closed before its buffer goes.
  std::array<char, kStreamBuffer> buffer;
  struct stat item {};
  const OpenFile file = openReadable(path, services, looked, &special, &buffer, &item);
  if (specialItem != nullptr) *specialItem = special;
  if (!file) return 0;

  // A folder opens but cannot be read, so a bundle is never taken for one.
  LineBuffer line;
  const bool plain = !readLine(file.get(), line) ||
                     std::strncmp(line, kConfigMark, kConfigMarkLength) != 0;
  if (plain) {
    if (memory != nullptr) memory->rememberPlain(path, looked, item, before);
    return 0;
  }

  readLine(file.get(), line);
  texts->configArgs = copyLine(line, services);
  if (!texts->configArgs) return 0;

  readLine(file.get(), line);
  texts->configQuery = copyLine(line, services);
  if (!texts->configQuery) return 0;

  texts->configBody = services.allocate(Allocation::kConfigBody, std::size_t(kConfigBodyLength) + 1);
  if (!texts->configBody) return 0;
  getStrFile(texts->configBody.get(), kConfigBodyLength, file.get());
  return 1;
}

bool applyConfigFile(RequestState& state, std::size_t pathLength, const Services& services,
                     bool* branchFlag, PathLook* look) {
  ConfigTexts texts;
  if (!state.appPath || checkForConfigFile(state.appPath.get(), services, &texts,
                                           &state.specialItem, look) != 1) {
    return false;
  }
  const std::string_view args(texts.configArgs.get());

  std::string appName;
  if (getArgValue(args, "appName", &appName, kMaxAppNameLength) == 0) {
    replaceFileName(state, pathLength, appName);
  } else if (!replaceFileName(state, pathLength, "")) {
    // A file without appName names no application: what is left is its
    // folder, which the launch refuses. A file named without a folder is in
    // the current one, and that leaves nothing at all.
    state.appPath[0] = '\0';
  }

  *branchFlag = getArgValue(args, "noReopen", nullptr, 0) == 0;

  // The intake's texts stay where they are: argText still looks at them.
  std::unique_ptr<char[]> owner;
  state.queryText = prependConfigText(texts.configQuery.get(), '&', state.queryText, services,
                                      &owner);
  if (owner) state.keep.push_back(std::move(owner));
  state.bodyText =
      prependConfigText(texts.configBody.get(), '\n', state.bodyText, services, &owner);
  if (state.bodyBuffer) state.keep.push_back(std::move(state.bodyBuffer));
  state.bodyBuffer = std::move(owner);

  state.keep.push_back(std::move(texts.configArgs));
  state.keep.push_back(std::move(texts.configQuery));
  state.keep.push_back(std::move(texts.configBody));
  return true;
}

std::optional<std::string_view> prependConfigText(std::string_view prefix, char separator,
                                                  std::optional<std::string_view> text,
                                                  const Services& services,
                                                  std::unique_ptr<char[]>* owner) {
  const std::size_t textLength = text ? text->size() : 0;
  // The separator and the NUL.
  *owner = services.allocate(Allocation::kConfigText, prefix.size() + textLength + 2);
  if (!*owner) return std::nullopt;
  char* out = owner->get();
  std::size_t length = 0;
  if (!prefix.empty()) {
    std::memcpy(out, prefix.data(), prefix.size());
    length = prefix.size();
    out[length++] = separator;
  }
  if (textLength > 0) {
    std::memcpy(out + length, text->data(), textLength);
    length += textLength;
  }
  out[length] = '\0';
  return std::string_view(out, length);
}

}  // namespace trvk
