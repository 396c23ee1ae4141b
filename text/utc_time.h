// A Unix time as the dump log, the operator's pages and the logs show it.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace trvk {

// "2025-12-18 20:10:05 UTC".
inline constexpr char kUtcDateTime[] = "%Y-%m-%d %H:%M:%S UTC";

// seconds since the epoch as UTC, in strftime's format; nothing when the
// time has no calendar date or the text would not fit 63 characters.
std::optional<std::string> formatUtc(std::time_t seconds, const char* format = kUtcDateTime);

}  // namespace trvk
