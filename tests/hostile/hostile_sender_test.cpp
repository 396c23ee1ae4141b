// A hostile local sender against an SDK application (examples/echo): garbage
// frames, a gigabyte announced and never sent, half frames and more
// connections than the listener serves at once. Each bad connection is
// closed; the application keeps its pid and serves the proper requests that
// trvk and AESendMessage send meanwhile.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event_transport.h"
#include "platform/wire_format.h"
#include "tests/hostile/raw_peer.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"

namespace trvk::hostile {
namespace {

using e2e::CgiResult;
using e2e::Site;

// What the oversized sender sends of the gigabyte it announces.
constexpr std::size_t kOversizedSent = 8 << 20;
// More connections than the listener serves at once (64), fewer than it
// serves plus what its backlog (128) holds, so that every one is taken in.
constexpr int kFlood = 100;
// A refused frame is closed at once; this is well inside the frame time-out
// (10 s) that would close it anyway.
constexpr int kRefusalWaitMs = 5000;
// Time for the listener to drop every half frame of the flood: two rounds of
// its frame time-out and a margin.
constexpr auto kFloodDrained = std::chrono::seconds(60);
constexpr long kReplyTicks = 60 * kTicksPerSecond;

class HostileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    const e2e::Echo first = e2e::readEcho(viaTrvk());
    ASSERT_TRUE(first.ok);
    pid = pid_t(first.pid);
    ASSERT_EQ(findApplication(bundle, &entry), noErr);
    ASSERT_EQ(entry.pid, pid);
  }

  CgiResult viaTrvk() const {
    return site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}});
  }

  // The same instance answers a proper request through trvk.
  void expectServesThroughTrvk(const char* when) const {
    const e2e::Echo echo = e2e::readEcho(viaTrvk());
    EXPECT_TRUE(echo.ok) << when;
    EXPECT_EQ(echo.pid, long(pid)) << when;
  }

  // And one sent directly.
  void expectServesDirectly(const char* when) const {
    std::string answer;
    EXPECT_EQ(sendRequest(entry.psn, "a=2", kReplyTicks, &answer), noErr) << when;
    EXPECT_NE(answer.find("\"sdoc\""), std::string::npos) << when << ": " << answer;
  }

  Site site;
  std::string bundle;
  pid_t pid = 0;
  RegisteredProcess entry;
};

std::string patched(std::string frame, std::size_t offset, std::string_view bytes) {
  frame.replace(offset, bytes.size(), bytes);
  return frame;
}

TEST_F(HostileSenderTest, GarbageFramesCloseOnlyTheirOwnConnection) {
  const std::string good = requestFrame("a=1");
  const std::size_t count = kFrameHeaderSize + 14;
  const std::size_t firstParam = kFrameHeaderSize + kEventHeaderSize;
  std::string twice = good + good.substr(firstParam);
  twice = patched(twice, 8, frameHeader(1, std::uint32_t(twice.size() - kFrameHeaderSize)).substr(8));
  twice = patched(twice, count, std::string("\0\0\0\2", 4));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no frame at all", "GET / HTTP/1.0\r\n\r\n"},
      {"wrong magic", patched(good, 0, "TRVX")},
      {"version 2", patched(good, 4, std::string("\0\2", 2))},
      {"kind 3", frameHeader(3, 18) + std::string(18, '\0')},
      {"a reply instead of an event", patched(good, 6, std::string("\0\2", 2))},
      {"length over the limit", frameHeader(1, kMaxFrameBody + 1)},
      {"length under the smallest body", frameHeader(1, 5)},
      {"count the body cannot hold", patched(good, count, std::string("\0\0\3\350", 4))},
      {"parameter past the end", patched(good, firstParam + 8, std::string("\0\0\4\0", 4))},
      {"keyword twice", twice},
  };
  for (const Case& c : cases) {
    RawConnection connection(entry.socketPath);
    ASSERT_TRUE(connection.connected()) << c.name;
    EXPECT_TRUE(connection.send(c.bytes)) << c.name;
    EXPECT_TRUE(connection.closedByPeer(kRefusalWaitMs)) << c.name;
  }
  expectServesThroughTrvk("after the garbage");
  EXPECT_TRUE(e2e::processAlive(pid));
}

TEST_F(HostileSenderTest, AnnouncedGigabyteReservesNothing) {
  RawConnection connection(entry.socketPath);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(frameHeader(1, kMaxFrameBody)));
  ASSERT_TRUE(connection.send(std::string(kOversizedSent, '\0')));
  // Served while the sender still holds its connection open.
  expectServesDirectly("during the oversized frame");

  const long resident = statusKiB(pid, "VmHWM");
  ASSERT_GT(resident, 0);
  EXPECT_LT(resident, kBoundedKiB);
#ifndef TRVK_HOSTILE_SANITIZED
  // The sanitizers reserve terabytes of address space for themselves.
  EXPECT_LT(statusKiB(pid, "VmPeak"), kBoundedKiB);
#endif
  EXPECT_FALSE(connection.closedNow()) << "the frame may still complete";
}

TEST_F(HostileSenderTest, HalfFramesAndAFloodDoNotStopProperRequests) {
  const std::string half = requestFrame("a=1").substr(0, kFrameHeaderSize / 2);
  std::vector<RawConnection> flood;
  flood.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back(entry.socketPath, true);
    ASSERT_TRUE(flood.back().connected()) << i;
    ASSERT_TRUE(flood.back().send(half)) << i;
  }
  expectServesThroughTrvk("during the flood");
  expectServesDirectly("during the flood");

  const auto deadline = std::chrono::steady_clock::now() + kFloodDrained;
  int dropped = 0;
  for (RawConnection& connection : flood) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (connection.closedByPeer(int(std::max<long>(left.count(), 0)))) ++dropped;
  }
  EXPECT_EQ(dropped, kFlood) << "every half frame is dropped in the end";
  expectServesThroughTrvk("after the flood");
  EXPECT_TRUE(e2e::processAlive(pid));
}

}  // namespace
}  // namespace trvk::hostile
