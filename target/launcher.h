// The application launcher: finds a running instance of the application or
// has Launch Services launch it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/request_state.h"
#include "platform/services.h"
#include "target/site_settings.h"

namespace trvk {

// Bytes for a process's bundle path in the search, its NUL included; a
// longer bundle path is never matched.
inline constexpr std::uint32_t kBundlePathBufferSize = 256;

// Which operation a failed launch ended at.
enum class LaunchFailure {
  kNone,
  kBadPath,     // FSPathMakeRef: the path names nothing
  kCannotOpen,  // LSOpenApplication: the item exists but was not launched
};

// noErr when *psn names the application's process, found or launched; else
// the result of the operation that failed, which *failedAt (when given) names.
// With confinedTo (a site confined to its document roots), an application
// whose reference, the path that is launched, lies outside them is not
// launched: an entry says so, and the result is fnfErr at kBadPath, as for
// a path that names nothing. With found, a running instance that the
// registry's search found leaves its entry there. lookedAt: the file at
// appPath as the caller has just looked at it, for the instance memory
// (Services::instanceMemory) to hold an instance's executable to.
OSErr myLaunchApplication(const Services& services, const char* appPath, ProcessSerialNumber* psn,
                          int newInstance, int reuseRunning, LaunchFailure* failedAt = nullptr,
                          const SiteSettings* confinedTo = nullptr,
                          RegisteredProcess* found = nullptr,
                          const ExecutableFile* lookedAt = nullptr);

// What a remembered launch failure did (launch_failures.h), for the dump log
// and trvkctl list: "did not register within 30 s and was ended" for a
// time-out, "exited <waited> ms after it started, before it registered",
// else "failed with result <code>".
std::string describeLaunchFailure(OSErr error, std::int64_t waitedMs);

// What a result code of LSOpenApplication means for the one who deploys the
// application, and what to do about it; empty for a code it does not know.
// The dump log gives it behind "Error: Can't open application: ".
std::string_view launchResultMeaning(OSErr error);

// noErr when a live process whose bundle path equals appPath was found from
// *psn on; else the result that ended the walk. With found, the entry the
// registry's search read, when it answered for the walk. lookedAt as for
// myLaunchApplication.
OSErr getPSNofApp(const Services& services, const char* appPath, ProcessSerialNumber* psn,
                  RegisteredProcess* found = nullptr, const ExecutableFile* lookedAt = nullptr);

// The driver's launch step: fills state.psn, and state.found for a process
// found running by the registry's search. 404 when the path names
// nothing (or was refused), 502 when the item cannot be launched.
StepResult launchApplicationStep(RequestState& state, const Services& services,
                                 const SiteSettings& settings = siteSettings());

}  // namespace trvk
