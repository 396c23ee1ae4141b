// Launch Services: starting applications, or finding their running instance.
#pragma once

#include <cstdint>

#include "platform/file_manager.h"
#include "platform/mac_types.h"

namespace trvk {

using LSLaunchFlags = std::uint32_t;
inline constexpr LSLaunchFlags kLSLaunchDefaults = 0x00000001;
inline constexpr LSLaunchFlags kLSLaunchDontSwitch = 0x00000200;
inline constexpr LSLaunchFlags kLSLaunchNewInstance = 0x00080000;

// How long a launched application has to register before the launch fails
// with kLSLaunchInProgressErr.
inline constexpr int kLaunchTimeoutMs = 30000;

struct LSApplicationParameters {
  long version = 0;
  LSLaunchFlags flags = kLSLaunchDefaults;
  const FSRef* application = nullptr;
  void* asyncLaunchRefCon = nullptr;
  void* environment = nullptr;
  void* argv = nullptr;
  void* initialEvent = nullptr;
};

// Launches the application, or, without kLSLaunchNewInstance, gives the number
// of its live registered instance. Returns once the new process has
// registered and takes events.
OSStatus LSOpenApplication(const LSApplicationParameters* appParams, ProcessSerialNumber* outPSN);

}  // namespace trvk
