#include "target/launcher.h"

#include <cstring>
#include <string>
#include <string_view>

#include "diag/dump_log.h"

namespace trvk {
namespace {

OSErr lowBits(OSStatus status) { return static_cast<OSErr>(status); }

constexpr ProcessSerialNumber kNoProcessNumber{0, kNoProcess};

// The process's bundle path, or false when it has none that fits.
bool bundlePath(const Services& services, const ProcessSerialNumber* psn,
                char (&path)[kBundlePathBufferSize]) {
  FSRef location;
  if (lowBits(services.getProcessBundleLocation(psn, &location)) != noErr) return false;
  return lowBits(services.fsRefMakePath(&location, path, kBundlePathBufferSize)) == noErr;
}

}  // namespace

OSErr getPSNofApp(const Services& services, const char* appPath, ProcessSerialNumber* psn) {
  const std::string_view wanted(appPath);
  // The registry's search answers for a walk from the start only.
  if (services.findProcessByBundlePath != nullptr && *psn == kNoProcessNumber) {
    // The walk copies each registered path into a buffer of
    // kBundlePathBufferSize bytes and passes over one that does not fit, so a
    // path that long is never found.
    if (wanted.size() >= kBundlePathBufferSize) return procNotFound;
    RegisteredProcess entry;
    const OSErr err = services.findProcessByBundlePath(std::string(wanted), &entry);
    if (err == noErr) *psn = entry.psn;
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
                          int newInstance, int reuseRunning, LaunchFailure* failedAt) {
  if (failedAt != nullptr) *failedAt = LaunchFailure::kNone;
  *psn = kNoProcessNumber;
  if (!newInstance && reuseRunning && getPSNofApp(services, appPath, psn) == noErr) return noErr;
  *psn = kNoProcessNumber;

  FSRef application;
  OSErr err = lowBits(services.fsPathMakeRef(appPath, &application, nullptr));
  if (err != noErr) {
    writeToDump("Error: bad application path: ", appPath);
    if (failedAt != nullptr) *failedAt = LaunchFailure::kBadPath;
    return err;
  }

  LSApplicationParameters params;
  params.version = 0;
  params.flags = kLSLaunchDefaults | kLSLaunchDontSwitch | (newInstance ? kLSLaunchNewInstance : 0);
  params.application = &application;
  err = lowBits(services.lsOpenApplication(&params, psn));
  if (err == noErr) return noErr;
  writeToDump("Error: Can't open application: ", appPath);
  if (failedAt != nullptr) *failedAt = LaunchFailure::kCannotOpen;
  return err;
}

StepResult launchApplicationStep(RequestState& state, const Services& services) {
  const char* appPath = state.appPath ? state.appPath.get() : "";
  // Target resolution has logged the refusal; such a path is never tried.
  if (state.pathRefused) {
    writeToDump("Error: Can not launch: ", appPath);
    return Failure{kMsgCouldNotLaunch, kStatusNotFound};
  }
  // A pipe, a socket or a device is no application; nothing is tried.
  if (state.specialItem) {
    writeToDump("Error: Can't open application: ", appPath);
    writeToDump("Error: Can not launch: ", appPath);
    return Failure{kMsgCouldNotLaunch, kStatusBadGateway};
  }
  LaunchFailure failedAt = LaunchFailure::kNone;
  if (myLaunchApplication(services, appPath, &state.psn, state.newInstance, state.reuseRunning,
                          &failedAt) == noErr) {
    return std::nullopt;
  }
  writeToDump("Error: Can not launch: ", appPath);
  return Failure{kMsgCouldNotLaunch,
                 failedAt == LaunchFailure::kBadPath ? kStatusNotFound : kStatusBadGateway};
}

}  // namespace trvk
