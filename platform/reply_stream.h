// A streamed answer on the caller's side: the parts an application sends
// after a reply that says more follows (docs/wire-format.md, "Streamed
// answers"). The send (event_transport.h) hands the connection over once
// the first reply has come; the caller reads the parts one at a time, so
// that it holds no more than the part in hand.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/apple_events.h"
#include "platform/fd.h"
#include "platform/frame_io.h"
#include "platform/mac_types.h"

namespace trvk {

// Reads one answer frame on fd: a reply (kind 2) of class 'aevt' and id
// expectedID that answers returnID, waiting at most until the deadline.
// firstRead as FrameReader's: a caller that may read further frames on the
// connection reads the header alone first. takesFiles: frames of version 2
// are taken. errAETimeout, errAEWaitCanceled (hangUpWatch hung up),
// connectionInvalid (the peer closed), errAECorruptData, errAEReplyNotValid
// (no reply, another id, or another event's), memFullErr.
OSErr readAnswerFrame(int fd, AEReturnID returnID, AEEventID expectedID, bool takesFiles,
                      std::size_t firstRead, SteadyClock::time_point deadline, int hangUpWatch,
                      AppleEvent* out);

// Whether an answer says that another part follows it: it holds
// keyMoreFollows of type 'true' and no 'errn' (a failure ends the stream).
bool moreFollows(const AppleEvent& answer);

class ReplyStream {
 public:
  ReplyStream() = default;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // The send's hand-over: fd carries the parts that answer returnID.
  void begin(Fd fd, AEReturnID returnID, bool takesFiles);
  // Whether parts are still to come: begun, and neither ended nor closed.
  bool open() const { return fd_.get() >= 0; }

  // Reads the next part into *part, waiting at most until the deadline: the
  // stream's limit is the silence between parts. The part that holds no
  // keyMoreFollows (or an 'errn') is the last: the stream is closed behind
  // it. Any error closes the stream too; the caller then ends the answer
  // where it stands.
  OSErr next(AppleEvent* part, SteadyClock::time_point deadline, int hangUpWatch = -1);

  // Ends the stream before its last part (the client has gone): the
  // connection closes, and the application's next write of a part fails.
  void close() { fd_.reset(); }

 private:
  Fd fd_;
  AEReturnID returnID_ = 0;
  bool takesFiles_ = false;
};

}  // namespace trvk
