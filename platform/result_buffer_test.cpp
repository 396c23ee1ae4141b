// Result buffers against real memory files, pipes and files.
#include "platform/result_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/large_buffer.h"

namespace trvk {
namespace {

// Bytes that tell every position from its neighbours.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // 131 is odd, so the first term runs through all 256 byte values before it repeats. The second
  // shifts each block of 4096 by one, so that a page put in another's place shows: position 0
  // holds 0 and position 4096 holds 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

std::shared_ptr<const MemoryFile> sealedFile(const std::string& bytes) {
  std::shared_ptr<const MemoryFile> file;
  EXPECT_EQ(MemoryFile::copyOf(bytes, &file), noErr);
  return file;
}

// What out's descriptor received, read back from its start.
std::string readBack(std::FILE* out) {
  // Without the flush, bytes stdio still holds would be missing, as the loop below reads the
  // descriptor itself.
  std::fflush(out);
  std::string bytes;
  char chunk[65536];
  ::lseek(::fileno(out), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(::fileno(out), chunk, sizeof chunk)) > 0;) bytes.append(chunk, std::size_t(n));
  return bytes;
}

TEST(ResultBufferTest, FillHoldsTheFileBytesAndBehavesAsPlainMemory) {
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"small, on the heap", 1000},
      {"large, whole pages", kLargeBufferThreshold + 4 * page},
      {"large, a part page at the end", kLargeBufferThreshold + 4 * page + 123},
  };
  // fillFrom maps the count rounded down to whole pages and copies the rest: with pages of 4096
  // bytes, 4096 * n + 123 maps n pages and copies 123 bytes. A heap block is copied whole.
  for (const auto& c : cases) {
    const std::string bytes = patterned(c.size);
    const std::shared_ptr<const MemoryFile> file = sealedFile(bytes);
    ResultBuffer buffer = ResultBuffer::allocate(c.size + 10);
    ASSERT_TRUE(buffer) << c.name;
    ASSERT_EQ(buffer.fillFrom(file, c.size), noErr) << c.name;
    EXPECT_EQ(std::memcmp(buffer.get(), bytes.data(), c.size), 0) << c.name;
    // The room behind the answer is the buffer's own, and writable.
    std::memset(buffer.get() + c.size, 'z', 10);
    // Writing into the buffer changes neither the file nor another buffer
    // filled from it.
    buffer.get()[0] = char(~bytes[0]);
    // With a part page at the end, this byte lies in copied memory while the first lies in a
    // mapped page, so both kinds are written to.
    buffer.get()[c.size - 1] = char(~bytes[c.size - 1]);
    ResultBuffer again = ResultBuffer::allocate(c.size + 10);
    ASSERT_EQ(again.fillFrom(file, c.size), noErr) << c.name;
    // The write to the first buffer gave it a private copy of that page, so a later fill still
    // finds the file's own bytes.
    EXPECT_EQ(std::memcmp(again.get(), bytes.data(), c.size), 0) << c.name;
    std::string_view view;
    ASSERT_EQ(file->view(&view), noErr);
    EXPECT_EQ(view, bytes) << c.name;
  }
}

TEST(ResultBufferTest, BytesBehindALargeFillReadAsZero) {
  const std::size_t size = kLargeBufferThreshold + 777;
  const std::shared_ptr<const MemoryFile> file = sealedFile(patterned(size));
  ResultBuffer buffer = ResultBuffer::allocate(size + 10);
  ASSERT_EQ(buffer.fillFrom(file, size), noErr);
  // These ten bytes come from the anonymous mapping allocate made, which the kernel hands out
  // zeroed; the fill stops at size.
  EXPECT_EQ(std::string(buffer.get() + size, 10), std::string(10, '\0'));
}

