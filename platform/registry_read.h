// Reading the registry: one entry and whether its process lives, and the
// listings of apps/ and of a hash folder of the index. A reader that meets
// an entry nobody holds removes it: its serial number is never given again.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/process_manager.h"

namespace trvk::registry {

// <runtime>/apps, made and checked as the runtime folder is.
OSErr openApps(std::string* apps);

// Reads at most limit + 1 bytes of the regular file fd from its start, so
// that the caller sees a longer file.
bool readUpTo(int fd, std::size_t limit, std::string* text);

enum class Lock { kHeld, kFree, kUnknown };

// Whether a process holds a write lock on fd, and which. kUnknown when the
// kernel would not say: such an entry is neither live nor proven dead.
Lock lockHolder(int fd, pid_t* holder);

// The 16-hex-digit names in folder, as numbers; false when it cannot be
// read (*missing says whether it is absent).
bool listHexNames(const std::string& folder, std::vector<std::uint64_t>* values, bool* missing);

enum class Liveness { kLive, kDead, kAbsent, kInvalid };

// One entry: open, ask for the lock, read. An entry that nobody holds is
// dead for good (its serial number is never given again), so it goes, with
// its socket and its index name.
Liveness checkEntry(const std::string& apps, std::uint64_t serial, RegisteredProcess* entry);

// The serial numbers of the published entries, in ascending order.
OSErr listEntries(const std::string& apps, std::vector<std::uint64_t>* serials);

// Removes the index name, and its hash folder when that was the last name in
// it. A registration that is linking into the folder meanwhile either keeps
// it (rmdir of a folder with a name fails) or finds it gone and makes it
// again.
void removeIndexName(const std::string& apps, std::uint64_t serial, std::string_view bundlePath);

}  // namespace trvk::registry
