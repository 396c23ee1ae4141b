// Result buffers on Linux: private anonymous mappings that a sealed memory
// file's pages replace copy-on-write (mmap MAP_FIXED), written out with
// sendfile.
#include "platform/result_buffer.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "platform/large_buffer.h"

namespace trvk {
namespace {

std::size_t pageSize() {
  static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
  return size;
}

// One sendfile moves at most this much (the kernel's own cap is a little
// under 2 GiB).
constexpr std::size_t kMostPerSend = std::size_t(1) << 30;

}  // namespace

ResultBuffer::ResultBuffer(std::unique_ptr<char[]> heap, std::size_t size)
    : data_(heap.release()), size_(data_ != nullptr ? size : 0) {}

ResultBuffer ResultBuffer::allocate(std::size_t size) {
  if (size < kLargeBufferThreshold) {
    return ResultBuffer(std::unique_ptr<char[]>(new (std::nothrow) char[size]), size);
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return ResultBuffer();
  adviseLargeBuffer(map, size);
  ResultBuffer buffer;
  buffer.data_ = static_cast<char*>(map);
  buffer.size_ = size;
  buffer.mapped_ = true;
  return buffer;
}

ResultBuffer::ResultBuffer(ResultBuffer&& other) noexcept { *this = std::move(other); }

ResultBuffer& ResultBuffer::operator=(ResultBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    source_ = std::move(other.source_);
    sourceSize_ = std::exchange(other.sourceSize_, 0);
  }
  return *this;
}

ResultBuffer::~ResultBuffer() { release(); }

void ResultBuffer::release() {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, size_);
    } else {
      delete[] data_;
    }
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  source_.reset();
  sourceSize_ = 0;
}

OSErr ResultBuffer::fillFrom(std::shared_ptr<const MemoryFile> file, std::size_t count) {
  if (!file || count > size_ || count > file->size()) return paramErr;
  source_.reset();
  sourceSize_ = 0;
  // Only a sealed file may lend its pages: its bytes can change no more,
  // and it cannot shrink under the mapping. A file still being written is
  // copied, as is any block of the heap.
  const std::size_t whole = count & ~(pageSize() - 1);
  if (!mapped_ || !file->sealed() || whole == 0) return file->copyOut(0, data_, count);

  void* map = ::mmap(data_, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, file->fd(), 0);
  if (map == MAP_FAILED) {
    // The range may be left without memory: give it fresh pages again and
    // copy instead.
    map = ::mmap(data_, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0);
    if (map == MAP_FAILED) return memFullErr;
    return file->copyOut(0, data_, count);
  }
  // The part page behind the whole ones is copied into the block's own
  // memory, so that the bytes behind it stay the block's, zero and writable.
  if (OSErr err = file->copyOut(whole, data_ + whole, count - whole); err != noErr) return err;
  source_ = std::move(file);
  sourceSize_ = count;
  return noErr;
}

std::size_t ResultBuffer::writeOut(std::size_t offset, std::size_t count, std::FILE* out) const {
  if (!source_ || offset > sourceSize_ || count > sourceSize_ - offset ||
      count < kMemoryFileThreshold)
    return 0;
  const int fd = ::fileno(out);
  if (fd < 0 || std::fflush(out) != 0) return 0;
  std::size_t done = 0;
  while (done < count) {
    off_t at = off_t(offset + done);
    const std::size_t chunk = std::min(count - done, kMostPerSend);
    const ssize_t n = ::sendfile(fd, source_->fd(), &at, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

}  // namespace trvk
