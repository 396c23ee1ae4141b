// The trvk binary as a resident FastCGI responder, driven over its socket the
// way a FastCGI web server drives it, against the real test applications.
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag/dump_log.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/files.h"

namespace trvk::e2e {
namespace {

// A folder of the test's own for the socket.
class SocketFolder {
 public:
  SocketFolder() {
    char pattern[] = "/tmp/trvk-fcgi-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~SocketFolder() {
    unlink((path_ + "/s").c_str());
    rmdir(path_.c_str());
  }
  std::string socket() const { return path_ + "/s"; }

 private:
  std::string path_;
};

class FastCgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.install(TRVK_TESTAPP_BINARY, "Test.acgi");
    site.install(TRVK_TESTAPP_BINARY, "Slow.acgi");
    site.install(TRVK_ECHO_BINARY, "Echo.acgi");
  }
  std::vector<std::string> serverEnv() const {
    return {"TRVK_RUNTIME_DIR=" + site.runtime(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  }
  FastCgiParams get(const std::string& path, const std::string& query) const {
    return {{"REQUEST_METHOD", "GET"},
            {"QUERY_STRING", query},
            {"PATH_TRANSLATED", site.docs() + "/" + path},
            {"SERVER_NAME", "fcgi.example"}};
  }
  static Echo echoOf(const FastCgiAnswer& answer) {
    CgiResult result;
    result.out = answer.out;
    return readEcho(result);
  }
  std::string serverDump(pid_t pid) const {
    return trvk::testing::readFile(dumpFolderPath() + "/dump_" + std::to_string(pid) + ".txt");
  }

  Site site;
  SocketFolder folder;
};

TEST_F(FastCgiTest, GetAndPostReachTheResidentApplication) {
  FastCgiServer server(folder.socket(), serverEnv());
  const FastCgiAnswer got = fastCgiRequest(folder.socket(), get("Echo.acgi", "a=1&noReopen"));
  ASSERT_TRUE(got.ended) << got.out;
  const Echo first = echoOf(got);
  ASSERT_TRUE(first.ok) << got.out;
  EXPECT_EQ(first.value("meth"), "GET");
  EXPECT_EQ(first.value("kfor"), "a=1&noReopen");
  EXPECT_EQ(first.value("svnm"), "fcgi.example");
  EXPECT_EQ(first.value("post"), "");
  // 'env0' is the request's parameters, not the responder's environment.
  const std::string entries = first.value("env0");
  EXPECT_NE(entries.find(std::string("SERVER_NAME=fcgi.example\0", 25)), std::string::npos);
  EXPECT_EQ(entries.find("TRVK_RUNTIME_DIR="), std::string::npos);

  const std::string body = std::string("x=1&y=") + std::string(100000, 'b') + '\0' + "tail";
  FastCgiParams post = get("Echo.acgi", "noReopen");
  post[0].second = "POST";
  post.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
  post.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
  const FastCgiAnswer posted = fastCgiRequest(folder.socket(), post, body);
  ASSERT_TRUE(posted.ended);
  const Echo second = echoOf(posted);
  ASSERT_TRUE(second.ok) << posted.out.substr(0, 300);
  EXPECT_EQ(second.value("meth"), "POST");
  EXPECT_EQ(second.value("post"), body);
  EXPECT_EQ(second.value("ctyp"), "application/x-www-form-urlencoded");
  EXPECT_EQ(second.pid, first.pid);  // the applet's running instance served both
  // The status travels in the Status header; no status line reaches the server.
  EXPECT_EQ(posted.out.rfind("Status: 200 OK", 0), 0u) << posted.out.substr(0, 100);
}

TEST_F(FastCgiTest, ErrorResponsesAreTheCgiBytesBehindTheStatusLine) {
  FastCgiServer server(folder.socket(), serverEnv());
  struct Case {
    const char* name;
    std::string path, query;
  } cases[] = {
      {"missing application", "Missing.acgi", "x=1"},
      {"appName leaving its folder", "connectNR.trvk", "appName=../Echo.acgi"},
      {"application that quits", "Test.acgi", "mode=exit"},
  };
  site.write("connectNR.trvk", "");
  for (const Case& c : cases) {
    const CgiResult cgi =
        site.run(c.path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query},
                          {"SERVER_NAME", "fcgi.example"}});
    const std::size_t firstLineEnd = cgi.out.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos) << c.name;
    ASSERT_EQ(cgi.out.rfind("HTTP/1.1 ", 0), 0u) << c.name << cgi.out;
    const std::string before = serverDump(server.pid());
    const FastCgiAnswer answer = fastCgiRequest(folder.socket(), get(c.path, c.query));
    ASSERT_TRUE(answer.ended) << c.name;
    EXPECT_EQ(answer.out, cgi.out.substr(firstLineEnd + 1)) << c.name;
    // The same entries, in the responder's own dump file.
    EXPECT_EQ(serverDump(server.pid()).substr(before.size()), cgi.dump) << c.name;
  }
}

