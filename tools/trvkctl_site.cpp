// What trvkctl takes from the site file (platform/site_config.h) before a
// command runs, and whose identity it then runs as.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/app_log.h"
#include "platform/dump_folder.h"
#include "platform/runtime_dir.h"
#include "platform/site_config.h"
#include "tools/trvkctl_commands.h"

namespace trvk::ctl {
namespace {

void setIfUnset(const char* name, const std::string& value) {
  if (value.empty()) return;
  const char* now = std::getenv(name);
  if (now == nullptr || now[0] == '\0') setenv(name, value.c_str(), 1);
}

// Root works in the site's runtime folder as its owner: the registry and
// the sockets are that user's, the folder's checks hold as they do for the
// web server, and nothing root makes in it (a lock, a launched
// application) belongs to root.
bool becomeOwnerOf(const std::string& folder, bool creates, std::FILE* err) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    if (!creates) return true;
    // Made by root, the folder would be root's, and the web server's trvk
    // would refuse it at every request.
    std::fprintf(err,
                 "trvkctl: the site's runtime folder %s does not exist, and root does not make "
                 "it: systemd-tmpfiles --create makes it, or run trvkctl as the web server's "
                 "user\n",
                 folder.c_str());
    return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid == 0) return true;
  gid_t group = info.st_gid;
  primaryGroupOf(info.st_uid, &group);
  if (setgroups(1, &group) == 0 && setresgid(group, group, group) == 0 &&
      setresuid(info.st_uid, info.st_uid, info.st_uid) == 0) {
    // root's home is not the user's: an application send starts finds the
    // user's own in /etc/passwd.
    unsetenv("HOME");
    return true;
  }
  std::fprintf(err, "trvkctl: cannot take the identity of uid %u, the owner of %s: %s\n",
               unsigned(info.st_uid), folder.c_str(), std::strerror(errno));
  return false;
}

}  // namespace

bool takeSiteSettings(bool creates, std::FILE* err) {
  const char* given = std::getenv(kRuntimeDirVariable);
  if (given != nullptr && given[0] != '\0') return true;
  const std::string path = siteConfigPath();
  SiteConfig site;
  std::string why;
  switch (readSiteConfig(path, &site, &why)) {
    case SiteConfigResult::kAbsent:
      return true;
    case SiteConfigResult::kRefused:
      std::fprintf(err, "trvkctl: %s; it is not used\n", why.c_str());
      return true;
    case SiteConfigResult::kRead:
      break;
  }
  setIfUnset(kDumpFolderVariable, site.dumpDir);
  setIfUnset(kLogFolderVariable, site.logDir);
  if (site.runtimeDir.empty()) return true;
  setenv(kRuntimeDirVariable, site.runtimeDir.c_str(), 1);
  return geteuid() != 0 || becomeOwnerOf(site.runtimeDir, creates, err);
}

}  // namespace trvk::ctl
