// The event transport over Unix-domain stream sockets. docs/transport.md
// gives the connection rules; docs/wire-format.md the frame layout.
#include "platform/event_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wire_format.h"

namespace trvk {

namespace {

using Clock = std::chrono::steady_clock;
using Ticks = std::chrono::duration<long long, std::ratio<1, kTicksPerSecond>>;

// The longest wait honoured: a day. More than any caller asks (trvk waits
// 300 s), and it keeps the deadline arithmetic far from overflow.
constexpr long kMaxTimeOutTicks = 24L * 60 * 60 * kTicksPerSecond;
// The most a single read adds to a frame buffer: a buffer grows only by what
// has arrived plus this, whatever length a header claims.
constexpr std::size_t kReadChunk = 256 * 1024;
// Connections the kernel holds for the loop while it serves maxConnections.
constexpr int kListenBacklog = 128;
// The pause before accepting again when the process is out of descriptors,
// so that a full table does not spin the loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A connection this young (since it was accepted or last answered) is not
// closed to make room for a waiting caller: a caller writes its event right
// after connecting, mostly before it is even accepted, so this is ample;
// and it lets the callers behind peers that hold their slots get in within
// a fraction of a second.
constexpr auto kEvictionGrace = std::chrono::milliseconds(100);
// How long the loop still writes the replies in hand once its registration
// has vanished: with the check interval, it quits within ten seconds.
constexpr auto kVanishedWindDown = std::chrono::seconds(5);

// Owns a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Milliseconds until `at`, rounded up so that a poll never wakes just short
// of a deadline and spins; 0 once it has passed.
int msUntil(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

thread_local int hangUpWatch = -1;

// Waits until fd is ready for events or the deadline passes. Readiness
// includes hang-up and error: the next read or write then says which. A
// hang-up of the thread's watched connection ends the wait.
OSErr waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = msUntil(deadline, Clock::now());
    if (timeout == 0) return errAETimeout;
    // Only POLLHUP, which is never asked for and so never reports a
    // connection whose peer merely ended its half.
    pollfd p[2] = {{fd, events, 0}, {hangUpWatch, 0, 0}};
    int n = ::poll(p, hangUpWatch >= 0 ? 2 : 1, timeout);
    if (n > 0 && (p[1].revents & (POLLHUP | POLLERR)) != 0) return errAEWaitCanceled;
    if (n > 0) return noErr;
    if (n < 0 && errno != EINTR) return ioErr;
  }
}

bool peerCredentials(int fd, ucred* cred) {
  socklen_t length = sizeof(*cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0 && length == sizeof(*cred);
}

bool setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 &&
         ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

OSErr socketAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return bdNamErr;
  std::memcpy(address->sun_path, path.data(), path.size());
  return noErr;
}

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

// The control message that sends descriptors with the first byte of a frame.
class FileMessage {
 public:
  explicit FileMessage(const std::vector<std::shared_ptr<const MemoryFile>>& files) {
    if (files.empty()) return;
    // The vector's block is aligned for any object, a cmsghdr among them.
    buffer_.assign(CMSG_SPACE(files.size() * sizeof(int)), 0);
    auto* header = reinterpret_cast<cmsghdr*>(buffer_.data());
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
    for (std::size_t i = 0; i < files.size(); ++i) {
      const int fd = files[i]->fd();
      std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof fd);
    }
  }
  // Attaches the descriptors to message, once: after a send took any byte
  // they are on their way.
  void attach(msghdr* message) const {
    if (buffer_.empty() || sent_) return;
    message->msg_control = const_cast<char*>(buffer_.data());
    message->msg_controllen = buffer_.size();
  }
  void markSent() { sent_ = true; }

 private:
  std::vector<char> buffer_;
  bool sent_ = false;
};

// Writes every byte of the segments in order, as the socket takes them; the
// files go with the first byte.
OSErr sendSegments(int fd, std::vector<iovec> pieces, Clock::time_point deadline,
                   FileMessage files) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = &pieces[first];
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    files.attach(&message);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent > 0) files.markSent();
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (OSErr err = waitFor(fd, POLLOUT, deadline); err != noErr) return err;
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? connectionInvalid : ioErr;
    }
    auto left = std::size_t(sent);
    while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return noErr;
}

// takesFiles: the peer reads frames of version 2, and the event's memory
// files go beside the frame.
OSErr sendFrame(int fd, const AppleEvent& event, bool takesFiles, Clock::time_point deadline) {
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
  return sendSegments(fd, std::move(pieces), deadline, FileMessage(files));
}

