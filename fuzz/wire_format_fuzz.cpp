// The frame decoder on arbitrary bytes, as a peer may send them. A frame that
// decodes must encode back to the same bytes, both ways the encoder writes it,
// and decode again; one that does not decode must leave the event untouched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/apple_events.h"
#include "platform/wire_format.h"

using trvk::fuzz::require;

namespace {

// Takes the raw input before any decoding, so short and corrupt headers are checked as well as
// good ones.
void checkHeader(std::string_view bytes) {
  bool needMore = false;
  trvk::FrameKind kind = trvk::FrameKind::event;
  std::uint32_t bodyLength = 0;
  const trvk::OSErr err = trvk::parseFrameHeader(bytes, &needMore, &kind, &bodyLength);
  require(err == trvk::noErr || err == trvk::errAECorruptData, "header: only corrupt is an error");
  // The equality works both ways: one byte short of kFrameHeaderSize must ask for more, and
  // exactly that size must not.
  require(needMore == (bytes.size() < trvk::kFrameHeaderSize), "header: need more below 12 bytes");
  // kind and bodyLength are looked at just when the header is whole and accepted.
  if (err == trvk::noErr && !needMore) {
    require(bodyLength >= trvk::kEventHeaderSize && bodyLength <= trvk::kMaxFrameBody,
            "header: body length within its limits");
    require(kind == trvk::FrameKind::event || kind == trvk::FrameKind::reply, "header: known kind");
  }
}

void checkRoundTrip(std::string_view bytes, trvk::FrameKind kind, const trvk::AppleEvent& event) {
  std::string again;
  require(trvk::encodeFrame(event, kind, &again) == trvk::noErr, "re-encode succeeds");
  require(again == bytes, "re-encode gives the same bytes");

  // The segments are views and own no bytes, so what they point into must stay alive and unchanged
  // until they are joined.
  std::string heads;
  std::vector<std::string_view> segments;
  require(trvk::encodeFrameSegments(event, kind, &heads, &segments) == trvk::noErr,
          "segments encode");
  std::string joined;
  for (std::string_view piece : segments) {
    // Joining would hide an empty segment, so each one is tested before it is appended.
    require(!piece.empty(), "no empty segment");
    joined.append(piece);
  }
  require(joined == bytes, "segments give the same bytes");

  trvk::AppleEvent second;
  // Starting from event means that, for a reply frame, the comparison below also shows that
  // decodeFrame set the kind.
  trvk::FrameKind secondKind = trvk::FrameKind::event;
  require(trvk::decodeFrame(again, &secondKind, &second) == trvk::noErr, "decodes again");
  require(secondKind == kind, "decodes again to the same kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = trvk::fuzz::asText(data, size);
  checkHeader(bytes);

  trvk::AppleEvent event;
  trvk::FrameKind kind = trvk::FrameKind::event;
  const trvk::OSErr err = trvk::decodeFrame(bytes, &kind, &event);
  if (err != trvk::noErr) {
    require(err == trvk::errAECorruptData || err == trvk::memFullErr, "decode: corrupt or no memory");
    // The event was fresh before the call, so a null type and no data handle show that a failed
    // decode left nothing half built in it.
    require(event.descriptorType == trvk::typeNull && !event.dataHandle,
            "a refused frame leaves the event as it was");
    return 0;
  }
  // Starting at -1 makes a call that reports success without setting the count fail the lower
  // bound.
  long count = -1;
  require(trvk::AECountParams(&event, &count) == trvk::noErr && count >= 0 &&
              count <= long(trvk::kMaxParams),
          "parameter count within its limit");
  checkRoundTrip(bytes, kind, event);
  return 0;
}
