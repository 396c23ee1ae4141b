// The trvk binary as a resident FastCGI responder, driven over its socket the
// way a FastCGI web server drives it, against the real test applications.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag/dump_log.h"
#include "platform/process_manager.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/files.h"
#include "tests/support/socket_folder.h"
#include "tools/instance_report.h"

namespace trvk::e2e {
namespace {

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
  const Echo first = readEcho(got);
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
  const Echo second = readEcho(posted);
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
    // The same entries, in the responder's own dump file (each names the
    // pid of the instance that quit on it).
    const std::regex pid("pid [0-9]+");
    EXPECT_EQ(std::regex_replace(serverDump(server.pid()).substr(before.size()), pid, "pid N"),
              std::regex_replace(cgi.dump, pid, "pid N"))
        << c.name;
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

// The responder's threads count their failures into the one file, and none
// is lost when they fail at once.
TEST_F(FastCgiTest, FailuresOnEveryThreadAreCountedOnce) {
  FastCgiServer server(folder.socket(), serverEnv());
  constexpr int kRequests = 32;
  std::vector<std::future<FastCgiAnswer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return fastCgiRequest(folder.socket(), get("Missing" + std::to_string(i) + ".acgi", ""));
    }));
  }
  for (auto& answer : answers) ASSERT_TRUE(answer.get().ended);
  const report::FailureTotals totals = report::readFailureTotals(site.runtime());
  ASSERT_TRUE(totals.readable) << totals.problem;
  std::map<std::string, long long> byMessage;
  for (const report::FailureCount& count : totals.counts) byMessage[count.message] = count.entries;
  EXPECT_EQ(byMessage, (std::map<std::string, long long>{{"bad application path", kRequests},
                                                         {"Can not launch", kRequests}}));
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
    const Echo echo = readEcho(answer);
    ASSERT_TRUE(echo.ok) << i << ": " << answer.out.substr(0, 200);
    EXPECT_EQ(echo.value("kfor"), "mode=sleep&ms=50&noReopen&n=" + std::to_string(i));
  }
}

// Fewer threads take turns at once than --workers while answers come fast;
// each turn held up by a slow application lets another in, so that as many
// requests as there are workers are with their applications side by side.
TEST_F(FastCgiTest, AsManySlowRequestsAsWorkersAreServedSideBySide) {
  constexpr int kRequests = 40;
  site.write("Slow.acgi.options", "workers=" + std::to_string(kRequests) + "\n");
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "48"});
  ASSERT_TRUE(fastCgiRequest(folder.socket(), get("Slow.acgi", "mode=echo&noReopen")).ended);
  std::vector<std::future<FastCgiAnswer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return fastCgiRequest(folder.socket(),
                            get("Slow.acgi", "mode=gather&n=" + std::to_string(kRequests) +
                                                 "&ms=20000&noReopen&i=" + std::to_string(i)),
                            "", 60000);
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    const FastCgiAnswer answer = answers[std::size_t(i)].get();
    ASSERT_TRUE(answer.ended) << i;
    EXPECT_EQ(parseResponse(answer.out).body, "met") << i << ": only some were served at once";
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
    ASSERT_TRUE(readEcho(quick).ok) << quick.out;
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other application's answers waited for the slow one";
  EXPECT_TRUE(readEcho(slow.get()).ok);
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
  EXPECT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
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
    EXPECT_EQ(readEcho(answer).value("kfor"), "mode=sleep&ms=300&noReopen&n=" + std::to_string(i));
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
  EXPECT_TRUE(readEcho(next).ok) << next.out;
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
  ASSERT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen"))).ok);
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
  // reach the size they keep. Every worker takes turns in it: requests held
  // up at the application let all of them in, one after another.
  {
    std::vector<std::future<FastCgiAnswer>> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::async(std::launch::async, [this, i] {
        return fastCgiRequest(folder.socket(),
                              get("Test.acgi", "mode=sleep&ms=100&noReopen&w=" + std::to_string(i)));
      }));
    }
    for (auto& answer : held) answer.get();
  }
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
  // The responder gives freed memory back once it is idle, within a sweep
  // of its own: the resident set is read until it has, for 3 s at most.
  long residentAfter = server.residentKiB();
  for (int i = 0; i < 30 && residentAfter > resident + 8 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    residentAfter = server.residentKiB();
  }
  EXPECT_LE(residentAfter, resident + 8 * 1024)
      << "resident set " << resident << " KiB after the warm-up, " << residentAfter
      << " KiB after " << kLeavers << " clients left mid-request";
#endif
  EXPECT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen"))).ok);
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
  ASSERT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
  const long resident = server.residentKiB();
  ASSERT_GT(resident, 0);

  // Within the limit: a cookie of 512 KiB reaches the application.
  FastCgiParams large = get("Echo.acgi", "noReopen");
  large.emplace_back("HTTP_COOKIE", std::string(512 << 10, 'c'));
  const FastCgiAnswer within = fastCgiRequest(folder.socket(), large);
  const Echo echo = readEcho(within);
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
    EXPECT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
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
  EXPECT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
}


const std::string kResponderBegin =
    fastCgiRecord(kFcgiBeginRequest, 1, std::string("\0\1\0\0\0\0\0\0", 8));

std::string paramsRecords(const FastCgiParams& params) {
  return fastCgiRecord(kFcgiParams, 1, fastCgiPairs(params)) + fastCgiRecord(kFcgiParams, 1, {});
}

// body as STDIN records, without the empty record that ends the stream.
std::string stdinRecords(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 65535) {
    out += fastCgiRecord(kFcgiStdin, 1, body.substr(at, 65535));
  }
  return out;
}

// FCGI_GET_VALUES naming FCGI_MPXS_CONNS four times: 76 bytes.
std::string getValuesFourTimes() {
  const std::string name = fastCgiPairs({{"FCGI_MPXS_CONNS", ""}});
  return fastCgiRecord(kFcgiGetValues, 0, name + name + name + name);
}

std::string fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) hash = (hash ^ std::uint8_t(byte)) * 0x100000001b3ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(bytes.size()) + " " + hex;
}

