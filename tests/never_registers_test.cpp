// An application that starts but never registers. The launch gives up after
// its time-out and ends what it started; requests that waited for that launch
// fail at once instead of each starting a copy and waiting the time-out out.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/launch_services.h"
#include "tests/support/cgi_runner.h"

namespace trvk::e2e {
namespace {

constexpr int kRequests = 3;
// One time-out and its grace, with room to spare; requests that each waited
// the time-out out would take kRequests times as long.
constexpr auto kAllAnsweredWithin = std::chrono::seconds(45);
static_assert(kLaunchTimeoutMs < 40000, "the bound assumes one time-out fits in it");
// Past it trvk is surely stuck: the runner kills it, and the test fails.
constexpr int kRequestBoundMs = 50000;

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;) {
    if (pid > 1) pids.push_back(pid_t(pid));
  }
  return pids;
}

bool goneSoon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST(NeverRegistersTest, ConcurrentRequestsFailTogetherAndLeaveNoCopyRunning) {
  Site site;
  // The script and the child it waits for: the launcher must end the whole
  // process group, not just the process it started.
  const std::string pidFile = site.docs() + "/pids";
  const std::string app = site.write(
      "Silent.acgi",
      "#!/bin/sh\necho $$ >> '" + pidFile + "'\nsleep 600 &\necho $! >> '" + pidFile + "'\nwait\n",
      0755);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<CgiResult>> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      return site.run("Silent.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}}, {},
                      kRequestBoundMs);
    }));
  }
  std::vector<CgiResult> results;
  for (std::future<CgiResult>& r : requests) results.push_back(r.get());
  const auto took = std::chrono::steady_clock::now() - start;

  const std::vector<pid_t> started = pidsIn(pidFile);
  std::vector<pid_t> leftOver;
  for (pid_t pid : started) {
    if (!goneSoon(pid)) leftOver.push_back(pid);
  }
  for (pid_t pid : leftOver) kill(pid, SIGKILL);

  EXPECT_LT(took, kAllAnsweredWithin)
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_EQ(started.size(), 2u) << "one launch: the script and its child";
  EXPECT_TRUE(leftOver.empty()) << leftOver.size() << " processes still running";

  int endedLaunches = 0, refusedAgain = 0;
  for (const CgiResult& r : results) {
    const Response response = parseResponse(r.out);
    EXPECT_EQ(response.header("Status"), "502 Bad Gateway") << r.out;
    EXPECT_EQ(response.body, "Could not launch the script or application");
    const std::string entries = r.dump;
    EXPECT_EQ(entries.rfind("Error: Can't open application: " + app + "\n", 0), 0u) << entries;
    EXPECT_EQ(countOf(entries, "Error: Can not launch: " + app + "\n"), 1) << entries;
    endedLaunches += countOf(entries, "Error: did not register within 30 s and was ended: " + app + "\n");
    refusedAgain += countOf(entries, "\nError: not launched again");
  }
  EXPECT_EQ(endedLaunches, 1);
  EXPECT_EQ(refusedAgain, kRequests - 1);
}

}  // namespace
}  // namespace trvk::e2e
