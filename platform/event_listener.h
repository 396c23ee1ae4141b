// The application's side of the event transport: a registered listening
// socket and the loop that serves the events that arrive on it. The caller's
// side is event_transport.h; the loop's rules for its connections are
// listener_rules.h, its answer to one event event_answer.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/apple_events.h"
#include "platform/event_answer.h"
#include "platform/mac_types.h"
#include "platform/process_manager.h"

namespace trvk {

// What the frames still arriving may hold in all, by default. The loop
// handles one frame at a time, so buffering more at once completes none of
// them sooner: the budget only has to let ordinary posts stream in side by
// side while a large one arrives. 64 MiB gives each of the 64 connections a
// 1 MiB post at once, and keeps a process that takes eight 200 MB uploads at
// about this plus the one frame in hand and its decoded copy.
inline constexpr std::size_t kDefaultFrameBufferBudget = std::size_t(64) << 20;

// How often the loop checks its registration: three stat calls every two
// seconds cost nothing, and an application whose runtime folder was deleted
// quits within seconds.
inline constexpr int kRegistrationCheckMs = 2000;

// How long a retiring application still answers the callers that found its
// entry before it withdrew it (EventListener::retire). A caller connects a
// moment after it found the entry; a few seconds cover a loaded machine.
inline constexpr int kDefaultRetireGraceMs = 3000;
// After the grace the socket is removed and no caller can connect any more;
// the loop accepts for this much longer still, for a connect that found the
// socket just before its removal.
inline constexpr int kRetireDrainMs = 200;

// Decides, with workers, which events the loop thread answers itself (true)
// rather than a worker: the short control events, which thus get their
// answer while every worker is busy.
using EventFilter = std::function<bool(const AppleEvent& event)>;

// The time as the loop reads it. Null: the steady clock. A test supplies
// its own to move the loop's time on without waiting for it.
using LoopClock = std::function<std::chrono::steady_clock::time_point()>;

struct EventLoopOptions {
  int idleTimeoutMs = -1;           // stop after this long without an event; -1 never
  // Drop a connection whose next frame is not complete this long after it was
  // accepted or last answered, or whose reader takes no reply bytes for this
  // long. Time spent in the handler, and time a connection is held back by
  // the frame budget, do not count.
  int frameTimeoutMs = 10000;
  // Served at once; further callers wait in the backlog, and when they do,
  // the least advanced connection that has had its chance to send is closed
  // to make room (docs/transport.md).
  int maxConnections = 64;
  // The bytes the buffers of incomplete frames may hold together. Past it
  // the loop stops reading the connections whose frames would grow further
  // (without closing them) until a frame completes or a connection closes,
  // except the most advanced frame, so that one larger than the budget still
  // completes, and a read that completes its frame (at most one chunk).
  // The events the decoded frames hold while a worker has them count
  // against the budget too, so that it covers every worker.
  std::size_t frameBufferBudget = kDefaultFrameBufferBudget;
  // 0: the loop thread runs the handler, one event at a time. N >= 1: N
  // threads run it, each on one event, while the loop goes on reading,
  // accepting and writing; replies go back as they are made, in any order.
  // A connection's next frame is read only after its reply is written.
  int workers = 0;
  // With workers: the events the loop thread answers itself (none when empty).
  EventFilter answerInLoop;
  // How long a retiring loop still takes callers (retire()).
  int retireGraceMs = kDefaultRetireGraceMs;
  // When the idle time passes: retire (true) rather than stop.
  bool retireWhenIdle = false;
  // The loop's clock (the seam for tests; null in the program).
  LoopClock clock;
};

// What the loop asks of the registration that leads callers to it: the
// registration's own for a listener that open() registered, a caller's for
// one that listen() opened. Each may be null.
struct RegistrationHooks {
  // Every kRegistrationCheckMs while in service: noErr while callers can
  // still reach this process; anything else, with *why naming what went,
  // ends the loop as stop() does (vanished()). The hook may retire() the
  // listener instead, for an executable a deploy replaced.
  std::function<OSErr(std::string* why)> check;
  // Retiring: withdraw the entry from the search by bundle path, keeping the
  // rest for the callers that found it.
  std::function<void()> retire;
  // After the grace, and when the listener closes: withdraw the rest (the
  // entry; the listener removes the socket file itself).
  std::function<void()> withdraw;
};

class EventListener {
 public:
  // Registers the calling process for bundlePath and listens on its socket;
  // the registration hooks are the registration's own.
  // paramErr when already open.
  // startedAs: the executable's version as the process found it at its
  // start (Registration::reserve).
  // processes: the processes that will serve the socket, recorded in the
  // entry (ProcessGroup forks them once open() returns). offersStreams: the
  // entry says the application answers in parts ("streams 1",
  // RegisteredProcess::takesStreams).
  OSErr open(const std::string& bundlePath, const ExecutableFile* startedAs = nullptr,
             int processes = 1, bool offersStreams = false);
  // Listens on socketPath for a registration that the caller keeps, which
  // the loop reaches through hooks; entry() stays empty. paramErr when
  // already open; bdNamErr for a path that does not fit a socket address.
  OSErr listen(const std::string& socketPath, RegistrationHooks hooks);
  // In a member of a process group (process_group.h), forked from the
  // registered process after open(): this process serves the group's
  // socket, and the registration and the socket file stay the registered
  // process's (neither is withdrawn or removed here). Its retiring is told
  // to the group through tellGroup; its wake descriptor is its own.
  // paramErr when not open.
  OSErr joinGroup(std::function<void()> tellGroup);
  // Serves events until stop() is called (the replies already made are
  // written first), the idle time passes or the registration vanishes (see
  // vanished()): noErr then. paramErr when not open, without a handler or
  // with options out of range; ioErr when poll fails. A peer's bad bytes
  // close only that peer's connection.
  //
  // Every kRegistrationCheckMs the loop checks its registration (the check
  // hook: its entry and socket still name it, Registration::verify). Once
  // they do not, no caller can reach it again: it stops as stop() does,
  // writing the replies in hand for at most a few seconds more, so that a
  // new instance takes its place. An executable replaced by a deploy
  // retires it once an instance of the new version has registered; until
  // then (and when the new version fails to start) it serves on.
  OSErr run(const EventHandler& handler, const EventLoopOptions& options);
  // Why the last run ended because the registration vanished; empty when it
  // ended otherwise.
  const std::string& vanished() const { return vanished_; }
  // Safe from the handler, from a worker and from a signal handler. Called
  // before run, run returns at once. The requests that workers hold are
  // answered first.
  void stop();
  // Retires this instance: withdraws the entry from the search by bundle
  // path at once, so that the next request launches a new instance, goes on
  // answering the callers that reach it for options.retireGraceMs, then
  // withdraws the rest and ends once the requests it holds are answered.
  // Safe from the handler, a worker and a signal handler; before run, run
  // retires as it starts.
  void retire();
  bool retiring() const { return retireAsked_; }
  // Events handed to workers and not yet answered.
  std::size_t inProgress() const { return inProgress_; }
  const RegisteredProcess& entry() const { return registration_.entry(); }

  EventListener() = default;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  ~EventListener();

 private:
  friend class EventLoop;
  friend class ProcessGroup;
  void wake();
  // Binds and listens at path: listenFd_ and socketPath_.
  OSErr bindAt(const std::string& path);
  OSErr makeWake();
  // Whether an instance of the version of the executable that lies there
  // now has registered for this bundle path.
  bool newVersionRegistered() const;

  // Kept for a listener that open() registered; the loop knows only hooks_.
  Registration registration_;
  RegistrationHooks hooks_;
  int listenFd_ = -1;
  std::string socketPath_;  // where listenFd_ listens
  bool member_ = false;     // joinGroup: the socket file is the group's
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> retireAsked_ = false;
  std::atomic<std::size_t> inProgress_ = 0;
  int wakeFd_ = -1;  // an eventfd that a worker, stop() or retire() writes to
  std::string vanished_;
};

}  // namespace trvk