// The management record is answered by the responder itself, once for each
// value it names, before a request, inside one's body and over TCP, and the
// requests in flight meanwhile all get their answers.
TEST_F(FastCgiTest, GetValuesIsAnsweredWhereverItComesAndRequestsInFlightGoOn) {
  const std::string answer = std::string("\x0f\x01", 2) + "FCGI_MPXS_CONNS0";
  enum class Where { beforeBegin, insideStdin, overTcp };
  for (const Where where : {Where::beforeBegin, Where::insideStdin, Where::overTcp}) {
    SCOPED_TRACE(int(where));
    const int port = where == Where::overTcp ? freeTcpPort() : 0;
    std::vector<std::string> env = serverEnv();
    if (port != 0) env.push_back("FCGI_WEB_SERVER_ADDRS=127.0.0.1");
    FastCgiServer server(folder.socket(), env, false, {}, FastCgiServerPlace{port, ""});
    const std::string socketPath = folder.socket();
    const auto open = [port, socketPath] {
      return port != 0 ? connectFastCgiTcp(port) : connectFastCgi(socketPath);
    };
    ASSERT_TRUE(
        exchangeFastCgi(open(), fastCgiRequestBytes(get("Slow.acgi", "mode=echo&noReopen"), ""),
                        20000)
            .ended);
    std::vector<std::future<FastCgiAnswer>> inFlight;
    for (int i = 0; i < 5; ++i) {
      const std::string bytes = fastCgiRequestBytes(
          get("Slow.acgi", "mode=sleep&ms=400&noReopen&n=" + std::to_string(i)), "");
      inFlight.push_back(std::async(std::launch::async,
                                    [open, bytes] { return exchangeFastCgi(open(), bytes, 60000); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FastCgiParams post = get("Echo.acgi", "noReopen");
    post[0].second = "POST";
    post.emplace_back("CONTENT_LENGTH", "10");
    const std::string request =
        where == Where::insideStdin
            ? kResponderBegin + paramsRecords(post) + stdinRecords("01234") +
                  getValuesFourTimes() + stdinRecords("56789") + fastCgiRecord(kFcgiStdin, 1, {})
            : getValuesFourTimes() + kResponderBegin + paramsRecords(post) +
                  stdinRecords("0123456789") + fastCgiRecord(kFcgiStdin, 1, {});
    const FastCgiAnswer got = exchangeFastCgi(open(), request, 20000);
    EXPECT_EQ(got.values, answer);
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(readEcho(got).value("post"), "0123456789");
    for (int i = 0; i < 5; ++i) {
      const FastCgiAnswer done = inFlight[std::size_t(i)].get();
      ASSERT_TRUE(done.ended) << i;
      EXPECT_EQ(readEcho(done).value("kfor"), "mode=sleep&ms=400&noReopen&n=" + std::to_string(i));
    }
  }
}

// No record stream ends the responder: management records of every shape,
// a request cut at each of its bytes, records of every type, and random
// bytes, each on a connection of its own; the responder serves on.
TEST_F(FastCgiTest, NoRecordStreamEndsTheResponder) {
  FastCgiServer server(folder.socket(), serverEnv());
  std::vector<std::string> streams;
  std::string names;
  for (int i = 0; i < 3000; ++i) names += fastCgiPairs({{"FCGI_MPXS_CONNS", ""}});
  streams.push_back(getValuesFourTimes());
  streams.push_back(fastCgiRecord(kFcgiGetValues, 0, names.substr(0, 65535)));
  streams.push_back(fastCgiRecord(kFcgiGetValues, 0, "\x7f\x7f"));  // a pair past its end
  streams.push_back(fastCgiRecord(kFcgiGetValues, 0, "\xff\xff\xff\xff\x80\0\0\0"));
  for (int type = 0; type < 256; type += 7) {
    streams.push_back(fastCgiRecord(type, type % 3, std::string(std::size_t(type), 'r')));
  }
  std::string padded("\1\x09\0\0\0\x10\xff\0", 8);
  padded += fastCgiPairs({{"FCGI_MAX_CONNS", ""}}) + std::string(255, '\0');
  streams.push_back(padded);
  FastCgiParams post = get("Echo.acgi", "noReopen");
  post[0].second = "POST";
  post.emplace_back("CONTENT_LENGTH", "5");
  const std::string whole = getValuesFourTimes() + fastCgiRequestBytes(post, "hello");
  for (std::size_t cut = 0; cut < whole.size(); cut += 3) streams.push_back(whole.substr(0, cut));
  std::uint32_t seed = 20;
  for (int i = 0; i < 200; ++i) {
    std::string noise = whole;
    for (int flips = 0; flips < 8; ++flips) {
      seed = seed * 1664525u + 1013904223u;
      noise[seed % noise.size()] = char(seed >> 24);
    }
    streams.push_back(noise);
  }
  for (const std::string& stream : streams) {
    const int fd = connectFastCgi(folder.socket());
    ASSERT_GE(fd, 0) << "the responder stopped taking connections";
    exchangeFastCgi(fd, stream, 20000, /*halfClose=*/true);
  }
  EXPECT_EQ(kill(server.pid(), 0), 0);
  EXPECT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
}

// Peers that send nothing, or part of a request's start, take no worker: a
// normal request is answered while as many of them wait as there are
// workers, with 4 workers and with the default 64.
TEST_F(FastCgiTest, IdleAndHalfSentPeersHoldNoWorker) {
  const std::string paramsWithoutEnd =
      kResponderBegin + fastCgiRecord(kFcgiParams, 1, fastCgiPairs(get("Echo.acgi", "noReopen")));
  const struct {
    const char* name;
    std::string sent;
  } kinds[] = {
      {"nothing", ""},
      {"10 bytes of BEGIN_REQUEST", paramsWithoutEnd.substr(0, 10)},
      {"params without their end", paramsWithoutEnd},
  };
  const struct {
    std::vector<std::string> args;
    int holders;
  } pools[] = {{{"--workers", "4"}, 4}, {{}, 64}};
  for (const auto& pool : pools) {
    FastCgiServer server(folder.socket(), serverEnv(), false, pool.args);
    ASSERT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"))).ok);
    for (const auto& kind : kinds) {
      std::vector<int> holders;
      for (int i = 0; i < pool.holders; ++i) {
        const int fd = connectFastCgi(folder.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, kind.sent.data(), kind.sent.size(), MSG_NOSIGNAL),
                  ssize_t(kind.sent.size()));
        holders.push_back(fd);
      }
      // Without the holders' leave, a request they held up waits for the
      // responder's deadline, well past this.
      const FastCgiAnswer answer =
          fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"), "", 10000);
      EXPECT_TRUE(answer.ended) << kind.name << ", " << pool.holders << " holders";
      EXPECT_TRUE(readEcho(answer).ok) << kind.name;
      for (const int fd : holders) close(fd);
    }
  }
}

// After its answer a connection is closed once the web server closes its
// side, or soon after whatever it sends: a peer that keeps sending a byte a
// second neither keeps the connection nor holds the only worker.
TEST_F(FastCgiTest, APeerThatDribblesAfterItsAnswerIsDropped) {
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "1"});
  const int fd = connectFastCgi(folder.socket());
  ASSERT_GE(fd, 0);
  const int kept = dup(fd);
  const FastCgiAnswer answer =
      exchangeFastCgi(fd, fastCgiRequestBytes(get("Echo.acgi", "noReopen"), ""), 20000);
  ASSERT_TRUE(answer.ended);
  // A byte a second from the moment the answer came.
  std::atomic<bool> dropped{false};
  std::thread dribbler([kept, &dropped] {
    for (int second = 0; second < 30 && !dropped; ++second) {
      if (send(kept, "x", 1, MSG_NOSIGNAL) != 1) {
        dropped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  });
  const FastCgiAnswer other =
      fastCgiRequest(folder.socket(), get("Echo.acgi", "noReopen"), "", 10000);
  EXPECT_TRUE(readEcho(other).ok) << "the dribbling peer holds the only worker";
  dribbler.join();
  close(kept);
  EXPECT_TRUE(dropped) << "the connection was kept for 30 s after its answer";
}

// A request that asks FCGI_KEEP_CONN leaves its connection open for the
// next one, as nginx's with fastcgi_keep_conn on: several requests, with and
// without a body, on one connection, to one running instance; one that does
// not ask is closed after its answer, as ever.
TEST_F(FastCgiTest, AKeptConnectionCarriesOneRequestAfterAnother) {
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "2"});
  KeptFastCgiConnection kept(folder.socket());
  long pid = 0;
  for (int i = 0; i < 5; ++i) {
    FastCgiParams params = get("Echo.acgi", "n=" + std::to_string(i));
    const std::string body = i % 2 == 1 ? std::string(70000 + i, 'p') : std::string();
    if (!body.empty()) {
      params[0].second = "POST";
      params.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    }
    const FastCgiAnswer answer = kept.request(params, body, 20000);
    ASSERT_TRUE(answer.ended) << "request " << i << ": " << answer.out;
    ASSERT_FALSE(answer.closed) << "request " << i;
    const Echo echo = readEcho(answer);
    ASSERT_TRUE(echo.ok) << answer.out.substr(0, 300);
    EXPECT_EQ(echo.value("kfor"), "n=" + std::to_string(i));
    EXPECT_EQ(echo.value("post"), body) << "request " << i;
    if (i == 0) pid = echo.pid;
    EXPECT_EQ(echo.pid, pid) << "request " << i;
  }
  EXPECT_FALSE(kept.closedByServer(0));
  // Without the flag trvk ends its side after the answer, whatever else the
  // web server sends: a second request on it gets nothing.
  const int fd = connectFastCgi(folder.socket());
  ASSERT_GE(fd, 0);
  const std::string twice = fastCgiRequestBytes(get("Echo.acgi", "once"), "") +
                            fastCgiRequestBytes(get("Echo.acgi", "twice"), "");
  ASSERT_EQ(send(fd, twice.data(), twice.size(), MSG_NOSIGNAL), ssize_t(twice.size()));
  std::string in;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  ssize_t n = 1;
  while (n > 0 && poll(&p, 1, 20000) == 1) {
    n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) in.append(buffer, std::size_t(n));
  }
  close(fd);
  EXPECT_EQ(n, 0) << "the connection stayed open";
  EXPECT_NE(in.find("once"), std::string::npos);
  EXPECT_EQ(in.find("twice"), std::string::npos);
}

