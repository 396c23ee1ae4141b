// trvk serve, through real HTTP: the development server started as a
// developer starts it (trvk serve --port 0 DIR, with neither a runtime nor
// a dump folder named), asked over a client socket of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"
#include "tests/support/cgi_runner.h"

extern char** environ;

namespace trvk::e2e {
namespace {

using namespace std::chrono_literals;

// An answer as the client read it.
struct HttpReply {
  int status = 0;
  std::string head;  // the status line and the headers
  std::string body;
};

// Sends request (a whole HTTP/1.1 request) to 127.0.0.1:port and reads the
// answer until the server closes the connection.
HttpReply ask(int port, const std::string& request) {
  HttpReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  (void)!write(fd, request.data(), request.size());
  std::string raw;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, std::size_t(n));
  }
  close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return reply;
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  reply.status = std::atoi(raw.c_str() + 9);
  return reply;
}

HttpReply get(int port, const std::string& target) {
  return ask(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// trvk serve running, its standard output and error read as they come.
class DevServer {
 public:
  explicit DevServer(std::vector<std::string> arguments) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> words = {TRVK_BINARY, "serve"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // As a developer's shell has it: no folder of trvk's named.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TRVK_", 0) == 0 || entry.rfind("GATEWAY_INTERFACE=", 0) == 0) continue;
      env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TRVK_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    reader_ = std::thread([this, fd = pipeFds[0]] {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        const std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, std::size_t(n));
      }
      close(fd);
    });
  }
  ~DevServer() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  // The port from the line "serving DIR on http://127.0.0.1:PORT/", 0 when
  // it did not come.
  int port() {
    const std::regex served("on http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch match;
    return waitFor(served, &match) ? std::stoi(match[1]) : 0;
  }
  // The runtime folder it prints.
  std::string runtimeFolder() {
    std::smatch match;
    return waitFor(std::regex("runtime folder (\\S+)"), &match) ? match[1].str() : "";
  }
  // Whether the output comes to hold pattern within a few seconds.
  bool waitFor(const std::regex& pattern, std::smatch* match = nullptr) {
    static std::smatch ignored;
    for (int tries = 0; tries < 500; ++tries) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        copy_ = output_;
      }
      if (std::regex_search(copy_, match != nullptr ? *match : ignored, pattern)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string output() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // SIGINT, as Ctrl-C sends it; its exit status (-1 when it did not end).
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGINT);
    return wait();
  }
  // Its exit status once it ends by itself, within 10 s (-1 when it did not).
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    for (int tries = 0; tries < 1000; ++tries) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  std::string copy_;
};

void install(const std::string& program, const std::string& path) {
  // By rename, as a deploy does: the running instance keeps its old file.
  const std::string staging = path + ".new";
  std::filesystem::copy_file(program, staging, std::filesystem::copy_options::overwrite_existing);
  chmod(staging.c_str(), 0755);
  std::rename(staging.c_str(), path.c_str());
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = scratch.path() + "/site";
    mkdir(site.c_str(), 0755);
    install(TRVK_TESTAPP_BINARY, site + "/Test.acgi");
    std::ofstream(site + "/notes.txt") << "static notes\n";
    std::ofstream(site + "/.hidden") << "a dotfile\n";
    std::ofstream(scratch.path() + "/secret.txt") << "outside the folder\n";
    symlink((scratch.path() + "/secret.txt").c_str(), (site + "/leak.txt").c_str());
  }

  testing::ScratchDir scratch;
  std::string site;
};

TEST_F(DevServerTest, ServesApplicationsAndFilesAndPrintsEachRequest) {
  DevServer server({"--port", "0", site});
  const int port = server.port();
  ASSERT_NE(port, 0) << server.output();

  // The application, through the same steps as a CGI request: the event
  // carries the path, the query and the body.
  const HttpReply echo = get(port, "/Test.acgi/items/3?mode=echo&x=%41");
  EXPECT_EQ(echo.status, 200) << echo.head << echo.body;
  EXPECT_NE(echo.body.find("/Test.acgi/items/3"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("mode=echo&x=%41"), std::string::npos) << echo.body;
  const HttpReply posted = ask(port,
      "POST /Test.acgi?mode=digest HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nhello");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body.substr(0, 2), "5 ") << posted.body;

  const HttpReply notes = get(port, "/notes.txt");
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body, "static notes\n");
  EXPECT_NE(notes.head.find("Content-Type: text/plain"), std::string::npos) << notes.head;

  // Each request's line: its method, its target, its status, how long.
  EXPECT_TRUE(server.waitFor(std::regex(
      "\\[\\d\\d:\\d\\d:\\d\\d\\] GET /Test\\.acgi/items/3\\?mode=echo&x=%41 200 [0-9.]+ ms\n")))
      << server.output();
  EXPECT_TRUE(server.waitFor(std::regex("\\] GET /notes\\.txt 200 [0-9.]+ ms\n")))
      << server.output();
  EXPECT_TRUE(server.waitFor(std::regex("\\] POST /Test\\.acgi\\?mode=digest 200 ")));
}

