// Carrying events to applications and their replies back, over the Unix-domain
// socket each application registered (process_manager.h): the caller's side.
// The application's side, the listener, is event_listener.h (included here
// for the programs that use both); the frame I/O both use is frame_io.h.
#pragma once

#include "platform/apple_events.h"
#include "platform/connection_pool.h"
#include "platform/event_listener.h"
#include "platform/mac_types.h"
#include "platform/process_manager.h"
#include "platform/reply_stream.h"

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
// This form reads the target's entry from the registry (lookupProcess).
OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                    long timeOutInTicks);

// What the request steps know of a send beyond the event.
struct SendRoute {
  // The target's entry as the launcher's search has just read it; null to
  // read it from the registry. Used only when it is the entry of the event's
  // target. Not read again, so the process may have ended since the search:
  // the send checks as it connects that this process still listens there.
  const RegisteredProcess* entry = nullptr;
  // A resident server's connection to the web server (-1 for none): once its
  // peer has closed it (a hang-up), the send gives up with errAEWaitCanceled
  // instead of waiting for an answer that nobody would read. A peer that
  // only stops sending is no hang-up.
  int hangUpWatch = -1;
  // A caller that sends many events: the connections it keeps open to the
  // applications (null: one connection per event, closed after it). A send
  // that waits for its reply takes a kept connection to the target's
  // instance when there is one, and keeps its connection once the reply is
  // read, unless a memory file went either way (the application holds an
  // event's files until the next frame on that connection). A kept
  // connection the application has closed meanwhile fails the send of the
  // event before the application could read it whole, and the event goes
  // again on a new connection, checked as every new one is; once the event
  // is written, a failure is the send's (nothing is sent twice).
  ConnectionPool* pool = nullptr;
  // A caller that relays an answer in parts as they come (null: one reply).
  // The send then reads the reply's header alone first, never past the
  // reply; when the target's entry offers streams and the reply says more
  // follows (moreFollows), the connection goes to *stream for the parts
  // instead of to the pool. The event must carry keyTakesParts for the
  // application to stream; the caller puts it only for an entry that
  // offers streams (RegisteredProcess::takesStreams).
  ReplyStream* stream = nullptr;
};

// AESendMessage along route.
OSErr sendEventVia(const SendRoute& route, const AppleEvent* event, AppleEvent* reply,
                   AESendMode sendMode, long timeOutInTicks);

}  // namespace trvk