// An idle kept connection is the intake's, not a worker's: with one worker,
// a second connection is served while the first waits for its next request,
// which is then served on it too. On SIGTERM the idle connection is closed.
TEST_F(FastCgiTest, AnIdleKeptConnectionHoldsNoWorker) {
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "1"});
  KeptFastCgiConnection kept(folder.socket());
  ASSERT_TRUE(readEcho(kept.request(get("Echo.acgi", "first"), {}, 20000)).ok);
  const FastCgiAnswer other = fastCgiRequest(folder.socket(), get("Echo.acgi", "other"), {}, 10000);
  EXPECT_TRUE(readEcho(other).ok) << "the idle kept connection holds the only worker";
  EXPECT_EQ(readEcho(kept.request(get("Echo.acgi", "again"), {}, 20000)).value("kfor"), "again");
  EXPECT_EQ(server.terminate(20000), 0);
  EXPECT_TRUE(kept.closedByServer(5000));
}

// A deploy while a kept connection waits: its next request reaches the new
// executable, and the old instance retires.
TEST_F(FastCgiTest, AKeptConnectionSeesADeployOnItsNextRequest) {
  const std::string app = site.install(TRVK_TESTAPP_BINARY, "Version.acgi");
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "2"});
  KeptFastCgiConnection kept(folder.socket());
  const auto version = [&kept, this] {
    const FastCgiAnswer answer = kept.request(get("Version.acgi", "mode=version"), {}, 30000);
    EXPECT_FALSE(answer.closed);
    const std::size_t at = answer.out.find("version ");
    return at == std::string::npos ? answer.out : answer.out.substr(at, answer.out.find(' ', at + 8) - at);
  };
  const std::string before = version();
  ASSERT_EQ(before.rfind("version ", 0), 0u) << before;
  const std::string next = site.install(TRVK_TESTAPP_BINARY, ".Version.acgi.new");
  struct stat item {};
  ASSERT_EQ(stat(next.c_str(), &item), 0);
  ASSERT_EQ(rename(next.c_str(), app.c_str()), 0);
  const std::string after = version();
  EXPECT_EQ(after, "version " + std::to_string(item.st_ino)) << "before: " << before;
  EXPECT_EQ(version(), after);
  // The old instance retires once it is idle.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (site.applications().size() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(site.applications().size(), 1u);
  EXPECT_EQ(version(), after);
}

