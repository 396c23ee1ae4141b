/*
 * Checks the pool's rules for reuse, capacity and age on real socket pairs. Each test gives the
 * pool one end of a pair and keeps the other, whose poll state shows whether the pool has closed
 * the end it was given. Time is passed in as an argument, so ages of seconds are tested without
 * waiting.
 */
#include "platform/connection_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trvk {
namespace {

// The socket path is built from the serial, so two entries with different serials differ in both
// fields. The start time is the same for each entry, and a case that needs another changes its
// copy.
RegisteredProcess instance(const std::string& bundle, pid_t pid, std::uint32_t serial) {
  RegisteredProcess entry;
  entry.psn = ProcessSerialNumber{0, serial};
  entry.pid = pid;
  entry.bundlePath = bundle;
  entry.socketPath = "/run/trvk/sockets/" + std::to_string(serial);
  entry.started = 1000;
  return entry;
}

const ConnectionPool::Clock::time_point kNow{std::chrono::hours(1)};

// A connection for the pool and its far end, which sees it close.
struct Pair {
  Fd near, far;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      near = Fd(fds[0]);
      far = Fd(fds[1]);
    }
  }
  // Nothing is ever written to near, so readable here can only mean end of file. The zero time-out
  // suffices because closing one end of a local socket pair shows at the other at once.
  bool nearClosed() const {
    pollfd p{far.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }
};

TEST(ConnectionPoolTest, AConnectionIsTakenBackOnlyForItsOwnInstance) {
  const RegisteredProcess first = instance("/docs/A.acgi", 100, 7);
  struct Case {
    const char* what;
    RegisteredProcess next;
    bool reused;
  };
  RegisteredProcess restarted = first;
  restarted.started = 1001;
  RegisteredProcess moved = first;
  moved.socketPath += "x";
  const std::vector<Case> cases{
      {"the same instance", first, true},
      {"a new serial (a deploy, a launch after a death)", instance("/docs/A.acgi", 100, 8), false},
      {"another pid", instance("/docs/A.acgi", 101, 7), false},
      {"another start time", restarted, false},
      {"another socket", moved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionPool pool;
    Pair pair;
    // Read before the move, which takes the descriptor out of the pair.
    const int fd = pair.near.get();
    pool.give(first, std::move(pair.near), kNow);
    Fd taken = pool.take(c.next, kNow);
    EXPECT_EQ(taken.get() == fd, c.reused);
    if (!c.reused) {
      EXPECT_EQ(taken.get(), -1);
      EXPECT_TRUE(pair.nearClosed()) << "the other instance's connection is closed";
    }
    EXPECT_EQ(pool.kept(), 0u);
  }
}

TEST(ConnectionPoolTest, KeepsAtMostItsBoundsAndDrainsAnInstance) {
  ConnectionPool pool;
  const RegisteredProcess a = instance("/docs/A.acgi", 100, 7);
  // One more than fits: with a bound of 16, the 17th is closed as it is given.
  std::vector<Pair> pairs(ConnectionPool::kPerInstance + 1);
  for (Pair& p : pairs) pool.give(a, std::move(p.near), kNow);
  EXPECT_EQ(pool.kept(), ConnectionPool::kPerInstance);
  EXPECT_TRUE(pairs.back().nearClosed());
  pool.drain(a);
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_TRUE(pairs.front().nearClosed());

  std::vector<Pair> others(ConnectionPool::kInstances + 1);
  // 33 bundle paths with one connection each, so the count kept equals the number of instances.
  // All share kNow, so only the order of the calls makes the first the least recently used.
  for (std::uint32_t i = 0; i < others.size(); ++i)
    pool.give(instance("/docs/" + std::to_string(i) + ".acgi", pid_t(200 + i), 20 + i),
              std::move(others[i].near), kNow);
  EXPECT_EQ(pool.kept(), ConnectionPool::kInstances);
  EXPECT_TRUE(others.front().nearClosed()) << "the least recently used instance's go";
  EXPECT_FALSE(others.back().nearClosed());
}

TEST(ConnectionPoolTest, AConnectionIdleTooLongIsClosedRatherThanUsed) {
  ConnectionPool pool;
  const RegisteredProcess a = instance("/docs/A.acgi", 100, 7);
  Pair old, recent;
  const int recentFd = recent.near.get();
  pool.give(a, std::move(old.near), kNow);
  pool.give(a, std::move(recent.near), kNow + std::chrono::seconds(1));
  // 2.5 s after kNow: old has been idle for 2.5 s, past the 2 s limit, and recent for 1.5 s.
  const auto later = kNow + ConnectionPool::kMaxIdle + std::chrono::milliseconds(500);
  EXPECT_EQ(pool.take(a, later).get(), recentFd);
  EXPECT_TRUE(old.nearClosed());
  EXPECT_EQ(pool.kept(), 0u);
  Pair stale;
  pool.give(a, std::move(stale.near), kNow);
  EXPECT_EQ(pool.take(a, kNow + ConnectionPool::kMaxIdle + std::chrono::seconds(1)).get(), -1);
  EXPECT_TRUE(stale.nearClosed());
}

}  // namespace
}  // namespace trvk
