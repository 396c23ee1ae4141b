// Launch failures, remembered for a few seconds in the runtime folder.
//
// A launch that waits out kLaunchTimeoutMs for an application that never
// registers holds the launch lock all that time, and every request queued on
// the lock would then start a copy and wait as long again. The launcher
// records such a failure, and for kLaunchFailureMemoryMs after it refuses to
// launch the same bundle path again (kLSRecentLaunchFailedErr) instead.
//
// The record of a bundle path is launch/<hash>.failed in the runtime folder,
// beside its lock launch/<hash>.lock; <hash> is bundlePathHash of the
// canonical bundle path as 16 lower-case hexadecimal digits. It is text, five
// lines, each ending in a line feed, with one blank between key and value:
//
//   trvk-launch-failure 1
//   bundle <canonical bundle path>
//   at <Unix time of the failure in milliseconds, decimal>
//   error <the launch's result code, decimal, a '-' in front when negative>
//   waited <milliseconds the launch waited for the registration, decimal>
//
// Numbers are plain decimal digits and fit their fields (at and waited in 63
// bits, error in 16). A file that is not a regular file, is larger than
// kMaxLaunchFailureBytes, has another first line, a missing, extra or
// reordered line, a value that does not parse, or names another bundle path
// (two paths that share a hash) is no record: the launch goes ahead. A record
// is written under a temporary name and renamed into place, so a reader finds
// a whole one or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mac_types.h"

namespace trvk {

// How long a failed launch stands in the way of the next one: long enough for
// the requests that queued behind it to take their turn at the lock, short
// enough that a fixed application is tried again almost at once.
inline constexpr std::int64_t kLaunchFailureMemoryMs = 5000;

// The largest record: the longest canonical path (PATH_MAX, 4096) with the
// other lines and their keys, which take at most 80 bytes.
inline constexpr std::size_t kMaxLaunchFailureBytes = 4096 + 128;

struct LaunchFailureRecord {
  std::int64_t failedAtMs = 0;  // when it failed, Unix time in milliseconds
  OSErr error = noErr;          // the launch's result
  std::int64_t waitedMs = 0;    // how long it waited for the registration
};

// The record's path for bundlePath in the launch folder launchDir.
std::string launchFailurePath(const std::string& launchDir, const std::string& bundlePath);

// Writes the record for bundlePath into launchDir, replacing an older one.
// noErr, or ioErr when it cannot be written.
OSErr rememberLaunchFailure(const std::string& launchDir, const std::string& bundlePath,
                            const LaunchFailureRecord& record);

// The record for bundlePath, whatever its age: noErr, or fnfErr when there is
// no record of it that parses.
OSErr recallLaunchFailure(const std::string& launchDir, const std::string& bundlePath,
                          LaunchFailureRecord* record);

// Removes the record for bundlePath, if there is one.
void forgetLaunchFailure(const std::string& launchDir, const std::string& bundlePath);

// Whether the failure still stands at nowMs: from its time until
// kLaunchFailureMemoryMs after it. A time ahead of nowMs (the clock was set
// back) does not stand, so a clock that jumps never keeps a launch away.
bool launchFailureStands(const LaunchFailureRecord& record, std::int64_t nowMs);

// The current Unix time in milliseconds.
std::int64_t unixTimeMs();

// The record for bundlePath in the runtime folder's launch/ folder, for the
// caller that reports a kLSRecentLaunchFailedErr. noErr, fnfErr when there is
// none, kRuntimeFolderNotTrusted, or paramErr for a null record.
OSErr lastLaunchFailure(const std::string& bundlePath, LaunchFailureRecord* record);

}  // namespace trvk
