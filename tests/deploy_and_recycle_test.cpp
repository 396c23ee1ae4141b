// A new version picked up on deploy, instances recycled on their limits and
// requests served side by side: the real trvk under concurrent clients, with
// trvk_testapp (its options come from "<application>.options").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dump_folder.h"
#include "platform/launch_failures.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/files.h"
#include "tests/support/socket_folder.h"

namespace trvk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;

struct Answer {
  Clock::time_point began;
  bool ok = false;
  std::string body;
  std::string raw;
};

// Requests path?query from kClients threads, each right after the last,
// until stop is set or `limit` requests were sent in all.
class Clients {
 public:
  Clients(const Site& site, std::string path, std::string query, int limit = -1)
      : site_(site), path_(std::move(path)), query_(std::move(query)), limit_(limit) {
    for (int i = 0; i < kClients; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Clients() { finish(); }

  std::vector<Answer> finish() {
    stop_ = true;
    return wait();
  }
  // Waits for the clients to end by themselves (a limit).
  std::vector<Answer> wait() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard<std::mutex> guard(mutex_);
    return answers_;
  }

 private:
  void loop() {
    while (!stop_) {
      if (limit_ >= 0 && sent_.fetch_add(1) >= limit_) return;
      Answer a;
      a.began = Clock::now();
      const CgiResult r =
          site_.run(path_, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query_}});
      const Response response = parseResponse(r.out);
      a.ok = r.exitStatus == 0 && r.out.rfind("Status:", 0) != 0 &&
             response.body.rfind("version ", 0) == 0;
      a.body = response.body;
      if (!a.ok) a.raw = r.out + r.dump;
      std::lock_guard<std::mutex> guard(mutex_);
      answers_.push_back(std::move(a));
    }
  }

  const Site& site_;
  const std::string path_, query_;
  const int limit_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> sent_ = 0;
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

// A copy written through a close-on-exec descriptor: the trvk processes
// this test forks meanwhile must not hold the new file open for writing,
// which would make its execution fail (ETXTBSY).
bool copyExecutable(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buffer, std::size_t(n)) == n;
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

std::string inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "?";
}

// "version <inode> pid <pid>" -> the inode and the pid.
std::string versionIn(const std::string& body) {
  return body.substr(8, body.find(' ', 8) - 8);
}
std::string pidIn(const std::string& body) { return body.substr(body.rfind(' ') + 1); }

int failures(const std::vector<Answer>& answers) {
  int failed = 0;
  for (const Answer& a : answers) {
    if (a.ok) continue;
    if (++failed == 1) ADD_FAILURE() << "a request failed:\n" << a.raw;
  }
  return failed;
}

TEST(DeployTest, ReplacingTheExecutableByRenameFailsNoRequestAndTheNewVersionAnswers) {
  Site site;
  const std::string app = site.install(TRVK_TESTAPP_BINARY, "Version.acgi");
  struct Deploy {
    Clock::time_point at;  // just after the rename
    std::string version;
    Clock::time_point until = Clock::time_point::max();  // just before the next
  };
  std::vector<Deploy> deploys{{Clock::now(), inodeOf(app)}};
  Clients clients(site, "Version.acgi", "mode=version");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // As deploy tools do: the new file under a temporary name, renamed over.
    const std::string next = site.docs() + "/.Version.acgi.new";
    ASSERT_TRUE(copyExecutable(TRVK_TESTAPP_BINARY, next));
    // A trvk forked while the copy was open holds the descriptor until its
    // exec (close-on-exec); by now every one of them has let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point before = Clock::now();
    ASSERT_EQ(rename(next.c_str(), app.c_str()), 0);
    deploys.back().until = before;
    deploys.push_back({Clock::now(), inodeOf(app)});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::vector<Answer> answers = clients.finish();

  EXPECT_EQ(failures(answers), 0) << "of " << answers.size();
  // Every answer that began a second or more after a deploy, and before the
  // next, came from that deploy's file (or a later one).
  int checked = 0;
  int stale = 0;
  for (const Answer& a : answers) {
    if (!a.ok) continue;
    for (std::size_t k = 0; k < deploys.size(); ++k) {
      if (a.began < deploys[k].at + std::chrono::seconds(1) || a.began >= deploys[k].until)
        continue;
      ++checked;
      // A request begun just before the next rename may reach the next
      // version already: that one is no older.
      bool current = false;
      for (std::size_t later = k; later < deploys.size(); ++later)
        current = current || versionIn(a.body) == deploys[later].version;
      if (!current && ++stale <= 3) {
        ADD_FAILURE() << "deploy " << k << " (" << deploys[k].version << "): answered by "
                      << a.body << ", begun "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(a.began -
                                                                               deploys[k].at)
                             .count()
                      << " ms after it";
      }
    }
  }
  if (stale != 0) {
    std::string seen;
    for (const Deploy& d : deploys) seen += d.version + " ";
    ADD_FAILURE() << "deployed: " << seen;
  }
  EXPECT_EQ(stale, 0);
  EXPECT_GT(checked, 100) << "too few answers to judge: " << answers.size();
  // The old instances retired: only the last version still runs.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(site.applications().size(), 1u);
}