// The responder remembers a file it found to be no config file, and reads
// it again once it changes, however little: rewritten in place to the same
// size with its modification time put back, a second after its last change
// (when it is remembered) and within the same second (when it is not).
TEST_F(FastCgiTest, AFileRewrittenIntoAConfigFileIsReadAgain) {
  FastCgiServer server(folder.socket(), serverEnv());
  const std::string before = "xrvk\nappName=Echo.acgi\nfrom=config\n";
  const std::string after = "trvk\nappName=Echo.acgi\nfrom=config\n";
  const struct {
    const char* name;
    bool settled;
  } cases[] = {{"Settled.acgi", true}, {"Fresh.acgi", false}};
  for (const auto& c : cases) {
    const std::string path = site.write(c.name, before);
    // Remembered only once its last change is a second old.
    if (c.settled) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    struct stat item {};
    ASSERT_EQ(stat(path.c_str(), &item), 0);
    EXPECT_FALSE(readEcho(fastCgiRequest(folder.socket(), get(c.name, ""), {}, 20000)).ok) << c.name;
    EXPECT_FALSE(readEcho(fastCgiRequest(folder.socket(), get(c.name, ""), {}, 20000)).ok) << c.name;
    {
      std::FILE* f = std::fopen(path.c_str(), "r+");
      ASSERT_NE(f, nullptr);
      std::fwrite(after.data(), 1, after.size(), f);
      std::fclose(f);
    }
    const timespec times[2] = {item.st_atim, item.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const FastCgiAnswer answer = fastCgiRequest(folder.socket(), get(c.name, ""), {}, 20000);
    const Echo echo = readEcho(answer);
    EXPECT_TRUE(echo.ok) << c.name << ": " << answer.out.substr(0, 200);
    EXPECT_EQ(echo.value("kfor"), "from=config&") << c.name;  // and the request's empty query
  }
}

// A web server that stops reading an answer frees its worker once the
// answer has gone without a byte taken for the deadline (30 s): the answer
// is dropped, and the next request is served. That request waited the
// whole time for a free worker, past its own 30 s for the params: the
// wait was the responder's, not its peer's, so it is not dropped.
TEST_F(FastCgiTest, AWebServerThatStopsReadingTheAnswerFreesTheWorker) {
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "1"});
  ASSERT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen"))).ok);
  // The next request's connection comes first, so its deadline falls
  // before the stuck answer's.
  const int next = connectFastCgi(folder.socket());
  ASSERT_GE(next, 0);
  const int reader = connectFastCgi(folder.socket());
  ASSERT_GE(reader, 0);
  // 64 MiB: far more than the socket's buffers hold.
  const std::string big = fastCgiRequestBytes(get("Test.acgi", "mode=big&n=67108864&noReopen"), "");
  ASSERT_EQ(send(reader, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size()));
  // The worker is writing the answer that nobody reads; the next request is
  // sent, and a little of the answer is taken two seconds after the start,
  // so that the write gives up two seconds after the next request's
  // deadline for its params. It is answered then, well within the minute.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string request = fastCgiRequestBytes(get("Echo.acgi", "noReopen"), "");
  ASSERT_EQ(send(next, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string taken(1 << 18, '\0');
  ASSERT_GT(recv(reader, taken.data(), taken.size(), 0), 0);
  const FastCgiAnswer answer = exchangeFastCgi(next, "", 60000);
  EXPECT_TRUE(readEcho(answer).ok) << "the worker stayed with the answer nobody reads, or the "
                                      "request that waited for it was dropped";
  close(reader);
}

// A request whose body is cut on the way (the stream or the connection ends
// before CONTENT_LENGTH bytes, or the web server aborts it) is not served:
// the application never gets a part as if it were the whole.
TEST_F(FastCgiTest, ACutOrAbortedRequestReachesNoApplication) {
  site.write("Test.acgi.options", "recordCalls=1\n");
  FastCgiServer server(folder.socket(), serverEnv());
  ASSERT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen&n=1"))).ok);
  const auto post = [this](std::size_t length) {
    FastCgiParams params = get("Test.acgi", "mode=echo&noReopen&n=cut");
    params[0].second = "POST";
    params.emplace_back("CONTENT_LENGTH", std::to_string(length));
    return kResponderBegin + paramsRecords(params);
  };
  const std::string half(50000, 'h');
  const struct {
    const char* name;
    std::string bytes;
    bool halfClose;
  } cases[] = {
      {"50 000 of 100 000, then the connection's end", post(100000) + stdinRecords(half), true},
      {"50 000 of 100 000, then the stream's end",
       post(100000) + stdinRecords(half) + fastCgiRecord(kFcgiStdin, 1, {}), false},
      {"ABORT_REQUEST", post(100000) + stdinRecords(half) + fastCgiRecord(kFcgiAbortRequest, 1, {}),
       false},
      {"half-closed after 3 of 10 bytes", post(10) + stdinRecords("abc"), true},
  };
  for (const auto& c : cases) {
    const int fd = connectFastCgi(folder.socket());
    ASSERT_GE(fd, 0);
    const FastCgiAnswer answer = exchangeFastCgi(fd, c.bytes, 20000, c.halfClose);
    EXPECT_FALSE(answer.ended) << c.name << ": " << answer.out.substr(0, 200);
    EXPECT_TRUE(answer.closed) << c.name;
  }
  ASSERT_TRUE(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "mode=echo&noReopen&n=2"))).ok);
  EXPECT_EQ(trvk::testing::readFile(site.docs() + "/Test.acgi.calls"),
            "mode=echo&noReopen&n=1 0\nmode=echo&noReopen&n=2 0\n");
}

