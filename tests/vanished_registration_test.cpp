// An application whose registration vanishes while it runs (a name of it
// removed, or the whole runtime folder) can never be reached again: it quits
// within seconds, and the next request through trvk launches a new instance.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_manager.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"
#include "tests/support/files.h"

namespace trvk::e2e {
namespace {

// The loop checks its registration every 2 s and writes what it has in hand
// for at most 5 s more: gone well within this.
constexpr auto kQuitBound = std::chrono::seconds(10);

bool exitsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !processAlive(pid);
}

// Everything in the runtime folder's logs/.
std::string logsOf(const Site& site) {
  std::string all;
  const std::string folder = site.runtime() + "/logs";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* item = readdir(dir)) {
      if (item->d_name[0] != '.') all += testing::readFile(folder + "/" + item->d_name);
    }
    closedir(dir);
  }
  return all;
}

std::string withoutSuffix(const std::string& path, const std::string& suffix) {
  return path.substr(0, path.size() - suffix.size());
}

TEST(VanishedRegistrationTest, TheApplicationQuitsAndTheNextRequestLaunchesAnother) {
  struct Case {
    const char* what;
    std::string (*removed)(const Site&, const RegisteredProcess&);  // the path to delete
    bool logRemains;
  } cases[] = {
      {"its entry file",
       [](const Site&, const RegisteredProcess& e) {
         return withoutSuffix(e.socketPath, ".sock") + ".reg";
       },
       true},
      {"its socket", [](const Site&, const RegisteredProcess& e) { return e.socketPath; }, true},
      {"its index name",
       [](const Site& site, const RegisteredProcess& e) {
         char hash[17];
         std::snprintf(hash, sizeof hash, "%016llx",
                       static_cast<unsigned long long>(bundlePathHash(e.bundlePath)));
         const std::string socket = e.socketPath;
         const std::string hex = socket.substr(socket.rfind('/') + 1, 16);
         return site.runtime() + "/apps/index/" + hash + "/" + hex;
       },
       true},
      {"the whole runtime folder",
       [](const Site& site, const RegisteredProcess&) { return site.runtime(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    const CgiEnv request = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}};
    const Echo first = readEcho(site.run("Echo.acgi", request));
    ASSERT_TRUE(first.ok);
    RegisteredProcess entry;
    ASSERT_EQ(findProcessByPID(pid_t(first.pid), &entry), noErr);
    const std::string path = c.removed(site, entry);
    std::error_code error;
    ASSERT_GT(std::filesystem::remove_all(path, error), 0u) << path << ": " << error.message();

    EXPECT_TRUE(exitsWithin(pid_t(first.pid), kQuitBound)) << "still running";
    if (c.logRemains) {
      const std::string logs = logsOf(site);
      EXPECT_NE(logs.find("no request can reach it"), std::string::npos) << logs;
    }
    const CgiResult next = site.run("Echo.acgi", request);
    const Echo second = readEcho(next);
    EXPECT_TRUE(second.ok) << next.out << next.dump;
    EXPECT_NE(second.pid, first.pid) << "a new instance answers";
  }
}

}  // namespace
}  // namespace trvk::e2e
