// hostile_app: an application that registers like any other and then answers
// on the wire the way a broken or hostile peer would, for the hostile-peer
// tests. It serves one connection at a time. The event's query text ('kfor')
// names the misbehaviour as mode=NAME; report=PATH names a file for what
// the oversized mode measures.
//
//   ok             a proper reply, the direct object "hostile ok"
//   truncated      a reply header announcing 64 body bytes, 20 of them, then close
//   oversized      a header announcing kMaxFrameBody (1 GiB) and kOversizedSent
//                  bytes of it; then the caller's memory (VmHWM and VmPeak of
//                  /proc/<pid>/status) goes to the report, and the connection closes
//   overlimit      a header announcing one byte more than kMaxFrameBody
//   pastend        a complete reply whose direct object claims 1000 bytes of 5
//   hugeparam      the same claiming 1 GiB
//   hugecount      a complete reply whose parameter count is 0xFFFFFFFF
//   duplicate      a complete reply holding '----' twice
//   event          the answer framed as an event (kind 1) instead of a reply
//   returnid       a proper reply to another return id
//   garbage        bytes that are no frame at all
//   badlong        a reply whose direct object is a 'long' of 3 bytes
//   badtype        a reply whose direct object is an 'fss ' record, no text
//   stall          half a reply header, then silence: the connection is held open
//
// Any other mode answers like ok. It writes what goes wrong on standard error
// (the launcher's log) and keeps serving; it ends when it is killed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/apple_events.h"
#include "platform/launch_services.h"
#include "platform/process_manager.h"
#include "platform/wire_format.h"

namespace {

using trvk::AppleEvent;
using trvk::FrameKind;
using trvk::OSErr;

// The largest event this application takes: a request is far smaller, and
// what it holds beyond that is no business of the tests.
constexpr std::size_t kMaxEventBody = 1 << 20;
// How long a caller has to send its event.
constexpr int kEventTimeoutMs = 5000;
// What the oversized mode sends of the gigabyte it announces: enough to show
// the caller's buffer grows with what arrives, and no more than a test spares.
constexpr std::size_t kOversizedSent = 8 << 20;
// How long the oversized mode gives the caller to take the bytes in before it
// reads the caller's memory.
constexpr auto kSettle = std::chrono::milliseconds(200);

bool readExactly(int fd, char* into, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kEventTimeoutMs) <= 0) return false;
    const ssize_t n = read(fd, into + got, count - got);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// One event from the connection, decoded; false when it sent none.
bool readEvent(int fd, AppleEvent* event) {
  std::string frame(trvk::kFrameHeaderSize, '\0');
  if (!readExactly(fd, frame.data(), frame.size())) return false;
  bool needMore = false;
  FrameKind kind = FrameKind::event;
  std::uint32_t bodyLength = 0;
  if (trvk::parseFrameHeader(frame, &needMore, &kind, &bodyLength) != trvk::noErr ||
      bodyLength > kMaxEventBody) {
    return false;
  }
  frame.resize(trvk::kFrameHeaderSize + bodyLength);
  if (!readExactly(fd, frame.data() + trvk::kFrameHeaderSize, bodyLength)) return false;
  return trvk::decodeFrame(frame, &kind, event) == trvk::noErr && kind == FrameKind::event;
}

std::string queryOf(const AppleEvent& event) {
  char text[4096];
  trvk::Size size = 0;
  if (trvk::AEGetParamPtr(&event, trvk::fourCharCode("kfor"), trvk::typeChar, nullptr, text,
                          sizeof text, &size) != trvk::noErr) {
    return "";
  }
  return std::string(text, std::size_t(std::min<trvk::Size>(size, trvk::Size(sizeof text))));
}

// The value of the first argument called name in the query text.
std::string argument(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name && equals != std::string_view::npos) {
      return std::string(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

void putU32(std::string* frame, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*frame)[offset + i] = char((value >> (24 - 8 * i)) & 0xFF);
}

std::string header(FrameKind kind, std::uint32_t bodyLength) {
  std::string bytes = "TRVK";
  bytes += std::string{0, 1, 0, char(kind)};
  bytes += std::string(4, '\0');
  putU32(&bytes, 8, bodyLength);
  return bytes;
}

// The reply frame with the direct object given, to returnID.
std::string replyFrame(const AppleEvent& event, trvk::DescType type, std::string_view data,
                       FrameKind kind = FrameKind::reply, int returnIDShift = 0) {
  trvk::AEEventClass eventClass = 0;
  trvk::AEEventID eventID = 0;
  trvk::AEReturnID returnID = 0;
  trvk::AETransactionID transactionID = 0;
  trvk::AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID);
  AppleEvent reply;
  trvk::AECreateAppleEvent(trvk::kCoreEventClass, trvk::kAEAnswer, nullptr,
                           trvk::AEReturnID(returnID + returnIDShift), transactionID, &reply);
  trvk::AEPutParamPtr(&reply, trvk::keyDirectObject, type, data.data(), trvk::Size(data.size()));
  std::string frame;
  trvk::encodeFrame(reply, kind, &frame);
  return frame;
}