// A web server that sends a chunked upload without its length (Apache's
// mod_proxy_fcgi gives no CONTENT_LENGTH, nginx an empty one) still ends
// the STDIN stream: the body is read to that end and reaches the
// application whole, with its length.
TEST_F(FastCgiTest, ABodyWithoutAContentLengthIsReadToTheEndOfItsStream) {
  FastCgiServer server(folder.socket(), serverEnv());
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  const struct {
    const char* name;
    bool empty;
  } cases[] = {{"no CONTENT_LENGTH", false}, {"an empty CONTENT_LENGTH", true}};
  for (const auto& c : cases) {
    FastCgiParams post = get("Echo.acgi", "noReopen");
    post[0].second = "POST";
    if (c.empty) post.emplace_back("CONTENT_LENGTH", "");
    const FastCgiAnswer answer = fastCgiRequest(folder.socket(), post, body);
    ASSERT_TRUE(answer.ended) << c.name;
    const Echo echo = readEcho(answer);
    ASSERT_TRUE(echo.ok) << c.name << ": " << answer.out.substr(0, 300);
    EXPECT_EQ(echo.value("post"), body) << c.name;
    EXPECT_NE(echo.value("env0").find(std::string("CONTENT_LENGTH=100000\0", 22)),
              std::string::npos)
        << c.name;
  }
}

TEST_F(FastCgiTest, TheUnixSocketIsForItsOwnerAndGroupWhateverTheUmask) {
  const mode_t before = umask(0);
  FastCgiServer server(folder.socket(), serverEnv());
  umask(before);
  struct stat made {};
  ASSERT_EQ(lstat(folder.socket().c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  EXPECT_EQ(made.st_mode & 0007, 0u) << std::oct << (made.st_mode & 0777);
}

// Whoever reaches the socket has trvk launch programs as its user: a TCP
// socket is served only on a loopback address and only to the peers
// FCGI_WEB_SERVER_ADDRS names.
TEST_F(FastCgiTest, ATcpSocketIsServedOnLoopbackToListedPeersOnly) {
  const int port = freeTcpPort();
  const std::string onLoopback = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    std::string listen;
    std::string peers;
    const char* said;
  } refusals[] = {
      {"no allow-list", onLoopback, "", "FCGI_WEB_SERVER_ADDRS"},
      {"an empty allow-list", onLoopback, "FCGI_WEB_SERVER_ADDRS=", "FCGI_WEB_SERVER_ADDRS"},
      {"a name in the allow-list", onLoopback, "FCGI_WEB_SERVER_ADDRS=web.example", "web.example"},
      {"every address", "0.0.0.0:" + std::to_string(port), "FCGI_WEB_SERVER_ADDRS=127.0.0.1",
       "loopback"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> env = serverEnv();
    if (!r.peers.empty()) env.push_back(r.peers);
    const CgiResult refused = runProgram(TRVK_BINARY, env, "", 10000, {"--listen", r.listen});
    EXPECT_EQ(refused.exitStatus, 1) << r.name << ": " << refused.err;
    EXPECT_NE(refused.err.find(r.said), std::string::npos) << r.name << ": " << refused.err;
  }
  {
    std::vector<std::string> env = serverEnv();
    env.push_back("FCGI_WEB_SERVER_ADDRS=127.0.0.2");
    FastCgiServer server(folder.socket(), env, false, {}, FastCgiServerPlace{port, ""});
    const FastCgiAnswer refused = exchangeFastCgi(
        connectFastCgiTcp(port), fastCgiRequestBytes(get("Echo.acgi", "noReopen"), ""), 20000);
    EXPECT_FALSE(refused.ended);
    EXPECT_TRUE(refused.closed);
  }
  std::vector<std::string> env = serverEnv();
  env.push_back("FCGI_WEB_SERVER_ADDRS=192.0.2.1, 127.0.0.1,::1");
  FastCgiServer server(folder.socket(), env, false, {}, FastCgiServerPlace{port, ""});
  const FastCgiAnswer served = exchangeFastCgi(
      connectFastCgiTcp(port), fastCgiRequestBytes(get("Echo.acgi", "noReopen"), ""), 20000);
  EXPECT_TRUE(readEcho(served).ok) << served.out;
}

// The most the responder's bodies held at once, as it says at its exit.
std::size_t heldAtMost(const std::string& err) {
  const std::string said = "request bodies held in memory at once: at most ";
  const std::size_t at = err.find(said);
  if (at == std::string::npos) return 0;
  return std::size_t(std::stoull(err.substr(at + said.size())));
}

// Bodies past the budget wait for the ones before them instead of failing,
// and the bodies held at once stay within it; a body larger than the whole
// budget is still served when it comes alone.
TEST_F(FastCgiTest, BodiesPastTheBudgetWaitAndAreAllServed) {
  constexpr std::size_t kBudget = 1 << 20;
  const auto upload = [this](const std::string& body, bool withLength) {
    FastCgiParams post = get("Test.acgi", "mode=digest&noReopen");
    post[0].second = "POST";
    if (withLength) post.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    return fastCgiRequest(folder.socket(), post, body);
  };
  const struct {
    const char* name;
    int bodies;
    std::size_t bytes;
    bool withLength;
    std::size_t heldAtMost;
  } cases[] = {
      {"8 bodies of 512 KiB at once", 8, 512 << 10, true, kBudget},
      {"one body of 3 MiB", 1, 3 << 20, true, 3 << 20},
      // Without a length a body takes the budget in steps as it grows, and
      // when all that hold some wait, the first goes on past the budget:
      // by one step (here at most 512 KiB) at most.
      {"8 bodies of 400 KiB without a length at once", 8, 400 << 10, false,
       kBudget + (512 << 10)},
  };
  for (const auto& c : cases) {
    const std::string errPath = folder.file("err");
    {
      FastCgiServer server(folder.socket(), serverEnv(), false, {"--body-budget", "1M"},
                           FastCgiServerPlace{0, errPath});
      std::vector<std::string> bodies;
      for (int i = 0; i < c.bodies; ++i) bodies.emplace_back(c.bytes, char('a' + i));
      std::vector<std::future<FastCgiAnswer>> answers;
      for (const std::string& body : bodies) {
        answers.push_back(std::async(std::launch::async, [&upload, &body, &c] {
          return upload(body, c.withLength);
        }));
      }
      for (std::size_t i = 0; i < answers.size(); ++i) {
        const FastCgiAnswer answer = answers[i].get();
        ASSERT_TRUE(answer.ended) << c.name << " " << i;
        EXPECT_EQ(parseResponse(answer.out).body, fnv1a(bodies[i])) << c.name << " " << i;
      }
      EXPECT_EQ(server.terminate(60000), 0);
    }
    const std::string err = trvk::testing::readFile(errPath);
    EXPECT_GE(heldAtMost(err), c.bytes) << c.name << ": " << err;
    EXPECT_LE(heldAtMost(err), c.heldAtMost) << c.name << ": " << err;
  }
}

}  // namespace
}  // namespace trvk::e2e

