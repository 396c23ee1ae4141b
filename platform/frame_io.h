// The frame I/O both sides of the event transport use: the wait for a
// socket, the segment sender, the frame reader and the passing of memory
// files beside a frame (SCM_RIGHTS); descriptors are held by Fd (fd.h).
// docs/wire-format.md gives the frame layout; the caller's side is
// event_transport_linux.cpp, the application's side event_listener_linux.cpp.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/mac_types.h"
#include "platform/memory_file.h"
#include "platform/wire_format.h"

namespace trvk {

using SteadyClock = std::chrono::steady_clock;

// The most a single read adds to a frame buffer: a buffer grows only by what
// has arrived plus this, whatever length a header claims.
inline constexpr std::size_t kReadChunk = 256 * 1024;

// Milliseconds until `at`, rounded up so that a poll never wakes just short
// of a deadline and spins; 0 once it has passed.
int msUntil(SteadyClock::time_point at, SteadyClock::time_point now);

// Waits until fd is ready for events or the deadline passes. Readiness
// includes hang-up and error: the next read or write then says which. A
// hang-up of hangUpWatch (a connection to the web server; -1 for none) ends
// the wait with errAEWaitCanceled. A peer that only stops sending is no
// hang-up.
OSErr waitFor(int fd, short events, SteadyClock::time_point deadline, int hangUpWatch = -1);

bool peerCredentials(int fd, ucred* cred);
bool setBlocking(int fd, bool blocking);
// bdNamErr for a path that is empty or does not fit sockaddr_un.
OSErr socketAddress(const std::string& path, sockaddr_un* address);

// The control message that sends descriptors with the first byte of a frame.
class FileMessage {
 public:
  explicit FileMessage(const std::vector<std::shared_ptr<const MemoryFile>>& files);
  // Attaches the descriptors to message, once: after a send took any byte
  // they are on their way.
  void attach(msghdr* message) const;
  void markSent() { sent_ = true; }

 private:
  std::vector<char> buffer_;
  bool sent_ = false;
};

// Writes every byte of the segments in order, as the socket takes them,
// waiting for room until the deadline; the files go with the first byte.
OSErr sendSegments(int fd, std::vector<iovec> pieces, SteadyClock::time_point deadline,
                   FileMessage files, int hangUpWatch = -1);

// Adds a descriptor of each file to *kept. One that cannot be had is let go
// at once, which is only slower.
void keepFiles(const std::vector<std::shared_ptr<const MemoryFile>>& files, std::vector<Fd>* kept);

// A frame arriving in pieces: the header first, then exactly the body it
// announces. The buffer grows only as bytes arrive, by at most kReadChunk past
// them, so a length that a header merely claims reserves nothing.
class FrameReader {
 public:
  // A reader of the only frame a connection brings (a reply) may ask for the
  // first `firstRead` bytes at once, past the header, so that a short frame
  // comes in one read; anything that follows the frame is dropped. A reader
  // of a stream of frames reads the header alone first, never past a frame.
  // takesFiles: frames of version 2 are read, with the descriptors that come
  // with them; otherwise a frame that brings a descriptor is malformed.
  FrameReader() = default;
  explicit FrameReader(std::size_t firstRead, bool takesFiles = false)
      : firstRead_(firstRead), takesFiles_(takesFiles) {}

  // Reads what the socket holds of the current frame, never past its end
  // but for the first read above. noErr when bytes came (or none were
  // waiting: *wouldBlock); connectionInvalid at end of stream;
  // errAECorruptData for a bad header; memFullErr.
  OSErr readSome(int fd, bool* wouldBlock);

  bool headerRead() const { return headerRead_; }
  bool complete() const { return headerRead_ && filled_ == want_; }
  // The bytes of the current frame that came, and that are still to come (of
  // the header, until that is read).
  std::size_t received() const { return filled_; }
  std::size_t remaining() const { return want_ - filled_; }
  // The memory the buffer holds, and what the next readSome may add to it.
  std::size_t held() const { return capacity_; }
  std::size_t growth() const {
    return filled_ < capacity_ ? 0 : std::min(want_, filled_ + kReadChunk) - capacity_;
  }
  std::string_view frame() const { return std::string_view(buffer_.get(), filled_); }
  FrameKind kind() const { return kind_; }
  std::uint16_t version() const { return version_; }
  // The descriptors that came with the frame, for its decode.
  ReceivedFiles* files() { return takesFiles_ ? &files_ : nullptr; }
  void clear() { *this = FrameReader(firstRead_, takesFiles_); }

 private:
  bool takeFiles(msghdr* message);
  OSErr takeHeader();

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> buffer_;  // bytes 0..filled_ hold the frame so far
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
  std::size_t want_ = kFrameHeaderSize;
  bool headerRead_ = false;
  FrameKind kind_ = FrameKind::event;
  std::uint16_t version_ = kWireVersion;
  std::size_t firstRead_ = kFrameHeaderSize;
  bool takesFiles_ = false;
  ReceivedFiles files_;
};

}  // namespace trvk
