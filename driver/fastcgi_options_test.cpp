/*
 * Runs parseFastCgiOptions over one table of command lines and environments. Each row builds its
 * own argv and environ-like array from strings, so the process's real environment plays no part.
 * An empty why marks a row that must parse, and its four options are then compared; for the other
 * rows only the failure and its exact text count. A change to the wording of an error therefore
 * has to be made here as well.
 */
#include "driver/fastcgi_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trvk {
namespace {

// An environ-like array or an argv of texts, valid while texts lives.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  // The pointers lead into the strings' own buffers, so texts may not grow, shrink or be reordered
  // while they are in use.
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  // The null pointer ends the array as in a real argv or environ. It matters most for the
  // environment, which is passed without a count.
  pointers.push_back(nullptr);
  return pointers;
}

TEST(FastCgiOptionsTest, ArgumentsAndEnvironmentGiveOptionsOrAUsageError) {
  constexpr std::size_t kDefaultBudget = kDefaultFastCgiBodyBudget;
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    std::vector<std::string> env;
    // The options, or the usage error when why is set.
    std::optional<std::string> listen;
    // Rows that parse spell the default out as 64, so a new default has to be changed here too.
    // Rows with an error hold 0, which is not compared.
    int workers;
    // The size after the unit is applied: "4k" is 4 << 10 = 4096. The row past 2^50 asks for one G
    // more than the 1048576G that make up 2^50.
    std::size_t bodyBudget;
    bool help;
    std::string why;
  } cases[] = {
      {"nothing: the defaults", {}, {}, {}, kDefaultFastCgiWorkers, kDefaultBudget, false, ""},
      {"a Unix-domain socket", {"--listen", "unix:/s"}, {}, "unix:/s", 64, kDefaultBudget, false,
       ""},
      {"the last --listen counts", {"--listen", "a", "--listen", "b"}, {}, "b", 64,
       kDefaultBudget, false, ""},
      {"workers", {"--workers", "8"}, {}, {}, 8, kDefaultBudget, false, ""},
      {"workers at the most", {"--workers", "256"}, {}, {}, 256, kDefaultBudget, false, ""},
      {"workers from the environment", {}, {"TRVK_FCGI_WORKERS=3"}, {}, 3, kDefaultBudget, false,
       ""},
      {"the option over the environment", {"--workers", "5"}, {"TRVK_FCGI_WORKERS=3"}, {}, 5,
       kDefaultBudget, false, ""},
      {"a budget in bytes", {"--body-budget", "4096"}, {}, {}, 64, 4096, false, ""},
      {"a budget in K", {"--body-budget", "4k"}, {}, {}, 64, 4096, false, ""},
      {"a budget in M", {"--body-budget", "2M"}, {}, {}, 64, 2 << 20, false, ""},
      {"a budget in G", {"--body-budget", "1G"}, {}, {}, 64, std::size_t(1) << 30, false, ""},
      {"a budget from the environment", {}, {"TRVK_FCGI_BODY_BUDGET=1m"}, {}, 64, 1 << 20, false,
       ""},
      {"help", {"--help"}, {}, {}, 64, kDefaultBudget, true, ""},
      {"help, short", {"-h"}, {}, {}, 64, kDefaultBudget, true, ""},
      {"no workers", {"--workers", "0"}, {}, {}, 0, 0, false,
       "--workers must be a number from 1 to 256"},
      {"too many workers", {"--workers", "257"}, {}, {}, 0, 0, false,
       "--workers must be a number from 1 to 256"},
      {"workers no number", {"--workers", "8x"}, {}, {}, 0, 0, false,
       "--workers must be a number from 1 to 256"},
      {"empty workers in the environment", {}, {"TRVK_FCGI_WORKERS="}, {}, 0, 0, false,
       "$TRVK_FCGI_WORKERS must be a number from 1 to 256"},
      {"a bad environment, though the option is good", {"--workers", "2"},
       {"TRVK_FCGI_WORKERS=many"}, {}, 0, 0, false,
       "$TRVK_FCGI_WORKERS must be a number from 1 to 256"},
      {"a zero budget", {"--body-budget", "0"}, {}, {}, 0, 0, false,
       "--body-budget must be a number of bytes above 0, with K, M or G if wanted"},
      {"a budget with another unit", {"--body-budget", "3T"}, {}, {}, 0, 0, false,
       "--body-budget must be a number of bytes above 0, with K, M or G if wanted"},
      {"a negative budget", {"--body-budget", "-1"}, {}, {}, 0, 0, false,
       "--body-budget must be a number of bytes above 0, with K, M or G if wanted"},
      {"a budget past 2^50", {"--body-budget", "1048577G"}, {}, {}, 0, 0, false,
       "--body-budget must be a number of bytes above 0, with K, M or G if wanted"},
      {"a bad budget in the environment", {}, {"TRVK_FCGI_BODY_BUDGET=lots"}, {}, 0, 0, false,
       "$TRVK_FCGI_BODY_BUDGET must be a number of bytes above 0, with K, M or G if wanted"},
      {"--listen without a value", {"--listen"}, {}, {}, 0, 0, false, "--listen needs a value"},
      {"--workers without a value", {"--workers"}, {}, {}, 0, 0, false,
       "--workers needs a value"},
      {"an unknown argument", {"--port", "9000"}, {}, {}, 0, 0, false,
       "unknown argument --port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const and the parser takes pointers to writable char, so each row is copied
    // first.
    std::vector<std::string> args = c.args;
    // The parser starts at argv[1], so a program name must come first. It is inserted before the
    // pointers are taken, because inserting moves the strings.
    args.insert(args.begin(), "trvk");
    std::vector<std::string> env = c.env;
    const std::vector<char*> argv = pointersTo(args);
    const std::vector<char*> envp = pointersTo(env);
    FastCgiOptions options;
    std::string why;
    const bool read =
        parseFastCgiOptions(int(args.size()), argv.data(), envp.data(), &options, &why);
    // The text is compared before the result, so a mismatch shows the message received even if the
    // next line ends the test. On success why must have been left empty.
    EXPECT_EQ(why, c.why);
    ASSERT_EQ(read, c.why.empty());
    // After a refusal the options may hold defaults or values read earlier, which would not match
    // the row's zeros.
    if (!read) continue;
    // Both sides are optionals, so a missing --listen differs from one with an empty value.
    EXPECT_EQ(options.listen, c.listen);
    EXPECT_EQ(options.workers, c.workers);
    EXPECT_EQ(options.bodyBudget, c.bodyBudget);
    EXPECT_EQ(options.help, c.help);
  }
}

}  // namespace
}  // namespace trvk