// A frame arriving in pieces: the header first, then exactly the body it
// announces. The buffer grows only as bytes arrive, by at most kReadChunk past
// them, so a length that a header merely claims reserves nothing.
class FrameReader {
 public:
  // A reader of the only frame a connection brings (a reply) may ask for the
  // first `firstRead` bytes at once, past the header, so that a short frame
  // comes in one read; anything that follows the frame is dropped. A reader
  // of a stream of frames reads the header alone first, never past a frame.
  // takesFiles: frames of version 2 are read, with the descriptors that come
  // with them; otherwise a frame that brings a descriptor is malformed.
  FrameReader() = default;
  explicit FrameReader(std::size_t firstRead, bool takesFiles = false)
      : firstRead_(firstRead), takesFiles_(takesFiles) {}

  // Reads what the socket holds of the current frame, never past its end
  // but for the first read above. noErr when bytes came (or none were
  // waiting: *wouldBlock); connectionInvalid at end of stream;
  // errAECorruptData for a bad header; memFullErr.
  OSErr readSome(int fd, bool* wouldBlock) {
    *wouldBlock = false;
    if (capacity_ == 0 && firstRead_ > kFrameHeaderSize) {
      void* first = std::malloc(firstRead_);
      if (first == nullptr) return memFullErr;
      buffer_.reset(static_cast<char*>(first));
      capacity_ = firstRead_;
    } else if (filled_ == capacity_) {
      // realloc rather than a string's resize: a large block grows by
      // remapping its pages, without copying what came or zeroing what is
      // still to come, so a frame of many megabytes costs one pass. (Advising
      // huge pages here would split the mapping and make every later growth
      // a copy.)
      const std::size_t capacity = std::min(want_, filled_ + kReadChunk);
      void* grown = std::realloc(buffer_.get(), capacity);
      if (grown == nullptr) return memFullErr;
      static_cast<void>(buffer_.release());
      buffer_.reset(static_cast<char*>(grown));
      capacity_ = capacity;
    }
    const std::size_t room = (headerRead_ ? std::min(capacity_, want_) : capacity_) - filled_;
    iovec piece{buffer_.get() + filled_, room};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFrameFiles * sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got >= 0 && !takeFiles(&message)) return errAECorruptData;
    if (got == 0) return connectionInvalid;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        *wouldBlock = errno != EINTR;
        return noErr;
      }
      return errno == ECONNRESET ? connectionInvalid : ioErr;
    }
    filled_ += std::size_t(got);
    if (!headerRead_ && filled_ >= kFrameHeaderSize) {
      if (OSErr err = takeHeader(); err != noErr) return err;
      filled_ = std::min(filled_, want_);
    }
    return noErr;
  }

  bool headerRead() const { return headerRead_; }
  bool complete() const { return headerRead_ && filled_ == want_; }
  // The bytes of the current frame that came, and that are still to come (of
  // the header, until that is read).
  std::size_t received() const { return filled_; }
  std::size_t remaining() const { return want_ - filled_; }
  // The memory the buffer holds, and what the next readSome may add to it.
  std::size_t held() const { return capacity_; }
  std::size_t growth() const {
    return filled_ < capacity_ ? 0 : std::min(want_, filled_ + kReadChunk) - capacity_;
  }
  std::string_view frame() const { return std::string_view(buffer_.get(), filled_); }
  FrameKind kind() const { return kind_; }
  std::uint16_t version() const { return version_; }
  // The descriptors that came with the frame, for its decode.
  ReceivedFiles* files() { return takesFiles_ ? &files_ : nullptr; }
  void clear() { *this = FrameReader(firstRead_, takesFiles_); }

 private:
  // Takes the descriptors a read brought. false when the frame may bring
  // none, or brought more than kMaxFrameFiles (the kernel cut them: every
  // one that came is closed).
  bool takeFiles(msghdr* message) {
    bool ok = (message->msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (!takesFiles_) {
          ::close(fd);
          ok = false;
        } else if (!files_.add(fd)) {
          ok = false;
        }
      }
    }
    if (!ok) files_.clear();
    return ok;
  }

  OSErr takeHeader() {
    bool needMore = false;
    std::uint32_t bodyLength = 0;
    if (parseFrameHeader(frame(), &needMore, &kind_, &bodyLength,
                         takesFiles_ ? &version_ : nullptr) != noErr ||
        needMore)
      return errAECorruptData;
    headerRead_ = true;
    want_ = kFrameHeaderSize + bodyLength;
    return noErr;
  }

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> buffer_;  // bytes 0..filled_ hold the frame so far
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
  std::size_t want_ = kFrameHeaderSize;
  bool headerRead_ = false;
  FrameKind kind_ = FrameKind::event;
  std::uint16_t version_ = kWireVersion;
  std::size_t firstRead_ = kFrameHeaderSize;
  bool takesFiles_ = false;
  ReceivedFiles files_;
};