// The development setting is the responder's own: a request's parameter of
// that name (a web server passing on what a client chose) changes nothing,
// and with the setting each page shows its own request's entries alone,
// however many requests fail at once.
TEST_F(FastCgiTest, TheDevelopmentSettingIsTheProcesssAndEachPageShowsItsOwnEntries) {
  const std::string message = "Could not launch the script or application";
  {
    FastCgiServer server(folder.socket(), serverEnv());
    FastCgiParams params = get("Missing.acgi", "");
    params.emplace_back("TRVK_DEVELOPMENT", "1");
    const FastCgiAnswer answer = fastCgiRequest(folder.socket(), params);
    ASSERT_TRUE(answer.ended);
    EXPECT_EQ(parseResponse(answer.out).body, message);
  }
  std::vector<std::string> env = serverEnv();
  env.push_back("TRVK_DEVELOPMENT=1");
  FastCgiServer server(folder.socket(), env);
  constexpr int kRequests = 16;
  std::vector<std::future<FastCgiAnswer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return fastCgiRequest(folder.socket(), get("Missing" + std::to_string(i) + ".acgi", ""));
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    const FastCgiAnswer answer = answers[std::size_t(i)].get();
    ASSERT_TRUE(answer.ended) << i;
    const std::string path = site.docs() + "/Missing" + std::to_string(i) + ".acgi";
    EXPECT_EQ(parseResponse(answer.out).body,
              message + "\n<pre>\nError: bad application path: " + path +
                  "\nError: Can not launch: " + path + "\n</pre>\n")
        << i;
  }
}

