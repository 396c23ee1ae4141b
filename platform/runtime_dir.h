// The runtime folder: where the applications that take events register, keep
// their sockets and write their logs.
//
// $TRVK_RUNTIME_DIR when set and not empty, else /tmp/trvk-<euid>. The folder
// is created with mode 0700 when absent (its parent must exist), and trusted
// only when it is a real directory (no symbolic link), owned by the effective
// user and closed to group and others. A relative $TRVK_RUNTIME_DIR is not
// trusted: trvk and the applications it launches run in different folders,
// so they would not meet in it.
//
// Inside it: apps/ (registrations and sockets, process_manager.h), logs/
// (the applications' standard error) and launch/ (the launcher's lock files
// and its records of failed launches, launch_failures.h).
#pragma once

#include <string>

#include "platform/mac_types.h"

namespace trvk {

inline constexpr char kRuntimeDirVariable[] = "TRVK_RUNTIME_DIR";
inline constexpr char kAppsFolder[] = "apps";
inline constexpr char kLogsFolder[] = "logs";
inline constexpr char kLaunchFolder[] = "launch";

// The folder's path, whether or not it exists.
std::string runtimeDirPath();

// Creates the folder when absent and checks it. noErr and the path in *path,
// or kRuntimeFolderNotTrusted with a reason in *why (why may be null).
OSErr openRuntimeDir(std::string* path, std::string* why);

// The same for one folder inside it (kAppsFolder, kLogsFolder,
// kLaunchFolder): created 0700 when absent and held to the same checks.
OSErr openRuntimeSubdir(const char* name, std::string* path, std::string* why);

}  // namespace trvk
