// Carrying events to applications and their replies back, over the Unix-domain
// socket each application registered (process_manager.h).
#pragma once

#include <functional>
#include <string>

#include "platform/apple_events.h"
#include "platform/mac_types.h"
#include "platform/process_manager.h"

namespace trvk {

// Sends event to the application its target names and, with kAEWaitReply,
// waits for the reply at most timeOutInTicks. errAETimeout when no reply came
// in time; procNotFound at once when the target is gone or its socket is held
// by another process or user; connectionInvalid at once when it closes
// without replying; errAECorruptData for a malformed reply. A reply that
// carries the handler's 'errn' is a reply like any other: noErr.
OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                    long timeOutInTicks);

// The application side: a registered listening socket and the loop that
// serves the events that arrive on it, one at a time.
struct EventLoopOptions {
  int idleTimeoutMs = -1;           // stop after this long without an event; -1 never
  int frameTimeoutMs = 10000;       // drop a connection whose frame is not complete by then
  int maxConnections = 64;          // further connections wait in the backlog
};

// Handles one event. The reply is created (class 'aevt', id 'ansr', the
// event's ids); the handler puts its parameters. A nonzero result is sent as
// 'errn' unless the handler put one itself.
using EventHandler = std::function<OSErr(const AppleEvent& event, AppleEvent* reply)>;

class EventListener {
 public:
  // Registers the calling process for bundlePath and listens on its socket.
  OSErr open(const std::string& bundlePath);
  // Serves events until stop() is called (the reply to the current event is
  // sent first) or the idle time passes. noErr then.
  OSErr run(const EventHandler& handler, const EventLoopOptions& options);
  void stop() { stopping_ = true; }
  const RegisteredProcess& entry() const { return registration_.entry(); }

  EventListener() = default;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  ~EventListener();

 private:
  Registration registration_;
  int listenFd_ = -1;
  bool stopping_ = false;
};

}  // namespace trvk
