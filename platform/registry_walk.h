// The walk of GetNextProcess: the listing it read at its start, and the
// entry it stopped at, which GetProcessPID and GetProcessBundleLocation of
// that number answer from without reading it again.
#pragma once

#include "platform/mac_types.h"

namespace trvk::registry {

// Forgets the entry the walk stopped at when it is psn's, so that the walk
// no longer answers for an entry withdrawn since.
void forgetWalkedEntry(const ProcessSerialNumber& psn);

}  // namespace trvk::registry
