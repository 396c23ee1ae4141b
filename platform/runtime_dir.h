// The runtime folder: where the applications that take events register, keep
// their sockets and write their logs.
//
// The first of:
//   1. $TRVK_RUNTIME_DIR, when set and not empty;
//   2. $XDG_RUNTIME_DIR/trvk, when $XDG_RUNTIME_DIR names a folder that passes
//      the checks below (it is only looked at, never created or changed);
//   3. /tmp/trvk-<euid>.
// Any local user can make /tmp/trvk-<euid> before its owner does, and the
// sticky /tmp then keeps its owner from removing it: the folder is refused
// and every request fails until someone sets one of the two variables.
//
// The folder is created with mode 0700 when absent (its parent must exist),
// and trusted only when it is a real directory (no symbolic link), owned by
// the effective user and closed to group and others. A relative
// $TRVK_RUNTIME_DIR is not trusted: trvk and the applications it launches
// run in different folders, so they would not meet in it.
//
// Inside it: apps/ (registrations and sockets, process_manager.h), logs/
// (the applications' standard error where no log folder of the user's
// exists, app_log.h), launch/ (the launcher's lock files and its records
// of failed launches, launch_failures.h) and the file failure-counts (the
// dump log's counts of its entries, diag/failure_counts.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/mac_types.h"
#include "platform/runtime_dir_path.h"

namespace trvk {

inline constexpr char kAppsFolder[] = "apps";
inline constexpr char kLogsFolder[] = "logs";
inline constexpr char kLaunchFolder[] = "launch";

// runtimeDirPath() (runtime_dir_path.h) is the folder's path, whether or not
// it exists.

// Creates the folder when absent and checks it. noErr and the path in *path,
// or kRuntimeFolderNotTrusted with a reason in *why (why may be null).
OSErr openRuntimeDir(std::string* path, std::string* why);

// The same for one folder inside it (kAppsFolder, kLogsFolder,
// kLaunchFolder): created 0700 when absent and held to the same checks.
OSErr openRuntimeSubdir(const char* name, std::string* path, std::string* why);

// A folder that failed the checks, for the person who has to put it right.
struct RuntimeDirRefusal {
  std::string path;  // the folder refused: the runtime folder or one inside it
  std::string why;   // the reason, as openRuntimeDir gives it
  bool exists = false;     // lstat found something there; then:
  uid_t owner = 0;         // its owner
  std::string ownerName;   // the owner's user name, empty when it has none
};

// Checks the runtime folder and every folder inside it (apps/, logs/,
// launch/) as the launcher and the registry do, creating those that are
// absent. noErr, or kRuntimeFolderNotTrusted and the first refusal.
OSErr checkRuntimeDirs(RuntimeDirRefusal* refusal);

// The same checks for a caller that only looks (trvkctl list): nothing is
// created. *present tells that the folder and its apps/ exist, so that
// there is a registry to read; a folder that is absent is no refusal.
OSErr inspectRuntimeDirs(RuntimeDirRefusal* refusal, bool* present);

// One line for the dump log, standard error or trvkctl: the folder, the
// reason, its owner, and what to do about it.
std::string describeRefusal(const RuntimeDirRefusal& refusal);

// The user name of uid from /etc/passwd (read directly: trvk is linked
// statically, where the C library's lookup would need shared libraries);
// empty when it has none.
std::string userNameOf(uid_t uid);

// The primary group of uid from the same file; false when it has none.
bool primaryGroupOf(uid_t uid, gid_t* group);

}  // namespace trvk