TEST_F(DevServerTest, NoPathLeavesTheFolder) {
  DevServer server({"--port", "0", site});
  const int port = server.port();
  ASSERT_NE(port, 0) << server.output();
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/a/../../secret.txt",
                             "/leak.txt", "/.hidden", "/%2ehidden", "/notes.txt%00.acgi"}) {
    const HttpReply reply = get(port, target);
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << target << ": " << reply.status;
    EXPECT_EQ(reply.body.find("outside the folder"), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("a dotfile"), std::string::npos) << target;
  }
  // An application path that leads out is refused by the steps.
  const HttpReply app = get(port, "/../site/Test.acgi?mode=echo");
  EXPECT_EQ(app.status, 404);
}

TEST_F(DevServerTest, AChangedApplicationIsPickedUpOnTheNextRequest) {
  DevServer server({"--port", "0", site});
  const int port = server.port();
  ASSERT_NE(port, 0) << server.output();
  const std::regex version("version ([0-9]+) pid ([0-9]+)");
  std::smatch first, second;
  const std::string before = get(port, "/Test.acgi?mode=version").body;
  ASSERT_TRUE(std::regex_search(before, first, version)) << before;
  // The instance is reused while its file stays.
  const std::string again = get(port, "/Test.acgi?mode=version").body;
  EXPECT_EQ(again, before);

  install(TRVK_TESTAPP_BINARY, site + "/Test.acgi");
  const std::string after = get(port, "/Test.acgi?mode=version").body;
  ASSERT_TRUE(std::regex_search(after, second, version)) << after;
  EXPECT_NE(second[1], first[1]);  // the new file's inode
  EXPECT_NE(second[2], first[2]);  // in a new process
}

TEST_F(DevServerTest, ACrashShowsTheApplicationItsPidAndItsExitStatus) {
  DevServer server({"--port", "0", site});
  const int port = server.port();
  ASSERT_NE(port, 0) << server.output();
  const HttpReply reply = get(port, "/Test.acgi?mode=exit");
  EXPECT_EQ(reply.status, 502);
  const std::string entry = "Error: no answer from " + site + "/Test.acgi, pid [0-9]+: it exited with status 3";
  // In the page, under the development setting the server turns on...
  EXPECT_TRUE(std::regex_search(reply.body, std::regex(entry))) << reply.body;
  // ...and on the terminal, below the request's line.
  EXPECT_TRUE(server.waitFor(std::regex("GET /Test\\.acgi\\?mode=exit 502 [^\n]*\n"
                                        "    trvk: Error: can't send AppleEvent\n"
                                        "    trvk: " + entry)))
      << server.output();
}

TEST_F(DevServerTest, RunsInPrivateFoldersAndLeavesNothingBehind) {
  DevServer server({"--port", "0", site});
  ASSERT_NE(server.port(), 0) << server.output();
  const std::string runtime = server.runtimeFolder();
  ASSERT_FALSE(runtime.empty()) << server.output();
  struct stat info {};
  ASSERT_EQ(stat(runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  const std::string body = get(server.port(), "/Test.acgi?mode=version").body;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(body, match, std::regex("pid ([0-9]+)"))) << body;
  const pid_t application = std::stoi(match[1]);
  EXPECT_TRUE(processAlive(application));

  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_FALSE(processAlive(application));
  EXPECT_NE(stat(runtime.c_str(), &info), 0);  // removed
}

TEST_F(DevServerTest, ListensOnLoopbackOnlyUnlessAllowed) {
  for (const char* host : {"0.0.0.0", "::"}) {
    DevServer server({"--host", host, "--port", "0", site});
    EXPECT_EQ(server.wait(), 2) << host;  // a usage error
    EXPECT_NE(server.output().find("is not a loopback address"), std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("serving"), std::string::npos) << server.output();
  }
  // Told, it listens there, and its error pages keep their reasons to
  // themselves.
  DevServer remote({"--host", "0.0.0.0", "--allow-remote", "--port", "0", site});
  EXPECT_TRUE(remote.waitFor(std::regex("on http://0\\.0\\.0\\.0:[0-9]+/"))) << remote.output();
  EXPECT_EQ(remote.output().find("TRVK_DEVELOPMENT=1"), std::string::npos) << remote.output();
  EXPECT_EQ(remote.stop(), 0);
}

// A web server passes the words of a query without '=' as arguments: a
// request for /trvk?serve is a CGI request, never a server.
TEST(DevServerStartTest, ACgiRequestForServeIsARequest) {
  Site cgiSite;
  cgiSite.install(TRVK_TESTAPP_BINARY, "Test.acgi");
  const std::vector<std::string> env = {
      "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=serve",
      "PATH_TRANSLATED=" + cgiSite.docs() + "/Test.acgi", "TRVK_RUNTIME_DIR=" + cgiSite.runtime()};
  const CgiResult r = runProgram(TRVK_BINARY, env, {}, 20000, {"serve"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.find("serving"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("HTTP/1.0 200 OK", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"(["kfor", "TEXT", "serve"])"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace trvk::e2e
