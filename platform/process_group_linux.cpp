// The registered process of a group and its members: forking, the
// figures they share, and the supervision. process_group.h gives the rules.
#include "platform/process_group.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace trvk {

// What a member writes and any process of the group reads: shared memory
// that the registered process maps before it forks. Lock-free atomics, so
// they work across processes; one writer a slot.
struct ProcessGroup::Slot {
  std::atomic<std::int32_t> pid{0};
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::int64_t> lastEventNs{0};
};

namespace {

static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<std::int32_t>::is_always_lock_free);

// The monotonic clock, the same in every process of the machine.
std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr std::int64_t kNsPerMs = 1000000;

// The member's listener, for its signal handlers.
std::atomic<EventListener*> memberListener{nullptr};

void memberStops(int) {
  if (EventListener* listener = memberListener.load()) listener->stop();
}

void memberRetires(int) {
  if (EventListener* listener = memberListener.load()) listener->retire();
}

void handle(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// The signals the registered process takes through sigtimedwait.
sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

sigset_t savedMask;

}  // namespace

ProcessGroup::~ProcessGroup() {
  if (slots_ != nullptr) munmap(slots_, sizeof(Slot) * std::size_t(count_));
}

void ProcessGroup::noteEvent(bool served) {
  if (slots_ == nullptr || member_ < 0) return;
  Slot& slot = slots_[member_];
  if (served) slot.served.fetch_add(1, std::memory_order_relaxed);
  slot.lastEventNs.store(nowNs(), std::memory_order_relaxed);
}

std::uint64_t ProcessGroup::served() const {
  std::uint64_t total = 0;
  for (int i = 0; slots_ != nullptr && i < count_; ++i)
    total += slots_[i].served.load(std::memory_order_relaxed);
  return total;
}

std::vector<pid_t> ProcessGroup::memberPids() const {
  std::vector<pid_t> pids;
  for (int i = 0; slots_ != nullptr && i < count_; ++i)
    if (const pid_t pid = slots_[i].pid.load(); pid > 0) pids.push_back(pid);
  return pids;
}

pid_t ProcessGroup::fork(int slot) {
  std::fflush(nullptr);  // what is buffered is written once, not by every member
  const pid_t pid = ::fork();
  if (pid > 0) {
    pids_[std::size_t(slot)] = pid;
    startedAt_[std::size_t(slot)] = nowNs();
    restartAt_[std::size_t(slot)] = 0;
    slots_[slot].pid.store(pid);
  }
  return pid;
}

void ProcessGroup::becomeMember(EventListener& listener, int slot) {
  member_ = slot;
  pids_.clear();
  // A member outlives no registration: when the registered process ends,
  // however it ends, its members stop.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t parent = parent_;
  memberListener = &listener;
  handle(SIGTERM, memberStops);
  handle(SIGINT, memberStops);
  handle(SIGUSR1, memberRetires);
  handle(SIGCHLD, SIG_DFL);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  if (getppid() != parent) listener.stop();  // it ended between the fork and here
  // Retiring is the group's: this member's reason goes to the registered
  // process, which retires them all.
  if (listener.joinGroup([parent] {
        if (getppid() == parent) kill(parent, SIGUSR1);
      }) != noErr)
    listener.stop();
  slots_[slot].lastEventNs.store(nowNs());
}

