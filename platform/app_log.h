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

#include <string>
#include <string_view>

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

}  // namespace trvk
