#include "target/target_resolution.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diag/dump_entries.h"
#include "target/config_file.h"
#include "text/arg_lookup.h"
#include "text/text_match.h"

namespace trvk {
namespace {

constexpr std::string_view kConnectName = "connect.trvk";
constexpr std::string_view kConnectNRName = "connectNR.trvk";
constexpr std::string_view kTrvkSuffix = ".trvk";
constexpr std::string_view kAppletMark = ".acgi";

// Whether path ends in literal, ignoring case, with at least one character in
// front of it: a bare "connect.trvk" is no endpoint.
bool endsWith(std::string_view path, std::string_view literal) {
  return path.size() >= literal.size() + 1 &&
         strcmpL(literal, path.substr(path.size() - literal.size())) == 0;
}

// Puts text and a NUL at position pos of the path buffer. The intake's spare
// bytes always leave room for it; the bound keeps a smaller buffer whole.
void writePathAt(RequestState& state, std::size_t pos, std::string_view text) {
  if (!state.appPath || pos >= state.appPathSize) return;
  const std::size_t room = state.appPathSize - pos - 1;
  const std::size_t n = text.size() < room ? text.size() : room;
  std::memcpy(state.appPath.get() + pos, text.data(), n);
  state.appPath[pos + n] = '\0';
}

// An endpoint: the request's appName (or the marker) takes the place of the
// endpoint's name. A value that climbs out of the endpoint's folder is still
// written, so that the launch failure names it, but it is never launched.
// True when appName was present.
bool rewriteEndpoint(RequestState& state, std::size_t nameStart) {
  std::string value;
  if (getArgValue(state.argText, "appName", &value, kMaxAppNameLength) != 0) {
    writePathAt(state, nameStart, kAppNameMissing);
    return false;
  }
  writePathAt(state, nameStart, value);
  if (holdsParentSegment(value)) {
    state.pathRefused = true;
    writeToDump(dump_entry::kRefusedPath, OutsideText{state.appPathText()});
  }
  return true;
}

// Whether the item at path is missing: nothing of that name, or a file
// standing where a folder on its way should be. A path that cannot be looked
// at (a folder on its way may not be searched) may name something.
bool namesNothing(const std::string& path, const Services& services) {
  struct stat item {};
  return services.statItem(path.c_str(), &item) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool isFolder(const std::string& path, const Services& services) {
  struct stat item {};
  return services.statItem(path.c_str(), &item) == 0 && S_ISDIR(item.st_mode);
}

// For a path that names nothing: where the application ends in it, the end
// of the longest leading part whose last segment holds ".acgi" and that names
// an application (a regular file, or a folder holding Contents/MacOS, as a
// bundle does). The walk goes down the folders that exist and stops at the
// first leading part that names nothing or is no folder, so it looks at no
// more items than the file system holds on the way.
std::optional<std::size_t> applicationEnd(std::string_view path, const Services& services) {
  std::optional<std::size_t> found;
  for (std::size_t end = path.find('/'); end != std::string_view::npos;
       end = path.find('/', end + 1)) {
    const std::string part(path.substr(0, end));
    const std::size_t slash = part.rfind('/');
    const std::string_view segment =
        std::string_view(part).substr(slash == std::string::npos ? 0 : slash + 1);
    if (segment.empty()) continue;  // the root, or a doubled '/'
    struct stat item {};
    if (services.statItem(part.c_str(), &item) != 0) break;
    const bool applet = strstrL(segment, kAppletMark).has_value();
    if (S_ISREG(item.st_mode)) {
      // Nothing lies below a file.
      if (applet) found = end;
      break;
    }
    if (!S_ISDIR(item.st_mode)) break;
    if (applet && isFolder(part + "/Contents/MacOS", services)) found = end;
  }
  return found;
}

// A site that serves direct paths only takes no application's name from a
// query or a file: the request is refused under its own path.
void refuseRoute(RequestState& state) {
  state.pathRefused = true;
  writeToDump(dump_entry::kRoutesTurnedOff, state.appPathText());
}

// With direct paths only: true, and the request refused, when appPath names
// a config file.
bool refuseConfigFile(RequestState& state, const Services& services,
                      const SiteSettings& settings, PathLook* look = nullptr) {
  if (!settings.directPathsOnly || !state.appPath) return false;
  ConfigTexts texts;
  if (checkForConfigFile(state.appPath.get(), services, &texts, &state.specialItem, look) !=
      1) {
    return false;
  }
  refuseRoute(state);
  return true;
}

// A request path that names nothing, and whose rewritten form names nothing
// either, may be an application followed by a path inside it
// (/docs/Api.acgi/items/3): its leading part becomes the application path,
// and what follows stays in the request's path for the application to read.
// True when it split the path. A config file in the application's place
// counts as it would when asked for directly. requestedMissing: whether
// requested names nothing, when the config-file check has just looked.
bool splitExtraPath(RequestState& state, const std::string& requested, const Services& services,
                    const SiteSettings& settings, bool* branchFlag,
                    std::optional<bool> requestedMissing) {
  const std::string rewritten(state.appPathText());
  if (!(requestedMissing ? *requestedMissing : namesNothing(requested, services)) ||
      (rewritten != requested && !namesNothing(rewritten, services))) {
    return false;
  }
  const std::optional<std::size_t> end = applicationEnd(requested, services);
  if (!end) return false;
  writePathAt(state, 0, std::string_view(requested).substr(0, *end));
  if (!refuseConfigFile(state, services, settings)) {
    applyConfigFile(state, *end, services, branchFlag);
  }
  return true;
}

// A confined site launches only what lies in its document roots, taken by
// real path: a symbolic link, a ".." in a config file's appName or an
// aliased name leads where its real path is. The application path stays as
// it is, so that the entries name what the request asked for.
void confineToDocumentRoots(RequestState& state, const Services& services,
                            const SiteSettings& settings) {
  if (!settings.confined || state.pathRefused || state.specialItem || !state.appPath ||
      state.appPath[0] == '\0') {
    return;
  }
  const std::string path(state.appPathText());
  std::string real;
  if (services.realPath != nullptr && services.realPath(path.c_str(), &real) == noErr) {
    if (liesInDocumentRoots(real, settings, services)) {
      // A bundle runs the file in its Contents/MacOS, which may be a link.
      std::string executable, realExecutable;
      if (services.findExecutable == nullptr ||
          services.findExecutable(real, &executable, nullptr) != noErr ||
          executable == real) {
        return;
      }
      const bool known = services.realPath(executable.c_str(), &realExecutable) == noErr;
      if (known && liesInDocumentRoots(realExecutable, settings, services)) return;
      writeToDump(dump_entry::kOutsideRoots,
                  path + " (its executable " + executable +
                      (known ? ", real path " + realExecutable : ", real path unknown") + ")");
    } else {
      writeToDump(dump_entry::kOutsideRoots,
                  real == path ? path : path + " (real path " + real + ")");
    }
  } else {
    writeToDump(dump_entry::kOutsideRoots, path + " (its real path is unknown)");
  }
  state.pathRefused = true;
}

// trvk's own program is no application. Reached through a link in a
// document root (lighttpd's .trvk-bin, left in place when the site moves to
// the FastCGI responder), it would launch itself: it is refused as a special
// item is, never launched (502), with an entry that says why.
// trvk's own program, as its stat gives it: the file this process runs,
// which no rename or replacement changes under it, so looked at once.
const std::optional<std::pair<dev_t, ino_t>>& ownProgram() {
  static const std::optional<std::pair<dev_t, ino_t>> own = [] {
    struct stat item {};
    if (::stat("/proc/self/exe", &item) != 0) return std::optional<std::pair<dev_t, ino_t>>();
    return std::optional<std::pair<dev_t, ino_t>>(std::pair(item.st_dev, item.st_ino));
  }();
  return own;
}

// look: what resolution's first look at the request path found, used when
// the application path is still that path.
void refuseOwnProgram(RequestState& state, const Services& services, std::string_view requested,
                      const PathLook& look) {
  if (state.pathRefused || state.specialItem || !state.appPath || state.appPath[0] == '\0' ||
      services.statItem == nullptr) {
    return;
  }
  const auto& own = ownProgram();
  if (!own) return;
  const std::string path(state.appPathText());
  std::string executable = path;
  struct stat item {};
  if (look.made && path == requested) {
    if (!look.found) return;
    item = look.item;
  } else if (services.statItem(path.c_str(), &item) != 0) {
    return;
  }
  if (S_ISDIR(item.st_mode)) {
    // A bundle runs the file in its Contents/MacOS.
    if (services.findExecutable == nullptr ||
        services.findExecutable(path, &executable, nullptr) != noErr ||
        services.statItem(executable.c_str(), &item) != 0) {
      return;
    }
  }
  if (item.st_dev != own->first || item.st_ino != own->second) return;
  writeToDump(dump_entry::kOwnProgram,
              OutsideText{executable == path ? path : path + " (its executable " + executable + ")"});
  state.specialItem = true;
}

}  // namespace

bool holdsParentSegment(std::string_view value) {
  return value == ".." || value.starts_with("../") || value.ends_with("/..") ||
         value.find("/../") != std::string_view::npos;
}

void resolveTarget(RequestState& state, const Services& services,
                   const SiteSettings& settings) {
  const std::string_view path = state.appPathText();
  const std::size_t pathLength = path.size();
  // The request's path as it came: the application path may be rewritten.
  const std::string requestPath(path);
  bool branchFlag = false;
  // What the config-file check's look at the request path found, so that
  // the path is not looked at twice.
  PathLook look;
  const bool endpoint = endsWith(path, kConnectName) || endsWith(path, kConnectNRName);

  if (endpoint && settings.directPathsOnly) {
    refuseRoute(state);
  } else if (endsWith(path, kConnectName)) {
    rewriteEndpoint(state, pathLength - kConnectName.size());
  } else if (endsWith(path, kConnectNRName)) {
    branchFlag = rewriteEndpoint(state, pathLength - kConnectNRName.size());
  } else if (refuseConfigFile(state, services, settings, &look)) {
    // Refused: the file would name the application.
  } else if (!settings.directPathsOnly &&
             applyConfigFile(state, pathLength, services, &branchFlag, &look)) {
    // appPath and the texts are the config file's now.
  } else if (state.specialItem) {
    // The launch refuses it under the name the request gave.
  } else {
    const std::string requested(path);
    const bool suffix = endsWith(path, kTrvkSuffix);
    if (suffix) writePathAt(state, pathLength - kTrvkSuffix.size(), "");
    const std::optional<bool> missing =
        look.made ? std::optional<bool>(look.missing) : std::nullopt;
    if (!splitExtraPath(state, requested, services, settings, &branchFlag, missing) && !suffix &&
        look.found && S_ISREG(look.item.st_mode)) {
      // The application path is the request path, a file looked at just now.
      state.appPathLooked = ExecutableFile{requested, executableVersionOf(look.item)};
    }
  }
  confineToDocumentRoots(state, services, settings);
  refuseOwnProgram(state, services, requestPath, look);

  state.newInstance = !strstrL(state.appPathText(), kAppletMark).has_value();
  state.reuseRunning =
      branchFlag || getArgValue(state.argText, "noReopen", nullptr, 0) == 0;
}

}  // namespace trvk
