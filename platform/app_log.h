// The log of an application that trvk launches: its standard error, appended
// to a file of its own.
//
// The folder is the first of:
//   1. $TRVK_LOG_DIR, when it is an absolute path (created 2750 when absent);
//   2. /var/log/trvk, when it is a folder of the effective user's: the
//      package makes it www-data's, group adm, mode 2750, so that the site's
//      admins read the logs, they outlive a reboot, and logrotate rotates
//      them (the package's entry);
//   3. logs/ in the runtime folder (a developer's own trvk).
// A folder is used only when it is a real directory (no symbolic link) of
// the effective user's that no one else may write; the file is opened in it
// with openat and O_NOFOLLOW, so nothing planted in it is followed. Files
// are made 0640: the folder says who may read them.
//
// A log's name is the application's bundle path escaped as systemd escapes
// a path for a unit name (applicationLogName), so that /a/Tool.acgi and
// /b/Tool.acgi never share one, and the name shows which application it
// is: a-Tool.acgi.log and b-Tool.acgi.log.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/mac_types.h"

namespace trvk {

inline constexpr char kSiteLogFolder[] = "/var/log/trvk";
inline constexpr char kLogFolderVariable[] = "TRVK_LOG_DIR";
inline constexpr mode_t kLogFileMode = 0640;
inline constexpr mode_t kLogFolderMode = 02750;

// The log's file name for a bundle path: the path without its leading '/',
// each '/' written '-', and every byte but ASCII letters, digits, ':', '_'
// and '.' (and a '.' that starts the name) written \xNN, then ".log". The
// escape is one-to-one, so two paths never share a name. A name that would
// pass NAME_MAX is the end of its escape, '@' (which the escape never
// writes) and the bundle path's 64-bit hash in 16 hexadecimal digits.
std::string applicationLogName(std::string_view bundlePath);

// The folder the logs go to now, as above; empty when none passes the
// checks. runtimeDir is the launcher's runtime folder.
std::string applicationLogFolder(const std::string& runtimeDir);

// Opens the application's log for appending. noErr and the descriptor, or
// ioErr when no folder passes the checks or the file is no regular file.
OSStatus openApplicationLog(const std::string& runtimeDir, const std::string& bundlePath, Fd* log);

// The folders that hold logs now, without making any: the one
// applicationLogFolder would choose, and the runtime folder's logs/ (where
// they went before the site's folder was made).
std::vector<std::string> existingLogFolders(const std::string& runtimeDir);

// trvkctl clean's rule for logs: a log not written for 30 days is of an
// application that no longer runs, and a folder keeps at most the newest
// kLogFilesKept. A log of a running application (in inUse, by name) stays.
inline constexpr std::time_t kLogMaxAgeSeconds = 30 * 24 * 60 * 60;
inline constexpr std::size_t kLogFilesKept = 1000;

// A log's name and its rotated copies: <name>.log, <name>.log.<n> and
// <name>.log.<n>.gz.
bool isLogFileName(std::string_view name);

struct LogCleanResult {
  int removed = 0;
  std::string problem;  // why the folder or a file was left; empty when none was
};

// Removes from folder the logs of the effective user (regular files, never
// a link) that the rule above lets go.
LogCleanResult removeOldLogs(const std::string& folder, std::time_t now,
                             const std::set<std::string>& inUse,
                             std::size_t kept = kLogFilesKept);

}  // namespace trvk
