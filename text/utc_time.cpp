/*
 * Turns a Unix time into UTC text in two steps, and a failure of either gives nullopt.
 */
#include "text/utc_time.h"

namespace trvk {

std::optional<std::string> formatUtc(std::time_t seconds, const char* format) {
  std::tm parts{};
  char text[64];
  if (gmtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, format, &parts) == 0) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace trvk