// What a caller reads of a reply at first: the whole of an ordinary answer.
constexpr std::size_t kReplyFirstRead = 4096;

OSErr readReply(int fd, const AppleEvent& event, bool takesFiles, Clock::time_point deadline,
                AppleEvent* reply) {
  FrameReader reader(kReplyFirstRead, takesFiles);
  // The application has only just been sent the event: wait before the
  // first read rather than find the socket empty.
  bool wouldBlock = true;
  while (!reader.complete()) {
    if (wouldBlock) {
      if (OSErr err = waitFor(fd, POLLIN, deadline); err != noErr) return err;
    }
    if (OSErr err = reader.readSome(fd, &wouldBlock); err != noErr) return err;
  }
  if (reader.kind() != FrameKind::reply) return errAEReplyNotValid;
  AppleEvent decoded;
  FrameKind kind = FrameKind::event;
  if (decodeFrame(reader.frame(), &kind, &decoded, reader.files()) != noErr) return errAECorruptData;
  AEEventClass eventClass = 0, replyClass = 0;
  AEEventID eventID = 0, replyID = 0;
  AEReturnID sent = 0, answered = 0;
  AETransactionID transaction = 0;
  if (AEGetEventIDs(&event, &eventClass, &eventID, &sent, &transaction) != noErr ||
      AEGetEventIDs(&decoded, &replyClass, &replyID, &answered, &transaction) != noErr)
    return errAECorruptData;
  if (answered != sent) return errAEReplyNotValid;
  *reply = std::move(decoded);
  return noErr;
}

}  // namespace

void setHangUpWatch(int fd) { hangUpWatch = fd; }

OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                    long timeOutInTicks) {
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
  RegisteredProcess entry;
  if (!takeFoundProcess(psn, &entry)) {
    if (OSErr err = lookupProcess(psn, &entry); err != noErr) return err;
  }
  Fd fd;
  if (OSErr err = connectTo(entry, deadline, &fd); err != noErr) return err;
  if (OSErr err = sendFrame(fd.get(), *event, entry.takesFiles, deadline); err != noErr) return err;
  if (sendMode == kAENoReply) {
    if (reply != nullptr) AEDisposeDesc(reply);
    return noErr;
  }
  if (OSErr err = readReply(fd.get(), *event, entry.takesFiles, deadline, reply); err != noErr)
    return err;
  // The application keeps the memory files it sent, and those it was sent,
  // until the connection ends: holding the connection until this process
  // has closed its own leaves the freeing of their pages to the
  // application, once the answer is out.
  std::vector<std::shared_ptr<const MemoryFile>> files;
  if (AEGetMemoryFiles(reply, &files) == noErr && !files.empty()) {
    AETieToMemoryFiles(reply, std::make_shared<Fd>(std::move(fd)));
  }
  return noErr;
}

// --- The application side -------------------------------------------------

namespace {

// One accepted peer. It sends frames; each complete event is answered before
// the next is read, so a peer that does not read its replies holds one reply
// at most.
struct Connection {
  Fd fd;
  FrameReader reader;
  std::string out;  // the reply being written; bytes 0..sent are gone
  std::size_t sent = 0;
  // The connection is dropped when this passes: its next frame must be
  // complete, or its reply make progress, by then.
  Clock::time_point deadline;
  // Set while the frame budget keeps the connection from reading. Its clock
  // stands still meanwhile: the wait is ours, not the peer's.
  std::optional<Clock::time_point> pausedSince;
  // When its current frame could begin: it was accepted, or its last reply
  // was written.
  Clock::time_point frameSince;
  // Names the connection to the workers, whatever its place in the list.
  std::uint64_t id = 0;
  // A worker has its event; the decoded event holds this many bytes, which
  // count against the frame budget. Its clock stands still meanwhile.
  bool busy = false;
  std::size_t busyBytes = 0;
  // The reply's memory files, sent with its first byte.
  std::vector<std::shared_ptr<const MemoryFile>> outFiles = {};
  // Descriptors of the memory files of the last event and its reply, kept
  // until the peer hangs up or its next frame is complete. The peer often
  // holds the other references and drops them as it exits; freeing a large
  // file's pages (some 30 ms per 100 MB) then falls to this process, after
  // the answer is gone, rather than to the peer's exit that a web server
  // waits for. Bare descriptors: a file's mapping goes with its event.
  std::vector<Fd> kept = {};

