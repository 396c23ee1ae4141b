// The listener's frame budget and eviction from tables of connection states
// and times: no sockets, no waiting.
#include "platform/listener_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/frame_io.h"

namespace trvk {
namespace {

using std::chrono::milliseconds;

// An arbitrary fixed moment. The rules take the time as an argument, so the tests reckon forwards
// and backwards from it without reading a clock.
const SteadyClock::time_point kT0{std::chrono::seconds(1000)};

// A connection whose frame is under way: its header read, `received` bytes
// of it in hand and `remaining` to come.
ConnectionState reading(std::size_t received, std::size_t remaining) {
  // The buffer is taken to hold just the bytes received, and the next read to add what is still to
  // come, capped at one chunk. The frame begins at kT0, so such a connection is still within its
  // eviction grace at kT0.
  ConnectionState c;
  c.headerRead = true;
  c.received = received;
  c.remaining = remaining;
  c.held = received;
  c.growth = remaining < kReadChunk ? remaining : kReadChunk;
  c.frameSince = kT0;
  c.deadline = kT0 + milliseconds(10000);
  return c;
}

// A connection with no byte of its frame yet: only the 12 header bytes are known to be missing.
// headerRead stays false, so it can never lead, and its grace and its 10 s deadline both run from
// `since`.
ConnectionState waitingForAFrame(SteadyClock::time_point since) {
  ConnectionState c;
  c.remaining = 12;
  c.growth = 12;
  c.frameSince = since;
  c.deadline = since + milliseconds(10000);
  return c;
}

// Works on its own copy, so one base state can serve several cases. It can only set a flag; a
// closed connection needs `open` cleared and is built by hand.
ConnectionState with(ConnectionState c, bool ConnectionState::*flag) {
  c.*flag = true;
  return c;
}

// Four chunks, so a frame with this much to come is well past the one-chunk limit and has to be
// the leader or fit the budget to read.
constexpr std::size_t kLarge = 4 * kReadChunk;

TEST(ListenerRulesTest, TheLeaderIsTheMostAdvancedLargeFrame) {
  struct Case {
    const char* what;
    std::vector<ConnectionState> connections;
    std::size_t leader;
  };
  // Given more bytes than its rival in the table, so that it would lead if being closed did not
  // rule it out.
  const ConnectionState closed = [] {
    ConnectionState c = reading(3 * kLarge, kLarge);
    c.open = false;
    return c;
  }();
  // In the cases that rule a frame out, that frame is the more advanced one and stands first.
  // Position 1 can then win only because position 0 was skipped, not through its bytes or the tie
  // rule.
  const Case cases[] = {
      {"none under way", {waitingForAFrame(kT0), waitingForAFrame(kT0)}, kNoConnection},
      {"one large frame", {waitingForAFrame(kT0), reading(100, kLarge)}, 1},
      {"the more advanced of two", {reading(100, kLarge), reading(200, kLarge)}, 1},
      {"the first of equals", {reading(200, kLarge), reading(200, kLarge)}, 0},
      {"a frame that completes within a chunk does not lead",
       {reading(5 * kLarge, kReadChunk), reading(100, kLarge)}, 1},
      {"nor one being answered",
       {with(reading(5 * kLarge, kLarge), &ConnectionState::writing), reading(100, kLarge)}, 1},
      {"nor one a worker has",
       {with(reading(5 * kLarge, kLarge), &ConnectionState::busy), reading(100, kLarge)}, 1},
      {"nor a closed one", {closed, reading(100, kLarge)}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.leader, leaderOf(c.connections)) << c.what;
}

TEST(ListenerRulesTest, TheBudgetLetsSmallFramesAndTheLeaderRead) {
  struct Case {
    const char* what;
    ConnectionState connection;
    bool leader;
    std::size_t held;
    std::size_t budget;
    bool reads;
  };
  // A large frame may add one chunk per read. With kLarge held and a budget of kLarge it is one
  // chunk over and must wait; with kLarge - kReadChunk held it lands exactly on the budget, which
  // is allowed. The leader, a frame with one chunk left and a missing header pass even when the
  // budget is spent.
  const Case cases[] = {
      {"within the budget", reading(100, kLarge), false, 0, kLarge, true},
      {"past the budget", reading(100, kLarge), false, kLarge, kLarge, false},
      {"past it, but the leader", reading(100, kLarge), true, kLarge, kLarge, true},
      {"past it, but a read completes the frame", reading(100, kReadChunk), false, kLarge, kLarge,
       true},
      {"past it, a header still to come", waitingForAFrame(kT0), false, kLarge, kLarge, true},
      {"exactly at the budget", reading(100, kLarge), false, kLarge - kReadChunk, kLarge, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.reads, mayRead(c.connection, c.leader, c.held, c.budget)) << c.what;
}

TEST(ListenerRulesTest, TheLeaderReadsPastTheBudgetOnlyWhileNoWorkerHoldsAnEvent) {
  std::vector<ConnectionState> connections = {reading(100, kLarge), reading(200, kLarge)};
  RoundBudget budget = roundBudget(connections);
  // 100 + 200 bytes held. The second frame has more in hand, so it leads, and with no worker's
  // event held it may also read past the budget.
  EXPECT_EQ(300u, budget.held);
  EXPECT_EQ(1u, budget.leader);
  EXPECT_EQ(1u, budget.reader);

  // The busy connection's own frame buffer is empty, so all it adds is the 5000 bytes of its
  // event: 300 + 5000 = 5300. The leader stays the same, but no connection may pass the budget
  // this round.
  ConnectionState busy = waitingForAFrame(kT0);
  busy.busy = true;
  busy.busyBytes = 5000;
  connections.push_back(busy);
  budget = roundBudget(connections);
  EXPECT_EQ(5300u, budget.held) << "a worker's event counts against the budget";
  EXPECT_EQ(1u, budget.leader);
  EXPECT_EQ(kNoConnection, budget.reader);
}

TEST(ListenerRulesTest, AWaitingCallerTakesTheSlotOfThePeerThatSentLeast) {
  const auto grace = kEvictionGrace;
  // Twice the grace ago, so a connection this old became eligible one grace before kT0.
  // firstGiveWay reports that as kT0, not as the earlier moment.
  const auto old = kT0 - 2 * grace;
  struct Case {
    const char* what;
    std::vector<ConnectionState> connections;
    std::vector<std::size_t> sent;  // what each peer has sent of its frame
    std::size_t leader;
    std::size_t victim;
    SteadyClock::time_point firstGiveWay;
  };
  const auto max = SteadyClock::time_point::max();
  // Each case is judged at kT0. With a grace of 100 ms, a connection that began 50 ms earlier may
  // first be closed 50 ms after kT0, so there is no victim yet but a finite time to wait for. When
  // one connection is writing and the other leads, no time will do, and the result is max().
  const Case cases[] = {
      {"the silent peer", {waitingForAFrame(old), waitingForAFrame(old)}, {13, 0}, kNoConnection, 1, kT0},
      {"the oldest of equals",
       {waitingForAFrame(old + milliseconds(1)), waitingForAFrame(old)}, {0, 0}, kNoConnection, 1, kT0},
      {"not the leader", {reading(100, kLarge), waitingForAFrame(old)}, {100, 200}, 0, 1, kT0},
      {"not one being answered",
       {with(waitingForAFrame(old), &ConnectionState::writing), waitingForAFrame(old)}, {0, 50},
       kNoConnection, 1, kT0},
      {"not one a worker has",
       {with(waitingForAFrame(old), &ConnectionState::busy), waitingForAFrame(old)}, {0, 50},
       kNoConnection, 1, kT0},
      {"none within its grace", {waitingForAFrame(kT0 - grace / 2), waitingForAFrame(kT0)},
       {0, 0}, kNoConnection, kNoConnection, kT0 + grace / 2},
      {"none that may give way at all",
       {with(waitingForAFrame(old), &ConnectionState::writing), reading(100, kLarge)}, {0, 0}, 1,
       kNoConnection, max},
  };
  for (const Case& c : cases) {
    // Records which positions victimOf asks about, so that the loop below can check that it asks
    // only about connections that may give way at kT0. The order and number of the questions are
    // left open.
    std::vector<std::size_t> asked;
    const auto sentSoFar = [&](std::size_t i) {
      asked.push_back(i);
      return c.sent[i];
    };
    EXPECT_EQ(c.victim, victimOf(c.connections, c.leader, kT0, sentSoFar)) << c.what;
    EXPECT_EQ(c.firstGiveWay, firstGiveWay(c.connections, c.leader, kT0)) << c.what;
    for (std::size_t i : asked) {
      SteadyClock::time_point at;
      EXPECT_TRUE(mayGiveWay(c.connections[i], i == c.leader, &at) && at <= kT0)
          << c.what << ": asked what a peer that may not give way sent";
    }
  }
}

TEST(ListenerRulesTest, AConnectionExpiresOnlyWhileItsClockRuns) {
  struct Case {
    const char* what;
    ConnectionState connection;
    SteadyClock::time_point now;
    bool expires;
  };
  const ConnectionState c = waitingForAFrame(kT0);
  ConnectionState closed = c;
  closed.open = false;
  // Past the deadline, so the paused and busy cases survive only because their clocks stand still.
  // The closed case is the reverse: it expires at kT0, long before its deadline.
  const auto late = c.deadline + milliseconds(1);
  const Case cases[] = {
      {"before its deadline", c, c.deadline - milliseconds(1), false},
      {"at its deadline", c, c.deadline, true},
      {"paused by the budget", with(c, &ConnectionState::paused), late, false},
      {"a worker has its event", with(c, &ConnectionState::busy), late, false},
      {"closed", closed, kT0, true},
  };
  // The deadline itself already counts as expired, as the second case shows.
  for (const Case& k : cases) EXPECT_EQ(k.expires, expired(k.connection, k.now)) << k.what;
}

}  // namespace
TEST(WorkerHandOffTest, ASlowHandlerGoesToTheWorkersAndAFastOneStaysInTheLoop) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::vector<long> took;  // the handler's times, in microseconds
    bool toWorker;           // for the next event
  };
  // Each run closes an eighth of the gap to the average, which starts at 1000 us. One run of 20 us
  // leaves 877.5 us, still a worker's job; twenty leave about 88 us, under the 100 us limit. A
  // single 50 ms run lifts the starting average to 7125 us, and it then takes about 34 fast runs
  // to come back under the limit, hence the long list.
  const std::vector<Case> cases{
      {"nothing measured yet", {}, true},
      {"one fast event", {20}, true},
      {"a fast handler", std::vector<long>(20, 20), false},
      {"a handler that waits 50 ms", {50000}, true},
      {"a fast handler that once waited", {20, 20, 50000}, true},
      {"and was fast again for a while", {50000, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
                                          20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
                                          20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20},
       false},
      {"just at the worth", {100, 100, 100}, true},
  };
  for (const Case& c : cases) {
    // Starts from the value for an untimed handler, so with no runs at all the event goes to a
    // worker.
    std::chrono::nanoseconds average = kUntimedHandler;
    for (long took : c.took) average = nextHandlerTime(average, microseconds(took));
    EXPECT_EQ(handToWorker(average), c.toWorker) << c.what;
  }
}

}  // namespace trvk
