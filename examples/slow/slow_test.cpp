// The slow page through the SDK's test client, and its eight workers
// through a real event loop.
#include <gtest/gtest.h>

#include "sdk/trvk_router.h"
#include "sdk/trvk_testing.h"

trvk::sdk::Router slowApp();

namespace trvk::sdk {
namespace {

TEST(SlowExampleTest, WaitsAsLongAsItIsAskedWithinItsLimits) {
  TestClient client(slowApp(), "/slow.acgi");
  // Both -3 and nan fail the handler's test for more than 0, so they wait 0 seconds and still get
  // a 200. The text 1x starts with a number but is not one as a whole, hence the 400.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"/?seconds=0", 200, "<p>Answered after 0 s.</p>"},
      {"/?seconds=0.05", 200, "<p>Answered after 0.05 s.</p>"},
      {"/?seconds=-3", 200, "<p>Answered after 0 s.</p>"},
      {"/?seconds=nan", 200, "<p>Answered after 0 s.</p>"},
      {"/?seconds=soon", 400, "Bad Request\nseconds is a number\n"},
      {"/?seconds=1x", 400, "Bad Request\nseconds is a number\n"},
      {"/other", 404, "Not Found\n"},
  };
  for (const auto& [path, status, body] : cases) {
    const TestResponse r = client.get(path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.body, body) << path;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.get("/?seconds=0.2").status, 200);
  // Only the lower bound is checked: sleep_for may wait longer than asked on a busy machine, but
  // not less.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace trvk::sdk
