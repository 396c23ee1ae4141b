#include "events/env_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trvk {
namespace {

std::size_t gAllocated = 0;
std::unique_ptr<char[]> recordingAllocate(Allocation, std::size_t size) {
  gAllocated = size;
  return std::unique_ptr<char[]>(new char[size]);
}
std::unique_ptr<char[]> failingAllocate(Allocation, std::size_t) { return nullptr; }

// An environ-like array over the given entries.
struct Environment {
  explicit Environment(std::vector<std::string> entries) : texts(std::move(entries)) {
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  char* const* get() const { return pointers.data(); }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// Each entry followed by its NUL: what 'env0' is to hold.
std::string nulEnded(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) text.append(e).push_back('\0');
  return text;
}

// Both lists from one table: the same entries, joined by "%%" in the one and
// each ended by a NUL in the other.
TEST(EnvListTest, JoinsEntriesAndCarriesTheQueryText) {
  using Q = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    Q query;
    std::string list;
    std::vector<std::string> entries;
  } cases[] = {
      {"empty, no query", {}, std::nullopt, "", {}},
      {"empty, with query", {}, "a=1", "QUERY_STRING=a=1", {"QUERY_STRING=a=1"}},
      {"empty, empty query", {}, "", "QUERY_STRING=", {"QUERY_STRING="}},
      {"one entry", {"A=1"}, std::nullopt, "A=1", {"A=1"}},
      {"query entry keeps its place", {"A=1", "QUERY_STRING=x", "B=2"}, "c=3&x",
       "A=1%%QUERY_STRING=c=3&x%%B=2", {"A=1", "QUERY_STRING=c=3&x", "B=2"}},
      {"appended at the end", {"A=1", "B=2"}, "c=3", "A=1%%B=2%%QUERY_STRING=c=3",
       {"A=1", "B=2", "QUERY_STRING=c=3"}},
      {"empty query appended", {"A=1", "B=2"}, "", "A=1%%B=2%%QUERY_STRING=",
       {"A=1", "B=2", "QUERY_STRING="}},
      {"nothing appended without query", {"A=1", "B=2"}, std::nullopt, "A=1%%B=2",
       {"A=1", "B=2"}},
      {"prefix test takes both", {"QUERY_STRING=x", "QUERY_STRING_UNESCAPED=y"}, "q",
       "QUERY_STRING=q%%QUERY_STRING=q", {"QUERY_STRING=q", "QUERY_STRING=q"}},
      {"bare name is a query entry", {"QUERY_STRING", "A=1"}, "q", "QUERY_STRING=q%%A=1",
       {"QUERY_STRING=q", "A=1"}},
      {"lower case is no query entry", {"query_string=x"}, "q",
       "query_string=x%%QUERY_STRING=q", {"query_string=x", "QUERY_STRING=q"}},
      {"separator in a value is copied", {"A=1%%2", "B="}, std::nullopt, "A=1%%2%%B=",
       {"A=1%%2", "B="}},
      // A client's header that looks like further entries in 'envt' stays
      // one entry in 'env0'.
      {"forged entries in a value",
       {"HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on", "REMOTE_USER=alice"}, std::nullopt,
       "HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_USER=alice",
       {"HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on", "REMOTE_USER=alice"}},
      {"empty entry", {"", "A=1"}, std::nullopt, "%%A=1", {"", "A=1"}},
      // Our choice: the absent text is written as an empty value.
      {"query entry without query text", {"A=1", "QUERY_STRING_UNESCAPED=y"}, std::nullopt,
       "A=1%%QUERY_STRING=", {"A=1", "QUERY_STRING="}},
      {"query text is a C text", {"QUERY_STRING=x"}, std::string_view("a\0b", 3),
       "QUERY_STRING=a", {"QUERY_STRING=a"}},
  };
  const Services services{.allocate = recordingAllocate};
  for (const Case& c : cases) {
    const Environment env(c.env);
    std::unique_ptr<char[]> owner;
    std::string_view list;
    ASSERT_TRUE(buildEnvList(env.get(), c.query, services, &owner, &list)) << c.name;
    EXPECT_EQ(list, c.list) << c.name;
    EXPECT_EQ(list.data(), owner.get()) << c.name;
    EXPECT_EQ(owner[list.size()], '\0') << c.name;
    // The measure is the text plus 2 (one separator more than written), and
    // never less than the byte of the NUL.
    EXPECT_EQ(gAllocated, list.empty() && c.env.empty() ? 1 : list.size() + 2) << c.name;

    std::unique_ptr<char[]> entriesOwner;
    std::string_view entries;
    ASSERT_TRUE(buildEnvEntries(env.get(), c.query, services, &entriesOwner, &entries)) << c.name;
    EXPECT_EQ(entries, nulEnded(c.entries)) << c.name;
    EXPECT_EQ(entries.data(), entriesOwner.get()) << c.name;
    // Measured exactly; an empty list still gets a byte to point at.
    EXPECT_EQ(gAllocated, entries.empty() ? 1 : entries.size()) << c.name;
  }
}

TEST(EnvListTest, FailedAllocationLeavesNothing) {
  const Services services{.allocate = failingAllocate};
  const Environment env({"A=1"});
  for (auto build : {buildEnvList, buildEnvEntries}) {
    std::unique_ptr<char[]> owner;
    std::string_view list = "untouched";
    EXPECT_FALSE(build(env.get(), "q", services, &owner, &list));
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(list, "untouched");
  }
}

}  // namespace
}  // namespace trvk