namespace trvk::e2e {
namespace {

// A CGI server may pass the words of a query without '=' as arguments; they
// never make trvk a FastCGI responder while the request is CGI.
// The connected Unix-domain sockets process pid holds, by inode: the
// connections it accepted (its listening socket is not connected).
std::set<std::string> connectedSockets(pid_t pid) {
  std::set<std::string> held;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64] = {};
    const std::string link = folder + "/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const std::string_view name(target, n > 0 ? std::size_t(n) : 0);
    if (name.rfind("socket:[", 0) == 0) held.insert(std::string(name.substr(8, name.size() - 9)));
  }
  std::set<std::string> connected;
  std::istringstream table(trvk::testing::readFile("/proc/net/unix"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, inode;
    fields >> num >> refs >> protocol >> flags >> type >> st >> inode;
    if (st == "03" && held.count(inode) != 0) connected.insert(inode);
  }
  return connected;
}

// Waits (at most 10 s) until done() holds.
template <typename Condition>
bool waitUntil(Condition done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(FastCgiTest, OneApplicationConnectionServesRequestAfterRequest) {
  FastCgiServer server(folder.socket(), serverEnv());
  const Echo first = readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "n=0")));
  ASSERT_TRUE(first.ok);
  const pid_t app = pid_t(first.pid);
  const std::set<std::string> kept = connectedSockets(app);
  ASSERT_EQ(kept.size(), 1u) << "the responder keeps its connection to the application";
  for (int i = 1; i <= 5; ++i) {
    const Echo next = readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "n=" + std::to_string(i))));
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.value("kfor"), "n=" + std::to_string(i));
    EXPECT_EQ(next.pid, first.pid);
    EXPECT_EQ(connectedSockets(app), kept) << "request " << i << " came on a new connection";
  }
}

TEST_F(FastCgiTest, AnApplicationThatClosesAKeptConnectionFailsNoRequest) {
  // The application closes a connection that sends nothing for 200 ms.
  site.write("Test.acgi.options", "frameTimeoutMs=200\n");
  FastCgiServer server(folder.socket(), serverEnv());
  const Echo first = readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "n=0")));
  ASSERT_TRUE(first.ok);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(waitUntil([&] { return connectedSockets(pid_t(first.pid)).empty(); }));
    const FastCgiAnswer got = fastCgiRequest(folder.socket(), get("Test.acgi", "n=1"));
    const Echo next = readEcho(got);
    ASSERT_TRUE(next.ok) << got.out;
    EXPECT_EQ(next.pid, first.pid);
  }
}

// A new Test.acgi renamed over the one that runs, as a deploy puts it.
void deployTestApp(Site& site) {
  const std::string next = site.install(TRVK_TESTAPP_BINARY, ".Test.acgi.new");
  ASSERT_EQ(rename(next.c_str(), (site.docs() + "/Test.acgi").c_str()), 0);
}

// The instance killed, and gone.
void killAndWait(pid_t pid) {
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }));
}

TEST_F(FastCgiTest, ADeployOrADeathClosesTheInstancesKeptConnections) {
  site.write("Test.acgi.options", "retireGraceMs=100\n");
  FastCgiServer server(folder.socket(), serverEnv());
  struct Case {
    const char* what;
    std::function<void(pid_t)> end;  // ends the instance's service
  };
  const std::vector<Case> cases{
      {"a deploy", [&](pid_t) { deployTestApp(site); }},
      {"a kill", killAndWait}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Echo before = readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "")));
    ASSERT_TRUE(before.ok);
    ASSERT_EQ(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", ""))).pid, before.pid);
    c.end(pid_t(before.pid));
    // Every request after it reaches the new instance, and the old one,
    // left with no kept connection, ends.
    for (int i = 0; i < 3; ++i) {
      const FastCgiAnswer got = fastCgiRequest(folder.socket(), get("Test.acgi", ""));
      const Echo after = readEcho(got);
      ASSERT_TRUE(after.ok) << got.out;
      EXPECT_NE(after.pid, before.pid);
    }
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pid_t(before.pid)); }));
  }
}

