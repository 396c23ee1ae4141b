// The site file: the folders a site's trvk uses, for the programs that do
// not run inside the web server's set-up and so are handed no environment
// (trvkctl run by root or by www-data from a shell, a timer, a cron job).
//
// /etc/trvk/trvk.conf, or the file $TRVK_CONFIG names (a second site on one
// host). Its lines are assignments in the form systemd's EnvironmentFile=
// and the shell both read, so the units load the same file:
//   TRVK_RUNTIME_DIR=/run/trvk-www-data
//   TRVK_DUMP_DIR=/tmp/trvk
//   TRVK_LOG_DIR=/var/log/trvk
// An empty line and a line that starts with '#' say nothing; a value may
// stand in double or single quotes. Names the file does not know are left
// alone (a later version's), a known name whose value is no absolute path
// makes the file unreadable. Each line holds at most kMaxSiteConfigLine
// characters and the file at most kMaxSiteConfigBytes.
//
// The file names folders that root's trvkctl works in, so it is read only
// when it is a regular file of root's (or of the effective user's) that no
// one else may write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trvk {

inline constexpr char kSiteConfigPath[] = "/etc/trvk/trvk.conf";
inline constexpr char kSiteConfigVariable[] = "TRVK_CONFIG";

// The same limits as an application's config file: a few lines of paths.
inline constexpr std::size_t kMaxSiteConfigLine = 1023;
inline constexpr std::size_t kMaxSiteConfigBytes = 32768;

// What the file names; an empty field is one it leaves unsaid.
struct SiteConfig {
  std::string runtimeDir;  // TRVK_RUNTIME_DIR
  std::string dumpDir;     // TRVK_DUMP_DIR
  std::string logDir;      // TRVK_LOG_DIR
};

// Reads the file's text. false, with the line and its fault in *why, for a
// line that is no assignment, a line too long, or a known name whose value
// is no absolute path.
bool parseSiteConfig(std::string_view text, SiteConfig* config, std::string* why);

// $TRVK_CONFIG when it is an absolute path, else kSiteConfigPath.
std::string siteConfigPath();

enum class SiteConfigResult {
  kRead,     // *config holds what the file says
  kAbsent,   // no file: a site that was never set up, or a developer's machine
  kRefused,  // the file is unsafe or unreadable; *why says why
};

SiteConfigResult readSiteConfig(const std::string& path, SiteConfig* config, std::string* why);

}  // namespace trvk
