// A client that makes every request fail fills no disk: the dump folder
// takes at most its bounded number of files, a resident responder's one
// file at most its bounded bytes, and what finds no room still reaches
// standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag/dump_log.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/files.h"
#include "tests/support/socket_folder.h"

extern char** environ;

namespace trvk::e2e {
namespace {

// A dump folder of the test's own.
class DumpFolder {
 public:
  DumpFolder() {
    char pattern[] = "/tmp/trvk-dump-bound-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~DumpFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  struct Tally {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    std::size_t notices = 0;  // files that hold the folder's notice
  };
  Tally tally() const {
    Tally t;
    for (const auto& item : std::filesystem::directory_iterator(path_)) {
      if (!isDumpFileName(item.path().filename().string())) continue;
      ++t.files;
      t.bytes += item.file_size();
      const std::string text = trvk::testing::readFile(item.path().string());
      if (text.find(kDumpFolderFullNotice) != std::string::npos) ++t.notices;
    }
    return t;
  }

 private:
  std::string path_;
};

// A path for a missing application that is long and a client's own, as a
// flood of requests for missing paths gives them.
std::string missingName(int i) {
  return std::string(200, 'd') + "/" + std::string(200, 'e') + "/Missing-" + std::to_string(i) +
         ".acgi";
}

std::string missingPath(const Site& site, int i) { return site.docs() + "/" + missingName(i); }

// Runs trvk for one failing request with its output thrown away, as a web
// server that keeps no error log would.
pid_t spawnFailingRequest(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(TRVK_BINARY), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, TRVK_BINARY, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(DumpBoundTest, TwoThousandFailingCgiRequestsLeaveTheFolderWithinItsBound) {
  Site site;
  DumpFolder dumps;
  constexpr int kRequests = 2000;
  constexpr int kAtOnce = 8;
  std::vector<pid_t> running;
  for (int i = 0; i < kRequests; ++i) {
    const pid_t pid = spawnFailingRequest(
        {"TRVK_RUNTIME_DIR=" + site.runtime(), "TRVK_DUMP_DIR=" + dumps.path(),
         "REQUEST_METHOD=GET", "PATH_TRANSLATED=" + missingPath(site, i), "PATH=/usr/bin:/bin"});
    ASSERT_GT(pid, 0);
    running.push_back(pid);
    if (running.size() == kAtOnce) {
      for (const pid_t p : running) waitpid(p, nullptr, 0);
      running.clear();
    }
  }
  for (const pid_t p : running) waitpid(p, nullptr, 0);

  const DumpFolder::Tally tally = dumps.tally();
  EXPECT_EQ(tally.files, kMaxDumpFiles);
  EXPECT_LE(tally.bytes, kMaxDumpFolderBytes);
  // The folder says once that it is full: at the end of the file that filled it.
  EXPECT_EQ(tally.notices, 1u);

  // A request that then fails still tells its entries, on standard error,
  // and says why they are there.
  const CgiResult late =
      site.run(missingName(kRequests), {{"REQUEST_METHOD", "GET"},
                                              {"TRVK_DUMP_DIR", dumps.path()}});
  EXPECT_NE(late.err.find("trvk: the dump folder " + dumps.path() + " holds its most dump files"),
            std::string::npos)
      << late.err;
  EXPECT_NE(late.err.find("Error: Can not launch: " + missingPath(site, kRequests)),
            std::string::npos)
      << late.err;
  EXPECT_NE(late.out.find("Could not launch the script or application"), std::string::npos);
  EXPECT_EQ(dumps.tally().files, kMaxDumpFiles);

  // trvkctl clean brings it back to the newest half, and the folder takes
  // files again.
  const DumpCleanResult cleaned = removeOldDumpFiles(dumps.path(), std::time(nullptr));
  EXPECT_EQ(cleaned.removed, int(kMaxDumpFiles - kDumpFilesKept));
  const CgiResult after =
      site.run(missingName(kRequests + 1), {{"REQUEST_METHOD", "GET"},
                                                  {"TRVK_DUMP_DIR", dumps.path()}});
  EXPECT_NE(after.dump.find("Error: Can not launch: "), std::string::npos) << after.err;
  EXPECT_EQ(after.err, "");
}

TEST(DumpBoundTest, FiveThousandFailingFastCgiRequestsLeaveTheFileWithinItsBound) {
  Site site;
  DumpFolder dumps;
  SocketFolder folder;
  FastCgiServer server(folder.socket(),
                       {"TRVK_RUNTIME_DIR=" + site.runtime(), "TRVK_DUMP_DIR=" + dumps.path(),
                        "PATH=/usr/local/bin:/usr/bin:/bin"},
                       false, {}, FastCgiServerPlace{.stderrPath = folder.file("err")});
  constexpr int kRequests = 5000;
  constexpr int kClients = 4;
  std::vector<std::thread> clients;
  std::vector<int> answered(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kRequests; i += kClients) {
        const FastCgiAnswer answer = fastCgiRequest(
            folder.socket(),
            {{"REQUEST_METHOD", "GET"}, {"PATH_TRANSLATED", missingPath(site, i)}}, {}, 60000);
        if (answer.ended && answer.out.find("Could not launch") != std::string::npos)
          ++answered[std::size_t(c)];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  int served = 0;
  for (const int n : answered) served += n;
  EXPECT_EQ(served, kRequests);

  const DumpFolder::Tally tally = dumps.tally();
  EXPECT_EQ(tally.files, 1u);
  EXPECT_LE(tally.bytes, kMaxDumpFileBytes);
  const std::string file =
      trvk::testing::readFile(dumps.path() + "/dump_" + std::to_string(server.pid()) + ".txt");
  EXPECT_TRUE(file.ends_with(kDumpFileFullNotice)) << file.substr(file.size() - 200);
  EXPECT_EQ(server.terminate(10000), 0);
  // Said once on standard error, and every entry without room follows it.
  const std::string err = trvk::testing::readFile(folder.file("err"));
  std::size_t said = 0;
  for (std::size_t at = err.find("holds its most bytes"); at != std::string::npos;
       at = err.find("holds its most bytes", at + 1))
    ++said;
  EXPECT_EQ(said, 1u);
  EXPECT_NE(err.find("Error: Can not launch: " + missingPath(site, 4999)), std::string::npos);
}

}  // namespace
}  // namespace trvk::e2e
