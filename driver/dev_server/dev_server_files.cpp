/*
 * Sets up a run's private folders through the environment, and opens files below a root for
 * reading. prepareDevFolders fills the DevFolders that removeDevFolders later takes to clean up.
 * openStaticFile resolves links before it judges a path, opens the resolved path and then checks
 * the descriptor itself, while contentTypeOf goes by the name alone.
 */
#include "driver/dev_server/dev_server_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/dump_folder.h"
#include "platform/runtime_dir.h"

namespace trvk {
namespace {

// A variable set to an empty text counts as unset.
bool unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || value[0] == '\0';
}

// mkdir fails on a path that already exists, so success means the folder is new and this process's
// own.
bool makePrivate(const std::string& path, std::string* why) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  *why = "cannot make " + path + ": " + std::strerror(errno);
  return false;
}

// The real path of path, empty when it has none.
std::string realPathText(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

// The character after the root must be '/', or "/srv/site2/a" would pass for a path under
// "/srv/site". For the root "/" the prefix becomes empty, and "/etc" passes because its first
// character is the '/'.
bool liesUnder(std::string_view real, std::string_view root) {
  if (real == root) return true;
  const std::string_view folder = root == "/" ? std::string_view("") : root;
  return real.size() > folder.size() && real.substr(0, folder.size()) == folder &&
         real[folder.size()] == '/';
}

// Whether a segment of the real path below the root begins with '.'.
bool namesDotfile(std::string_view real, std::string_view root) {
  // The rest keeps its leading '/', so a dotfile directly in the root is found too:
  // "/srv/site/.env" under "/srv/site" leaves "/.env". Dots in the root's own path do not count.
  const std::string_view below = real.substr(std::min(real.size(), root == "/" ? 0 : root.size()));
  return below.find("/.") != std::string_view::npos;
}

}  // namespace

// Call before other threads start, since setenv may not run beside a getenv in another thread.
bool prepareDevFolders(DevFolders* folders, std::string* why) {
  const bool needRuntime = unset(kRuntimeDirVariable);
  const bool needDumps = unset(kDumpFolderVariable);
  if (needRuntime || needDumps) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/trvk-serve-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *why = std::string("cannot make a private folder in /tmp: ") + std::strerror(errno);
      return false;
    }
    // Recorded before the inner folders are made, so that removeDevFolders can still clean up
    // after a failure below.
    folders->top = pattern;
  }
  if (needRuntime) {
    folders->runtime = folders->top + "/run";
    if (!makePrivate(folders->runtime, why)) return false;
    setenv(kRuntimeDirVariable, folders->runtime.c_str(), 1);
  } else {
    folders->runtime = runtimeDirPath();
  }
  if (needDumps) {
    folders->dumps = folders->top + "/dumps";
    if (!makePrivate(folders->dumps, why)) return false;
    setenv(kDumpFolderVariable, folders->dumps.c_str(), 1);
  } else {
    folders->dumps = dumpFolderPath();
  }
  return true;
}

void removeDevFolders(const DevFolders& folders) {
  // An empty top means both folders came from the environment, and those are not the server's to
  // remove.
  if (folders.top.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folders.top, ignored);
}

StaticFile openStaticFile(const std::string& realRoot, std::string_view path) {
  StaticFile file;
  const std::string asked = realRoot + std::string(path);
  std::string real = realPathText(asked);
  // realpath fails for a missing file, so that case ends here as well, with fd -1 and indexOf
  // empty.
  if (real.empty() || !liesUnder(real, realRoot) || namesDotfile(real, realRoot)) return file;
  struct stat info {};
  if (stat(real.c_str(), &info) != 0) return file;
  if (S_ISDIR(info.st_mode)) {
    // The redirect matters to the browser: it resolves a page's relative links against the folder
    // only when the address ends in '/'.
    if (path.empty() || path.back() != '/') {
      file.indexOf = std::string(path) + "/";
      return file;
    }
    real += "/index.html";
    // The index itself may be a link too.
    real = realPathText(real);
    if (real.empty() || !liesUnder(real, realRoot) || namesDotfile(real, realRoot)) return file;
  }
  // The real path has no link left to follow, unless one was put there since.
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW makes the open fail if the last segment has become a link, and O_NONBLOCK keeps it
  // from waiting on a FIFO that has no writer.
  if (fd < 0) return file;
  // Asked of the descriptor, so that type and size belong to the file actually opened, even if the
  // path was replaced after the stat above.
  if (fstat(fd, &file.info) != 0 || !S_ISREG(file.info.st_mode)) {
    close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

std::string_view contentTypeOf(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
  };
  // The folders are cut off first, so that a dot in a folder's name is not taken for the start of
  // an extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (extension.size() != known.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < known.size() && same; ++i) {
        // Only the asked extension is lowered, so the table's entries must be in lower case. The
        // cast is needed because tolower is undefined for negative char values.
        same = char(std::tolower(static_cast<unsigned char>(extension[i]))) == known[i];
      }
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace trvk
