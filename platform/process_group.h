// An application of several processes under one registration: the
// registered process, once it listens and its entry is published, forks its
// members, each of which serves the one listening socket with an event loop
// of its own (and its own workers); the registered process serves nothing
// and supervises them. HACKING.md ("Applications of several processes")
// gives the design.
//
// Callers need nothing new: the peer a caller's connect finds is the
// process that called listen(), the registered one, whichever member
// accepts (SO_PEERCRED reports the listener's credentials), so the peer
// check of event_transport.h accepts the group and nobody else.
//
// Signals, for an operator as for the group itself:
//   SIGTERM, SIGINT to the registered process: the registration goes, each
//     member stops (the replies in hand are written), the process ends when
//     they have.
//   SIGUSR1 to the registered process: the group retires (EventListener::
//     retire for all of it): out of the search at once, each member answers
//     for the grace, then the entry goes and the group ends. A member that
//     retires of itself (its maxRequests, an 'aevt'/'rtir', a deploy) sends
//     it, so one member's retiring is the group's.
//   To a member: SIGTERM stops it, SIGUSR1 retires the group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/event_listener.h"
#include "platform/mac_types.h"

namespace trvk {

// A member that ended by a crash is started again; one that lived less than
// this is started again only this long after it ended, so that a member
// that fails as it starts costs one fork a second, not a loop of them.
inline constexpr int kMemberRestartPauseMs = 1000;

struct GroupOptions {
  // Members; 1 to kMaxGroupProcesses.
  int processes = 1;
  // EventLoopOptions::retireGraceMs: how long the registration outlives the
  // withdrawal from the search when the group retires.
  int retireGraceMs = kDefaultRetireGraceMs;
  // The group's idle time: it retires once no member has had an event for
  // this long (-1: never). A member keeps no idle time of its own, since
  // one that other members outpace is no idle application.
  int idleTimeoutMs = -1;
};

class ProcessGroup {
 public:
  ProcessGroup() = default;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  // Forks the members of listener, which open() registered and which no
  // loop runs yet; the calling process must hold no threads. Returns twice
  // over: in each member at once, with member() its slot (0 and up) and the
  // listener a member of the group's socket (its registration the parent's,
  // never removed by the member); in the registered process once the group
  // has ended (every member gone, the registration withdrawn), with
  // member() -1. paramErr for options out of range or a listener that is
  // not registered; memFullErr when the shared figures cannot be mapped;
  // ioErr when not one member could be forked.
  OSErr run(EventListener& listener, const GroupOptions& options);

  // The slot of this member; -1 in the registered process.
  int member() const { return member_; }
  // In a member: one event came (served: a request), for the group's
  // figures and its idle time.
  void noteEvent(bool served);
  // The requests the group has served, every member's.
  std::uint64_t served() const;
  // The pids of the members that live now, by slot.
  std::vector<pid_t> memberPids() const;

 private:
  struct Slot;
  enum class Phase { inService, grace, ending };

  pid_t fork(int slot);
  void becomeMember(EventListener& listener, int slot);
  OSErr supervise(EventListener& listener, const GroupOptions& options);
  std::int64_t lastEvent() const;
  std::int64_t nextWake(std::int64_t now, const GroupOptions& options) const;
  void reapMembers(EventListener& listener, std::int64_t now);
  void keepTime(EventListener& listener, std::int64_t now, const GroupOptions& options);
  void retireGroup(EventListener& listener, std::int64_t now, const GroupOptions& options);
  void endGroup(EventListener& listener);
  void signalMembers(int sig) const;

  Slot* slots_ = nullptr;
  int count_ = 0;
  int member_ = -1;
  pid_t parent_ = 0;
  Phase phase_ = Phase::inService;
  // On the monotonic clock, in nanoseconds: when supervision began, the
  // next registration check, the end of the retiring group's grace.
  std::int64_t began_ = 0;
  std::int64_t nextCheck_ = 0;
  std::int64_t graceEnds_ = 0;
  bool withdrawn_ = false;
  // Per slot: the member's pid (0: none), when it started, when it may be
  // started again (0: not waiting), all in the registered process.
  std::vector<pid_t> pids_;
  std::vector<std::int64_t> startedAt_;
  std::vector<std::int64_t> restartAt_;
};

}  // namespace trvk
