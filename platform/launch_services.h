// Launch Services: starting applications, or finding their running instance.
//
// An application is an executable regular file (a binary or a "#!" script),
// or a bundle folder Name.ext holding Contents/MacOS/ (docs/launching.md says
// which file of the bundle runs). The launched process runs detached in a
// session of its own, with a small clean environment (not the request's):
//   TRVK_BUNDLE_PATH   the application's canonical path, to register with
//   TRVK_RUNTIME_DIR   the runtime folder the launcher used
//   TRVK_NEW_INSTANCE  "1" when launched with kLSLaunchNewInstance
//   TRVK_DUMP_DIR      the dump folder the launching trvk writes to
// plus PATH, HOME, LANG and LC_ALL when known. Its standard error is appended
// to its log (app_log.h): /var/log/trvk/<escaped bundle path>.log on a site
// the package set up, else logs/ in the runtime folder.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/file_manager.h"
#include "platform/mac_types.h"

namespace trvk {

using LSLaunchFlags = std::uint32_t;
inline constexpr LSLaunchFlags kLSLaunchDefaults = 0x00000001;
inline constexpr LSLaunchFlags kLSLaunchDontSwitch = 0x00000200;
inline constexpr LSLaunchFlags kLSLaunchNewInstance = 0x00080000;

// How long a launched application has to register before the launch fails
// with kLSLaunchInProgressErr; the launcher then ends it (its process group)
// and refuses launches of the same path for kLaunchFailureMemoryMs
// (launch_failures.h).
inline constexpr int kLaunchTimeoutMs = 30000;

// The environment variables through which a launched application learns
// where it comes from.
inline constexpr char kBundlePathVariable[] = "TRVK_BUNDLE_PATH";
inline constexpr char kNewInstanceVariable[] = "TRVK_NEW_INSTANCE";

// What LSOpenApplication tells beyond its result (trvk's own, through
// LSApplicationParameters::outcome): whether it handed out the instance of
// the version before a deploy in place of the current version.
struct LaunchOutcome {
  // noErr: *outPSN is the current version. Otherwise *outPSN names the
  // instance of the version before (previousPid), which serves because the
  // current version is not there: the result of its launch that just failed,
  // kLSRecentLaunchFailedErr when that version failed moments ago and was
  // not tried, or kLSLaunchInProgressErr with launchingElsewhere while
  // another request launches it.
  OSStatus newVersionResult = noErr;
  bool launchingElsewhere = false;
  pid_t previousPid = 0;
};

struct LSApplicationParameters {
  long version = 0;
  LSLaunchFlags flags = kLSLaunchDefaults;
  const FSRef* application = nullptr;
  void* asyncLaunchRefCon = nullptr;
  void* environment = nullptr;
  void* argv = nullptr;
  void* initialEvent = nullptr;
  LaunchOutcome* outcome = nullptr;  // when given, filled as LaunchOutcome says
};

// Launches the application, or, without kLSLaunchNewInstance, gives the number
// of its live registered instance. Returns once the new process has
// registered and takes events.
//
// After a deploy (an instance runs an older version of the executable,
// findPreviousVersion), that instance serves until the new version has
// registered: a request that finds the launch lock held gets it at once,
// and so does each request after a launch of the new version that failed.
// A failure of a version that started and did not register (it exited, or
// timed out) is remembered for kLaunchFailureMemoryMs (launch_failures.h),
// and so, with an instance of the version before, is a file the system
// cannot execute; that version is not launched again meanwhile. The
// instance of the version before retires when it sees the new version
// registered (EventListener). appParams->outcome says which was handed out.
//
// Results besides noErr:
//   paramErr                  no parameters, application or outPSN; a relative path
//   fnfErr                    the path names nothing (or the reference is empty)
//   permErr                   the path cannot be looked at
//   kLSNotAnApplicationErr    a plain folder, a special file, or a file the
//                             system cannot execute (no "#!", a missing interpreter)
//   kLSNoLaunchPermissionErr  a file without execute permission
//   kLSNoExecutableErr        a bundle whose Contents/MacOS holds no executable to pick
//   kLSApplicationExitedErr   the process exited before it registered
//   kLSLaunchInProgressErr    it did not register within kLaunchTimeoutMs, and
//                             was ended
//   kLSRecentLaunchFailedErr  nothing was tried: a launch of this version of
//                             the path failed less than kLaunchFailureMemoryMs ago
//                             (lastLaunchFailure tells when and how)
//   kRuntimeFolderNotTrusted  the runtime folder failed its check
//   ioErr                     the lock or log file could not be made
//   memFullErr                execve ran out of memory
//   kLSUnknownErr             fork or the child's set-up failed
// docs/launching.md tells them in full.
OSStatus LSOpenApplication(const LSApplicationParameters* appParams, ProcessSerialNumber* outPSN);

}  // namespace trvk
