// Carrying events to applications and their replies back, over the Unix-domain
// socket each application registered (process_manager.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/apple_events.h"
#include "platform/mac_types.h"
#include "platform/process_manager.h"

namespace trvk {

// Sends event to the application its target names and, with kAEWaitReply,
// waits for the reply at most timeOutInTicks (1/60 s each, at least 0). With
// kAENoReply it returns once the event is written; any other mode is
// errAEUnknownSendMode. errAETimeout when no reply came in time; procNotFound
// at once when the event has no target, the target is gone, or its socket is
// held by a process other than the registered one or by another user;
// errAEWrongDataType for a target that is no 'psn '; connectionInvalid at once
// when the application closes without replying; errAECorruptData for a
// malformed reply; errAEReplyNotValid for a frame that is no reply or answers
// another event. A reply that carries the handler's 'errn' is a reply like
// any other: noErr. docs/transport.md gives the connection rules.
// A resident server's connection to the web server, for the calling thread:
// once its peer has closed it (a hang-up; -1 for none, the default), the
// thread's AESendMessage gives up with errAEWaitCanceled instead of waiting
// for an answer that nobody would read. A peer that only stops sending is
// no hang-up.
void setHangUpWatch(int fd);

OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                    long timeOutInTicks);

// The application side: a registered listening socket and the loop that
// serves the events that arrive on it, one at a time.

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
};

// Handles one event. The reply is created (class 'aevt', id 'ansr', the
// event's ids); the handler puts its parameters. A nonzero result is sent as
// 'errn' unless the handler put one itself.
using EventHandler = std::function<OSErr(const AppleEvent& event, AppleEvent* reply)>;

class EventListener {
 public:
  // Registers the calling process for bundlePath and listens on its socket.
  // paramErr when already open.
  // startedAs: the executable's version as the process found it at its
  // start (Registration::reserve).
  OSErr open(const std::string& bundlePath, const ExecutableFile* startedAs = nullptr);
  // Serves events until stop() is called (the replies already made are
  // written first), the idle time passes or the registration vanishes (see
  // vanished()): noErr then. paramErr when not open, without a handler or
  // with options out of range; ioErr when poll fails. A peer's bad bytes
  // close only that peer's connection.
  //
  // Every kRegistrationCheckMs the loop checks that its entry and socket
  // still name it (Registration::verify). Once they do not, no caller can
  // reach it again: it stops as stop() does, writing the replies in hand for
  // at most a few seconds more, so that a new instance takes its place.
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
  Registration registration_;
  int listenFd_ = -1;
  void wake();

  std::atomic<bool> stopping_ = false;
  std::atomic<bool> retireAsked_ = false;
  std::atomic<std::size_t> inProgress_ = 0;
  int wakeFd_ = -1;  // an eventfd that a worker, stop() or retire() writes to
  std::string vanished_;
};

}  // namespace trvk
