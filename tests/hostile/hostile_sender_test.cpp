// A hostile local sender against an SDK application (examples/echo): garbage
// frames, a gigabyte announced and never sent, half frames and more
// connections than the listener serves at once. Each bad connection is
// closed; the application keeps its pid and serves the proper requests that
// trvk and AESendMessage send meanwhile.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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
// Peers that each send a frame header and then a byte now and then, and
// connect again whenever the application closes them: far more than the
// listener serves at once and its backlog holds.
constexpr int kTricklers = 1000;
constexpr auto kTrickleEvery = std::chrono::milliseconds(500);
constexpr auto kReconnectEvery = std::chrono::milliseconds(100);
// Callers used to wait behind the trickling peers until their frame
// time-outs (10 s) freed a slot; a request takes milliseconds. A hang bound.
constexpr auto kAnsweredWithin = std::chrono::seconds(3);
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
      {"version 3", patched(good, 4, std::string("\0\3", 2))},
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

// kTricklers connections to socketPath, kept trickling by a thread of their own.
class Tricklers {
 public:
  explicit Tricklers(const std::string& socketPath) : header_(frameHeader(1, 4096)) {
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socketPath.c_str(), socketPath.size() + 1);
    peers_.resize(kTricklers);
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) ::close(peer.fd);
    }
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  // Connections made so far, and how many of them the application closed.
  int connects() const { return connects_; }

 private:
  struct Peer {
    int fd = -1;
    bool headerSent = false;
    std::chrono::steady_clock::time_point next;
  };

  void run() {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (Peer& peer : peers_) {
        if (now < peer.next) continue;
        if (peer.fd < 0 && !connect(&peer)) {
          peer.next = now + kReconnectEvery;
          continue;
        }
        const std::string_view bytes = peer.headerSent ? std::string_view("x") : header_;
        if (::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          ::close(peer.fd);  // closed by the application: come again
          peer.fd = -1;
        }
        peer.headerSent = true;
        peer.next = now + kTrickleEvery;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A Unix stream connect does not wait when non-blocking: it is queued in
  // the backlog at once, or fails with EAGAIN while that is full.
  bool connect(Peer* peer) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(fd);
      return false;
    }
    peer->fd = fd;
    peer->headerSent = false;
    ++connects_;
    return true;
  }

  const std::string header_;
  sockaddr_un address_{};
  std::vector<Peer> peers_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connects_ = 0;
  std::thread thread_;
};

TEST_F(HostileSenderTest, TricklingPeersDoNotHoldTheSlotsHostage) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = kTricklers + 256;
  if (files.rlim_cur < needed) {
    if (files.rlim_max < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  Tricklers tricklers(entry.socketPath);
  // Long enough for the slow peers to take every slot and fill the backlog.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_GT(tricklers.connects(), 64 + 128);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    expectServesThroughTrvk("among the trickling peers");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin) << "request " << i;
  }
  EXPECT_TRUE(e2e::processAlive(pid));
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
