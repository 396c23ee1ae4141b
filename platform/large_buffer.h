// Large request and reply buffers: filled once, front to back, and each of
// them may hold a body of many megabytes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trvk {

// Blocks below this are left as they are: a huge page only pays for itself
// when the block spans several of them.
constexpr std::size_t kLargeBufferThreshold = std::size_t(4) << 20;
constexpr std::size_t kHugePageSize = std::size_t(2) << 20;

// Asks for transparent huge pages over the whole 2 MiB pages inside a block
// not yet written. Filling 100 MB in 4 KiB pages takes 25600 page faults; in
// huge pages it takes 50, and that is most of the cost of a large body. Only
// advice: where the system has no huge pages the call changes nothing.
inline void adviseLargeBuffer(void* block, std::size_t size) {
  if (block == nullptr || size < kLargeBufferThreshold) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePageSize - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A copy of bytes in a string whose block is advised before it is written.
// Throws std::bad_alloc as std::string does.
inline std::string copyLargeBytes(std::string_view bytes) {
  std::string copy;
  if (bytes.size() >= kLargeBufferThreshold) {
    copy.reserve(bytes.size());
    adviseLargeBuffer(copy.data(), bytes.size());
  }
  copy.assign(bytes.data(), bytes.size());
  return copy;
}

}  // namespace trvk
