#include "text/text_match.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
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

// The search as a C library would do it: one position after another, up to
// the first NUL.
std::optional<std::size_t> plainSearch(std::string_view text, std::string_view pattern) {
  text = text.substr(0, text.find('\0'));
  for (std::size_t p = 0; p + pattern.size() <= text.size(); ++p) {
    std::size_t k = 0;
    while (k < pattern.size() &&
           std::tolower(static_cast<unsigned char>(text[p + k])) ==
               std::tolower(static_cast<unsigned char>(pattern[k]))) {
      ++k;
    }
    if (k == pattern.size()) return p;
  }
  return std::nullopt;
}

// Long texts are scanned many bytes a step: a match, a candidate of the
// other case, a NUL and the end each fall at every place within and across
// those steps.
TEST(StrstrLTest, LongTextsFindWhatAPlainSearchFinds) {
  const std::string filler(100, 'x');
  for (std::size_t at = 0; at < filler.size(); ++at) {
    const struct {
      const char* name;
      std::string text;
      std::string_view pattern;
    } cases[] = {
        {"match", filler.substr(0, at) + "&NoReopen" + filler, "&noreopen"},
        {"match at the end", filler.substr(0, at) + "&appName", "&APPNAME"},
        {"cut by the end", filler.substr(0, at) + "&appNam", "&appName"},
        {"behind a NUL", filler.substr(0, at) + std::string(1, '\0') + "&appName", "&appName"},
        {"NUL inside", filler.substr(0, at) + "&app" + std::string(1, '\0') + "Name", "&appName"},
        {"near misses", filler.substr(0, at) + "Nam nAme naMe name" + filler, "name"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(strstrL(c.text, c.pattern), plainSearch(c.text, c.pattern))
          << c.name << " at " << at;
    }
  }
}

TEST(FindByteOrEndTest, StopsAtEitherByteOrTheFirstNul) {
  const std::string filler(80, '-');
  for (std::size_t at = 0; at < filler.size(); ++at) {
    for (const char stop : {'&', '=', '\0'}) {
      std::string text = filler;
      text[at] = stop;
      for (const std::size_t from : {std::size_t(0), at / 2, at}) {
        EXPECT_EQ(findByteOrEnd(text, from, '&', '='), at) << int(stop) << " at " << at;
      }
      EXPECT_EQ(findByteOrEnd(text, at + 1, '&', '='), text.size()) << int(stop) << " at " << at;
    }
  }
  EXPECT_EQ(findByteOrEnd("", 0, 'a', 'b'), 0u);
  EXPECT_EQ(findByteOrEnd("abc", 3, 'a', 'b'), 3u);
}

}  // namespace
}  // namespace trvk
