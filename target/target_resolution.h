// Target resolution: the translated request path becomes the application path
// and its launch mode.
#pragma once

#include "core/request_state.h"
#include "platform/services.h"
#include "target/site_settings.h"

namespace trvk {

// Longest appName value taken from a request or a config file: the path
// buffer's spare bytes hold it behind the folder.
inline constexpr int kMaxAppNameLength = 1024;
inline constexpr char kAppNameMissing[] = "appName argument not found";

// Rewrites state.appPath in place and sets newInstance and reuseRunning.
// Never fails: a request that names no usable application fails at the
// launch. An appName from the request that holds a ".." segment sets
// pathRefused and leaves a dump-log entry; so do, under the site's settings,
// an endpoint or a config file when only direct paths are served, and an
// application whose real path lies outside the document roots.
void resolveTarget(RequestState& state, const Services& services,
                   const SiteSettings& settings = siteSettings());

// Whether an appName value holds a ".." path segment.
bool holdsParentSegment(std::string_view value);

}  // namespace trvk