TEST(ResultBufferTest, RefusesAFillLargerThanTheBufferOrTheFile) {
  // Each count breaks one limit only: 51 fits the file but not the block of 50, and 101 fits the
  // block of 200 but not the file.
  const std::shared_ptr<const MemoryFile> file = sealedFile(patterned(100));
  ResultBuffer buffer = ResultBuffer::allocate(50);
  EXPECT_EQ(buffer.fillFrom(file, 51), paramErr);
  ResultBuffer larger = ResultBuffer::allocate(200);
  EXPECT_EQ(larger.fillFrom(file, 101), paramErr);
  // A missing file is refused before the count is looked at, so even a count of 0 fails.
  EXPECT_EQ(larger.fillFrom(nullptr, 0), paramErr);
}

TEST(ResultBufferTest, WriteOutSendsMappedRunsAndLeavesTheRestToTheCaller) {
  const std::size_t size = kLargeBufferThreshold + 4096 * 3 + 55;
  const std::string bytes = patterned(size);
  const std::shared_ptr<const MemoryFile> file = sealedFile(bytes);
  ResultBuffer mapped = ResultBuffer::allocate(size + 10);
  ASSERT_EQ(mapped.fillFrom(file, size), noErr);
  ResultBuffer heap = ResultBuffer::allocate(1000);
  // A heap block is filled by copying and keeps no source file, so writeOut has nothing to send
  // from.
  ASSERT_EQ(heap.fillFrom(sealedFile(patterned(1000)), 1000), noErr);

  // What stdio holds goes first, then the run from the file.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::fputs("head:", out);
  // The run starts inside a page and stops 7 bytes before the end: writeOut works on byte offsets
  // and needs no page alignment.
  const std::size_t offset = 1000;
  const std::size_t count = size - offset - 7;
  EXPECT_EQ(mapped.writeOut(offset, count, out), count);
  EXPECT_EQ(readBack(out), "head:" + bytes.substr(offset, count));
  std::fclose(out);

  const struct {
    const char* name;
    const ResultBuffer* buffer;
    std::size_t offset;
    std::size_t count;
  } left[] = {
      {"a short run", &mapped, 0, kMemoryFileThreshold - 1},
      {"past the file", &mapped, size - kMemoryFileThreshold + 1, kMemoryFileThreshold},
      {"a heap buffer", &heap, 0, 1000},
  };
  // The first run is one byte under the threshold. The second ends at size + 1, still inside the
  // block, which has ten bytes more, but one past what came from the file.
  for (const auto& c : left) {
    std::FILE* stream = std::tmpfile();
    EXPECT_EQ(c.buffer->writeOut(c.offset, c.count, stream), 0u) << c.name;
    // A refused run must leave the stream untouched, since the caller then writes all of it
    // itself.
    EXPECT_EQ(readBack(stream), "") << c.name;
    std::fclose(stream);
  }
  // A stream without a descriptor (as a FastCGI response is) gets nothing.
  char text[16];
  // fileno gives -1 for such a stream, so writeOut returns before it flushes or sends.
  std::FILE* memory = fmemopen(text, sizeof text, "w");
  EXPECT_EQ(mapped.writeOut(0, size, memory), 0u);
  std::fclose(memory);
}

TEST(ResultBufferTest, WriteOutFeedsAPipeItsReaderDrains) {
  const std::size_t size = kLargeBufferThreshold * 2 + 9;
  const std::string bytes = patterned(size);
  ResultBuffer buffer = ResultBuffer::allocate(size + 10);
  ASSERT_EQ(buffer.fillFrom(sealedFile(bytes), size), noErr);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string received;
  // The reader has to run before writeOut starts: a pipe holds a limited amount, and once it is
  // full sendfile blocks until someone drains it.
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, std::size_t(n));
  });
  std::FILE* out = ::fdopen(pipeFds[1], "w");
  EXPECT_EQ(buffer.writeOut(0, size, out), size);
  std::fclose(out);
  // The order matters: fclose shuts the write end, which ends the reader's loop, and only after
  // the join may received be read here.
  reader.join();
  ::close(pipeFds[0]);
  EXPECT_EQ(received, bytes);
}

}  // namespace
}  // namespace trvk
