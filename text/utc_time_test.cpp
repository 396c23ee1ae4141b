/*
 * Checks formatUtc against a table of times and formats, with the expected text or nullopt beside
 * each.
 */
#include "text/utc_time.h"

#include <limits>

#include <gtest/gtest.h>

namespace trvk {
namespace {

TEST(FormatUtc, GivesTheFormatsInUseAndNothingForATimeWithoutADate) {
  // The time -1 is one second before the epoch. The largest time_t lies in a year past what tm's
  // int can hold, so gmtime_r fails.
  const struct {
    std::time_t seconds;
    const char* format;
    std::optional<std::string> text;
  } cases[] = {
      {0, kUtcDateTime, "1970-01-01 00:00:00 UTC"},
      {1766088605, kUtcDateTime, "2025-12-18 20:10:05 UTC"},
      {1766088605, "%Y-%m-%d %H:%M:%S", "2025-12-18 20:10:05"},
      {1766088605, "%Y-%m-%dT%H:%M:%SZ", "2025-12-18T20:10:05Z"},
      {-1, kUtcDateTime, "1969-12-31 23:59:59 UTC"},
      {std::numeric_limits<std::time_t>::max(), kUtcDateTime, std::nullopt},
      {0, "", std::nullopt},  // strftime writes nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatUtc(c.seconds, c.format), c.text) << c.seconds << " " << c.format;
  }
}

}  // namespace
}  // namespace trvk
