// The site's settings for which applications a request may reach. They are
// read from trvk's own environment, once: in CGI mode the web server sets it
// from its configuration, in FastCGI mode it is the responder's (its systemd
// unit, lighttpd's bin-environment). A FastCGI request's parameters come
// from the peer and never change them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/services.h"

namespace trvk {

// One or more folders, separated by ':', that hold the site's applications.
// Set and not empty: only an application whose real path lies in one of
// them is launched. A folder that is no absolute path, or that cannot be
// resolved, holds nothing, so a setting without a usable folder launches
// nothing at all.
inline constexpr char kDocumentRootsVariable[] = "TRVK_DOCUMENT_ROOTS";

// "1": every request path names its application itself. The endpoints
// connect.trvk and connectNR.trvk and config files, which take the
// application's name from the query or from a file, are refused.
inline constexpr char kDirectPathsVariable[] = "TRVK_DIRECT_PATHS_ONLY";

struct SiteSettings {
  // Whether the site confines the applications to documentRoots; the
  // folders as given (the relative ones left out), each to be resolved when
  // a path is checked.
  bool confined = false;
  std::vector<std::string> documentRoots;
  bool directPathsOnly = false;
};

// The settings for these values of the two variables (null: not set).
SiteSettings readSiteSettings(const char* documentRoots, const char* directPathsOnly);

// The settings of trvk's own environment, read at the first call.
const SiteSettings& siteSettings();

// Whether the real path real lies in one of the settings' document roots,
// each taken by its real path (services.realPath): the root itself or an
// item below it. A root without a real path holds nothing.
bool liesInDocumentRoots(std::string_view real, const SiteSettings& settings,
                         const Services& services);

}  // namespace trvk
