/*
 * Turns a snapshot of the connections, and a time passed in, into decisions on reading, eviction,
 * expiry and worker hand-off. The leader found for the frame budget is also what the eviction
 * rules take as exempt. Connections are named by position, so an index holds only while the list
 * keeps its order. firstGiveWay and victimOf share one eligibility test, so they agree on who may
 * be closed.
 */
#include "platform/listener_rules.h"

#include <algorithm>

#include "platform/frame_io.h"

namespace trvk {

std::size_t leaderOf(std::span<const ConnectionState> connections) {
  std::size_t leader = kNoConnection;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const ConnectionState& c = connections[i];
    // A frame with at most one chunk to come needs no leader's privilege, since mayRead admits it
    // anyway.
    if (!c.open || c.writing || c.busy || !c.headerRead || c.remaining <= kReadChunk) continue;
    if (leader == kNoConnection || c.received > connections[leader].received) leader = i;
  }
  return leader;
}

RoundBudget roundBudget(std::span<const ConnectionState> connections) {
  RoundBudget budget;
  std::size_t busyHeld = 0;
  for (const ConnectionState& c : connections) {
    budget.held += c.held + c.busyBytes;
    busyHeld += c.busyBytes;
  }
  budget.leader = leaderOf(connections);
  // The leader is still reported while workers hold bytes; only its right to pass the budget is
  // withdrawn.
  budget.reader = busyHeld == 0 ? budget.leader : kNoConnection;
  return budget;
}

bool mayRead(const ConnectionState& c, bool leader, std::size_t held, std::size_t budget) {
  return c.remaining <= kReadChunk || leader || held + c.growth <= budget;
}

bool mayGiveWay(const ConnectionState& c, bool leader, SteadyClock::time_point* eligibleAt) {
  // On false *eligibleAt is left unset, so callers test the result before they read it.
  if (!c.open || c.writing || c.busy || leader) return false;
  *eligibleAt = c.frameSince + kEvictionGrace;
  return true;
}

SteadyClock::time_point firstGiveWay(std::span<const ConnectionState> connections,
                                     std::size_t leader, SteadyClock::time_point now) {
  SteadyClock::time_point first = SteadyClock::time_point::max();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SteadyClock::time_point at;
    // A moment already past counts as now, so the result never lies before now.
    if (mayGiveWay(connections[i], i == leader, &at)) first = std::min(first, std::max(at, now));
  }
  return first;
}

std::size_t victimOf(std::span<const ConnectionState> connections, std::size_t leader,
                     SteadyClock::time_point now,
                     const std::function<std::size_t(std::size_t)>& sentSoFar) {
  std::size_t victim = kNoConnection;
  std::size_t victimSent = 0;
  SteadyClock::time_point victimAt{};
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SteadyClock::time_point at;
    if (!mayGiveWay(connections[i], i == leader, &at) || at > now) continue;
    const std::size_t sent = sentSoFar(i);
    // Fewest bytes sent wins first; age only breaks ties.
    if (victim == kNoConnection || sent < victimSent || (sent == victimSent && at < victimAt)) {
      victim = i;
      victimSent = sent;
      victimAt = at;
    }
  }
  return victim;
}

bool expired(const ConnectionState& c, SteadyClock::time_point now) {
  return !c.open || (!c.paused && !c.busy && c.deadline <= now);
}

std::chrono::nanoseconds nextHandlerTime(std::chrono::nanoseconds average,
                                         std::chrono::nanoseconds took) {
  // From 1 ms, one run of 20 us gives 1000 - 980/8 = 877.5 us.
  return average + (took - average) / 8;
}

bool handToWorker(std::chrono::nanoseconds handlerTime) {
  return handlerTime >= kWorkerHandOffWorth;
}

}  // namespace trvk
