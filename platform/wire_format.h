// The wire format of events and replies between trvk and applications.
//
// Every integer is big-endian. A frame is a 12-byte header and a body:
//
//   header  bytes 0-3   magic "TRVK" (0x54 0x52 0x56 0x4B)
//           bytes 4-5   version, 1
//           bytes 6-7   kind: 1 an event, 2 a reply
//           bytes 8-11  body length B, at most kMaxFrameBody
//   body    bytes 0-3   event class            (a reply: 'aevt')
//           bytes 4-7   event id               (a reply: 'ansr')
//           bytes 8-9   return id, signed      (a reply: the event's)
//           bytes 10-13 transaction id, signed (a reply: the event's)
//           bytes 14-17 parameter count N, at most kMaxParams
//           N times:    keyword (4), descriptor type (4), data length L (4), L data bytes
//
// The parameters fill the body exactly; a keyword stands at most once. A reply
// carries the answer as keyDirectObject ('----'), or, when the handler failed,
// keyErrorNumber ('errn', typeSInt32) and optionally keyErrorString ('errs',
// 'TEXT'). docs/wire-format.md is the same specification for other languages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/apple_events.h"
#include "platform/mac_types.h"
#include "platform/memory_file.h"

namespace trvk {

inline constexpr std::uint32_t kWireMagic = fourCharCode("TRVK");
inline constexpr std::uint16_t kWireVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::size_t kEventHeaderSize = 18;
inline constexpr std::size_t kParamHeaderSize = 12;
// Large enough for a 100 MB upload and its environment, small enough that a
// claimed length can never make a peer reserve more than it will accept.
inline constexpr std::uint32_t kMaxFrameBody = 1u << 30;
// More than any event carries (a request has 22); bounds the decoder's work.
inline constexpr std::uint32_t kMaxParams = 1024;

// Version 2 frames may carry large values as references to sealed memory
// files that travel beside the frame (SCM_RIGHTS), one descriptor per
// reference, in the order of the references. An event of version 2 also
// says that its sender takes a reply of version 2. Only a peer that offers
// them is sent such frames (docs/wire-format.md, "Large values").
inline constexpr std::uint16_t kWireVersionFiles = 2;
// A reference record: its type is this, its 12 data bytes the value's own
// type (4) and its size in bytes (8).
inline constexpr DescType typeMemoryFileReference = fourCharCode("mfil");
inline constexpr std::size_t kReferenceDataSize = 12;
// The most descriptors one frame may bring; a frame with more is malformed.
inline constexpr std::size_t kMaxFrameFiles = 16;

enum class FrameKind : std::uint16_t { event = 1, reply = 2 };

// Descriptors that arrived with a frame. Owned: each one a decode does not
// take is closed, at the latest with this object.
class ReceivedFiles {
 public:
  ReceivedFiles() = default;
  ReceivedFiles(const ReceivedFiles&) = delete;
  ReceivedFiles& operator=(const ReceivedFiles&) = delete;
  ReceivedFiles(ReceivedFiles&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  ReceivedFiles& operator=(ReceivedFiles&& other) noexcept;
  ~ReceivedFiles() { clear(); }

  // Takes fd over (false, and fd closed, when kMaxFrameFiles are held).
  bool add(int fd);
  std::size_t size() const { return fds_.size(); }
  bool empty() const { return fds_.empty(); }
  // Hands the i-th descriptor over (-1 when taken before).
  int take(std::size_t i);
  void clear();

 private:
  std::vector<int> fds_;
};

// Appends event's frame to *out. paramErr for a kind that is neither event nor
// reply or a body over kMaxFrameBody; errAENotAEDesc or errAEWrongDataType
// when event is no event; memFullErr when *out cannot grow.
// With files: a version 2 frame whose memory-file parameters go as
// references, the files appended to *files in their order (to be sent beside
// the frame); without, every value goes in the frame.
OSErr encodeFrame(const AppleEvent& event, FrameKind kind, std::string* out,
                  std::vector<std::shared_ptr<const MemoryFile>>* files = nullptr);

// The same frame without copying any parameter's data: *heads is replaced by
// the header, event header and parameter headers, and *segments by views that,
// written in order (writev), form the frame. The views point into *heads and
// into event's parameters: they stay valid while neither is changed, moved or
// disposed of. No segment is empty. Results as encodeFrame.
OSErr encodeFrameSegments(const AppleEvent& event, FrameKind kind, std::string* heads,
                          std::vector<std::string_view>* segments,
                          std::vector<std::shared_ptr<const MemoryFile>>* files = nullptr);

// Reads a frame header from the first bytes of a stream. noErr with the kind
// and body length once 12 bytes are there; *needMore set (and noErr) while
// fewer are; errAECorruptData for a wrong magic, version or kind, or a body
// length over kMaxFrameBody or under kEventHeaderSize. Bytes past the header
// are not looked at, so a stream reader may pass all it has.
// With version: versions 1 and 2 are taken and *version says which;
// without, version 1 alone.
OSErr parseFrameHeader(std::string_view bytes, bool* needMore, FrameKind* kind,
                       std::uint32_t* bodyLength, std::uint16_t* version = nullptr);

// Decodes one complete frame (header and body, nothing more) into *event,
// which gets a copy of every parameter and no target. errAECorruptData for
// anything malformed, memFullErr when the copy cannot be made; *event is left
// as it was on either. Never reads outside frame, and never allocates more
// than frame holds.
//
// With files (the descriptors that came with the frame): a frame of version
// 2 is taken too, and each reference takes the next descriptor, which must
// be a sealed memory file of the size the reference names
// (MemoryFile::adopt); a frame with fewer or more descriptors than
// references, or with any descriptor at all in version 1, is malformed. The
// value sizes count against kMaxFrameBody as if they stood in the frame.
// Every descriptor is taken or closed, whatever the result.
OSErr decodeFrame(std::string_view frame, FrameKind* kind, AppleEvent* event,
                  ReceivedFiles* files = nullptr);

}  // namespace trvk
