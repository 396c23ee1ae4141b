#include "tests/hostile/raw_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/event_transport.h"
#include "platform/wire_format.h"

namespace trvk::hostile {
namespace {

// 0x57 is 'W' and 0xBD is Ω in Mac Roman; in UTF-8 Ω takes two bytes and would not fit a four-byte
// code.
constexpr AEEventClass kRequestClass = 0x575757BD;  // 'WWWΩ'
constexpr AEEventID kRequestID = fourCharCode("sdoc");

long kibIn(std::istream& lines, std::string_view field) {
  std::string line;
  while (std::getline(lines, line)) {
    // The colon must follow the name directly, so a longer name that begins with field does not
    // match; "VmHWM:   1234 kB" yields 1234, as strtol skips the blanks and stops before the unit.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

OSErr findApplication(const std::string& bundlePath, RegisteredProcess* entry) {
  char canonical[PATH_MAX];
  const std::string wanted = realpath(bundlePath.c_str(), canonical) ? canonical : bundlePath;
  ProcessSerialNumber psn{0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    // Each lookup reuses *entry, so its content counts only when noErr is returned. A process
    // whose lookup fails is passed over and the walk goes on.
    if (lookupProcess(psn, entry) == noErr && entry->bundlePath == wanted) return noErr;
  }
  return procNotFound;
}

OSErr sendRequest(const ProcessSerialNumber& psn, std::string_view query, long timeOutTicks,
                  std::string* answer) {
  AEAddressDesc target;
  AppleEvent event, reply;
  if (OSErr err = createProcessTarget(psn, &target); err != noErr)
    return err;
  if (OSErr err = AECreateAppleEvent(kRequestClass, kRequestID, &target, kAutoGenerateReturnID, 0,
                                     &event);
      err != noErr)
    return err;
  if (OSErr err = AEPutParamPtr(&event, fourCharCode("kfor"), typeChar, query.data(),
                                Size(query.size()));
      err != noErr)
    return err;
  const OSErr sent = AESendMessage(&event, &reply, kAEWaitReply, timeOutTicks);
  if (sent == noErr && answer != nullptr) {
    Size size = 0;
    answer->clear();
    if (AEGetParamPtr(&reply, keyDirectObject, typeChar, nullptr, nullptr, 0, &size) == noErr) {
      answer->resize(std::size_t(size));
      AEGetParamPtr(&reply, keyDirectObject, typeChar, nullptr, answer->data(), size, &size);
    }
  }
  return sent;
}

RawConnection::RawConnection(const std::string& socketPath, bool nonBlocking) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL; one too long leaves fd_ at -1, which connected()
  // reports.
  if (socketPath.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  fd_ = socket(AF_UNIX, flags, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Only a non-blocking socket with a full buffer gets here; the 10 s limit starts anew with
    // each wait.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool RawConnection::closedByPeer(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, waitMs);
  if (ready <= 0) return false;
  char byte;
  // Poll also wakes for a hangup, so only the read tells an end of stream (0) from a byte that
  // came.
  const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string frameHeader(std::uint16_t kind, std::uint32_t bodyLength) {
  // Numbers go high byte first: a length of 4096 becomes 0, 0, 16, 0. The length is not checked
  // against any body, so a caller can announce more than it sends.
  const char bytes[kFrameHeaderSize] = {
      'T', 'R', 'V', 'K', 0, 1, char(kind >> 8), char(kind & 0xFF),
      char(bodyLength >> 24), char((bodyLength >> 16) & 0xFF), char((bodyLength >> 8) & 0xFF),
      char(bodyLength & 0xFF)};
  return std::string(bytes, sizeof bytes);
}

std::string requestFrame(std::string_view query) {
  AppleEvent event;
  AECreateAppleEvent(kRequestClass, kRequestID, nullptr, 1, 0, &event);
  AEPutParamPtr(&event, fourCharCode("kfor"), typeChar, query.data(), Size(query.size()));
  std::string frame;
  encodeFrame(event, FrameKind::event, &frame);
  return frame;
}

long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  return kibIn(status, field);
}

long reportKiB(const std::string& reportPath, std::string_view field) {
  std::ifstream report(reportPath);
  return kibIn(report, field);
}

}  // namespace trvk::hostile
