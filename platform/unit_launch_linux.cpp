/*
 * Asks a service behind a Unix socket to start an application as a systemd unit, and brings back
 * its pid, unit name and pidfd. requestUnitLaunch connects first and leaves *asked false when
 * systemd does not run or the connection fails, so that its noErr then means "not asked", not
 * "started". Once connected, exchangeUnitLaunch sends one packet, waits a bounded time and reads
 * one packet; it also works on a socket the caller connected. *pidfd is set only when the result
 * is noErr.
 */
#include "platform/unit_launch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/launch_services.h"

namespace trvk {
namespace {

// The service answers once the unit's start job is done; it bounds its own
// wait well within this.
constexpr int kReplyWaitMs = kLaunchTimeoutMs;

bool systemdRuns() {
  struct stat st {};
  return lstat(kSystemdRunningPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// The launch socket, or an invalid Fd when launches are not asked for here.
Fd connectLaunchSocket() {
  if (!systemdRuns()) return Fd();
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fd();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kUnitLaunchSocket, sizeof kUnitLaunchSocket);
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fd();
  return fd;
}

}  // namespace

OSStatus requestUnitLaunch(const UnitLaunchRequest& request, bool* asked, pid_t* pid, Fd* pidfd,
                           std::string* unitName) {
  *asked = false;
  Fd socket = connectLaunchSocket();
  if (!socket.valid()) return noErr;
  *asked = true;
  return exchangeUnitLaunch(socket, request, pid, pidfd, unitName);
}

OSStatus exchangeUnitLaunch(const Fd& socket, const UnitLaunchRequest& request, pid_t* pid, Fd* pidfd,
                            std::string* unitName) {
  const std::string message = encodeUnitLaunchRequest(request);
  // A SOCK_SEQPACKET socket keeps message bounds, so one send is the whole request. MSG_NOSIGNAL
  // turns a closed peer into an error instead of a SIGPIPE.
  if (send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) {
    return kLSUnknownErr;
  }
  pollfd p{socket.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, kReplyWaitMs);
  } while (ready < 0 && errno == EINTR);
  // Zero means that the time ran out, negative that poll failed.
  if (ready <= 0) return kLSUnknownErr;

  char bytes[8 + kUnitNameMax + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io{bytes, sizeof bytes};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return kLSUnknownErr;
  Fd received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // Only a message with exactly one descriptor is taken, as its length must be that of a single
    // int.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      received.reset(fd);
    }
  }
  OSStatus result = kLSUnknownErr;
  if (!decodeUnitLaunchReply(std::string_view(bytes, std::size_t(n)), &result, pid, unitName)) {
    return kLSUnknownErr;
  }
  // A refusal carries no descriptor, so its own result must go back before the check for one
  // below.
  if (result != noErr) return result;
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !received.valid()) return kLSUnknownErr;
  *pidfd = std::move(received);
  return noErr;
}

}  // namespace trvk
