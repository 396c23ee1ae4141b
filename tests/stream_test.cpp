// Streamed answers through the real trvk binary, in CGI mode (standard
// output, a pipe as a web server reads it) and as the FastCGI responder
// (STDOUT records on its socket), against an application that answers in
// parts: each part reaches the reader as it is sent, and a reader that goes
// away frees the application within a second.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cgi_runner.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/socket_folder.h"

namespace trvk::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A piece of the response and when it came.
struct Arrival {
  Clock::time_point at;
  std::string bytes;
};

int descriptorsOf(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* item = ::readdir(dir))
      if (item->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count - 1;  // the directory stream's own
}

// When each "tick <i>\n" of the response was complete, in order.
std::vector<Clock::time_point> tickTimes(const std::vector<Arrival>& arrivals, int count) {
  std::vector<Clock::time_point> times;
  std::string seen;
  for (const Arrival& a : arrivals) {
    seen += a.bytes;
    while (int(times.size()) < count &&
           seen.find("tick " + std::to_string(times.size()) + "\n") != std::string::npos)
      times.push_back(a.at);
  }
  return times;
}

// trvk as a web server runs it for a CGI request, its standard output a
// pipe read here as the bytes come.
class CgiStream {
 public:
  CgiStream(const Site& site, const std::string& query) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1",     "REQUEST_METHOD=GET",
        "QUERY_STRING=" + query,         "PATH_TRANSLATED=" + site.docs() + "/Stream.acgi",
        "TRVK_RUNTIME_DIR=" + site.runtime(), "PATH=/usr/local/bin:/usr/bin:/bin",
        "SERVER_NAME=stream.example"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(TRVK_BINARY), nullptr};
      ::execve(TRVK_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~CgiStream() {
    closeOutput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until the response holds `until` or ends, within timeoutMs.
  std::vector<Arrival> readUntil(const std::string& until, int timeoutMs = 30000) {
    std::vector<Arrival> arrivals;
    std::string all;
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (all.find(until) == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      arrivals.push_back({Clock::now(), std::string(buffer, std::size_t(n))});
      all.append(buffer, std::size_t(n));
    }
    return arrivals;
  }
  void closeOutput() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether trvk ended (with status 0) within timeoutMs.
  bool endsWithin(int timeoutMs) {
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// One responder request over a connection of its own, its STDOUT records
// read here as they come.
class FastCgiStream {
 public:
  FastCgiStream(const std::string& socket, const FastCgiParams& params)
      : fd_(connectFastCgi(socket)) {
    const std::string request = fastCgiRequestBytes(params, {});
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  ~FastCgiStream() { closeConnection(); }
  std::vector<Arrival> readUntil(const std::string& until, int timeoutMs = 30000) {
    std::vector<Arrival> arrivals;
    std::string all;
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (all.find(until) == std::string::npos && !ended_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending_.append(buffer, std::size_t(n));
      // Whole records: 8 header bytes, the content, the padding.
      while (pending_.size() >= 8) {
        const auto* h = reinterpret_cast<const unsigned char*>(pending_.data());
        const std::size_t length = std::size_t(h[4]) << 8 | h[5];
        const std::size_t total = 8 + length + h[6];
        if (pending_.size() < total) break;
        if (h[1] == kFcgiStdout && length > 0) {
          arrivals.push_back({Clock::now(), pending_.substr(8, length)});
          all += arrivals.back().bytes;
        }
        if (h[1] == kFcgiEndRequest) ended_ = true;
        pending_.erase(0, total);
      }
    }
    return arrivals;
  }
  bool ended() const { return ended_; }
  void closeConnection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { site.install(TRVK_STREAMAPP_BINARY, "Stream.acgi"); }

  // Asks the application how many streams ended because their reader went,
  // until it says `expected` or the time is up; the time it took.
  milliseconds untilClosedCount(int expected, int timeoutMs) {
    const auto began = Clock::now();
    while (Clock::now() - began < milliseconds(timeoutMs)) {
      const CgiResult r = site.run("Stream.acgi", {{"QUERY_STRING", "mode=closed"}});
      if (r.out.size() >= 1 && r.out.substr(r.out.size() - 1) == std::to_string(expected))
        return std::chrono::duration_cast<milliseconds>(Clock::now() - began);
      std::this_thread::sleep_for(milliseconds(20));
    }
    return milliseconds(timeoutMs);
  }
  pid_t applicationPid() {
    const std::vector<pid_t> pids = site.applications();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids.front();
  }

  Site site;
};

// The checks both modes share: the first part came long before the last
// was sent, and the 20 parts one by one.
void expectPartsOneByOne(const std::vector<Arrival>& arrivals, Clock::time_point began) {
  const std::vector<Clock::time_point> ticks = tickTimes(arrivals, 20);
  ASSERT_EQ(ticks.size(), 20u);
  // The application sends its last piece of the stream 1.9 s after the first.
  EXPECT_LT(ticks.front() - began, milliseconds(1000));
  EXPECT_GT(ticks.back() - ticks.front(), milliseconds(1500));
  for (std::size_t i = 1; i < ticks.size(); ++i)
    EXPECT_GT(ticks[i] - ticks[i - 1], milliseconds(40)) << "part " << i << " came with the one before";
}

TEST_F(StreamTest, InCgiModeEachPartReachesTheReaderAsItIsSent) {
  // The first request launches the application.
  ASSERT_NE(site.run("Stream.acgi", {{"QUERY_STRING", "mode=closed"}}).out.find("\r\n\r\n0"),
            std::string::npos);
  const auto began = Clock::now();
  CgiStream trvk(site, "mode=ticks&n=20&gap=100");
  const std::vector<Arrival> arrivals = trvk.readUntil("tick 19\n");
  std::string all;
  for (const Arrival& a : arrivals) all += a.bytes;
  expectPartsOneByOne(arrivals, began);
  const Response r = parseResponse(all);
  EXPECT_EQ(r.header("Content-Length"), "") << all;
  EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(r.header("Status"), "200 OK");
  EXPECT_TRUE(trvk.endsWithin(5000));
}

TEST_F(StreamTest, InCgiModeAReaderThatHangsUpFreesTheApplication) {
  ASSERT_NE(site.run("Stream.acgi", {{"QUERY_STRING", "mode=closed"}}).out.find("\r\n\r\n0"),
            std::string::npos);
  const pid_t app = applicationPid();
  const int before = descriptorsOf(app);
  CgiStream trvk(site, "mode=forever&gap=50");
  const std::vector<Arrival> arrivals = trvk.readUntil("tick 2\n");
  ASSERT_EQ(tickTimes(arrivals, 3).size(), 3u);
  trvk.closeOutput();
  const auto hungUp = Clock::now();
  // trvk's next write fails and it ends; the application's next part then
  // fails, and it goes on serving, holding no descriptor of the stream.
  EXPECT_TRUE(trvk.endsWithin(1000));
  EXPECT_LT(untilClosedCount(1, 1000), milliseconds(1000));
  while (descriptorsOf(app) != before && Clock::now() - hungUp < milliseconds(1000))
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(descriptorsOf(app), before);
  EXPECT_LT(Clock::now() - hungUp, milliseconds(1000));
  EXPECT_EQ(site.applications(), std::vector<pid_t>{app});
}

class FastCgiStreamTest : public StreamTest {
 protected:
  FastCgiParams get(const std::string& query) const {
    return {{"REQUEST_METHOD", "GET"},
            {"QUERY_STRING", query},
            {"PATH_TRANSLATED", site.docs() + "/Stream.acgi"},
            {"SERVER_NAME", "fcgi.example"}};
  }
  std::vector<std::string> serverEnv() const {
    return {"TRVK_RUNTIME_DIR=" + site.runtime(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  }
  SocketFolder folder;
};

TEST_F(FastCgiStreamTest, EachPartIsItsOwnRecordsAsItArrives) {
  FastCgiServer server(folder.socket(), serverEnv());
  ASSERT_TRUE(fastCgiRequest(folder.socket(), get("mode=closed")).ended);
  const auto began = Clock::now();
  FastCgiStream request(folder.socket(), get("mode=ticks&n=20&gap=100"));
  const std::vector<Arrival> arrivals = request.readUntil("tick 19\n");
  expectPartsOneByOne(arrivals, began);
  std::string all;
  for (const Arrival& a : arrivals) all += a.bytes;
  EXPECT_EQ(all.rfind("Status: 200 OK\r\n", 0), 0u) << all;
  EXPECT_EQ(all.find("Content-Length"), std::string::npos);
  request.readUntil("never", 5000);
  EXPECT_TRUE(request.ended());
  // The responder serves on: a plain answer, whole.
  const FastCgiAnswer plain = fastCgiRequest(folder.socket(), get(""));
  ASSERT_TRUE(plain.ended);
  EXPECT_NE(plain.out.find("plain answer"), std::string::npos);
}

TEST_F(FastCgiStreamTest, AWebServerThatClosesFreesTheApplicationAndTheWorker) {
  FastCgiServer server(folder.socket(), serverEnv());
  ASSERT_TRUE(fastCgiRequest(folder.socket(), get("mode=closed")).ended);
  const pid_t app = applicationPid();
  const int before = descriptorsOf(app);
  const int serverBefore = server.openDescriptors();
  {
    FastCgiStream request(folder.socket(), get("mode=forever&gap=50"));
    ASSERT_EQ(tickTimes(request.readUntil("tick 2\n"), 3).size(), 3u);
  }
  const auto hungUp = Clock::now();
  EXPECT_LT(untilClosedCount(1, 1000), milliseconds(1000));
  // The responder kept its connection to the application from the first
  // request; the stream's goes with the stream, so either may hold one
  // fewer after, never one more.
  while ((descriptorsOf(app) > before || server.openDescriptors() > serverBefore) &&
         Clock::now() - hungUp < milliseconds(1000))
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(descriptorsOf(app), before);
  EXPECT_LE(server.openDescriptors(), serverBefore);
  EXPECT_LT(Clock::now() - hungUp, milliseconds(1000));
}

}  // namespace
}  // namespace trvk::e2e