// The responder keeps the instance it found for a path between requests,
// and the very next request after a deploy, a retirement or a death of that
// instance reaches a new one, by either way in (a plain path, which may
// launch, and ?noReopen): none fails, and none reaches the old instance,
// which, retiring for a minute, would still answer one that did.
TEST_F(FastCgiTest, TheNextRequestAfterADeployARetirementOrADeathReachesANewInstance) {
  site.write("Test.acgi.options", "retireGraceMs=60000\n");
  FastCgiServer server(folder.socket(), serverEnv());
  struct Case {
    const char* what;
    std::function<void(pid_t)> end;  // ends the instance's service
  };
  const std::vector<Case> cases{
      {"a deploy", [&](pid_t) { deployTestApp(site); }},
      {"a retirement",
       [](pid_t pid) {
         RegisteredProcess entry;
         ASSERT_EQ(findProcessByPID(pid, &entry), noErr);
         AppleEvent reply;
         OSErr sent = noErr;
         ASSERT_TRUE(report::sendCoreEvent(entry.psn, kAERetireApplication, 10, &sent, &reply));
         ASSERT_EQ(sent, noErr);
         ASSERT_TRUE(waitUntil([&] { return isRetiring(entry); }));
       }},
      {"a kill", killAndWait}};
  for (const char* query : {"", "noReopen"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(*query == '\0' ? "a plain path" : query);
      // Launched if need be, then served by that instance.
      const Echo before = readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "")));
      ASSERT_TRUE(before.ok);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", query))).pid,
                  before.pid);
      }
      c.end(pid_t(before.pid));
      if (std::string_view(query) == "noReopen") {
        // ?noReopen launches nothing: a plain request starts the next one.
        const Echo started = readEcho(fastCgiRequest(folder.socket(), get("Test.acgi", "")));
        ASSERT_TRUE(started.ok);
        EXPECT_NE(started.pid, before.pid);
      }
      for (int i = 0; i < 3; ++i) {
        const FastCgiAnswer got = fastCgiRequest(folder.socket(), get("Test.acgi", query));
        const Echo after = readEcho(got);
        ASSERT_TRUE(after.ok) << got.out;
        EXPECT_NE(after.pid, before.pid);
      }
    }
  }
}

// The responder makes a document root's location once and then only looks
// whether the root and its folder still stand: a root replaced by another
// folder gives the application the new one's location, and a root removed
// fails its request as it would the first time.
TEST_F(FastCgiTest, ADocumentRootReplacedOrRemovedIsSeenByTheNextRequest) {
  FastCgiServer server(folder.socket(), serverEnv());
  const std::string root = site.docs() + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  const auto request = [&] {
    FastCgiParams params = get("Echo.acgi", "");
    params.emplace_back("DOCUMENT_ROOT", root);
    return fastCgiRequest(folder.socket(), params);
  };
  const Echo first = readEcho(request());
  ASSERT_TRUE(first.ok);
  const std::string location = first.value("DIRE");
  ASSERT_FALSE(location.empty());
  EXPECT_EQ(readEcho(request()).value("DIRE"), location);
  // Another folder in its place: another parent inode in the location once
  // the folder around it is another too.
  ASSERT_EQ(rename(site.docs().c_str(), (site.docs() + ".old").c_str()), 0);
  ASSERT_EQ(mkdir(site.docs().c_str(), 0700), 0);
  ASSERT_EQ(rename((site.docs() + ".old/root").c_str(), root.c_str()), 0);
  ASSERT_EQ(rename((site.docs() + ".old/Echo.acgi").c_str(), (site.docs() + "/Echo.acgi").c_str()), 0);
  const Echo moved = readEcho(request());
  ASSERT_TRUE(moved.ok);
  EXPECT_NE(moved.value("DIRE"), location);
  ASSERT_EQ(rmdir(root.c_str()), 0);
  const FastCgiAnswer gone = request();
  ASSERT_TRUE(gone.ended);
  EXPECT_EQ(parseResponse(gone.out).body, "Problem with DOCUMENT_ROOT location") << gone.out;
}

// Kept connections, more of them than serving threads, each carrying request
// after request at once: every answer on its own connection, none closed,
// and no connection made or kept beyond them (the responder's descriptors
// stay where they were after the first round).
TEST_F(FastCgiTest, KeptConnectionsAreReusedAcrossRequests) {
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "2"});
  constexpr int kConnections = 8;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<KeptFastCgiConnection>> kept;
  for (int i = 0; i < kConnections; ++i) {
    kept.push_back(std::make_unique<KeptFastCgiConnection>(folder.socket()));
    ASSERT_TRUE(readEcho(kept.back()->request(get("Echo.acgi", "warm"), {}, 20000)).ok);
  }
  const int descriptors = server.openDescriptors();
  ASSERT_GT(descriptors, 0);
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < kConnections; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      for (int round = 0; round < kRounds; ++round) {
        const std::string query = "c=" + std::to_string(i) + "&r=" + std::to_string(round);
        FastCgiParams params = get("Echo.acgi", query);
        const std::string body = round % 4 == 3 ? std::string(100000 + i, char('a' + i)) : "";
        if (!body.empty()) {
          params[0].second = "POST";
          params.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
        }
        const FastCgiAnswer answer = kept[std::size_t(i)]->request(params, body, 20000);
        if (answer.closed) return query + ": closed";
        const Echo echo = readEcho(answer);
        if (!echo.ok || echo.value("kfor") != query) return query + ": " + answer.out.substr(0, 200);
        if (echo.value("post") != body) return query + ": another body";
      }
      return "";
    }));
  }
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(runs[std::size_t(i)].get(), "") << i;
  EXPECT_LE(server.openDescriptors(), descriptors);
  for (const auto& connection : kept) EXPECT_FALSE(connection->closedByServer(0));
}

// An application that retires (idle past its time-out) while a kept
// connection waits: the next request on that connection launches a new
// instance and is served on the same connection.
TEST_F(FastCgiTest, AKeptConnectionIsServedAfterTheApplicationRetired) {
  site.write("Test.acgi.options", "idleTimeoutMs=300\n");
  FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "2"});
  KeptFastCgiConnection kept(folder.socket());
  const Echo first = readEcho(kept.request(get("Test.acgi", "n=1"), {}, 20000));
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(waitUntil([&] { return !processAlive(pid_t(first.pid)); }))
      << "the application did not retire";
  const FastCgiAnswer again = kept.request(get("Test.acgi", "n=2"), {}, 20000);
  EXPECT_FALSE(again.closed);
  const Echo second = readEcho(again);
  ASSERT_TRUE(second.ok) << again.out.substr(0, 300);
  EXPECT_EQ(second.value("kfor"), "n=2");
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(readEcho(kept.request(get("Test.acgi", "n=3"), {}, 20000)).ok);
}

