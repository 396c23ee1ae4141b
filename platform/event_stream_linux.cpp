/*
 * Turns what a streamed body writes into parts of an answer, sent as frames on a socket or joined
 * into one string. A handler's answerInParts marks the reply and leaves the body in a per-thread
 * slot, and takeStreamBody empties that slot on the same thread. sendParts then runs the body
 * against a socket writer that fills a buffer, sends it when full or flushed, and closes the
 * stream with a last part. collectParts runs the same kind of body against a plain string instead.
 */
#include "platform/event_stream.h"

#include <sys/uio.h>

#include <exception>
#include <utility>
#include <vector>

#include "platform/frame_io.h"
#include "platform/wire_format.h"

namespace trvk {
namespace {

thread_local StreamBody pendingBody;

// Collects what a body writes, for a caller that takes no parts.
class Collector final : public PartWriter {
 public:
  bool write(std::string_view bytes) override {
    all_.append(bytes);
    return true;
  }
  bool flush() override { return true; }
  std::string take() { return std::move(all_); }

 private:
  std::string all_;
};

// Sends each part as a frame of its own on the connection.
class SocketWriter final : public PartWriter {
 public:
  SocketWriter(int fd, AEReturnID returnID, AETransactionID transactionID,
               std::chrono::milliseconds frameTimeout)
      : fd_(fd), returnID_(returnID), transactionID_(transactionID), frameTimeout_(frameTimeout) {}

  bool write(std::string_view bytes) override {
    // Each pass starts with held_ below kPartBytes, since a full buffer is sent and cleared at
    // once, so room is at least 1 and the loop advances. 150000 bytes written to an empty writer
    // go out as two parts of 65536, and 18928 stay held.
    while (!gone_ && !bytes.empty()) {
      const std::size_t room = kPartBytes - held_.size();
      const std::size_t take = std::min(room, bytes.size());
      held_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (held_.size() >= kPartBytes && !flush()) return false;
    }
    return !gone_;
  }
  bool flush() override { return send(true, nullptr); }
  // The last part: what is held, without 'more'; or, after a failure, one
  // that carries 'errn'.
  bool finish(const std::string* failure) { return send(false, failure); }
  bool gone() const { return gone_; }

 private:
  bool send(bool more, const std::string* failure) {
    if (gone_) return false;
    AppleEvent part;
    if (AECreateAppleEvent(kCoreEventClass, kAEAnswerPart, nullptr, returnID_, transactionID_,
                           &part) != noErr)
      return fail();
    // A failure part carries the error number and text alone: bytes still held are dropped, while
    // parts sent earlier stand.
    if (failure != nullptr) {
      if (AEPutParamSInt32(&part, keyErrorNumber, errAEEventFailed) != noErr ||
          AEPutParamPtr(&part, keyErrorString, typeChar, failure->data(), Size(failure->size())) !=
              noErr)
        return fail();
    } else if (!held_.empty() && AEPutParamPtr(&part, keyDirectObject, typeChar, held_.data(),
                                               Size(held_.size())) != noErr) {
      return fail();
    }
    if (more && AEPutParamPtr(&part, keyMoreFollows, typeTrue, nullptr, 0) != noErr) return fail();
    held_.clear();
    std::string frame;
    if (encodeFrame(part, FrameKind::reply, &frame) != noErr) return fail();
    std::vector<iovec> pieces{iovec{frame.data(), frame.size()}};
    // The deadline is set anew for each part, so frameTimeout_ limits one send and not the whole
    // stream.
    if (sendSegments(fd_, std::move(pieces), SteadyClock::now() + frameTimeout_,
                     FileMessage({})) != noErr)
      return fail();
    return true;
  }
  // Any failure, in building a part as in sending it, ends the stream for good: gone_ is never
  // reset, so later writes and flushes return false at once.
  bool fail() {
    gone_ = true;
    held_.clear();
    return false;
  }

  const int fd_;
  const AEReturnID returnID_;
  const AETransactionID transactionID_;
  const std::chrono::milliseconds frameTimeout_;
  std::string held_;
  bool gone_ = false;
};

}  // namespace

bool eventTakesParts(const AppleEvent& event) {
  DescType type = typeNull;
  Size size = 0;
  return AESizeOfParam(&event, keyTakesParts, &type, &size) == noErr && type == typeTrue;
}

void answerInParts(AppleEvent* reply, StreamBody body) {
  if (reply == nullptr || !body) return;
  // The mark goes on before the body is stored, so a reply that could not be marked leaves no new
  // body pending.
  if (AEPutParamPtr(reply, keyMoreFollows, typeTrue, nullptr, 0) != noErr) return;
  pendingBody = std::move(body);
}

// The exchange leaves the slot empty, so a body is not taken twice.
StreamBody takeStreamBody() { return std::exchange(pendingBody, StreamBody()); }

std::string collectParts(const StreamBody& body) {
  Collector collector;
  if (body) body(collector);
  return collector.take();
}

bool sendParts(int fd, AEReturnID returnID, AETransactionID transactionID, const StreamBody& body,
               std::chrono::milliseconds frameTimeout) {
  SocketWriter writer(fd, returnID, transactionID, frameTimeout);
  std::string failure;
  bool failed = false;
  // An empty body throws std::bad_function_call here and ends the stream with 'errn' like any
  // other exception.
  try {
    body(writer);
  } catch (const std::exception& e) {
    failure = e.what();
    failed = true;
  } catch (...) {
    failure = "the stream failed";
    failed = true;
  }
  // A body may return normally after a failed write, so the writer is asked, not the body.
  if (writer.gone()) return false;
  return writer.finish(failed ? &failure : nullptr);
}

}  // namespace trvk
