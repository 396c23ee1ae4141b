#include "target/launcher.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "diag/dump_entries.h"
#include "platform/registry_memory.h"
#include "target/runtime_folder_report.h"
#include "text/utc_time.h"

namespace trvk {
namespace {

OSErr lowBits(OSStatus status) { return static_cast<OSErr>(status); }

}  // namespace

std::string describeLaunchFailure(OSErr error, std::int64_t waitedMs) {
  if (error == kLSLaunchInProgressErr) {
    return "did not register within " + std::to_string(waitedMs / 1000) + " s and was ended";
  }
  if (error == kLSApplicationExitedErr) {
    return "exited " + std::to_string(waitedMs) + " ms after it started, before it registered";
  }
  return "failed with result " + std::to_string(error);
}

namespace {

// "2025-12-18 20:10:05 UTC" for a Unix time in milliseconds.
std::string utcText(std::int64_t unixMs) {
  return formatUtc(std::time_t(unixMs / 1000)).value_or("an unknown time");
}

// "Error: launch result <code>, <its meaning>: <path>".
void logLaunchResult(OSErr error, const char* appPath) {
  const std::string_view meaning = launchResultMeaning(error);
  writeToDump(std::string(dump_entry::kLaunchResult.start) + std::to_string(error) +
                  (meaning.empty() ? std::string() : ", " + std::string(meaning)) + ": ",
              OutsideText{appPath});
}

// The entry that says why Launch Services gave up, when the result alone
// would leave it open: the launch waited out its time-out, or was not tried
// because one just before it had failed.
void explainLaunchFailure(const Services& services, OSErr error, const std::string& bundlePath,
                          const char* appPath) {
  if (error == kLSLaunchInProgressErr) {
    writeToDump("Error: " + describeLaunchFailure(error, kLaunchTimeoutMs) + ": ",
                OutsideText{appPath});
    return;
  }
  if (error != kLSRecentLaunchFailedErr) {
    // The runtime folder's refusal has an entry of its own ahead of this one.
    if (error != kRuntimeFolderNotTrusted) logLaunchResult(error, appPath);
    return;
  }
  const std::string window = std::to_string(kLaunchFailureMemoryMs / 1000) + " s";
  LaunchFailureRecord earlier;
  if (services.lastLaunchFailure == nullptr ||
      lowBits(services.lastLaunchFailure(bundlePath, &earlier)) != noErr) {
    writeToDump(std::string(dump_entry::kNotLaunchedAgain.start) + "as a launch failed less than " +
                    window + " ago: ",
                OutsideText{appPath});
    return;
  }
  writeToDump(std::string(dump_entry::kNotLaunchedAgain.start) + "as the launch at " +
                  utcText(earlier.failedAtMs) + " " +
                  describeLaunchFailure(earlier.error, earlier.waitedMs) + " (tried again " +
                  window + " after it): ",
              OutsideText{appPath});
}

// The entry of a request that the instance of the version before a deploy
// answers because the new version's launch just failed in it. A request
// that finds the new version starting, or failed moments ago, is answered
// as any other: the launch that failed has its entry already.
void reportPreviousVersionKept(const Services& services, const LaunchOutcome& outcome,
                               const std::string& bundlePath, const char* appPath) {
  const OSErr error = lowBits(outcome.newVersionResult);
  if (error == noErr || error == kLSRecentLaunchFailedErr || outcome.launchingElsewhere) return;
  std::string why;
  LaunchFailureRecord record;
  if (services.lastLaunchFailure != nullptr &&
      lowBits(services.lastLaunchFailure(bundlePath, &record)) == noErr && record.error == error) {
    why = describeLaunchFailure(record.error, record.waitedMs) + " (not launched again for " +
          std::to_string(kLaunchFailureMemoryMs / 1000) + " s)";
  } else if (error == kLSLaunchInProgressErr) {
    why = describeLaunchFailure(error, kLaunchTimeoutMs);
  } else {
    const std::string_view meaning = launchResultMeaning(error);
    why = "failed with result " + std::to_string(error) +
          (meaning.empty() ? std::string() : ", " + std::string(meaning));
  }
  writeToDump(std::string(dump_entry::kNewVersionFailed.start) + why +
                  "; the instance of the version before (pid " +
                  std::to_string(outcome.previousPid) + ") serves on: ",
              OutsideText{appPath});
}

constexpr ProcessSerialNumber kNoProcessNumber{0, kNoProcess};

// The process's bundle path, or false when it has none that fits.
bool bundlePath(const Services& services, const ProcessSerialNumber* psn,
                char (&path)[kBundlePathBufferSize]) {
  FSRef location;
  if (lowBits(services.getProcessBundleLocation(psn, &location)) != noErr) return false;
  return lowBits(services.fsRefMakePath(&location, path, kBundlePathBufferSize)) == noErr;
}

}  // namespace

std::string_view launchResultMeaning(OSErr error) {
  switch (error) {
    case paramErr:
      return "no application path, or a relative one";
    case fnfErr:
      return "the path names nothing (it went away during the launch)";
    case permErr:
      return "a folder on the path may not be searched: give trvk's user search (x) permission "
             "on each folder";
    case kLSNotAnApplicationErr:
      return "no application: a plain folder, a special file, or a file the system cannot "
             "execute (no #! line and no binary format it knows, or a #! interpreter that does "
             "not exist)";
    case kLSNoLaunchPermissionErr:
      return "not executable: add the execute bit (chmod +x) for trvk's user";
    case kLSNoExecutableErr:
      return "a bundle without its executable: put an executable Contents/MacOS/<name> in it, "
             "named as the bundle without its extension";
    case kLSApplicationExitedErr:
      return "it exited before it registered: its output says why, under systemd in the journal "
             "(journalctl TRVK_BUNDLE_PATH=<its bundle path>), else in <escaped path>.log in "
             "/var/log/trvk or in the runtime folder's logs/";
    case kLSLaunchInProgressErr:
      return "it did not register within 30 s and was ended";
    case kLSRecentLaunchFailedErr:
      return "not tried: a launch of this version of it failed moments ago";
    case kRuntimeFolderNotTrusted:
      return "the runtime folder is not trusted";
    case kNotLaunchedAsRootErr:
      return "not started: trvkctl send run by root starts no application of another user";
    case ioErr:
      return "the launch lock (launch/ in the runtime folder) could not be made, or, without "
             "systemd, the log folder (/var/log/trvk or the runtime folder's logs/) or the log "
             "file, or /dev/null could not be opened";
    case memFullErr:
      return "out of memory";
    case kLSUnknownErr:
      return "it could not be started: fork failed, or the new process could not set itself up "
             "(session, descriptors, working folder); under systemd, trvk-launch could not start "
             "its unit (journalctl -u 'trvk-launch@*' says why)";
    default:
      return {};
  }
}

OSErr getPSNofApp(const Services& services, const char* appPath, ProcessSerialNumber* psn,
                  RegisteredProcess* found, const ExecutableFile* lookedAt) {
  const std::string_view wanted(appPath);
  // The registry's search answers for a walk from the start only.
  if (services.findProcessByBundlePath != nullptr && *psn == kNoProcessNumber) {
    // The walk copies each registered path into a buffer of
    // kBundlePathBufferSize bytes and passes over one that does not fit, so a
    // path that long is never found.
    if (wanted.size() >= kBundlePathBufferSize) return procNotFound;
    RegisteredProcess entry;
    const OSErr err = services.instanceMemory != nullptr
                          ? services.instanceMemory->find(std::string(wanted), &entry,
                                                          services.findProcessByBundlePath,
                                                          lookedAt)
                          : services.findProcessByBundlePath(std::string(wanted), &entry);
    if (err == noErr) *psn = entry.psn;
    if (err == noErr && found != nullptr) *found = std::move(entry);
    return err;
  }
  for (;;) {
    const OSErr err = services.getNextProcess(psn);
    if (err != noErr) return err;
    char path[kBundlePathBufferSize];
    if (!bundlePath(services, psn, path)) continue;
    if (std::string_view(path, strnlen(path, sizeof path)) == wanted) return noErr;
  }
}

OSErr myLaunchApplication(const Services& services, const char* appPath, ProcessSerialNumber* psn,
                          int newInstance, int reuseRunning, LaunchFailure* failedAt,
                          const SiteSettings* confinedTo, RegisteredProcess* found,
                          const ExecutableFile* lookedAt) {
  if (failedAt != nullptr) *failedAt = LaunchFailure::kNone;
  *psn = kNoProcessNumber;
  if (!newInstance && reuseRunning &&
      getPSNofApp(services, appPath, psn, found, lookedAt) == noErr)
    return noErr;
  *psn = kNoProcessNumber;

  FSRef application;
  OSErr err = lowBits(services.fsPathMakeRef(appPath, &application, nullptr));
  if (err != noErr) {
    writeToDump(dump_entry::kBadPath, OutsideText{appPath});
    if (failedAt != nullptr) *failedAt = LaunchFailure::kBadPath;
    return err;
  }
  // Target resolution checked the path's real path; the reference is the
  // path resolved again, the one that is launched, so a link put on the way
  // since then is caught here.
  if (confinedTo != nullptr && confinedTo->confined &&
      !liesInDocumentRoots(application.path, *confinedTo, services)) {
    writeToDump(dump_entry::kOutsideRoots,
                std::string(appPath) + " (real path " + application.path + ")");
    if (failedAt != nullptr) *failedAt = LaunchFailure::kBadPath;
    return fnfErr;
  }
  // A resident responder finds the running instance of the path it would
  // launch in its memory, as Launch Services' own search would, and keeps
  // its entry for the send.
  if (!newInstance && services.instanceMemory != nullptr &&
      services.findProcessByBundlePath != nullptr) {
    RegisteredProcess running;
    if (services.instanceMemory->find(application.path, &running,
                                      services.findProcessByBundlePath, lookedAt) == noErr) {
      *psn = running.psn;
      if (found != nullptr) *found = std::move(running);
      return noErr;
    }
  }

  LSApplicationParameters params;
  params.version = 0;
  params.flags = kLSLaunchDefaults | kLSLaunchDontSwitch | (newInstance ? kLSLaunchNewInstance : 0);
  params.application = &application;
  LaunchOutcome outcome;
  params.outcome = &outcome;
  err = lowBits(services.lsOpenApplication(&params, psn));
  if (err == noErr) {
    reportPreviousVersionKept(services, outcome, application.path, appPath);
    return noErr;
  }
  reportRuntimeFolderRefusal(services);  // when the cause is the runtime folder, says so
  writeToDump(dump_entry::kCantOpen, OutsideText{appPath});
  explainLaunchFailure(services, err, application.path, appPath);
  if (failedAt != nullptr) *failedAt = LaunchFailure::kCannotOpen;
  return err;
}

StepResult launchApplicationStep(RequestState& state, const Services& services,
                                 const SiteSettings& settings) {
  const char* appPath = state.appPath ? state.appPath.get() : "";
  // Target resolution has logged the refusal; such a path is never tried.
  if (state.pathRefused) {
    writeToDump(dump_entry::kCanNotLaunch, OutsideText{appPath});
    return Failure{kMsgCouldNotLaunch, kStatusNotFound};
  }
  // A pipe, a socket or a device is no application; nothing is tried.
  if (state.specialItem) {
    writeToDump(dump_entry::kCantOpen, OutsideText{appPath});
    logLaunchResult(kLSNotAnApplicationErr, appPath);
    writeToDump(dump_entry::kCanNotLaunch, OutsideText{appPath});
    return Failure{kMsgCouldNotLaunch, kStatusBadGateway};
  }
  LaunchFailure failedAt = LaunchFailure::kNone;
  RegisteredProcess found;
  if (myLaunchApplication(services, appPath, &state.psn, state.newInstance, state.reuseRunning,
                          &failedAt, &settings, &found,
                          state.appPathLooked ? &*state.appPathLooked : nullptr) == noErr) {
    // A process found running has its entry read already; a launched one
    // is looked up by the send.
    if (found.psn == state.psn && found.pid != 0) state.found = std::move(found);
    return std::nullopt;
  }
  writeToDump(dump_entry::kCanNotLaunch, OutsideText{appPath});
  return Failure{kMsgCouldNotLaunch,
                 failedAt == LaunchFailure::kBadPath ? kStatusNotFound : kStatusBadGateway};
}

}  // namespace trvk
