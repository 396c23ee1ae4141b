/*
 * Pins how cat writes each kind of argument, and that parseNumber gives a value only when the
 * whole text is one number in range.
 */
#include "sdk/trvk_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace trvk::sdk {
namespace {

TEST(CatTest, JoinsTextAndNumbers) {
  const std::string text = "text";
  const std::string_view view = "view";
  EXPECT_EQ(cat("a ", text, ' ', view, " ", 42, " ", -7LL, " ", 2.5, " ", 0.1, " ", true, " ", 3u), "a text view 42 -7 2.5 0.1 true 3");
  EXPECT_EQ(cat(), "");
  // The view's length of 8 carries the NUL through; passed as a plain literal, the text would stop
  // at "with".
  EXPECT_EQ(cat(std::string_view("with\0nul", 8)), std::string("with\0nul", 8));
  EXPECT_EQ(cat(std::numeric_limits<long long>::min()), "-9223372036854775808");
}

TEST(ParseNumberTest, TakesOnlyAWholeNumber) {
  EXPECT_EQ(parseNumber<int>("42"), 42);
  EXPECT_EQ(parseNumber<int>("-3"), -3);
  EXPECT_EQ(parseNumber<double>("2.5"), 2.5);
  // The last entry is too big for a 32-bit int and is refused, not clamped.
  for (const std::string_view bad : {"", " 1", "1 ", "+1", "1x", "0x10", "99999999999"}) {
    EXPECT_FALSE(parseNumber<int>(bad).has_value()) << bad;
  }
  // Refused, not wrapped round to a large positive value.
  EXPECT_FALSE(parseNumber<unsigned>("-1").has_value());
  EXPECT_FALSE(parseNumber<double>("1.5.2").has_value());
}

}  // namespace
}  // namespace trvk::sdk
