#include "text/text_match.h"

#include <gtest/gtest.h>

#include <string_view>

namespace trvk {
namespace {

using namespace std::string_view_literals;

struct CompareCase {
  std::string_view a;
  std::string_view b;
  int expected;
};

TEST(StrcmpLTest, FoldsAsciiLettersAndGivesTheFoldedDifference) {
  const CompareCase cases[] = {
      {"GET", "get", 0},
      {"GET", "GETX", -0x78},  // the end of a against the folded X
      {"abc", "ABD", -1},
      {"POST", "post", 0},
      {"", "", 0},
      {"a", "", 'a'},
      {"[", "{", '[' - '{'},          // punctuation next to the letters does not fold
      {"\xC4", "\xE4", 0xC4 - 0xE4},  // bytes from 0x80 up stay as they are
      {"\x80", "a", 0x80 - 'a'},      // bytes compare as unsigned values
      {"a\0x"sv, "a\0y"sv, 0},        // a NUL ends the text, as in C
      {"a\0x"sv, "a"sv, 0},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(strcmpL(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(StrncmpLTest, ComparesAtMostNPositions) {
  const struct {
    std::string_view a;
    std::string_view b;
    int n;
    int expected;
  } cases[] = {
      {"appName=1", "APPNAME", 7, 0},
      {"appName=1", "APPNAME", 8, '='},
      {"abc", "xyz", 0, 0},
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},
      {"ab", "ab", 10, 0},  // both end before n
      {"ab", "abc", 10, -'c'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strncmpL(c.a, c.b, c.n), c.expected)
        << '"' << c.a << "\" vs \"" << c.b << "\" over " << c.n;
  }
}

TEST(StrstrLTest, FindsTheFirstMatchIgnoringCase) {
  const struct {
    std::string_view text;
    std::string_view pattern;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"/Web/Tool.ACGI/x", ".acgi", 9},
      {"abc", "", 0},
      {"", "", 0},
      {"ab", "abc", std::nullopt},  // longer than the rest of the text
      {"", "a", std::nullopt},
      {"x.acgi", ".ACGI", 1},  // a match may end at the end of the text
      {"aaab", "aab", 1},      // a partial match does not skip the next start
      {".acgi.acgi", ".acgi", 0},
      {"Content-length: 3", "Content-Length:", 0},
      {"ab\0Status:"sv, "status:", std::nullopt},  // a NUL ends the text searched
      {"Status:\0x"sv, "status:\0y"sv, 0},         // and the pattern
      {"\xC4Z", "\xE4z", std::nullopt},
      {"Ax aB abC", "abc", 6},  // candidates of both cases, in turn
      {"aX AX ax", "AXE", std::nullopt},
      {"a=1&NOREOPEN", "&noReopen", 3},  // a first byte that is no letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strstrL(c.text, c.pattern), c.expected)
        << '"' << c.text << "\" for \"" << c.pattern << '"';
  }
}

}  // namespace
}  // namespace trvk
