// The caller's side of the event transport over Unix-domain stream sockets.
// docs/transport.md gives the connection rules; docs/wire-format.md the
// frame layout.
#include "platform/event_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/frame_io.h"
#include "platform/wire_format.h"

namespace trvk {

namespace {

using Clock = SteadyClock;
using Ticks = std::chrono::duration<long long, std::ratio<1, kTicksPerSecond>>;

// The longest wait honoured: a day. More than any caller asks (trvk waits
// 300 s), and it keeps the deadline arithmetic far from overflow.
constexpr long kMaxTimeOutTicks = 24L * 60 * 60 * kTicksPerSecond;

// The application that event addresses: a 'psn ' descriptor whose 8 bytes
// are a ProcessSerialNumber as it lies in memory.
OSErr targetOf(const AppleEvent& event, ProcessSerialNumber* psn) {
  unsigned char bytes[sizeof(ProcessSerialNumber)] = {};
  DescType type = typeNull;
  Size size = 0;
  OSErr err = AEGetAttributePtr(&event, keyAddressAttr, typeWildCard, &type, bytes, sizeof(bytes),
                                &size);
  if (err == errAEDescNotFound || (err == noErr && type == typeNull)) return procNotFound;
  if (err != noErr) return err;
  if (type != typeProcessSerialNumber || size != Size(sizeof(bytes))) return errAEWrongDataType;
  std::memcpy(psn, bytes, sizeof(bytes));
  return noErr;
}

// Connects to the application's socket and checks that the registered
// process itself, running as our user, listens there: the socket folder is
// private, but a process that reached the path (or a leftover socket whose
// owner died and whose path was taken over) must neither receive a request
// nor forge an answer.
//
// connect() on a Unix stream socket does not go "in progress": with the
// backlog full it fails at once when non-blocking, or waits for room when
// blocking. The socket is non-blocking, as every later read and write is, so
// that a backlog with room (the usual case) costs the connect alone; a full
// one turns it blocking to wait for room, bounded by the deadline through
// SO_SNDTIMEO, and non-blocking again once connected.
OSErr connectTo(const RegisteredProcess& entry, Clock::time_point deadline, Fd* out) {
  sockaddr_un address;
  if (OSErr err = socketAddress(entry.socketPath, &address); err != noErr) return err;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return ioErr;
  bool waiting = false;
  for (;;) {
    if (waiting) {
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return errAETimeout;  // a zero SO_SNDTIMEO would mean "wait forever"
      timeval limit{time_t(left / 1000000), suseconds_t(left % 1000000)};
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        return ioErr;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    switch (errno) {
      case EAGAIN:  // the backlog is full; the loop ends once the deadline is reached
        if (!waiting && !setBlocking(fd.get(), true)) return ioErr;
        waiting = true;
        continue;
      case EINTR:
        continue;
      case ENOENT:
      case ECONNREFUSED:
      case EACCES:
      case EPERM:
      case ENOTDIR:
        return procNotFound;
      default:
        return ioErr;
    }
  }
  ucred peer{};
  if (!peerCredentials(fd.get(), &peer)) return ioErr;
  if (peer.uid != ::geteuid() || peer.pid != entry.pid) return procNotFound;
  if (waiting && !setBlocking(fd.get(), false)) return ioErr;
  *out = std::move(fd);
  return noErr;
}

// takesFiles: the peer reads frames of version 2, and the event's memory
// files go beside the frame; *sentFiles tells whether there were any.
OSErr sendFrame(int fd, const AppleEvent& event, bool takesFiles, Clock::time_point deadline,
                int hangUpWatch, bool* sentFiles) {
  std::string heads;
  std::vector<std::string_view> segments;
  std::vector<std::shared_ptr<const MemoryFile>> files;
  if (OSErr err = encodeFrameSegments(event, FrameKind::event, &heads, &segments,
                                      takesFiles ? &files : nullptr);
      err != noErr)
    return err;
  std::vector<iovec> pieces;
  pieces.reserve(segments.size());
  for (std::string_view piece : segments)
    pieces.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  *sentFiles = !files.empty();
  return sendSegments(fd, std::move(pieces), deadline, FileMessage(files), hangUpWatch);
}

// What a caller reads of a reply at first: the whole of an ordinary answer.
constexpr std::size_t kReplyFirstRead = 4096;

OSErr readReply(int fd, const AppleEvent& event, bool takesFiles, bool streamed,
                Clock::time_point deadline, int hangUpWatch, AppleEvent* reply) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID sent = 0;
  AETransactionID transaction = 0;
  if (AEGetEventIDs(&event, &eventClass, &eventID, &sent, &transaction) != noErr)
    return errAECorruptData;
  // Parts may follow a streamed reply: read it without reading past it.
  return readAnswerFrame(fd, sent, kAEAnswer, takesFiles,
                         streamed ? kFrameHeaderSize : kReplyFirstRead, deadline, hangUpWatch,
                         reply);
}

}  // namespace

OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                    long timeOutInTicks) {
  return sendEventVia(SendRoute{}, event, reply, sendMode, timeOutInTicks);
}