  bool writing() const { return sent < out.size(); }
  // The deadline with the time paused so far added.
  Clock::time_point due(Clock::time_point now) const {
    return pausedSince ? deadline + (now - *pausedSince) : deadline;
  }
};

constexpr std::size_t kNone = std::size_t(-1);

// The incomplete frame that reads whatever the budget: the most advanced one
// (the first of equals), so that a frame larger than the whole budget still
// completes and what it holds is freed. Once the budget is spent only it
// grows, so it stays the most advanced until it completes.
std::size_t leaderOf(const std::vector<Connection>& connections) {
  std::size_t leader = kNone;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const Connection& c = connections[i];
    if (c.fd.get() < 0 || c.writing() || c.busy || !c.reader.headerRead() ||
        c.reader.remaining() <= kReadChunk)
      continue;
    if (leader == kNone || c.reader.received() > connections[leader].reader.received()) leader = i;
  }
  return leader;
}

// Whether c may read now, while the incomplete frames hold `held` bytes. A
// read that completes its frame takes at most one chunk and frees the whole
// buffer soon after; a header costs 12 bytes. So every connection holds at
// most one chunk past the budget, and small events are never held back
// behind large ones.
bool mayRead(const Connection& c, bool leader, std::size_t held, std::size_t budget) {
  return c.reader.remaining() <= kReadChunk || leader || held + c.reader.growth() <= budget;
}

// Whether c may be closed to make room for a caller waiting in the backlog:
// it is neither writing a reply nor the budget's leader. It may from
// *eligibleAt on, once it has had its chance to send (kEvictionGrace since
// its frame could begin; held back by the budget or not, its peer could
// write meanwhile).
bool mayGiveWay(const Connection& c, bool leader, Clock::time_point* eligibleAt) {
  if (c.fd.get() < 0 || c.writing() || c.busy || leader) return false;
  *eligibleAt = c.frameSince + kEvictionGrace;
  return true;
}

// When a connection may first be closed for a waiting caller: now when one
// may already, Clock::time_point::max() when none may for now.
Clock::time_point firstGiveWay(const std::vector<Connection>& connections, std::size_t leader,
                               Clock::time_point now) {
  Clock::time_point first = Clock::time_point::max();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Clock::time_point at;
    if (mayGiveWay(connections[i], i == leader, &at))
      first = std::min(first, std::max(at, now));
  }
  return first;
}

