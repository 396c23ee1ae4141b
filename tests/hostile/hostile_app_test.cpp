// trvk against an application that answers with broken, oversized, foreign
// or unfinished replies (hostile_app.cpp): the real program, run as a web
// server runs it, must answer with the failure table's error and never
// crash; the transport underneath must name each fault, and reserve no more
// memory than the bytes that arrived.
#include <string>

#include <gtest/gtest.h>

#include "platform/event_transport.h"
#include "platform/wire_format.h"
#include "tests/hostile/raw_peer.h"
#include "tests/support/cgi_runner.h"

namespace trvk::hostile {
namespace {

using e2e::CgiResult;
using e2e::Site;

// A wait long enough for any reply the hostile application does send.
constexpr long kReplyTicks = 10 * kTicksPerSecond;
// The wait for the reply that never finishes: half a second.
constexpr long kStallTicks = kTicksPerSecond / 2;

const std::string kCantSend =
    "Can't send AppleEvent, the AppleScript or Application may have quit or had an error";
const std::string kNoResult =
    "There may have been an error in the AppleScript, no result was returned";
const std::string kCantSendDump = "Error: can't send AppleEvent\n\n";

std::string errorResponse(const std::string& status, const std::string& message) {
  return "HTTP/1.1 " + status + "\nStatus: " + status + "\nServer: " + TRVK_VERSION_BANNER_TEXT +
         "\nContent-Length: " + std::to_string(message.size()) +
         "\nContent-Type: text/html\n\n" + message;
}

class HostileApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = site.install(TRVK_HOSTILE_APP_BINARY, "Hostile.acgi");
    // The first request launches it; the same instance serves every later one.
    const CgiResult first = request("mode=ok");
    ASSERT_EQ(e2e::parseResponse(first.out).body, "hostile ok") << first.out;
    ASSERT_EQ(findApplication(bundle, &entry), noErr);
  }

  CgiResult request(const std::string& query) const {
    return site.run("Hostile.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
  }

  // A failed send's entries: the send's own, and behind it the application
  // it went to, which still runs after a broken reply.
  std::string stillRunsDump() const {
    return kCantSendDump + "Error: no answer from " + entry.bundlePath + ", pid " +
           std::to_string(entry.pid) + ": it still runs\n";
  }

  Site site;
  std::string bundle;
  RegisteredProcess entry;
};

TEST_F(HostileApplicationTest, TrvkAnswersEveryBrokenReplyWithItsFailure) {
  const std::string noParam = "Error: Can not get keyDirectObject ParamPtr\n";
  const std::string cantSendDump = stillRunsDump();
  struct Case {
    const char* mode;
    std::string status, message, dump;
  } cases[] = {
      {"truncated", "502 Bad Gateway", kCantSend, cantSendDump},
      {"overlimit", "502 Bad Gateway", kCantSend, cantSendDump},
      {"pastend", "502 Bad Gateway", kCantSend, cantSendDump},
      {"hugeparam", "502 Bad Gateway", kCantSend, cantSendDump},
      {"hugecount", "502 Bad Gateway", kCantSend, cantSendDump},
      {"duplicate", "502 Bad Gateway", kCantSend, cantSendDump},
      {"event", "502 Bad Gateway", kCantSend, cantSendDump},
      {"returnid", "502 Bad Gateway", kCantSend, cantSendDump},
      {"garbage", "502 Bad Gateway", kCantSend, cantSendDump},
      {"badlong", "502 Bad Gateway", kNoResult, noParam},
      {"badtype", "502 Bad Gateway", kNoResult, noParam},
  };
  for (const Case& c : cases) {
    const CgiResult r = request(std::string("mode=") + c.mode);
    EXPECT_EQ(r.exitStatus, 0) << c.mode;
    EXPECT_EQ(r.out, errorResponse(c.status, c.message)) << c.mode;
    EXPECT_EQ(r.dump, c.dump) << c.mode;
    EXPECT_EQ(r.err, "") << c.mode;
  }
  EXPECT_EQ(e2e::parseResponse(request("mode=ok").out).body, "hostile ok");
}

TEST_F(HostileApplicationTest, TransportNamesEachFault) {
  struct Case {
    const char* mode;
    long ticks;
    OSErr expected;
  } cases[] = {
      {"ok", kReplyTicks, noErr},
      {"truncated", kReplyTicks, connectionInvalid},
      {"overlimit", kReplyTicks, errAECorruptData},
      {"pastend", kReplyTicks, errAECorruptData},
      {"hugeparam", kReplyTicks, errAECorruptData},
      {"hugecount", kReplyTicks, errAECorruptData},
      {"duplicate", kReplyTicks, errAECorruptData},
      {"garbage", kReplyTicks, errAECorruptData},
      {"event", kReplyTicks, errAEReplyNotValid},
      {"returnid", kReplyTicks, errAEReplyNotValid},
      // Well-formed replies whose answer cannot be read as text: the
      // transport's part is done, the dispatch refuses them.
      {"badlong", kReplyTicks, noErr},
      {"badtype", kReplyTicks, noErr},
      {"stall", kStallTicks, errAETimeout},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendRequest(entry.psn, std::string("mode=") + c.mode, c.ticks), c.expected)
        << c.mode;
  }
  std::string answer;
  EXPECT_EQ(sendRequest(entry.psn, "mode=ok", kReplyTicks, &answer), noErr);
  EXPECT_EQ(answer, "hostile ok");
}

TEST_F(HostileApplicationTest, OversizedClaimCostsOnlyWhatArrives) {
  const std::string report = site.runtime() + "/memory.txt";
  const CgiResult r = request("mode=oversized&report=" + report);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, errorResponse("502 Bad Gateway", kCantSend));
  EXPECT_EQ(r.dump, stillRunsDump());

  // Read by the hostile application while trvk held the 8 MiB it had been
  // sent of a body announced as 1 GiB.
  const long resident = reportKiB(report, "VmHWM");
  ASSERT_GT(resident, 0) << "no report";
  EXPECT_LT(resident, kBoundedKiB);
#ifndef TRVK_HOSTILE_SANITIZED
  // The sanitizers reserve terabytes of address space for themselves; in an
  // ordinary build no reservation for the claimed length may show either.
  EXPECT_LT(reportKiB(report, "VmPeak"), kBoundedKiB);
#endif
}

}  // namespace
}  // namespace trvk::hostile