// A deploy whose new version does not start: requests through trvk as a
// CGI program or as the FastCGI responder, each answer's status and body,
// and the dump entries the requests wrote.
class BrokenDeployTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      server = std::make_unique<FastCgiServer>(
          folder.socket(), std::vector<std::string>{"TRVK_RUNTIME_DIR=" + site.runtime(),
                                                    "PATH=/usr/local/bin:/usr/bin:/bin"});
    }
  }
  bool fastCgi() const { return GetParam(); }

  Response get(const std::string& path, const std::string& query) {
    if (fastCgi()) {
      const FastCgiAnswer answer = fastCgiRequest(
          folder.socket(), {{"REQUEST_METHOD", "GET"},
                            {"QUERY_STRING", query},
                            {"PATH_TRANSLATED", site.docs() + "/" + path}});
      return parseResponse(answer.out);
    }
    const CgiResult r = site.run(path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    std::lock_guard<std::mutex> guard(mutex);
    cgiDump += r.dump;
    return parseResponse(r.out);
  }
  // The requests' dump entries so far.
  std::string dump() {
    if (fastCgi()) {
      return trvk::testing::readFile(dumpFolderPath() + "/dump_" + std::to_string(server->pid()) +
                                     ".txt");
    }
    std::lock_guard<std::mutex> guard(mutex);
    return cgiDump;
  }
  // The new version that fails as a script with a syntax error does: it
  // says so on its standard error and exits, and here it counts its starts.
  void deployBroken(const std::string& app) {
    const std::string next = site.write(
        ".next", "#!/bin/sh\necho started >> '" + launches() + "'\necho 'SyntaxError' >&2\nexit 1\n",
        0755);
    ASSERT_EQ(rename(next.c_str(), app.c_str()), 0);
  }
  std::string launches() const { return site.docs() + "/launches"; }
  int launchCount() const {
    std::ifstream in(launches());
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  std::string trvkctlList() const {
    return runProgram(TRVKCTL_BINARY,
                      {"TRVK_RUNTIME_DIR=" + site.runtime(), "PATH=/usr/local/bin:/usr/bin:/bin"},
                      {}, 30000, {"list"})
        .out;
  }

  Site site;
  SocketFolder folder;
  std::unique_ptr<FastCgiServer> server;
  std::mutex mutex;
  std::string cgiDump;
};

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// "ran <N> pid <pid>" -> N.
int ranIn(const std::string& body) { return std::atoi(body.c_str() + 4); }

TEST_P(BrokenDeployTest, TheVersionBeforeServesUntilAFixedVersionRegisters) {
  const std::string app = site.install(TRVK_TESTAPP_BINARY, "Counter.acgi");
  const Response first = get("Counter.acgi", "mode=count");
  ASSERT_EQ(first.body.rfind("ran 1 pid ", 0), 0u) << first.body;
  const std::string oldPid = pidIn(first.body);

  deployBroken(app);
  // Past the old instance's check of its file (every 2 s), which once
  // retired it on the spot.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::string> bodies(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) bodies[t * kEach + i] = get("Counter.acgi", "mode=count").body;
    });
  }
  for (std::thread& t : threads) t.join();
  int most = 0;
  for (const std::string& body : bodies) {
    ASSERT_EQ(body.rfind("ran ", 0), 0u) << body << "\n" << dump();
    EXPECT_EQ(pidIn(body), oldPid) << "the version before answers";
    most = std::max(most, ranIn(body));
  }
  EXPECT_EQ(most, 1 + kThreads * kEach) << "in the one instance, its state kept";
  EXPECT_EQ(launchCount(), 1) << "the broken version started once";
  std::string entries = dump();
  EXPECT_EQ(countOf(entries, "Error: the new version exited "), 1) << entries;
  EXPECT_NE(entries.find("before it registered (not launched again for 5 s); the instance of the "
                         "version before (pid " + oldPid + ") serves on: " + app + "\n"),
            std::string::npos)
      << entries;
  EXPECT_EQ(entries.find("Can not launch"), std::string::npos) << entries;
  EXPECT_EQ(site.applications().size(), 1u);
  const std::string listed = trvkctlList();
  EXPECT_NE(listed.find(" failed to start at "), std::string::npos) << listed;
  EXPECT_NE(listed.find(": exited "), std::string::npos) << listed;

  // After the back-off the broken version is tried once more.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLaunchFailureMemoryMs + 300));
  EXPECT_EQ(pidIn(get("Counter.acgi", "mode=count").body), oldPid);
  EXPECT_EQ(pidIn(get("Counter.acgi", "mode=count").body), oldPid);
  EXPECT_EQ(launchCount(), 2);

  // A fixed version is launched at once and takes over; the version before
  // retires.
  const std::string fixed = site.docs() + "/.fixed";
  ASSERT_TRUE(copyExecutable(TRVK_TESTAPP_BINARY, fixed));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(rename(fixed.c_str(), app.c_str()), 0);
  const Response after = get("Counter.acgi", "mode=count");
  EXPECT_EQ(after.body.rfind("ran 1 pid ", 0), 0u) << after.body << "\n" << dump();
  EXPECT_NE(pidIn(after.body), oldPid);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (site.applications().size() > 1 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(site.applications().size(), 1u);
  EXPECT_EQ(pidIn(get("Counter.acgi", "mode=count").body), pidIn(after.body));
  EXPECT_EQ(trvkctlList().find("failed to start"), std::string::npos) << "the success forgot it";
}

