// The decoder of frames that bring descriptors, on arbitrary bytes and
// descriptors as a peer may send them. Byte 0 plans the descriptors: its
// low two bits their number (0 to 3), then two bits each for their kind (a
// sealed memory file, one without seals, a pipe, a sealed one a byte
// longer); bytes 1 and 2 the memory files' size; the rest is the frame.
// Whatever the result, every descriptor given is closed once the event is
// gone; a frame that decodes encodes back to the same bytes and files.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/apple_events.h"
#include "platform/memory_file.h"
#include "platform/wire_format.h"

using trvk::fuzz::require;

namespace {

int memoryFile(std::size_t size, bool sealed) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (::ftruncate(fd, off_t(size)) != 0 ||
      (sealed && ::fcntl(fd, F_ADD_SEALS, trvk::requiredMemoryFileSeals()) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int descriptor(int kind, std::size_t size) {
  switch (kind) {
    case 0:
      return memoryFile(size, true);
    case 1:
      return memoryFile(size, false);
    case 2: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
      ::close(ends[1]);
      return ends[0];
    }
    default:
      return memoryFile(size + 1, true);
  }
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned plan = data[0];
  const std::size_t fileSize = (std::size_t(data[1]) << 8) | data[2];
  const std::string_view frame = trvk::fuzz::asText(data + 3, size - 3);

  std::vector<int> given;
  {
    trvk::ReceivedFiles files;
    for (unsigned i = 0; i < (plan & 3); ++i) {
      const int fd = descriptor(int((plan >> (2 + 2 * i)) & 3), fileSize);
      if (fd < 0) continue;
      given.push_back(fd);
      files.add(fd);
    }
    trvk::AppleEvent event;
    trvk::FrameKind kind = trvk::FrameKind::event;
    const trvk::OSErr err = trvk::decodeFrame(frame, &kind, &event, &files);
    require(err == trvk::noErr || err == trvk::errAECorruptData || err == trvk::memFullErr,
            "decode: corrupt or short of memory is the only error");
    require(files.empty(), "decode: every descriptor taken or closed");
    if (err == trvk::noErr) {
      std::string again;
      std::vector<std::shared_ptr<const trvk::MemoryFile>> sent;
      require(trvk::encodeFrame(event, kind, &again, &sent) == trvk::noErr, "re-encode succeeds");
      if (frame[5] == char(trvk::kWireVersionFiles)) {
        require(again == frame, "re-encode gives the same bytes");
        require(sent.size() == given.size(), "one file per descriptor");
      }
      for (const auto& file : sent) require(file->size() == fileSize, "a file of the size named");
    }
  }
  for (int fd : given) require(!isOpen(fd), "no descriptor outlives its event");
  return 0;
}
