// How a request path chooses between a running instance and a new one, seen
// through the pid that the echo application reports.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"

namespace trvk::e2e {
namespace {

// Each test builds its own fixture, and with it a fresh Site, so no instance started by one test
// can be reused by another.
class LaunchModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    // The same program as Echo.acgi under a name without the suffix, so a difference in behaviour
    // comes from the path and not from the application.
    site.install(TRVK_ECHO_BINARY, "echo");
    site.installBundle(TRVK_ECHO_BINARY, "Bundle.acgi", "Bundle");
    site.write("connect.trvk", "");
    site.write("connectNR.trvk", "");
  }
  // EXPECT, because ASSERT needs a function that returns void: a bad reply is recorded and the
  // test goes on with the pid readEcho left.
  long pidOf(const std::string& path, const std::string& query) {
    const CgiResult r = site.run(path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    const Echo echo = readEcho(r);
    EXPECT_TRUE(echo.ok) << path << "?" << query << "\n" << r.out << r.dump;
    return echo.pid;
  }
  Site site;
};

// Polls for at most 200 x 25 ms = 5 s. A process that has ended but is not yet reaped counts as
// gone.
bool exitsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(LaunchModesTest, AppletPathsReuseTheirRunningInstance) {
  struct Case {
    const char* path;
    const char* query;
  } cases[] = {
      {"Echo.acgi", "noReopen"},                     // reuse asked for
      {"Echo.acgi", "x=1"},                          // launched without the new-instance flag
      {"connectNR.trvk", "appName=Echo.acgi"},       // the reusing endpoint
      {"connect.trvk", "appName=Echo.acgi&noReopen"},
      {"Bundle.acgi", "noReopen"},
  };
  for (const Case& c : cases) {
    const long first = pidOf(c.path, c.query);
    const long second = pidOf(c.path, c.query);
    // Two failed replies could both carry pid 0 and pass as equal, so zero is ruled out.
    EXPECT_NE(first, 0) << c.path;
    EXPECT_EQ(first, second) << c.path << "?" << c.query;
  }
  // Echo.acgi reached four ways is one application.
  EXPECT_EQ(site.applications().size(), 2u);
}

// A request for an applet whose instance runs needs neither the launch lock
// nor the launch/ folder: with a file standing where the folder was, the
// running instance still answers; a path that must launch still reports it.
TEST_F(LaunchModesTest, ARunningAppletIsReachedWithoutTheLaunchFolder) {
  const long first = pidOf("Echo.acgi", "x=1");
  ASSERT_NE(first, 0);
  const std::string launch = site.runtime() + "/launch";
  std::filesystem::remove_all(launch);
  site.write("unused", "");
  ASSERT_EQ(std::rename((site.docs() + "/unused").c_str(), launch.c_str()), 0);
  EXPECT_EQ(pidOf("Echo.acgi", "x=2"), first);
  const CgiResult other = site.run("echo", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}});
  EXPECT_FALSE(readEcho(other).ok) << other.out;
  EXPECT_NE(other.dump.find("Can't open application"), std::string::npos) << other.dump;
}

TEST_F(LaunchModesTest, OtherPathsStartANewInstanceEveryTime) {
  for (const char* path : {"echo.trvk", "connect.trvk"}) {
    const std::string query = std::string(path) == "connect.trvk" ? "appName=echo" : "";
    const long first = pidOf(path, query);
    // noReopen must earn no reuse on these paths, so the second pid has to differ.
    const long second = pidOf(path, query + "&noReopen");
    EXPECT_NE(first, second) << path;
    // A new instance quits once it has answered.
    EXPECT_TRUE(exitsSoon(pid_t(first))) << path;
  }
}

TEST_F(LaunchModesTest, RequestEndsWhileTheApplicationKeepsRunning) {
  // A trvk still waiting for the application after 20 s is killed by the runner and reports -1, so
  // status 0 shows that it ended by itself.
  const CgiResult r =
      site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "noReopen"}}, {}, 20000);
  ASSERT_EQ(r.exitStatus, 0) << "the response did not end: " << r.out;
  const Echo echo = readEcho(r);
  ASSERT_TRUE(echo.ok);
  EXPECT_TRUE(processAlive(pid_t(echo.pid)));
}

TEST_F(LaunchModesTest, KilledInstanceIsReplacedByAFreshLaunch) {
  const long first = pidOf("Echo.acgi", "noReopen");
  ASSERT_GT(first, 0);
  kill(pid_t(first), SIGKILL);
  // Wait for the death to show; a request sent earlier could still find the old process.
  ASSERT_TRUE(exitsSoon(pid_t(first)));
  const long second = pidOf("Echo.acgi", "noReopen");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(pidOf("Echo.acgi", "noReopen"), second);
}

TEST_F(LaunchModesTest, SimultaneousFirstRequestsStartOneInstance) {
  constexpr int kClients = 32;
  std::vector<long> pids(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"},
                                                 {"QUERY_STRING", "noReopen&i=" + std::to_string(i)}});
      // The vector has its full size before the threads start and each writes only its own
      // element, so no lock is needed.
      pids[std::size_t(i)] = readEcho(r).pid;
    });
  }
  for (std::thread& t : clients) t.join();
  const std::set<long> distinct(pids.begin(), pids.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), 0);
  EXPECT_EQ(site.applications().size(), 1u);
}

TEST_F(LaunchModesTest, ParallelClientsEachGetTheirOwnReply) {
  constexpr int kClients = 16;
  constexpr int kRequests = 200;
  std::atomic<int> next{0}, right{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // next hands each number to one thread, so 200 requests are made in all. Each of the 16
      // threads draws one more number to learn that it is done, which leaves next at 216.
      for (int i; (i = next++) < kRequests;) {
        const std::string query = "noReopen&request=" + std::to_string(i);
        const std::string body = "body-" + std::to_string(i);
        const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "POST"},
                                                   {"QUERY_STRING", query},
                                                   {"CONTENT_LENGTH", std::to_string(body.size())}},
                                     body);
        const Echo echo = readEcho(r);
        // Query and body carry the same number, so a reply meant for another client fails the
        // comparison.
        if (echo.ok && echo.value("kfor") == query && echo.value("post") == body) ++right;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(right.load(), kRequests);
}

}  // namespace
}  // namespace trvk::e2e
