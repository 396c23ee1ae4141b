#include "target/target_resolution.h"

#include <cstring>
#include <string>
#include <string_view>

#include "diag/dump_log.h"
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
    writeToDump("Error: refused application path: ", state.appPathText());
  }
  return true;
}

}  // namespace

bool holdsParentSegment(std::string_view value) {
  return value == ".." || value.starts_with("../") || value.ends_with("/..") ||
         value.find("/../") != std::string_view::npos;
}

void resolveTarget(RequestState& state, const Services& services) {
  const std::string_view path = state.appPathText();
  const std::size_t pathLength = path.size();
  bool branchFlag = false;

  if (endsWith(path, kConnectName)) {
    rewriteEndpoint(state, pathLength - kConnectName.size());
  } else if (endsWith(path, kConnectNRName)) {
    branchFlag = rewriteEndpoint(state, pathLength - kConnectNRName.size());
  } else if (applyConfigFile(state, pathLength, services, &branchFlag)) {
    // appPath and the texts are the config file's now.
  } else if (state.specialItem) {
    // The launch refuses it under the name the request gave.
  } else if (endsWith(path, kTrvkSuffix)) {
    writePathAt(state, pathLength - kTrvkSuffix.size(), "");
  }

  state.newInstance = !strstrL(state.appPathText(), kAppletMark).has_value();
  state.reuseRunning =
      branchFlag || getArgValue(state.argText, "noReopen", nullptr, 0) == 0;
}

}  // namespace trvk