// The bytes a peer has sent of its current frame: those read, and those
// waiting in the socket. A connection the budget holds back has read little
// of a frame that may be there in full.
std::size_t sentSoFar(const Connection& c) {
  int waiting = 0;
  if (::ioctl(c.fd.get(), FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  return c.reader.received() + std::size_t(waiting);
}

// The connection to close so that a caller waiting in the backlog gets its
// slot: of those that may give way, the one whose peer has sent the fewest
// bytes of its frame, the oldest of equals. A caller such as trvk writes its
// whole event at once, so the peers that hold a slot while sending little
// or nothing go first. kNone when none may give way now.
std::size_t victimOf(const std::vector<Connection>& connections, std::size_t leader,
                     Clock::time_point now) {
  std::size_t victim = kNone;
  std::size_t victimSent = 0;
  Clock::time_point victimAt{};
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Clock::time_point at;
    if (!mayGiveWay(connections[i], i == leader, &at) || at > now) continue;
    const std::size_t sent = sentSoFar(connections[i]);
    if (victim == kNone || sent < victimSent || (sent == victimSent && at < victimAt)) {
      victim = i;
      victimSent = sent;
      victimAt = at;
    }
  }
  return victim;
}

// Adds a descriptor of each file to *kept. One that cannot be had is let go
// at once, which is only slower.
void keepFiles(const std::vector<std::shared_ptr<const MemoryFile>>& files, std::vector<Fd>* kept) {
  for (const auto& file : files) {
    Fd copy(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) continue;
    try {
      kept->push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
}

// Writes what the socket takes of the pending reply, its files with the
// first byte. false when the peer is gone.
bool flush(Connection* c) {
  while (c->writing()) {
    iovec piece{c->out.data() + c->sent, c->out.size() - c->sent};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    FileMessage files(c->outFiles);
    files.attach(&message);
    ssize_t n = ::sendmsg(c->fd.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // On their way: the peer holds them now, and this process only until
    // the connection ends.
    keepFiles(c->outFiles, &c->kept);
    c->outFiles.clear();
    c->sent += std::size_t(n);
  }
  c->out = std::string();
  c->sent = 0;
  return true;
}

OSErr putErrorNumber(AppleEvent* reply, OSErr code) {
  auto value = std::uint32_t(std::int32_t(code));
  unsigned char bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16),
                            std::uint8_t(value >> 8), std::uint8_t(value)};
  return AEPutParamPtr(reply, keyErrorNumber, typeSInt32, bytes, sizeof(bytes));
}

OSErr createReply(AEReturnID returnID, AETransactionID transactionID, AppleEvent* reply) {
  return AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, returnID, transactionID, reply);
}

// Moves the reply's large values into memory files, for a caller that takes
// them: written there once, they are not copied into the frame, nor by the
// caller out of its socket. A value that cannot be moved stays in place.
void moveLargeValues(AppleEvent* reply) {
  long count = 0;
  if (AECountParams(reply, &count) != noErr) return;
  for (long i = 1; i <= count; ++i) {
    AEKeyword keyword = 0;
    DescType type = typeNull;
    std::string_view data;
    std::shared_ptr<const MemoryFile> file;
    if (AEGetNthParamView(reply, i, &keyword, &type, &data) != noErr ||
        data.size() < kMemoryFileThreshold || AEGetParamMemory(reply, keyword, &file) != noErr ||
        file)
      continue;
    if (MemoryFile::copyOf(data, &file) == noErr)
      AEPutParamMemory(reply, keyword, type, std::move(file));
  }
}

// Runs the handler on one decoded event and leaves the reply's frame in *out.
// A reply that cannot be encoded (it outgrew the frame limits) is replaced by
// one that carries the reason as 'errn', so that the caller learns of the
// failure at once instead of waiting out its time-out. With files (the
// event's sender takes them), the reply's memory files go beside the frame
// and are left in *files.
OSErr answer(const EventHandler& handler, const AppleEvent& event, std::string* out,
             std::vector<std::shared_ptr<const MemoryFile>>* files) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  if (OSErr err = AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID); err != noErr)
    return err;
  AppleEvent reply;
  if (OSErr err = createReply(returnID, transactionID, &reply); err != noErr) return err;
  OSErr result = handler(event, &reply);
  DescType type = typeNull;
  Size size = 0;
  if (result != noErr && AESizeOfParam(&reply, keyErrorNumber, &type, &size) == errAEDescNotFound) {
    if (OSErr err = putErrorNumber(&reply, result); err != noErr) return err;
  }
  out->clear();
  if (files != nullptr) {
    files->clear();
    moveLargeValues(&reply);
  }
  OSErr err = encodeFrame(reply, FrameKind::reply, out, files);
  if (err == noErr) return noErr;
  AppleEvent fallback;
  out->clear();
  if (files != nullptr) files->clear();
  if (OSErr created = createReply(returnID, transactionID, &fallback); created != noErr) return created;
  if (OSErr put = putErrorNumber(&fallback, err); put != noErr) return put;
  return encodeFrame(fallback, FrameKind::reply, out, files);
}

// The threads that run the handler when the loop has workers. Each takes one
// event at a time and makes its reply frame; the loop learns of the answers
// through its wake descriptor.
class WorkerPool {
 public:
  struct Done {
    std::uint64_t connection = 0;
    std::string out;  // the reply frame
    std::vector<std::shared_ptr<const MemoryFile>> files;  // sent beside it
    bool ok = false;
  };