// With no instance to fall back on, a broken version fails as ever, and is
// not started again for every request.
TEST_P(BrokenDeployTest, ABrokenVersionWithoutOneBeforeFailsAndStartsOnce) {
  const std::string app = site.install(TRVK_TESTAPP_BINARY, "Broken.acgi");
  deployBroken(app);
  constexpr int kThreads = 4, kEach = 5;
  std::vector<Response> answers(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) answers[t * kEach + i] = get("Broken.acgi", "");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Response& answer : answers) {
    EXPECT_EQ(answer.header("Status"), "502 Bad Gateway");
    EXPECT_EQ(answer.body, "Could not launch the script or application");
  }
  EXPECT_EQ(launchCount(), 1);
  const std::string entries = dump();
  EXPECT_EQ(countOf(entries, "Error: Can not launch: " + app + "\n"), kThreads * kEach) << entries;
  EXPECT_EQ(countOf(entries, "Error: launch result -10828, "), 1) << entries;
  EXPECT_EQ(countOf(entries, "Error: not launched again, as the launch at "), kThreads * kEach - 1)
      << entries;
  EXPECT_NE(entries.find("exited "), std::string::npos) << entries;
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenDeployTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "FastCgi" : "Cgi";
                         });

TEST(RecycleTest, AnInstanceRetiresAfterItsMaxRequestsAndNoRequestFails) {
  Site site;
  site.install(TRVK_TESTAPP_BINARY, "Recycled.acgi");
  site.write("Recycled.acgi.options", "maxRequests=50\n");
  Clients clients(site, "Recycled.acgi", "mode=version", 1000);
  const std::vector<Answer> answers = clients.wait();
  ASSERT_EQ(answers.size(), 1000u);
  EXPECT_EQ(failures(answers), 0);
  std::set<std::string> pids;
  for (const Answer& a : answers)
    if (a.ok) pids.insert(pidIn(a.body));
  EXPECT_GE(pids.size(), 19u);
}

TEST(WorkersTest, RequestsMeetInTheHandlerOnlyWithWorkers) {
  struct Case {
    const char* options;
    const char* expected;
  };
  for (const Case c : {Case{"workers=4\n", "met"}, Case{"workers=1\n", "alone"}}) {
    // Long enough for four launches of trvk to arrive, short enough that
    // four waits one after the other stay short.
    const std::string wait = std::string(c.expected) == "met" ? "5000" : "500";
    SCOPED_TRACE(c.options);
    Site site;
    site.install(TRVK_TESTAPP_BINARY, "Gather.acgi");
    site.write("Gather.acgi.options", c.options);
    ASSERT_EQ(site.run("Gather.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mode=long"}})
                  .exitStatus,
              0);
    std::vector<std::string> bodies(4);
    std::vector<std::thread> threads;
    for (std::string& body : bodies) {
      threads.emplace_back([&site, &body, &wait] {
        body = parseResponse(site.run("Gather.acgi", {{"REQUEST_METHOD", "GET"},
                                                      {"QUERY_STRING", "mode=gather&n=4&ms=" + wait}})
                                 .out)
                   .body;
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& body : bodies) EXPECT_EQ(body, c.expected);
  }
}

}  // namespace
}  // namespace trvk::e2e