// A large body whose records are cut anyhow (odd sizes, padding, a
// management record and another request's records between them, content
// past its CONTENT_LENGTH) reaches the application whole and exact, as the
// responder reads such a body straight into its memory file; the
// connection then carries the next request.
TEST_F(FastCgiTest, ALargeBodyInRecordsOfAnySizeArrivesWhole) {
  FastCgiServer server(folder.socket(), serverEnv());
  std::string body(3 << 20, '\0');
  std::uint32_t seed = 7;
  for (char& byte : body) {
    seed = seed * 1664525u + 1013904223u;
    byte = char(seed >> 24);
  }
  FastCgiParams post = get("Test.acgi", "mode=digest&noReopen");
  post[0].second = "POST";
  post.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
  std::string stream =
      fastCgiRecord(kFcgiBeginRequest, 1, std::string("\0\1\1\0\0\0\0\0", 8)) + paramsRecords(post);
  const std::size_t sizes[] = {1, 7, 8, 4093, 65535, 32768, 100, 65529};
  std::size_t at = 0;
  for (int i = 0; at < body.size(); ++i) {
    const std::size_t n = std::min(sizes[std::size_t(i) % std::size(sizes)], body.size() - at);
    stream += fastCgiRecord(kFcgiStdin, 1, std::string_view(body).substr(at, n));
    at += n;
    if (i == 5) stream += getValuesFourTimes() + fastCgiRecord(kFcgiStdin, 2, "other");
  }
  stream += fastCgiRecord(kFcgiStdin, 1, "past its CONTENT_LENGTH") + fastCgiRecord(kFcgiStdin, 1, {});
  const int fd = connectFastCgi(folder.socket());
  ASSERT_GE(fd, 0);
  std::thread sender([fd, &stream] {
    // In pieces that cut the records anywhere.
    for (std::size_t sent = 0; sent < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - sent, 1 + sent % 50000);
      const ssize_t put = send(fd, stream.data() + sent, n, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += std::size_t(put);
    }
  });
  std::string in;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  while (in.find(std::string("\1\3\0\1", 4)) == std::string::npos && poll(&p, 1, 20000) == 1) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, std::size_t(n));
  }
  sender.join();
  EXPECT_NE(in.find(fnv1a(body)), std::string::npos) << in.substr(0, 300);
  // The connection was kept: the next request on it is served.
  const std::string next = fastCgiRequestBytes(get("Echo.acgi", "after"), "", true);
  ASSERT_EQ(send(fd, next.data(), next.size(), MSG_NOSIGNAL), ssize_t(next.size()));
  const FastCgiAnswer answer = exchangeFastCgi(fd, "", 20000);
  EXPECT_EQ(readEcho(answer).value("kfor"), "after") << answer.out.substr(0, 300);
}

// 10 000 idle connections held open while requests are served: they hold no
// serving thread (the requests are answered), and the responder's memory
// and descriptors do not grow while they are held; once they close, its
// descriptors are back where they were. A leak test, not a timed one.
TEST_F(FastCgiTest, TenThousandIdleConnectionsLeaveMemoryAndDescriptorsFlat) {
  constexpr int kIdle = 10000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < rlim_t(kIdle + 1000)) {
    GTEST_SKIP() << "the hard descriptor limit " << limit.rlim_max << " is below " << kIdle + 1000;
  }
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(kIdle + 1000)
                                                   : std::min<rlim_t>(limit.rlim_max, kIdle + 1000);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> idle;
  {
    FastCgiServer server(folder.socket(), serverEnv(), false, {"--workers", "4"});
    KeptFastCgiConnection kept(folder.socket());
    const auto serve = [&](int requests) {
      for (int i = 0; i < requests; ++i) {
        const FastCgiAnswer answer = i % 2 == 0
            ? kept.request(get("Echo.acgi", "k=" + std::to_string(i)), {}, 20000)
            : fastCgiRequest(folder.socket(), get("Echo.acgi", "n=" + std::to_string(i)), {}, 20000);
        if (!readEcho(answer).ok) return false;
      }
      return true;
    };
    ASSERT_TRUE(serve(200));
    const int descriptorsAlone = server.openDescriptors();
    const long residentAlone = server.residentKiB();
    for (int i = 0; i < kIdle; ++i) {
      const int fd = connectFastCgi(folder.socket());
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
    }
    // Every one of them accepted (the responder holds a descriptor each; the
    // last of the requests' own connections may have been closing when the
    // descriptors were counted alone).
    ASSERT_TRUE(waitUntil([&] { return server.openDescriptors() >= descriptorsAlone - 2 + kIdle; }))
        << server.openDescriptors();
    ASSERT_TRUE(serve(200));
    const int descriptorsHeld = server.openDescriptors();
    const long residentHeld = server.residentKiB();
    ASSERT_TRUE(serve(2000));
    EXPECT_LE(server.openDescriptors(), descriptorsHeld + 4);
#ifndef TRVK_E2E_SANITIZED
    // An idle connection holds its state, not a buffer: well under 4 KiB
    // each (a read buffer each would be 64 KiB).
    EXPECT_LE(residentHeld, residentAlone + kIdle * 4) << "KiB with " << kIdle << " idle connections";
    EXPECT_LE(server.residentKiB(), residentHeld + 8 * 1024)
        << "KiB after 2000 requests beside the idle connections";
#endif
    for (const int fd : idle) close(fd);
    idle.clear();
    EXPECT_TRUE(waitUntil([&] { return server.openDescriptors() <= descriptorsAlone; }))
        << server.openDescriptors() << " descriptors, " << descriptorsAlone << " before";
    EXPECT_TRUE(serve(10));
  }
  for (const int fd : idle) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
}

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