  WorkerPool(const EventHandler& handler, int wakeFd) : handler_(handler), wakeFd_(wakeFd) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // The events still queued are dropped; the handlers that run are waited for.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // false when the system gives no thread.
  bool start(int threads) {
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // takesFiles: the event's sender takes the reply's memory files.
  void submit(std::uint64_t connection, AppleEvent event, bool takesFiles) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(Job{connection, std::move(event), takesFiles});
    }
    ready_.notify_one();
  }

  std::vector<Done> takeDone() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(done_, {});
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Done done;
      done.connection = job.connection;
      done.ok = answer(handler_, job.event, &done.out, job.takesFiles ? &done.files : nullptr) == noErr;
      job.event = AppleEvent();  // freed before the loop hears of it
      {
        std::lock_guard<std::mutex> guard(mutex_);
        done_.push_back(std::move(done));
      }
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
  }

  const EventHandler& handler_;
  const int wakeFd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  struct Job {
    std::uint64_t connection = 0;
    AppleEvent event;
    bool takesFiles = false;
  };
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Where a retiring loop stands.
enum class Retirement {
  kInService,
  kGrace,    // withdrawn from the search; callers still connect and are served
  kDrain,    // the entry and socket are gone; what still reaches the backlog is taken
  kClosing,  // no more callers: the frames begun and the requests held are answered
};

}  // namespace

void EventListener::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void EventListener::stop() {
  stopping_ = true;
  wake();
}

void EventListener::retire() {
  retireAsked_ = true;
  wake();
}

EventListener::~EventListener() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  registration_.withdraw();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(registration_.entry().socketPath.c_str());
  }
}

OSErr EventListener::open(const std::string& bundlePath, const ExecutableFile* startedAs) {
  if (listenFd_ >= 0) return paramErr;
  // This loop reads frames of version 2, and says so in its entry.
  if (OSErr err = registration_.reserve(bundlePath, startedAs, true); err != noErr) return err;
  const std::string& path = registration_.entry().socketPath;
  sockaddr_un address;
  OSErr err = socketAddress(path, &address);
  Fd fd(err == noErr ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1);
  if (err == noErr && fd.get() < 0) err = ioErr;
  if (err == noErr) {
    ::unlink(path.c_str());  // a socket left by a process that held this path and died
    // The runtime folder is private already; 0600 keeps the socket so should
    // the folder's mode ever be loosened.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kListenBacklog) != 0)
      err = ioErr;
  }
  if (err == noErr) err = registration_.publish();
  if (err != noErr) {
    if (fd.get() >= 0) ::unlink(path.c_str());
    registration_.withdraw();
    return err;
  }
  listenFd_ = fd.release();
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wakeFd_ >= 0 ? noErr : ioErr;
}

