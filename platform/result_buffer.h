// The block an application's answer is fetched into and written out from.
//
// A small block comes from the heap. A block of kLargeBufferThreshold bytes
// or more is a private mapping of its own, and a fetch from a sealed memory
// file maps the file's whole pages into it copy-on-write instead of copying
// them: the block reads as the file's bytes without filling fresh memory,
// and a run of it can be written out by the kernel straight from the file.
// Either way the block behaves as plain memory of its size: it may be read
// and written anywhere, and the bytes behind what was fetched read as zero
// in a mapped block and as whatever the heap gave in a small one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "platform/mac_types.h"
#include "platform/memory_file.h"

namespace trvk {

class ResultBuffer {
 public:
  ResultBuffer() = default;
  // Takes over a heap block of size bytes (null: an empty buffer).
  ResultBuffer(std::unique_ptr<char[]> heap, std::size_t size);
  // size bytes, uninitialised: heap below kLargeBufferThreshold, a mapping
  // of its own above. Empty when memory is short.
  static ResultBuffer allocate(std::size_t size);

  ResultBuffer(ResultBuffer&& other) noexcept;
  ResultBuffer& operator=(ResultBuffer&& other) noexcept;
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;
  ~ResultBuffer();

  char* get() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  friend bool operator==(const ResultBuffer& buffer, std::nullptr_t) { return !buffer; }

  // Puts the first count bytes of file at the start of the block: mapped
  // when the block is a mapping and the file is sealed, else copied.
  // paramErr when count exceeds the block or the file; ioErr or memFullErr
  // when the system fails, and the block's bytes are then undefined.
  OSErr fillFrom(std::shared_ptr<const MemoryFile> file, std::size_t count);

  // Writes count bytes of the block from offset to out by the kernel, from
  // the memory file they were mapped from, after flushing out: the file's
  // bytes, which are the block's where the caller has not written into the
  // block since the fill. Returns how
  // many it wrote: 0 for a run shorter than kMemoryFileThreshold (a write
  // of it costs less than the flush), when the bytes did not all come from
  // the file, out has
  // no descriptor or the kernel will not, fewer when it stopped part way
  // (the caller writes the rest itself, and meets the same error).
  std::size_t writeOut(std::size_t offset, std::size_t count, std::FILE* out) const;

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  // Whether data_ is a mapping of its own (munmap) or a heap block (delete[]).
  bool mapped_ = false;
  // The sealed file whose first sourceSize_ bytes are the block's first ones.
  std::shared_ptr<const MemoryFile> source_;
  std::size_t sourceSize_ = 0;
};

}  // namespace trvk
