// A streamed answer on the application's side (docs/wire-format.md,
// "Streamed answers"): a handler names a body that writes the answer in
// parts after its reply, and the listener sends each part as the body
// flushes it. The caller's side is reply_stream.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/apple_events.h"
#include "platform/mac_types.h"

namespace trvk {

// The most bytes a writer holds before it sends them as a part of its own:
// a body that never flushes still goes out in parts of this size.
inline constexpr std::size_t kPartBytes = 64 * 1024;

// What a streamed body writes with. write adds bytes to the part in hand
// (sent on its own once it holds kPartBytes); flush sends the part in hand,
// or an empty part when it holds none (a sign of life within the caller's
// silence limit). Both give false once the caller has gone (the client hung
// up): the body should return then; what it writes after is dropped.
class PartWriter {
 public:
  virtual ~PartWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
};

using StreamBody = std::function<void(PartWriter& out)>;

// Whether a request event's sender relays an answer in parts: it carries
// keyTakesParts of type 'true'.
bool eventTakesParts(const AppleEvent& event);

// Called by a handler on its reply: the answer goes on after the reply, in
// the parts body writes, the reply's direct object being the first part.
// Puts keyMoreFollows on the reply. Only for an event that takes parts
// (eventTakesParts); the handler collects the parts itself for any other
// (collectParts).
void answerInParts(AppleEvent* reply, StreamBody body);

// The body the last answerInParts on this thread named, taken (empty when
// none): answerEvent's, right after the handler.
StreamBody takeStreamBody();

// The bytes body writes, joined: the answer whole, for a caller that takes
// no parts.
std::string collectParts(const StreamBody& body);

// Runs body and sends what it writes on fd as the parts of the answer to
// returnID/transactionID, each within frameTimeout (the caller must take a
// part's bytes by then), then the last part; a body that throws ends the
// stream with a part that carries 'errn'. false when the caller went away
// (or stopped reading) before the last part: the connection is then done
// for. fd may be non-blocking.
bool sendParts(int fd, AEReturnID returnID, AETransactionID transactionID, const StreamBody& body,
               std::chrono::milliseconds frameTimeout);

}  // namespace trvk