TEST_F(FastCgiTest, SixtyFourConcurrentRequestsEachGetTheirOwnAnswer) {
  FastCgiServer server(folder.socket(), serverEnv());
  constexpr int kRequests = 64;
  std::vector<std::future<FastCgiAnswer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // Half to the test applet, held a little so that they overlap, half to
    // the echo applet.
    answers.push_back(std::async(std::launch::async, [this, i] {
      return fastCgiRequest(folder.socket(),
                            get(i % 2 == 0 ? "Test.acgi" : "Echo.acgi",
                                "mode=sleep&ms=50&noReopen&n=" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    const FastCgiAnswer answer = answers[std::size_t(i)].get();
    ASSERT_TRUE(answer.ended) << i;
    const Echo echo = echoOf(answer);
    ASSERT_TRUE(echo.ok) << i << ": " << answer.out.substr(0, 200);
    EXPECT_EQ(echo.value("kfor"), "mode=sleep&ms=50&noReopen&n=" + std::to_string(i));
  }
}

TEST_F(FastCgiTest, ASlowApplicationDoesNotDelayAnother) {
  FastCgiServer server(folder.socket(), serverEnv());
  // The slow applet runs already, so that only its answer is slow.
  ASSERT_TRUE(fastCgiRequest(folder.socket(), get("Slow.acgi", "mode=echo&noReopen")).ended);
  auto slow = std::async(std::launch::async, [this] {
    return fastCgiRequest(folder.socket(), get("Slow.acgi", "mode=sleep&ms=5000&noReopen"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    const FastCgiAnswer quick = fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"));
    ASSERT_TRUE(echoOf(quick).ok) << quick.out;
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other application's answers waited for the slow one";
  EXPECT_TRUE(echoOf(slow.get()).ok);
}

TEST_F(FastCgiTest, AMalformedOrForeignRecordStreamClosesOnlyItsConnection) {
  FastCgiServer server(folder.socket(), serverEnv());
  const std::string bad[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                  // no FastCGI at all
      // A record of another protocol version.
      std::string("\x02\x01\0\1\0\x08\0\0\0\1\0\0\0\0\0\0", 16),
      // A pair whose length runs past its record.
      fastCgiRecord(kFcgiBeginRequest, 1, std::string("\0\1\0\0\0\0\0\0", 8)) +
          fastCgiRecord(kFcgiParams, 1, std::string("\x7f\x7f" "AB", 4)) +
          fastCgiRecord(kFcgiParams, 1, {}),
  };
  // An authorizer request, well formed: no answer, which would read as a
  // grant, and no request to an application.
  std::string authorizer =
      fastCgiRecord(kFcgiBeginRequest, 1, std::string("\0\2\0\0\0\0\0\0", 8));
  authorizer += fastCgiRequestBytes(get("Echo.acgi", "noReopen"), "")
                    .substr(16);  // the responder's BEGIN_REQUEST, 8 + 8 bytes
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const int fd = connectFastCgi(folder.socket());
    ASSERT_GE(fd, 0);
    // Closed at once, not after the responder's 310 s connection timeout.
    const FastCgiAnswer answer = exchangeFastCgi(fd, bad[i], 20000);
    EXPECT_FALSE(answer.ended) << i;
    EXPECT_TRUE(answer.closed) << i;
  }
  const int fd = connectFastCgi(folder.socket());
  ASSERT_GE(fd, 0);
  const FastCgiAnswer refused = exchangeFastCgi(fd, authorizer, 20000);
  EXPECT_FALSE(refused.ended);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(echoOf(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
}

TEST_F(FastCgiTest, ListeningStandardInputServesAndSigtermLetsRequestsInFlightFinish) {
  FastCgiServer server(folder.socket(), serverEnv(), /*stdinSocket=*/true);
  ASSERT_TRUE(fastCgiRequest(folder.socket(), get("Slow.acgi", "mode=echo&noReopen")).ended);
  std::vector<std::future<FastCgiAnswer>> inFlight;
  for (int i = 0; i < 8; ++i) {
    inFlight.push_back(std::async(std::launch::async, [this, i] {
      return fastCgiRequest(folder.socket(),
                            get("Slow.acgi", "mode=sleep&ms=300&noReopen&n=" + std::to_string(i)));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.terminate(60000), 0);
  for (int i = 0; i < 8; ++i) {
    const FastCgiAnswer answer = inFlight[std::size_t(i)].get();
    ASSERT_TRUE(answer.ended) << i;
    EXPECT_EQ(echoOf(answer).value("kfor"), "mode=sleep&ms=300&noReopen&n=" + std::to_string(i));
  }
}

TEST_F(FastCgiTest, AWebServerThatHangsUpFreesTheWorkerAtOnce) {
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "1"});
  ASSERT_TRUE(fastCgiRequest(folder.socket(), get("Slow.acgi", "mode=echo&noReopen")).ended);
  const int fd = connectFastCgi(folder.socket());
  ASSERT_GE(fd, 0);
  const std::string slow =
      fastCgiRequestBytes(get("Slow.acgi", "mode=sleep&ms=60000&noReopen"), "");
  ASSERT_EQ(write(fd, slow.data(), slow.size()), ssize_t(slow.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(fd);
  // The only worker waited a minute for the slow answer unless the hang-up
  // let it go.
  const FastCgiAnswer next =
      fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"), "", 20000);
  EXPECT_TRUE(echoOf(next).ok) << next.out;
  // A request the web server gave up is no failure: no dump entry.
  EXPECT_EQ(serverDump(server.pid()), "");
}

// Sends one request of the kind'th way of leaving in the middle and closes
// the connection: after part of its params, after the whole request while the
// application works on it, or halfway through the body it announced. Each
// carries a large cookie and announces a large body, so that anything a
// request keeps after its client left adds up quickly.
void leaveMidRequest(const std::string& socketPath, const FastCgiParams& params, int kind) {
  constexpr std::size_t kBodyBytes = 64 << 10;
  FastCgiParams padded = params;
  padded.emplace_back("HTTP_COOKIE", std::string(32 << 10, 'c'));
  std::string sent;
  if (kind == 2) {
    padded[0].second = "POST";
    padded.emplace_back("CONTENT_LENGTH", std::to_string(kBodyBytes));
    const std::string whole = fastCgiRequestBytes(padded, std::string(kBodyBytes, 'b'));
    sent = whole.substr(0, whole.size() - kBodyBytes / 2);
  } else {
    const std::string whole = fastCgiRequestBytes(padded, "");
    sent = kind == 0 ? whole.substr(0, whole.size() / 2) : whole;
  }
  const int fd = connectFastCgi(socketPath);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, sent.data(), sent.size()), ssize_t(sent.size()));
  close(fd);
}

TEST_F(FastCgiTest, ClientsThatLeaveMidRequestLeaveNothingHeld) {
  FastCgiServer server(folder.socket(), serverEnv());
  const FastCgiParams params = get("Test.acgi", "mode=sleep&ms=2&noReopen");
  ASSERT_TRUE(echoOf(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen"))).ok);
  const int descriptors = server.openDescriptors();
  ASSERT_GT(descriptors, 0);
  // Once the application has answered every request that reached it, the
  // descriptors are back to their first count (or below: the first request's
  // connection to the application may still have been closing when it was
  // counted). A leak keeps the count up for good.
  const auto settledDescriptors = [&server, descriptors] {
    int now = -1;
    for (int i = 0; i < 300 && !(now >= 0 && now <= descriptors); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = server.openDescriptors();
    }
    return now;
  };
  // The warm-up: the workers' allocator arenas and the library's buffers
  // reach the size they keep.
  for (int i = 0; i < 300; ++i) leaveMidRequest(folder.socket(), params, i % 3);
  ASSERT_LE(settledDescriptors(), descriptors);
  const long resident = server.residentKiB();
  ASSERT_GT(resident, 0);

  constexpr int kLeavers = 1000;
  for (int i = 0; i < kLeavers; ++i) leaveMidRequest(folder.socket(), params, i % 3);
  const int descriptorsAfter = settledDescriptors();
  EXPECT_GE(descriptorsAfter, 0);
  EXPECT_LE(descriptorsAfter, descriptors);
#ifndef TRVK_E2E_SANITIZED
  // Every request held over 32 KiB of params, and a third of them a 64 KiB
  // body buffer: a request that kept either would add over 30 MiB. The slack
  // is for the allocator's own bookkeeping. (The sanitizers' quarantine keeps
  // what was freed, so their resident set says nothing about a leak; their
  // leak check does.)
  const long residentAfter = server.residentKiB();
  EXPECT_LE(residentAfter, resident + 8 * 1024)
      << "resident set " << resident << " KiB after the warm-up, " << residentAfter
      << " KiB after " << kLeavers << " clients left mid-request";
#endif
  EXPECT_TRUE(echoOf(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen"))).ok);
}

// Sends the start of a request whose one pair announces a value of bytes
// bytes, then the value in records of 65535 bytes, until the responder stops
// taking them or all is sent. Returns how much of the value went out.
std::size_t streamOneHugeParam(const std::string& socketPath, std::size_t bytes) {
  const int fd = connectFastCgi(socketPath);
  if (fd < 0) return 0;
  const std::uint32_t n = std::uint32_t(bytes);
  const char lengths[] = {6, char(0x80 | (n >> 24)), char((n >> 16) & 0xff), char((n >> 8) & 0xff),
                          char(n & 0xff)};
  std::string start = fastCgiRecord(kFcgiBeginRequest, 1, std::string("\0\1\0\0\0\0\0\0", 8));
  start += fastCgiRecord(kFcgiParams, 1, std::string(lengths, sizeof lengths) + "COOKIE");
  const std::string piece = fastCgiRecord(kFcgiParams, 1, std::string(65535, 'c'));
  std::size_t sent = 0;
  bool open = send(fd, start.data(), start.size(), MSG_NOSIGNAL) == ssize_t(start.size());
  while (open && sent < bytes) {
    open = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size());
    if (open) sent += 65535;
  }
  close(fd);
  return sent;
}

TEST_F(FastCgiTest, ParamsPastTheLimitCloseOnlyTheirConnectionAndHoldNoMemory) {
  FastCgiServer server(folder.socket(), serverEnv());
  ASSERT_TRUE(echoOf(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
  const long resident = server.residentKiB();
  ASSERT_GT(resident, 0);

  // Within the limit: a cookie of 512 KiB reaches the application.
  FastCgiParams large = get("Echo.acgi", "noReopen");
  large.emplace_back("HTTP_COOKIE", std::string(512 << 10, 'c'));
  const FastCgiAnswer within = fastCgiRequest(folder.socket(), large);
  const Echo echo = echoOf(within);
  ASSERT_TRUE(echo.ok) << within.out.substr(0, 300);
  EXPECT_NE(echo.value("env0").find("HTTP_COOKIE=" + std::string(512 << 10, 'c')),
            std::string::npos);

  // Past it, each way at once, on connections of their own: one pair of
  // 256 MiB, sent while the others are served; more pairs than allowed; and
  // one pair announcing 2 GiB of name and 2 GiB of value.
  constexpr std::size_t kHuge = std::size_t(256) << 20;
  auto huge = std::async(std::launch::async,
                         [this] { return streamOneHugeParam(folder.socket(), kHuge); });
  FastCgiParams many = get("Echo.acgi", "noReopen");
  for (int i = 0; i < 10000; ++i) many.emplace_back("H" + std::to_string(i), "");
  const std::string announced =
      fastCgiRecord(kFcgiBeginRequest, 1, std::string("\0\1\0\0\0\0\0\0", 8)) +
      fastCgiRecord(kFcgiParams, 1, "\xff\xff\xff\xff\xff\xff\xff\xff");
  const struct {
    const char* name;
    std::string bytes;
  } refusals[] = {{"10004 pairs", fastCgiRequestBytes(many, "")}, {"4 GiB announced", announced}};
  for (const auto& r : refusals) {
    const int fd = connectFastCgi(folder.socket());
    ASSERT_GE(fd, 0);
    // Closed at once, not after the responder's 310 s connection timeout,
    // and not served with the params cut short.
    const FastCgiAnswer refused = exchangeFastCgi(fd, r.bytes, 20000);
    EXPECT_FALSE(refused.ended) << r.name << ": " << refused.out.substr(0, 200);
    EXPECT_TRUE(refused.closed) << r.name;
    EXPECT_TRUE(echoOf(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
  }
  const std::size_t hugeSent = huge.get();
  EXPECT_LT(hugeSent, kHuge) << "the responder took a 256 MiB parameter";
#ifndef TRVK_E2E_SANITIZED
  // Its largest resident set: a parameter taken and let go again shows too.
  // (Under the sanitizers the shadow memory and quarantine make a figure
  // that says nothing about the limit; the refusals above still show it.)
  EXPECT_LE(server.peakResidentKiB(), resident + 32 * 1024)
      << "resident set " << resident << " KiB before the large requests";
#endif
  EXPECT_TRUE(echoOf(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
}

}  // namespace
}  // namespace trvk::e2e

namespace trvk::e2e {
namespace {

// A CGI server may pass the words of a query without '=' as arguments; they
// never make trvk a FastCGI responder while the request is CGI.
TEST(FastCgiModeTest, CgiRequestsStayCgiWhateverTheArguments) {
  Site site;
  const struct {
    const char* name;
    bool gateway;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", false, {}},
      {"a query word", false, {"noReopen"}},
      {"an option as a query word under CGI", true, {"--listen"}},
      {"help under CGI", true, {"--help"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {"REQUEST_METHOD=GET",
                                    "PATH_TRANSLATED=" + site.docs() + "/No.acgi",
                                    "TRVK_RUNTIME_DIR=" + site.runtime()};
    if (c.gateway) env.push_back("GATEWAY_INTERFACE=CGI/1.1");
    const CgiResult r = runProgram(TRVK_BINARY, env, "", 30000, c.args);
    EXPECT_EQ(r.exitStatus, 0) << c.name;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 404 Not Found\n", 0), 0u) << c.name << ": " << r.out << r.err;
  }
}

}  // namespace
}  // namespace trvk::e2e
