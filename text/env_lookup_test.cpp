#include "text/env_lookup.h"

#include <gtest/gtest.h>

namespace trvk {
namespace {

TEST(EnvLookupTest, ReadsTheFirstEntryThatNamesTheVariable) {
  char a[] = "QUERY=1";
  char b[] = "QUERY_STRING=x=1&y";
  char c[] = "EMPTY=";
  char d[] = "QUERY_STRING=second";
  char e[] = "NOEQUALS";
  char f[] = "A=B=C";
  char* env[] = {a, b, c, d, e, f, nullptr};
  const struct {
    const char* name;
    std::optional<std::string_view> value;
  } cases[] = {
      {"QUERY_STRING", "x=1&y"},  // not the prefix QUERY, not the later entry
      {"QUERY", "1"},
      {"EMPTY", ""},              // set to an empty text is not absent
      {"QUERY_STRIN", std::nullopt},
      {"NOEQUALS", std::nullopt},  // an entry without '=' sets nothing
      {"A", "B=C"},
      {"A=B", std::nullopt},       // getenv finds no name holding '='
      {"", std::nullopt},
      {"query_string", std::nullopt},  // names are matched exactly
  };
  for (const auto& c2 : cases) EXPECT_EQ(lookupVariable(env, c2.name), c2.value) << c2.name;
  EXPECT_EQ(lookupVariable(nullptr, "QUERY"), std::nullopt);
  char* none[] = {nullptr};
  EXPECT_EQ(lookupVariable(none, "QUERY"), std::nullopt);
}

}  // namespace
}  // namespace trvk
