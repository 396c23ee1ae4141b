// An application of several processes through the real trvk: trvk_testapp
// with "processes=N" in its options file answers from N members under one
// registration, a crashed member is started again, and retiring, recycling,
// quitting and trvkctl see the group as one instance.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"

namespace trvk::e2e {
namespace {

using namespace std::chrono_literals;

// "pid <pid> parent <ppid>": who answered, and the process it belongs to.
struct Answer {
  bool ok = false;
  pid_t member = 0;
  pid_t parent = 0;
  std::string raw;
};

Answer ask(const Site& site, const std::string& path, const std::string& query) {
  const CgiResult r = site.run(path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
  Answer a;
  std::istringstream body(parseResponse(r.out).body);
  std::string pidWord, parentWord;
  body >> pidWord >> a.member >> parentWord >> a.parent;
  a.ok = r.exitStatus == 0 && pidWord == "pid" && parentWord == "parent" && a.member > 0;
  if (!a.ok) a.raw = r.out + r.err + r.dump;
  return a;
}

// `count` requests from `clients` threads at once.
std::vector<Answer> askMany(const Site& site, const std::string& path, const std::string& query,
                            int clients, int count) {
  std::mutex mutex;
  std::vector<Answer> answers;
  std::atomic<int> sent = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (sent.fetch_add(1) < count) {
        Answer a = ask(site, path, query);
        std::lock_guard<std::mutex> guard(mutex);
        answers.push_back(std::move(a));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return answers;
}

int failures(const std::vector<Answer>& answers) {
  int failed = 0;
  for (const Answer& a : answers) {
    if (!a.ok && ++failed == 1) ADD_FAILURE() << "a request failed:\n" << a.raw;
  }
  return failed;
}

// The members that answered, by the process they belong to.
std::map<pid_t, std::set<pid_t>> groups(const std::vector<Answer>& answers) {
  std::map<pid_t, std::set<pid_t>> seen;
  for (const Answer& a : answers)
    if (a.ok) seen[a.parent].insert(a.member);
  return seen;
}

// Waits up to `limit` for every pid to have ended.
bool allEnd(const std::set<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (pid_t pid : pids) any = any || processAlive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

CgiResult trvkctl(const Site& site, const std::vector<std::string>& args) {
  return runProgram(TRVKCTL_BINARY, {"TRVK_RUNTIME_DIR=" + site.runtime(), "PATH=/usr/bin:/bin"},
                    {}, 30000, args);
}

class ProcessGroupTest : public ::testing::Test {
 protected:
  // Group.acgi with these options lines.
  void install(const std::string& options) {
    site_.install(TRVK_TESTAPP_BINARY, "Group.acgi");
    site_.write("Group.acgi.options", options);
  }
  Site site_;
};

TEST_F(ProcessGroupTest, ThreeProcessesAnswerUnderOneRegistrationAndTrvkctlListsThem) {
  install("processes=3\n");
  // Requests that last a little, sixteen at once: every member gets some.
  const std::vector<Answer> answers = askMany(site_, "Group.acgi", "mode=parent&ms=20", 16, 300);
  ASSERT_EQ(failures(answers), 0);
  const std::map<pid_t, std::set<pid_t>> seen = groups(answers);
  ASSERT_EQ(seen.size(), 1u);
  const pid_t registered = seen.begin()->first;
  const std::set<pid_t>& members = seen.begin()->second;
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members.count(registered), 0u) << "the registered process serves nothing";
  // One registration, the group's: the caller's peer check took each member.
  EXPECT_EQ(site_.applications(), std::vector<pid_t>{registered});

  const CgiResult list = trvkctl(site_, {"list"});
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  std::string line = "processes 3:";
  for (pid_t member : members) line += " " + std::to_string(member);
  EXPECT_NE(list.out.find(line + "\n"), std::string::npos) << list.out;
  const CgiResult json = trvkctl(site_, {"list", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_NE(json.out.find("\"pid\":" + std::to_string(registered) + ","), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"processes\":3,"), std::string::npos) << json.out;
  // The requests of every member count: the served figure is the group's.
  EXPECT_NE(json.out.find("\"requests_served\":300,"), std::string::npos) << json.out;
}

TEST_F(ProcessGroupTest, AMemberThatCrashesIsStartedAgainUnderTheSameRegistration) {
  install("processes=2\n");
  const Answer first = ask(site_, "Group.acgi", "mode=parent");
  ASSERT_TRUE(first.ok) << first.raw;
  // The member that takes this one exits with status 3 in the handler.
  const CgiResult crash = site_.run("Group.acgi", {{"REQUEST_METHOD", "GET"},
                                                   {"QUERY_STRING", "mode=exit"}});
  EXPECT_NE(parseResponse(crash.out).body.rfind("pid ", 0), 0u);
  std::this_thread::sleep_for(300ms);
  const std::vector<Answer> answers = askMany(site_, "Group.acgi", "mode=parent&ms=20", 8, 100);
  ASSERT_EQ(failures(answers), 0);
  const std::map<pid_t, std::set<pid_t>> seen = groups(answers);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, first.parent) << "the same group serves on";
  EXPECT_EQ(seen.begin()->second.size(), 2u);
  EXPECT_EQ(site_.applications(), std::vector<pid_t>{first.parent});
}

TEST_F(ProcessGroupTest, TheWholeGroupRecyclesAfterItsMaxRequestsAndNoRequestFails) {
  // The group's requests count together: 40 a group, whichever member.
  install("processes=3\nmaxRequests=40\nretireGraceMs=500\n");
  const std::vector<Answer> answers = askMany(site_, "Group.acgi", "mode=parent", 16, 400);
  ASSERT_EQ(failures(answers), 0);
  const std::map<pid_t, std::set<pid_t>> seen = groups(answers);
  EXPECT_GE(seen.size(), 5u) << "a new group after each 40 requests or so";
  for (const auto& [registered, members] : seen) EXPECT_LE(members.size(), 3u);
  // The retired groups end after their grace: one registration is left.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (site_.applications().size() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const std::vector<pid_t> live = site_.applications();
  ASSERT_LE(live.size(), 1u);
  std::set<pid_t> retired;
  for (const auto& [registered, members] : seen) {
    if (std::find(live.begin(), live.end(), registered) != live.end()) continue;
    retired.insert(registered);
    retired.insert(members.begin(), members.end());
  }
  EXPECT_GE(retired.size(), 4u * 4u);
  EXPECT_TRUE(allEnd(retired, 5s)) << "a retired group left a process behind";
}

// trvkctl reload retires the group, quit ends it, SIGTERM to the registered
// process ends it; every member ends with it, and the next request starts
// a new group.
TEST_F(ProcessGroupTest, RetiringQuittingAndSigtermEndTheWholeGroup) {
  install("processes=3\nretireGraceMs=300\n");
  struct Case {
    const char* what;
    std::vector<std::string> trvkctlArgs;  // none: SIGTERM
  };
  const std::string bundle = site_.docs() + "/Group.acgi";
  for (const Case& c : {Case{"reload", {"reload", bundle}}, Case{"quit", {"quit", bundle}},
                        Case{"SIGTERM", {}}}) {
    SCOPED_TRACE(c.what);
    const std::vector<Answer> before = askMany(site_, "Group.acgi", "mode=parent&ms=20", 8, 60);
    ASSERT_EQ(failures(before), 0);
    const std::map<pid_t, std::set<pid_t>> seen = groups(before);
    ASSERT_EQ(seen.size(), 1u);
    std::set<pid_t> group = seen.begin()->second;
    group.insert(seen.begin()->first);
    if (c.trvkctlArgs.empty()) {
      ASSERT_EQ(kill(seen.begin()->first, SIGTERM), 0);
    } else {
      const CgiResult run = trvkctl(site_, c.trvkctlArgs);
      EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    }
    EXPECT_TRUE(allEnd(group, 10s)) << "a member outlived its group";
    EXPECT_TRUE(site_.applications().empty());
    const Answer next = ask(site_, "Group.acgi", "mode=parent");
    ASSERT_TRUE(next.ok) << next.raw;
    EXPECT_EQ(group.count(next.parent), 0u) << "a new group answers";
    EXPECT_EQ(group.count(next.member), 0u);
  }
}

}  // namespace
}  // namespace trvk::e2e
