// The listener's rules for its connections, as pure functions of their state
// and the time: the frame budget (who may read this round) and the eviction
// of a connection to make room for a caller waiting in the backlog.
// docs/transport.md gives the rules as a peer sees them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

namespace trvk {

using SteadyClock = std::chrono::steady_clock;

// No connection (a position in the list).
inline constexpr std::size_t kNoConnection = std::size_t(-1);

// A connection this young (since it was accepted or last answered) is not
// closed to make room for a waiting caller: a caller writes its event right
// after connecting, mostly before it is even accepted, so this is ample;
// and it lets the callers behind peers that hold their slots get in within
// a fraction of a second.
inline constexpr auto kEvictionGrace = std::chrono::milliseconds(100);

// What the rules see of one connection.
struct ConnectionState {
  bool open = true;     // its descriptor is still held
  bool writing = false;  // a reply is being written
  bool busy = false;     // a worker has its event
  bool paused = false;   // the frame budget keeps it from reading; its clock stands still
  // Of the frame under way: whether its header came, the bytes that came and
  // those still to come, and what the next read may add to its buffer.
  bool headerRead = false;
  std::size_t received = 0;
  std::size_t remaining = 0;
  std::size_t growth = 0;
  // The memory its frame buffer holds, and what the decoded event a worker
  // has holds.
  std::size_t held = 0;
  std::size_t busyBytes = 0;
  // When its current frame could begin: it was accepted, or its last reply
  // was written.
  SteadyClock::time_point frameSince;
  // It is dropped when this passes (unless paused or busy).
  SteadyClock::time_point deadline;
};

// The frame budget as it stands at the start of a round.
struct RoundBudget {
  std::size_t held = 0;  // what the frame buffers and the workers' events hold
  // The incomplete frame that reads whatever the budget (leaderOf) ...
  std::size_t leader = kNoConnection;
  // ... and may do so this round: only while no worker holds an event, else
  // a second frame larger than the budget would arrive beside the first,
  // and each worker could hold one. kNoConnection when none.
  std::size_t reader = kNoConnection;
};

// The incomplete frame that reads whatever the budget: the most advanced one
// (the first of equals), so that a frame larger than the whole budget still
// completes and what it holds is freed. Once the budget is spent only it
// grows, so it stays the most advanced until it completes.
std::size_t leaderOf(std::span<const ConnectionState> connections);

RoundBudget roundBudget(std::span<const ConnectionState> connections);

// Whether c may read now, while the incomplete frames hold `held` bytes. A
// read that completes its frame takes at most one chunk and frees the whole
// buffer soon after; a header costs 12 bytes. So every connection holds at
// most one chunk past the budget, and small events are never held back
// behind large ones.
bool mayRead(const ConnectionState& c, bool leader, std::size_t held, std::size_t budget);

// Whether c may be closed to make room for a caller waiting in the backlog:
// it is neither writing a reply nor the budget's leader. It may from
// *eligibleAt on, once it has had its chance to send (kEvictionGrace since
// its frame could begin; held back by the budget or not, its peer could
// write meanwhile).
bool mayGiveWay(const ConnectionState& c, bool leader, SteadyClock::time_point* eligibleAt);

// When a connection may first be closed for a waiting caller: now when one
// may already, SteadyClock::time_point::max() when none may for now.
SteadyClock::time_point firstGiveWay(std::span<const ConnectionState> connections,
                                     std::size_t leader, SteadyClock::time_point now);

// The connection to close so that a caller waiting in the backlog gets its
// slot: of those that may give way, the one whose peer has sent the fewest
// bytes of its frame (sentSoFar(i): those read and those waiting in its
// socket), the oldest of equals. A caller such as trvk writes its whole
// event at once, so the peers that hold a slot while sending little or
// nothing go first. kNoConnection when none may give way now. sentSoFar is asked
// only of the connections that may.
std::size_t victimOf(std::span<const ConnectionState> connections, std::size_t leader,
                     SteadyClock::time_point now,
                     const std::function<std::size_t(std::size_t)>& sentSoFar);

// Whether the connection is done with: closed, or past its deadline while
// its clock runs.
bool expired(const ConnectionState& c, SteadyClock::time_point now);

// With workers: the handler's running time past which an event goes to a
// worker rather than being answered in the loop. The hand-off (a queue, a
// worker woken, the loop woken for the reply) costs the loop some 20 us;
// a handler that runs for less than a few times that is answered sooner,
// and the loop serves more, when the loop runs it itself.
inline constexpr auto kWorkerHandOffWorth = std::chrono::microseconds(100);

// What a loop takes a handler it has not timed to run: slow, so that its
// events go to the workers until some twenty have shown it fast. A handler
// that is fast for a long time and then waits holds the loop for that one
// event; its time then sends the next ones to the workers.
inline constexpr auto kUntimedHandler = std::chrono::milliseconds(1);

// The handler's recent running time: average with took weighing an eighth.
std::chrono::nanoseconds nextHandlerTime(std::chrono::nanoseconds average,
                                         std::chrono::nanoseconds took);

// Whether an event goes to a worker: the handler's recent running time is
// kWorkerHandOffWorth or more. Otherwise the loop answers it itself, and
// workers never make a fast handler slower.
bool handToWorker(std::chrono::nanoseconds handlerTime);

}  // namespace trvk
