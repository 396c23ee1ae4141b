// Sealed memory files: large values that travel beside a frame as a
// descriptor instead of inside it (docs/wire-format.md, "Large values").
//
// A memory file is made writable, filled once and sealed: from then on
// neither its size nor its bytes can change, in this process or in any
// process it is sent to, so a receiver may read it in place. A receiver
// takes a descriptor from a peer only after checking that it is such a file,
// sealed, of the size the frame names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/mac_types.h"

namespace trvk {

// Values of this many bytes or more go out of band to a peer that takes
// them; smaller ones stay in the frame, where they cost less than a
// descriptor.
inline constexpr std::size_t kMemoryFileThreshold = std::size_t(64) << 10;

// The seals every memory file carries, and that a received one must carry.
int requiredMemoryFileSeals();

class MemoryFile {
 public:
  // A new file of size bytes, mapped for writing with its pages in place.
  // ioErr when the system gives none (no memfd, no descriptor, no memory).
  static OSErr create(std::size_t size, std::unique_ptr<MemoryFile>* out);
  // The same, filled from the descriptor source, a regular file or a pipe,
  // by the kernel (sendfile, splice): up to size bytes, *got of them before
  // the end of the stream. The pages are mapped only as they are read
  // later. paramErr when source is neither (the caller reads it itself).
  static OSErr createFrom(int source, std::size_t size, std::unique_ptr<MemoryFile>* out,
                          std::size_t* got);
  // A sealed copy of bytes (written with write(2): the copy's pages are never
  // mapped here).
  static OSErr copyOf(std::string_view bytes, std::shared_ptr<const MemoryFile>* out);
  // Takes over fd, a descriptor a peer sent, when it is a sealed memory file
  // of exactly size bytes, at most maxSize: errAECorruptData otherwise. fd is
  // closed on every failure.
  static OSErr adopt(int fd, std::uint64_t size, std::uint64_t maxSize,
                     std::shared_ptr<const MemoryFile>* out);

  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  // The writable mapping of a file not yet sealed (size() + 1 bytes, the last
  // one spare for a terminator); null once sealed.
  char* writable() const { return writable_; }
  // Ends the writing: drops the writable mapping, cuts the file to size bytes
  // (at most what it was made with) and seals it. ioErr when it fails.
  OSErr seal(std::size_t size);
  bool sealed() const { return writable_ == nullptr; }

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  // The bytes, read in place: a read-only mapping made on the first call
  // (memFullErr when it cannot be made). Valid while the file lives.
  OSErr view(std::string_view* bytes) const;
  // Copies count bytes from offset into to without mapping them: the copy is
  // the only place they take in this process.
  OSErr copyOut(std::size_t offset, void* to, std::size_t count) const;

 private:
  MemoryFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  // Makes the file size_ + 1 bytes long and maps it for writing.
  bool mapWritable();
  int fd_ = -1;
  std::size_t size_ = 0;
  char* writable_ = nullptr;
  std::size_t writableSize_ = 0;
  mutable std::once_flag mapped_;
  mutable const char* mapping_ = nullptr;
};

}  // namespace trvk
