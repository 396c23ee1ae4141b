#include "core/get_str_file.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace trvk {
namespace {

using namespace std::string_view_literals;

using trvk::testing::File;
using trvk::testing::streamOf;

TEST(GetStrFileTest, ReadsAtMostCountCharactersLineByLine) {
  const struct {
    const char* name;
    std::string_view stream;
    int count;
    std::string text;
    long consumed;
  } cases[] = {
      {"cut at count", "a=1&b=2&c=3&d=4", 10, "a=1&b=2&c=", 10},
      {"short stream", "x=1", 100, "x=1", 3},
      {"lines and carriage returns kept", "x=1\r\ny=2\nz", 100, "x=1\r\ny=2\nz", 10},
      {"count ends inside a line", "abc\ndef\n", 6, "abc\nde", 6},
      {"nothing for count 0", "abc", 0, "", 0},
      {"nothing for a negative count", "abc", -5, "", 0},
      {"empty stream", "", 10, "", 0},
      // A NUL drops the rest of its read and does not count against count,
      // so more than count bytes of the stream go.
      {"NUL ends its line", "ab\0cd\nef"sv, 10, "abef", 8},
      {"NUL consumes past count", "a\0bcdef\ngh"sv, 3, "acd", 5},
  };
  for (const auto& c : cases) {
    File in = streamOf(c.stream);
    std::string buffer(std::size_t(c.count > 0 ? c.count : 0) + 1, '#');
    EXPECT_EQ(getStrFile(buffer.data(), c.count, in.get()), 0) << c.name;
    EXPECT_EQ(std::string(buffer.c_str()), c.text) << c.name;
    EXPECT_EQ(std::ftell(in.get()), c.consumed) << c.name;
  }
}

}  // namespace
}  // namespace trvk
