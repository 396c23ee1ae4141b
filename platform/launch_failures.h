// Launch failures, remembered for a few seconds in the runtime folder.
//
// A launch that waits out kLaunchTimeoutMs for an application that never
// registers holds the launch lock all that time, and every request queued on
// the lock would then start a copy and wait as long again; one whose process
// exits before it registers (a script with a syntax error) would be started
// again by every request, hundreds a second. The launcher records either
// failure with the version of the executable it started, and for
// kLaunchFailureMemoryMs after it launches that version of the bundle path
// no more: a request gets kLSRecentLaunchFailedErr, or the instance of the
// version before, which keeps serving (launch_services.h). Another version
// (a fixed deploy) is launched at once.
//
// The record of a bundle path is launch/<hash>.failed in the runtime folder,
// beside its lock launch/<hash>.lock; <hash> is bundlePathHash of the
// canonical bundle path as 16 lower-case hexadecimal digits. It is text, six
// lines, each ending in a line feed, with one blank between key and value:
//
//   trvk-launch-failure 2
//   bundle <canonical bundle path>
//   version <st_dev> <st_ino> <st_size> <st_mtime in ns>   (of the executable)
//   at <Unix time of the failure in milliseconds, decimal>
//   error <the launch's result code, decimal, a '-' in front when negative>
//   waited <milliseconds the launch waited for the registration, decimal>
//
// Numbers are plain decimal digits and fit their fields (at, waited and the
// version's in 63 or 64 bits, error in 16; only error and the modification
// time take a '-'). A record of the first format, which named no version,
// is no record. A file that is not a regular file, is larger than
// kMaxLaunchFailureBytes, has another first line, a missing, extra or
// reordered line, a value that does not parse, or names another bundle path
// (two paths that share a hash) is no record: the launch goes ahead. A record
// is written under a temporary name and renamed into place, so a reader finds
// a whole one or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/executable.h"
#include "platform/mac_types.h"

namespace trvk {

// How long a failed launch stands in the way of the next one of the same
// version: long enough for the requests that queued behind it to take their
// turn at the lock, and to make a broken version cost one start in 5 s
// rather than one a request; short, since the cause may lie outside the file
// whose version is recorded (a module it imports, a package not installed
// yet, a database that was down), and a fix there changes no version. A
// fixed deploy of the file itself is launched at once.
inline constexpr std::int64_t kLaunchFailureMemoryMs = 5000;

// The largest record: the longest canonical path (PATH_MAX, 4096) with the
// other lines and their keys, which take at most 200 bytes.
inline constexpr std::size_t kMaxLaunchFailureBytes = 4096 + 256;

struct LaunchFailureRecord {
  std::int64_t failedAtMs = 0;  // when it failed, Unix time in milliseconds
  OSErr error = noErr;          // the launch's result
  std::int64_t waitedMs = 0;    // how long it waited for the registration
  ExecutableVersion version;    // the executable that was started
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
// The same, for a launch of the executable at version: a record of another
// version never stands.
bool launchFailureStands(const LaunchFailureRecord& record, const ExecutableVersion& version,
                         std::int64_t nowMs);

// The current Unix time in milliseconds.
std::int64_t unixTimeMs();

// The record for bundlePath in the runtime folder's launch/ folder, for the
// caller that reports a kLSRecentLaunchFailedErr. noErr, fnfErr when there is
// none, kRuntimeFolderNotTrusted, or paramErr for a null record.
OSErr lastLaunchFailure(const std::string& bundlePath, LaunchFailureRecord* record);

}  // namespace trvk