OSErr EventListener::run(const EventHandler& handler, const EventLoopOptions& options) {
  if (listenFd_ < 0 || wakeFd_ < 0 || !handler || options.maxConnections < 1 ||
      options.frameTimeoutMs < 1 || options.idleTimeoutMs < -1 || options.workers < 0 ||
      options.retireGraceMs < 0)
    return paramErr;
  vanished_.clear();
  const auto frameTimeout = std::chrono::milliseconds(options.frameTimeoutMs);
  const auto maxConnections = std::size_t(options.maxConnections);
  const std::size_t budget = options.frameBufferBudget;
  std::unique_ptr<WorkerPool> pool;
  if (options.workers > 0) {
    pool = std::make_unique<WorkerPool>(handler, wakeFd_);
    if (!pool->start(options.workers)) {
      pool.reset();
      return memFullErr;
    }
  }
  std::optional<Clock::time_point> idleDeadline;
  if (options.idleTimeoutMs >= 0)
    idleDeadline = Clock::now() + std::chrono::milliseconds(options.idleTimeoutMs);
  std::vector<Connection> connections;
  std::uint64_t nextId = 1;
  Clock::time_point acceptPausedUntil{};
  Clock::time_point nextCheck = Clock::now() + std::chrono::milliseconds(kRegistrationCheckMs);
  std::optional<Clock::time_point> windDownBy;
  Retirement retirement = Retirement::kInService;
  Clock::time_point phaseEnds{};
  std::vector<pollfd> polled;
  auto findConnection = [&connections](std::uint64_t id) -> Connection* {
    for (Connection& c : connections)
      if (c.id == id && c.fd.get() >= 0) return &c;
    return nullptr;
  };

  for (;;) {
    auto now = Clock::now();
    if (!windDownBy && retirement == Retirement::kInService && now >= nextCheck) {
      nextCheck = now + std::chrono::milliseconds(kRegistrationCheckMs);
      if (registration_.verify(&vanished_) == fnfErr) {
        stopping_ = true;
        windDownBy = now + kVanishedWindDown;
      } else if (!runsCurrentExecutable(registration_.entry())) {
        // A deploy replaced the file: requests go to the new version now.
        retireAsked_ = true;
      }
    }
    const bool idle = idleDeadline && *idleDeadline <= now;
    if (idle && options.retireWhenIdle) retireAsked_ = true;
    // Retiring: first out of the search, then, after the grace, out of the
    // registry and off the socket path, then no more callers at all.
    if (retirement == Retirement::kInService && retireAsked_ && !stopping_) {
      registration_.retire();
      retirement = Retirement::kGrace;
      phaseEnds = now + std::chrono::milliseconds(options.retireGraceMs);
    }
    if (retirement == Retirement::kGrace && now >= phaseEnds) {
      registration_.withdraw();
      retirement = Retirement::kDrain;
      phaseEnds = now + std::chrono::milliseconds(kRetireDrainMs);
    }
    if (retirement == Retirement::kDrain && now >= phaseEnds) retirement = Retirement::kClosing;
    const bool winding = stopping_ || (idle && !options.retireWhenIdle);
    const bool closing = retirement == Retirement::kClosing;
    if (winding) {
      // Only replies still being written, and requests a worker holds, keep the loop.
      std::erase_if(connections, [](const Connection& c) { return !c.writing() && !c.busy; });
      if (windDownBy && *windDownBy <= now) connections.clear();
      if (connections.empty()) break;
    } else if (closing) {
      // The connections between frames go; a frame begun is still answered.
      std::erase_if(connections, [](const Connection& c) {
        return !c.writing() && !c.busy && c.reader.received() == 0;
      });
      if (connections.empty()) break;
    }

    // Who reads this round: the frame budget, which also counts what the
    // workers hold.
    std::size_t held = 0;
    std::size_t busyHeld = 0;
    for (const Connection& c : connections) {
      held += c.reader.held() + c.busyBytes;
      busyHeld += c.busyBytes;
    }
    const std::size_t leader = leaderOf(connections);
    // The leading frame reads past the budget only while no worker holds an
    // event: else a second frame larger than the budget would arrive beside
    // the first, and each worker could hold one.
    const std::size_t reader = busyHeld == 0 ? leader : kNone;
    // When a slot is there for a waiting caller: now, or when a connection
    // may give way to it.
    const Clock::time_point roomAt = connections.size() < maxConnections
                                         ? now
                                         : firstGiveWay(connections, leader, now);
    const Clock::time_point acceptAt = std::max(roomAt, acceptPausedUntil);
    const bool accepting = !winding && !closing && acceptAt <= now;
    polled.clear();
    polled.push_back(pollfd{listenFd_, short(accepting ? POLLIN : 0), 0});
    polled.push_back(pollfd{wakeFd_, POLLIN, 0});
    Clock::time_point wake = Clock::time_point::max();
    if (!winding && !closing) {
      if (idleDeadline && retirement == Retirement::kInService) wake = *idleDeadline;
      if (retirement == Retirement::kInService) wake = std::min(wake, nextCheck);
      if (!accepting) wake = std::min(wake, acceptAt);
      if (retirement != Retirement::kInService) wake = std::min(wake, phaseEnds);
    }
    if (windDownBy) wake = std::min(wake, *windDownBy);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const bool reads = !c.busy && !c.writing() && mayRead(c, i == reader, held, budget);
      if (c.busy) {
        // Not read until its reply is made; its clock stands still.
      } else if (c.writing() || reads) {
        if (c.pausedSince) c.deadline = c.due(now);
        c.pausedSince.reset();
        wake = std::min(wake, c.deadline);
      } else if (!c.pausedSince) {
        c.pausedSince = now;
      }
      // A paused connection leaves the set altogether: polled without
      // events it would still report a hang-up, round after round.
      const bool out = c.busy || c.pausedSince;
      polled.push_back(pollfd{out ? -1 : c.fd.get(), short(c.writing() ? POLLOUT : POLLIN), 0});
    }
    int timeout = wake == Clock::time_point::max() ? -1 : msUntil(wake, now);
    int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      stopping_ = false;
      return ioErr;
    }
    now = Clock::now();
    if (polled[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }

    // Serve the connections first: an accepted one has polled nothing yet.
    std::size_t count = connections.size();
    for (std::size_t i = 0; i < count; ++i) {
      Connection& c = connections[i];
      short revents = polled[i + 2].revents;
      if (revents == 0) continue;
      bool keep = true;
      if (c.writing()) {
        std::size_t before = c.sent;
        keep = flush(&c);
        if (keep && (c.sent != before || !c.writing())) c.deadline = now + frameTimeout;
        if (keep && !c.writing()) c.frameSince = now;
      } else if (!winding && !stopping_) {  // a handler earlier in this round may have stopped
        // Reads earlier in this round may have spent the budget; this one
        // then waits, and is paused in the next round.
        if (!mayRead(c, i == reader, held, budget)) continue;
        bool wouldBlock = false;
        held -= c.reader.held();
        keep = c.reader.readSome(c.fd.get(), &wouldBlock) == noErr;
        held += c.reader.held();
        // A reply frame has no business here; refuse it before its body comes.
        if (keep && c.reader.headerRead() && c.reader.kind() != FrameKind::event) keep = false;
        if (keep && c.reader.complete()) {
          auto began = Clock::now();
          AppleEvent event;
          FrameKind kind = FrameKind::event;
          keep = decodeFrame(c.reader.frame(), &kind, &event, c.reader.files()) == noErr &&
                 kind == FrameKind::event;
          c.kept.clear();
          std::vector<std::shared_ptr<const MemoryFile>> files;
          if (keep && AEGetMemoryFiles(&event, &files) == noErr) keepFiles(files, &c.kept);
          // A caller that sent version 2 takes a reply of version 2.
          const bool replyFiles = c.reader.version() == kWireVersionFiles;
          const std::size_t frameBytes = c.reader.received();
          held -= c.reader.held();
          c.reader.clear();
          if (idleDeadline) idleDeadline = began + std::chrono::milliseconds(options.idleTimeoutMs);
          if (keep && pool && !(options.answerInLoop && options.answerInLoop(event))) {
            c.busy = true;
            c.busyBytes = frameBytes;
            held += frameBytes;
            ++inProgress_;
            pool->submit(c.id, std::move(event), replyFiles);
            continue;
          }
          if (keep) keep = answer(handler, event, &c.out, replyFiles ? &c.outFiles : nullptr) == noErr;
          now = Clock::now();
          if (idleDeadline) idleDeadline = now + std::chrono::milliseconds(options.idleTimeoutMs);
          // The handler's time is ours, not the peers': their clocks stand
          // still meanwhile (a paused one's stands still anyway).
          for (Connection& other : connections)
            if (&other != &c && !other.pausedSince) other.deadline += now - began;
          c.deadline = now + frameTimeout;
          c.frameSince = now;
          if (keep) keep = flush(&c);
        }
      }
      if (!keep) {
        held -= c.reader.held();
        c.reader.clear();
        c.kept.clear();
        c.fd.reset();
      }
    }

    // The replies the workers made, in the order they made them.
    if (pool) {
      for (WorkerPool::Done& done : pool->takeDone()) {
        --inProgress_;
        Connection* c = findConnection(done.connection);
        if (c == nullptr) continue;  // wound down meanwhile
        now = Clock::now();
        c->busy = false;
        c->busyBytes = 0;
        c->out = std::move(done.out);
        c->outFiles = std::move(done.files);
        c->sent = 0;
        c->deadline = now + frameTimeout;
        c->frameSince = now;
        if (idleDeadline) idleDeadline = now + std::chrono::milliseconds(options.idleTimeoutMs);
        if (!done.ok || !flush(c)) {
          c->out = std::string();
          c->outFiles.clear();
          c->kept.clear();
          c->sent = 0;
          c->fd.reset();
        }
      }
    }

    if (polled[0].revents & POLLIN) {
      std::size_t live = 0;
      for (const Connection& c : connections) live += c.fd.get() >= 0 ? 1 : 0;
      for (;;) {
        std::size_t victim = kNone;
        if (live >= maxConnections) {
          victim = victimOf(connections, leader, now);
          if (victim == kNone) break;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            acceptPausedUntil = now + kAcceptPause;
          break;
        }
        Fd accepted(fd);
        ucred peer{};
        // Another local user may reach the socket only through a loosened
        // folder; it is served nothing.
        if (!peerCredentials(fd, &peer) || peer.uid != ::geteuid()) continue;
        if (victim != kNone) {
          connections[victim].reader.clear();
          connections[victim].fd.reset();
          --live;
        }
        connections.push_back(
            Connection{std::move(accepted), FrameReader(kFrameHeaderSize, true), {}, 0,
                       now + frameTimeout, {}, now});
        connections.back().id = nextId++;
        ++live;
      }
    }

    now = Clock::now();
    std::erase_if(connections, [now](const Connection& c) {
      return c.fd.get() < 0 || (!c.pausedSince && !c.busy && c.deadline <= now);
    });
  }
  stopping_ = false;
  return noErr;
}

}  // namespace trvk
