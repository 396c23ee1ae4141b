// The frame I/O both sides of the event transport use (frame_io.h).
#include "platform/frame_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace trvk {

// Rounds up so that a deadline still ahead never gives 0: with 0.3 ms left the result is 1.
// waitFor takes 0 as expired, so rounding down would end its wait early. A span beyond INT_MAX
// milliseconds is cut to INT_MAX, and waitFor's loop then waits for the rest.
int msUntil(SteadyClock::time_point at, SteadyClock::time_point now) {
  if (at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// A negative hangUpWatch leaves out the second watch. A deadline already past gives errAETimeout
// without a poll, even if fd is ready.
OSErr waitFor(int fd, short events, SteadyClock::time_point deadline, int hangUpWatch) {
  for (;;) {
    int timeout = msUntil(deadline, SteadyClock::now());
    if (timeout == 0) return errAETimeout;
    // Only POLLHUP, which is never asked for and so never reports a
    // connection whose peer merely ended its half.
    pollfd p[2] = {{fd, events, 0}, {hangUpWatch, 0, 0}};
    // The timeout is worked out anew on each pass, so signals do not stretch the wait. A poll that
    // runs out returns 0 and goes round again, where msUntil finds the deadline reached.
    int n = ::poll(p, hangUpWatch >= 0 ? 2 : 1, timeout);
    // Checked before fd's own result, so a hang-up wins when both arrive in one poll. When only
    // one entry is polled, p[1].revents keeps its initial 0.
    if (n > 0 && (p[1].revents & (POLLHUP | POLLERR)) != 0) return errAEWaitCanceled;
    if (n > 0) return noErr;
    if (n < 0 && errno != EINTR) return ioErr;
  }
}

bool peerCredentials(int fd, ucred* cred) {
  socklen_t length = sizeof(*cred);
  // Linux reports the credentials recorded when the connection was made, not the peer's present
  // ones. A shorter answer would leave part of *cred unset, so it counts as failure.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0 && length == sizeof(*cred);
}

// Changes O_NONBLOCK alone and keeps the other status flags. The flag belongs to the open file
// description, so duplicates of fd change with it.
bool setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 &&
         ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

OSErr socketAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the cleared address already holds: a
  // 108-byte sun_path takes at most 107 bytes of path.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return bdNamErr;
  std::memcpy(address->sun_path, path.data(), path.size());
  return noErr;
}

FileMessage::FileMessage(const std::vector<std::shared_ptr<const MemoryFile>>& files) {
  if (files.empty()) return;
  // The vector's block is aligned for any object, a cmsghdr among them.
  buffer_.assign(CMSG_SPACE(files.size() * sizeof(int)), 0);
  auto* header = reinterpret_cast<cmsghdr*>(buffer_.data());
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // cmsg_len counts the header and the descriptors without the trailing padding, while the buffer
  // above is sized with CMSG_SPACE, which includes it.
  header->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int fd = files[i]->fd();
    std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof fd);
  }
}

// Descriptors must travel once per message. After a partial send the remaining bytes go out
// without them, or the peer would receive a second set.
void FileMessage::attach(msghdr* message) const {
  if (buffer_.empty() || sent_) return;
  message->msg_control = const_cast<char*>(buffer_.data());
  message->msg_controllen = buffer_.size();
}

// Takes pieces by value because a partial send moves their bases and lengths forward. The deadline
// is consulted only when the socket has no room, so a send that never has to wait can finish after
// it.
OSErr sendSegments(int fd, std::vector<iovec> pieces, SteadyClock::time_point deadline,
                   FileMessage files, int hangUpWatch) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    // Skipping empty pieces means each sendmsg carries at least one byte, which a stream socket
    // needs to pass descriptors along.
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = &pieces[first];
    // The kernel refuses more than IOV_MAX pieces in one call; the rest go in later passes.
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    files.attach(&message);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    // Set only once bytes have left: after EINTR or EAGAIN nothing was sent, so the retry must
    // attach the descriptors again.
    if (sent > 0) files.markSent();
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (OSErr err = waitFor(fd, POLLOUT, deadline, hangUpWatch); err != noErr) return err;
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? connectionInvalid : ioErr;
    }
    // Steps over the pieces sent whole, then trims the one cut in the middle. For lengths 12, 0
    // and 100 with 50 sent, left goes 50, 38, 38, and the third piece starts 38 bytes on with 62
    // to go.
    auto left = std::size_t(sent);
    while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return noErr;
}

// Best effort: a descriptor that cannot be duplicated is skipped and running out of memory ends
// the loop, so kept may gain fewer entries than files has, with no error reported.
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

// Makes one recvmsg call. noErr does not promise progress: after EINTR or EAGAIN nothing was
// added, and *wouldBlock is true only for the latter. Do not call it once the frame is complete,
// since room would be 0.
OSErr FrameReader::readSome(int fd, bool* wouldBlock) {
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
    // realloc has already freed or moved the old block, so the owner must let go of it before
    // taking the new one; reset alone would free it twice. When realloc fails, the old block is
    // still owned.
    static_cast<void>(buffer_.release());
    buffer_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
  }
  // Once the header is read, want_ bounds the read so that it stops at the frame's end.
  const std::size_t room = (headerRead_ ? std::min(capacity_, want_) : capacity_) - filled_;
  iovec piece{buffer_.get() + filled_, room};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxFrameFiles * sizeof(int))];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  // Runs before the end-of-stream and header checks because received descriptors are already open
  // in this process and would leak on an early return.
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

// Takes the descriptors a read brought. false when the frame may bring
// none, or brought more than kMaxFrameFiles (the kernel cut them: every
// one that came is closed).
bool FrameReader::takeFiles(msghdr* message) {
  bool ok = (message->msg_flags & MSG_CTRUNC) == 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // With 4-byte ints and a 16-byte CMSG_LEN(0), a cmsg_len of 24 means two descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    // Goes on after a failure, since each remaining descriptor is open too and has to be dealt
    // with.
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

OSErr FrameReader::takeHeader() {
  bool needMore = false;
  std::uint32_t bodyLength = 0;
  // The caller has at least kFrameHeaderSize bytes by now, so a parser that still wants more means
  // a corrupt frame.
  if (parseFrameHeader(frame(), &needMore, &kind_, &bodyLength,
                       takesFiles_ ? &version_ : nullptr) != noErr ||
      needMore)
    return errAECorruptData;
  headerRead_ = true;
  // Only the target is set here. The buffer follows in steps of at most kReadChunk as bytes
  // arrive, so a large announced length does not allocate the whole body at once.
  want_ = kFrameHeaderSize + bodyLength;
  return noErr;
}

}  // namespace trvk
