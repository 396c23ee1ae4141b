/*
 * Turns the two environment values into a SiteSettings and tests a real path against its roots,
 * which are resolved anew at each check, so that a root behind a link counts by where it leads
 * then.
 */
#include "target/site_settings.h"

#include <cstdlib>

namespace trvk {

SiteSettings readSiteSettings(const char* documentRoots, const char* directPathsOnly) {
  SiteSettings settings;
  const std::string_view roots = documentRoots != nullptr ? documentRoots : "";
  settings.confined = !roots.empty();
  std::size_t start = 0;
  // "<=" lets a last empty piece through harmlessly; for "/a:/b" start goes 0, 3, 6 and stops.
  while (start <= roots.size()) {
    std::size_t end = roots.find(':', start);
    if (end == std::string_view::npos) end = roots.size();
    const std::string_view folder = roots.substr(start, end - start);
    if (folder.starts_with('/')) settings.documentRoots.emplace_back(folder);
    start = end + 1;
  }
  settings.directPathsOnly =
      directPathsOnly != nullptr && std::string_view(directPathsOnly) == "1";
  return settings;
}

bool liesInDocumentRoots(std::string_view real, const SiteSettings& settings,
                         const Services& services) {
  if (services.realPath == nullptr) return false;
  for (const std::string& root : settings.documentRoots) {
    std::string folder;
    if (services.realPath(root.c_str(), &folder) != noErr) continue;
    if (folder == "/") return true;
    // The next character must be '/', so that the root /docs does not hold /docs-other.
    if (real.starts_with(folder) && (real.size() == folder.size() || real[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

const SiteSettings& siteSettings() {
  static const SiteSettings settings =
      readSiteSettings(std::getenv(kDocumentRootsVariable), std::getenv(kDirectPathsVariable));
  return settings;
}

}  // namespace trvk
