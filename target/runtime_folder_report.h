// Why the launch found the runtime folder untrusted, told where the person
// who must put it right will look.
#pragma once

#include "platform/services.h"

namespace trvk {

// The entry's prefix in the dump log.
inline constexpr char kRuntimeFolderEntryPrefix[] = "Error: ";

// For a launch that failed: checks the runtime folder and the folders inside
// it (services.checkRuntimeDirs; nothing when that is null) and, when one
// fails, writes it, its owner and what to do to the dump log and to standard
// error (the web server's error log, where the site's administrator looks
// first). Nothing when they pass: the cause lay elsewhere. Launch Services
// refuses an untrusted runtime folder itself, but an untrusted apps/ shows
// there only as an application that never registered.
void reportRuntimeFolderRefusal(const Services& services);

}  // namespace trvk