OSErr ProcessGroup::run(EventListener& listener, const GroupOptions& options) {
  if (options.processes < 1 || options.processes > kMaxGroupProcesses ||
      options.retireGraceMs < 0 || options.idleTimeoutMs < -1 || slots_ != nullptr ||
      listener.entry().pid != getpid())
    return paramErr;
  void* shared = mmap(nullptr, sizeof(Slot) * std::size_t(options.processes),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return memFullErr;
  count_ = options.processes;
  slots_ = static_cast<Slot*>(shared);
  for (int i = 0; i < count_; ++i) new (&slots_[i]) Slot();
  parent_ = getpid();
  pids_.assign(std::size_t(count_), 0);
  startedAt_.assign(std::size_t(count_), 0);
  restartAt_.assign(std::size_t(count_), 0);
  const sigset_t watched = supervisedSignals();
  sigprocmask(SIG_BLOCK, &watched, &savedMask);
  int started = 0;
  for (int i = 0; i < count_; ++i) {
    const pid_t pid = fork(i);
    if (pid == 0) {
      becomeMember(listener, i);
      return noErr;
    }
    if (pid > 0) {
      ++started;
    } else {
      restartAt_[std::size_t(i)] = nowNs() + kMemberRestartPauseMs * kNsPerMs;
    }
  }
  if (started == 0) {
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    return ioErr;
  }
  const OSErr err = supervise(listener, options);
  if (member_ < 0) {
    // A member's SIGUSR1 that came as the group ended would end this
    // process once unblocked: taken now.
    const timespec none{0, 0};
    siginfo_t info{};
    while (sigtimedwait(&watched, &info, &none) > 0) {
    }
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  }
  return err;
}

void ProcessGroup::signalMembers(int sig) const {
  for (pid_t pid : pids_)
    if (pid > 0) kill(pid, sig);
}

// Every member first, so that none finds the index name gone while it
// still counts itself in service; then the group leaves the search.
void ProcessGroup::retireGroup(EventListener& listener, std::int64_t now,
                               const GroupOptions& options) {
  if (phase_ != Phase::inService) return;
  phase_ = Phase::grace;
  graceEnds_ = now + std::int64_t(options.retireGraceMs) * kNsPerMs;
  listener.retireAsked_ = true;
  signalMembers(SIGUSR1);
  if (listener.hooks_.retire) listener.hooks_.retire();
}

void ProcessGroup::endGroup(EventListener& listener) {
  phase_ = Phase::ending;
  if (!withdrawn_ && listener.hooks_.withdraw) listener.hooks_.withdraw();
  withdrawn_ = true;
  signalMembers(SIGTERM);
}

std::int64_t ProcessGroup::lastEvent() const {
  std::int64_t last = began_;
  for (int i = 0; i < count_; ++i) last = std::max(last, slots_[i].lastEventNs.load());
  return last;
}

// When the registered process has something to do without a signal.
std::int64_t ProcessGroup::nextWake(std::int64_t now, const GroupOptions& options) const {
  std::int64_t wake = now + std::int64_t(kRegistrationCheckMs) * kNsPerMs;
  if (phase_ == Phase::inService) {
    wake = std::min(wake, nextCheck_);
    for (std::int64_t at : restartAt_)
      if (at > 0) wake = std::min(wake, at);
    if (options.idleTimeoutMs >= 0)
      wake = std::min(wake, lastEvent() + std::int64_t(options.idleTimeoutMs) * kNsPerMs);
  } else if (phase_ == Phase::grace) {
    wake = std::min(wake, graceEnds_);
  }
  return wake;
}

// Signals coalesce: every member is looked at, whichever signal came.
void ProcessGroup::reapMembers(EventListener& listener, std::int64_t now) {
  for (int i = 0; i < count_; ++i) {
    const pid_t pid = pids_[std::size_t(i)];
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) continue;
    pids_[std::size_t(i)] = 0;
    slots_[i].pid.store(0);
    if (phase_ != Phase::inService) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // It ended of itself (asked to quit, its registration gone): the
      // instance ends.
      endGroup(listener);
      continue;
    }
    const bool young = now - startedAt_[std::size_t(i)] < kMemberRestartPauseMs * kNsPerMs;
    restartAt_[std::size_t(i)] = young ? now + kMemberRestartPauseMs * kNsPerMs : now;
  }
}

// The group's clock: the registration check, the idle time, the grace.
void ProcessGroup::keepTime(EventListener& listener, std::int64_t now,
                            const GroupOptions& options) {
  if (phase_ == Phase::inService && now >= nextCheck_) {
    nextCheck_ = now + std::int64_t(kRegistrationCheckMs) * kNsPerMs;
    if (listener.hooks_.check && listener.hooks_.check(&listener.vanished_) != noErr) {
      endGroup(listener);
    } else if (listener.retireAsked_) {
      retireGroup(listener, now, options);  // a deploy replaced the executable
    }
  }
  if (phase_ == Phase::inService && options.idleTimeoutMs >= 0 &&
      now - lastEvent() >= std::int64_t(options.idleTimeoutMs) * kNsPerMs)
    retireGroup(listener, now, options);
  if (phase_ == Phase::grace && now >= graceEnds_ && !withdrawn_) {
    if (listener.hooks_.withdraw) listener.hooks_.withdraw();
    withdrawn_ = true;
  }
}

OSErr ProcessGroup::supervise(EventListener& listener, const GroupOptions& options) {
  const sigset_t watched = supervisedSignals();
  began_ = nowNs();
  nextCheck_ = began_ + std::int64_t(kRegistrationCheckMs) * kNsPerMs;
  if (listener.retireAsked_) retireGroup(listener, began_, options);
  for (;;) {
    const bool anyLive = std::any_of(pids_.begin(), pids_.end(), [](pid_t p) { return p > 0; });
    if (!anyLive && phase_ != Phase::inService) break;
    std::int64_t now = nowNs();
    const std::int64_t wait = std::max<std::int64_t>(nextWake(now, options) - now, 0);
    const timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
    siginfo_t info{};
    const int sig = sigtimedwait(&watched, &info, &timeout);
    now = nowNs();
    if (sig == SIGTERM || sig == SIGINT) endGroup(listener);
    if (sig == SIGUSR1) retireGroup(listener, now, options);
    reapMembers(listener, now);
    keepTime(listener, now, options);
    if (phase_ != Phase::inService) continue;
    for (int i = 0; i < count_; ++i) {
      std::int64_t& at = restartAt_[std::size_t(i)];
      if (at == 0 || at > now) continue;
      const pid_t pid = fork(i);
      if (pid == 0) {
        becomeMember(listener, i);
        return noErr;
      }
      if (pid < 0) at = now + kMemberRestartPauseMs * kNsPerMs;
    }
  }
  if (!withdrawn_ && listener.hooks_.withdraw) listener.hooks_.withdraw();
  withdrawn_ = true;
  return noErr;
}

}  // namespace trvk
