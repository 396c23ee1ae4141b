/*
 * Checks getArgValue against tables of query texts: which argument is matched, what value is
 * copied, and what stays unchanged on failure. Return code 0 means found and 1 means not found,
 * whether or not a destination is given. Separate tests cover a null destination, a value longer
 * than the limit and a name longer than kMaxArgNameLength.
 */
#include "text/arg_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trvk {
namespace {

using namespace std::string_view_literals;

// What a destination holds before the lookup; a failed lookup leaves it.
constexpr char kUntouched[] = "(untouched)";
// Longer than any value in the first table, so only the cut test reaches it.
constexpr int kLimit = 1024;

struct LookupCase {
  std::optional<std::string_view> text;
  std::string_view name;
  int expected;
  std::string value;  // kUntouched when the destination must stay as it was
};

TEST(GetArgValueTest, FindsTheFirstOccurrenceAndCopiesItsValue) {
  const LookupCase cases[] = {
      {"appName=Report.app", "appName", 0, "Report.app"},
      {"x=1&appName=Tool.acgi", "appName", 0, "Tool.acgi"},
      {"x=1&APPNAME=Tool", "appName", 0, "Tool"},
      {"appNameX=1&appName=2", "appName", 0, "2"},
      {"appName=a&appName=b", "appName", 0, "a"},
      {"appName=a=b&c=1", "appName", 0, "a=b"},
      {"appName=My%20Tool+1", "appName", 0, "My%20Tool+1"},
      {"appName", "appName", 0, ""},
      {"appName&x=1", "appName", 0, ""},
      {"appName=", "appName", 0, ""},
      {"appName=&x=1", "appName", 0, ""},
      {"x=1&appNameX=2", "appName", 1, kUntouched},
      {"myappName=1", "appName", 1, kUntouched},
      {"x=appName", "appName", 1, kUntouched},
      {"", "appName", 1, kUntouched},
      {std::nullopt, "appName", 1, kUntouched},
      // The text ends at its first NUL, as a C text would.
      {"x=1\0&appName=hidden"sv, "appName", 1, kUntouched},
      {"appName=ab\0cd"sv, "appName", 0, "ab"},
      // An empty name names nothing.
      {"=1&x=2", "", 1, kUntouched},
  };
  for (const LookupCase& c : cases) {
    // Set afresh for each case, so a value copied by an earlier case cannot pass for an untouched
    // destination.
    std::string dest = kUntouched;
    const std::string label = c.text ? std::string(*c.text) : "(absent)";
    EXPECT_EQ(getArgValue(c.text, c.name, &dest, kLimit), c.expected) << label;
    EXPECT_EQ(dest, c.value) << label;
  }
}

TEST(GetArgValueTest, PresenceTestIgnoresTheValue) {
  const struct {
    std::optional<std::string_view> text;
    int expected;
  } cases[] = {
      {"noReopen", 0},     {"noReopen=0", 0}, {"noReopen=", 0}, {"NOREOPEN=yes", 0},
      {"a=1&noReopen", 0}, {"noReopenX", 1},  {"xnoReopen", 1}, {std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // With a null destination nothing is copied, and the limit of 0 does not turn a hit into a
    // miss.
    EXPECT_EQ(getArgValue(c.text, "noReopen", nullptr, 0), c.expected)
        << (c.text ? *c.text : "(absent)");
  }
}

TEST(GetArgValueTest, ValueIsCutAtTheLimit) {
  // 2000 characters against a limit of 1024: the call still succeeds and the first 1024 are kept.
  const std::string value(2000, 'v');
  const std::string text = "appName=" + value + "&x=1";
  std::string dest;
  ASSERT_EQ(getArgValue(text, "appName", &dest, kLimit), 0);
  EXPECT_EQ(dest, value.substr(0, kLimit));

  // A limit of 0 still reports a find, and empties what the previous call left in dest.
  ASSERT_EQ(getArgValue("appName=abc", "appName", &dest, 0), 0);
  EXPECT_EQ(dest, "");
}

TEST(GetArgValueTest, NameIsCutToItsFirstThousandCharacters) {
  const std::string name(kMaxArgNameLength + 5, 'n');
  // The text holds the name without its last five characters, so it matches only if the lookup
  // cuts the name too.
  const std::string text = "a=1&" + name.substr(0, kMaxArgNameLength) + "=cut";
  std::string dest;
  ASSERT_EQ(getArgValue(text, name, &dest, kLimit), 0);
  EXPECT_EQ(dest, "cut");
}

}  // namespace
}  // namespace trvk