// Where the first parameter's fields stand in a frame.
constexpr std::size_t kCountOffset = trvk::kFrameHeaderSize + 14;
constexpr std::size_t kFirstParam = trvk::kFrameHeaderSize + trvk::kEventHeaderSize;

std::string peerMemory(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return "no peer\n";
  std::ifstream status("/proc/" + std::to_string(peer.pid) + "/status");
  std::string line, found;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:") || line.starts_with("VmPeak:")) found += line + "\n";
  }
  return found;
}

// Answers one event as mode says; true when the connection is to stay open.
bool misbehave(int fd, const AppleEvent& event) {
  const std::string query = queryOf(event);
  const std::string mode = argument(query, "mode");
  const std::string proper = replyFrame(event, trvk::typeChar, "hostile ok");
  if (mode == "truncated") {
    writeAll(fd, header(FrameKind::reply, 64) + std::string(20, 'x'));
  } else if (mode == "oversized") {
    writeAll(fd, header(FrameKind::reply, trvk::kMaxFrameBody));
    writeAll(fd, std::string(kOversizedSent, 'x'));
    std::this_thread::sleep_for(kSettle);
    std::ofstream(argument(query, "report")) << peerMemory(fd);
  } else if (mode == "overlimit") {
    writeAll(fd, header(FrameKind::reply, trvk::kMaxFrameBody + 1) + std::string(64, 'x'));
  } else if (mode == "pastend" || mode == "hugeparam") {
    std::string frame = replyFrame(event, trvk::typeChar, "hello");
    putU32(&frame, kFirstParam + 8, mode == "pastend" ? 1000 : trvk::kMaxFrameBody);
    writeAll(fd, frame);
  } else if (mode == "hugecount") {
    std::string frame = proper;
    putU32(&frame, kCountOffset, 0xFFFFFFFF);
    writeAll(fd, frame);
  } else if (mode == "duplicate") {
    std::string frame = proper;
    const std::string param = frame.substr(kFirstParam);
    frame += param;
    putU32(&frame, 8, std::uint32_t(frame.size() - trvk::kFrameHeaderSize));
    putU32(&frame, kCountOffset, 2);
    writeAll(fd, frame);
  } else if (mode == "event") {
    writeAll(fd, replyFrame(event, trvk::typeChar, "hostile ok", FrameKind::event));
  } else if (mode == "returnid") {
    writeAll(fd, replyFrame(event, trvk::typeChar, "hostile ok", FrameKind::reply, 1));
  } else if (mode == "garbage") {
    writeAll(fd, "HTTP/1.0 200 OK\r\n\r\nnot a frame at all");
  } else if (mode == "badlong") {
    writeAll(fd, replyFrame(event, trvk::typeSInt32, "\x01\x02\x03"));
  } else if (mode == "badtype") {
    writeAll(fd, replyFrame(event, trvk::typeFSS, std::string(70, '\0')));
  } else if (mode == "stall") {
    writeAll(fd, proper.substr(0, trvk::kFrameHeaderSize / 2));
    return true;
  } else {
    writeAll(fd, proper);
  }
  return false;
}

int fail(const char* what) {
  std::fprintf(stderr, "hostile_app: %s: %s\n", what, std::strerror(errno));
  return 2;
}

}  // namespace

int main() {
  const char* bundle = std::getenv(trvk::kBundlePathVariable);
  if (bundle == nullptr) return fail("no bundle path");
  trvk::Registration registration;
  if (registration.reserve(bundle) != trvk::noErr) return fail("reserve");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = registration.entry().socketPath;
  if (listener < 0 || path.size() >= sizeof address.sun_path) return fail("socket");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    return fail("bind");
  }
  if (registration.publish() != trvk::noErr) return fail("publish");

  std::vector<int> held;  // stalled connections, open until the process ends
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return fail("accept");
    }
    AppleEvent event;
    if (!readEvent(fd, &event)) {
      std::fprintf(stderr, "hostile_app: a connection sent no event\n");
      close(fd);
      continue;
    }
    if (misbehave(fd, event)) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
}