OSErr sendEventVia(const SendRoute& route, const AppleEvent* event, AppleEvent* reply,
                   AESendMode sendMode, long timeOutInTicks) {
  if (sendMode != kAEWaitReply && sendMode != kAENoReply) return errAEUnknownSendMode;
  if (event == nullptr || (sendMode == kAEWaitReply && reply == nullptr) || timeOutInTicks < 0)
    return paramErr;
  if (event->descriptorType != typeAppleEvent) return errAENotAEDesc;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     Ticks(std::min(timeOutInTicks, kMaxTimeOutTicks)));
  ProcessSerialNumber psn;
  if (OSErr err = targetOf(*event, &psn); err != noErr) return err;
  // The launcher's search has just read the target's entry, as a rule: no
  // second read of it. connectTo checks that its process still listens.
  const bool handed = route.entry != nullptr && route.entry->psn == psn;
  RegisteredProcess looked;
  if (!handed) {
    if (OSErr err = lookupProcess(psn, &looked); err != noErr) return err;
  }
  const RegisteredProcess& entry = handed ? *route.entry : looked;
  ConnectionPool* const pool = sendMode == kAEWaitReply ? route.pool : nullptr;
  Fd fd = pool != nullptr ? pool->take(entry, Clock::now()) : Fd();
  bool sentFiles = false;
  OSErr sent = connectionInvalid;
  if (fd.get() >= 0) {
    sent = sendFrame(fd.get(), *event, entry.takesFiles, deadline, route.hangUpWatch, &sentFiles);
    // connectionInvalid here is EPIPE or ECONNRESET before the frame was
    // written whole: the application closed the connection (its frame
    // time-out, its idle time-out, a slot it freed, its end) and holds no
    // complete frame of this event, which it reads only whole. The
    // instance's other kept connections are likely closed as well.
    if (sent == connectionInvalid) {
      pool->drain(entry);
      fd.reset();
    }
  }
  if (fd.get() < 0) {
    if (OSErr err = connectTo(entry, deadline, &fd); err != noErr) return err;
    sent = sendFrame(fd.get(), *event, entry.takesFiles, deadline, route.hangUpWatch, &sentFiles);
  }
  if (sent != noErr) return sent;
  if (sendMode == kAENoReply) {
    if (reply != nullptr) AEDisposeDesc(reply);
    return noErr;
  }
  const bool streamed = route.stream != nullptr && entry.takesStreams;
  if (OSErr err = readReply(fd.get(), *event, entry.takesFiles, streamed, deadline,
                            route.hangUpWatch, reply);
      err != noErr)
    return err;
  if (streamed && moreFollows(*reply)) {
    AEEventClass eventClass = 0;
    AEEventID eventID = 0;
    AEReturnID sentID = 0;
    AETransactionID transaction = 0;
    AEGetEventIDs(event, &eventClass, &eventID, &sentID, &transaction);
    route.stream->begin(std::move(fd), sentID, entry.takesFiles);
    return noErr;
  }
  // The application keeps the memory files it sent, and those it was sent,
  // until the connection ends: holding the connection until this process
  // has closed its own leaves the freeing of their pages to the
  // application, once the answer is out.
  std::vector<std::shared_ptr<const MemoryFile>> files;
  if (AEGetMemoryFiles(reply, &files) == noErr && !files.empty()) {
    AETieToMemoryFiles(reply, std::make_shared<Fd>(std::move(fd)));
  } else if (pool != nullptr && !sentFiles) {
    pool->give(entry, std::move(fd), Clock::now());
  }
  return noErr;
}

}  // namespace trvk
