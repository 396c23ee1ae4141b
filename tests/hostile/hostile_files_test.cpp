// A hostile local sender against an SDK application (examples/echo), on
// frames that carry large values in memory files beside them: descriptors
// that are no sealed memory file, the wrong size, missing, surplus or too
// many. Each such connection is closed, every descriptor it brought is
// closed with it, and the application keeps serving; a proper large body
// reaches it byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/apple_events.h"
#include "platform/memory_file.h"
#include "platform/wire_format.h"
#include "tests/hostile/raw_peer.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"

namespace trvk::hostile {
namespace {

using e2e::Site;

constexpr int kRefusalWaitMs = 5000;
constexpr std::size_t kValueSize = 200000;

// Descriptors this test opened, closed when it goes.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  int add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

int memoryFile(std::size_t size, int seals) {
  const int fd = ::memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) return -1;
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

// A request event with 'kfor' and a large 'post' in a memory file, framed
// as version 2: the frame bytes, the reference's value size at sizeOffset.
struct FileFrame {
  std::string bytes;
  std::size_t sizeOffset = 0;
};

FileFrame fileFrame(std::size_t valueSize) {
  AppleEvent event;
  AECreateAppleEvent(fourCharCode("WWW\xbd"), fourCharCode("sdoc"), nullptr, 1, 0, &event);
  AEPutParamPtr(&event, fourCharCode("kfor"), typeChar, "a=1", 3);
  std::shared_ptr<const MemoryFile> file;
  EXPECT_EQ(MemoryFile::copyOf(std::string(valueSize, 'p'), &file), noErr);
  AEPutParamMemory(&event, fourCharCode("post"), typeChar, file);
  FileFrame frame;
  std::vector<std::shared_ptr<const MemoryFile>> files;
  EXPECT_EQ(encodeFrame(event, FrameKind::event, &frame.bytes, &files), noErr);
  EXPECT_EQ(files.size(), 1u);
  frame.sizeOffset = frame.bytes.size() - 8;  // the reference is the last record
  return frame;
}

std::string withSize(std::string frame, std::size_t offset, std::uint64_t size) {
  for (int i = 7; i >= 0; --i, size >>= 8) frame[offset + std::size_t(i)] = char(size & 0xFF);
  return frame;
}

// Connects to path and sends bytes with fds attached to the first byte.
int sendWithFds(const std::string& path, std::string_view bytes, const std::vector<int>& fds) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  }
  if (::sendmsg(s, &message, MSG_NOSIGNAL) != ssize_t(bytes.size())) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether the peer closed s within waitMs without sending a byte.
bool closedByPeer(int s, int waitMs) {
  timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  const ssize_t n = ::recv(s, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The descriptors a process holds.
int openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* item = ::readdir(dir)) count += item->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    const e2e::Echo first = e2e::readEcho(get());
    ASSERT_TRUE(first.ok);
    pid = pid_t(first.pid);
    ASSERT_EQ(findApplication(bundle, &entry), noErr);
    ASSERT_TRUE(entry.takesFiles) << "the C++ loop offers memory files in its entry";
  }

  e2e::CgiResult get() const {
    return site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}});
  }

  Site site;
  std::string bundle;
  pid_t pid = 0;
  RegisteredProcess entry;
};

TEST_F(HostileFilesTest, BadDescriptorsCloseTheirConnectionAndAreClosed) {
  const FileFrame good = fileFrame(kValueSize);
  const std::string plain = requestFrame("a=1");
  std::string plainV2 = plain;
  plainV2[5] = char(kWireVersionFiles);
  const int seals = requiredMemoryFileSeals();
  Fds fds;
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  fds.add(pipeEnds[0]);
  fds.add(pipeEnds[1]);
  const int sealed = fds.add(memoryFile(kValueSize, seals));
  const int sealedToo = fds.add(memoryFile(kValueSize, seals));
  const int unsealed = fds.add(memoryFile(kValueSize, 0));
  const int writable = fds.add(memoryFile(kValueSize, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
  const int longer = fds.add(memoryFile(kValueSize + 1, seals));
  const int huge = fds.add(memoryFile(std::size_t(kMaxFrameBody) + 1, seals));
  for (int fd : fds.fds) ASSERT_GE(fd, 0);
  std::vector<int> many(kMaxFrameFiles + 1, sealed);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> fds;
  } cases[] = {
      {"a pipe", good.bytes, {pipeEnds[0]}},
      {"a memory file without seals", good.bytes, {unsealed}},
      {"a memory file that may still be written", good.bytes, {writable}},
      {"a file larger than the reference says", good.bytes, {longer}},
      {"a reference over the frame limit", withSize(good.bytes, good.sizeOffset, kMaxFrameBody + 1ull), {huge}},
      {"a reference without its descriptor", good.bytes, {}},
      {"two descriptors for one reference", good.bytes, {sealed, sealedToo}},
      {"a descriptor without a reference", plainV2, {sealed}},
      {"a descriptor with a frame of version 1", plain, {sealed}},
      {"more descriptors than a frame may bring", good.bytes, many},
  };
  const int before = openDescriptors(pid);
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    const int s = sendWithFds(entry.socketPath, c.bytes, c.fds);
    ASSERT_GE(s, 0) << c.name;
    EXPECT_TRUE(closedByPeer(s, kRefusalWaitMs)) << c.name;
    ::close(s);
    EXPECT_EQ(openDescriptors(pid), before) << c.name << ": every descriptor it brought is closed";
  }
  // A proper frame with its file is answered on the same socket.
  const int s = sendWithFds(entry.socketPath, good.bytes, {sealed});
  ASSERT_GE(s, 0);
  EXPECT_FALSE(closedByPeer(s, kRefusalWaitMs));
  ::close(s);
  EXPECT_EQ(e2e::readEcho(get()).pid, long(pid));
  EXPECT_TRUE(e2e::processAlive(pid));
}

// Through trvk: a body past the threshold travels in a memory file and
// reaches the application as the same bytes, NULs and all; one below it
// travels in the frame. Both come back whole.
TEST_F(HostileFilesTest, LargeBodiesArriveByteForByte) {
  for (const std::size_t size : {kMemoryFileThreshold - 1, kMemoryFileThreshold, std::size_t(3) << 20}) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = char((i * 131 + i / 4096) & 0xFF);
    const e2e::CgiResult result =
        site.run("Echo.acgi",
                 {{"REQUEST_METHOD", "POST"},
                  {"CONTENT_LENGTH", std::to_string(size)},
                  {"CONTENT_TYPE", "application/octet-stream"}},
                 body);
    const e2e::Echo echo = e2e::readEcho(result);
    ASSERT_TRUE(echo.ok) << size;
    EXPECT_EQ(echo.pid, long(pid));
    EXPECT_TRUE(echo.value("post") == body) << size;
  }
}

}  // namespace
}  // namespace trvk::hostile
