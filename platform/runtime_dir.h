// The runtime folder: where the applications that take events register, keep
// their sockets and write their logs.
//
// $TRVK_RUNTIME_DIR when set, else /tmp/trvk-<uid>. The folder is created with
// mode 0700 when absent, and trusted only when it is a real directory (no
// symbolic link), owned by the effective user and closed to group and others.
#pragma once

#include <string>

#include "platform/mac_types.h"

namespace trvk {

inline constexpr char kRuntimeDirVariable[] = "TRVK_RUNTIME_DIR";

// The folder's path, whether or not it exists.
std::string runtimeDirPath();

// Creates the folder when absent and checks it. noErr and the path in *path,
// or kRuntimeFolderNotTrusted with a reason in *why.
OSErr openRuntimeDir(std::string* path, std::string* why);

}  // namespace trvk
