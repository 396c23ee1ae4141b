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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"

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
