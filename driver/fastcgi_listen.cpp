/*
 * Obtains the listening socket a FastCGI responder accepts on and decides which peers may use it.
 * openFastCgiListener takes the socket from the given address, else from systemd, else from
 * descriptor 0, and has peersFor judge it whichever way it came. The resulting list is what
 * peerAllowed later holds a connection against; an empty one admits everybody, so peersFor returns
 * it only where getsockname reports no IP address. IPv4 and IPv6 addresses share one 16-byte form,
 * which makes matching a plain byte comparison.
 */
#include "driver/fastcgi_listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/fastcgi_options.h"
#include "driver/fastcgi_server.h"

namespace trvk {
namespace {

// systemd passes its sockets as consecutive descriptors from 3, after the three standard streams.
constexpr int kSystemdFirstSocket = 3;
constexpr int kBacklog = 1024;

std::optional<PeerAddress> peerAddressOf(const sockaddr_storage& address) {
  PeerAddress out{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &v4.sin_addr, 4);
    return out;
  }
  if (address.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return std::nullopt;
}

// The IPv6 macro matches ::1 alone, so a mapped IPv4 address is judged by its first byte, at index
// 12, which covers 127.x.x.x.
bool isLoopback(const PeerAddress& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

}  // namespace

// A descriptor that is no socket makes getsockopt fail, so a terminal or file as standard input
// gives false, as does a connected socket.
bool isListeningSocket(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The variables can be inherited from a parent they were meant for, hence the comparison of pid
// with this process. The tests for an empty string are needed because strtol leaves end on the
// terminator there too. With more than one socket passed, only the first is used.
std::optional<int> systemdSocket(const char* fds, const char* pid) {
  if (fds == nullptr || pid == nullptr) return std::nullopt;
  char* end = nullptr;
  const long owner = std::strtol(pid, &end, 10);
  if (*pid == '\0' || *end != '\0' || owner != long(getpid())) return std::nullopt;
  const long count = std::strtol(fds, &end, 10);
  if (*fds == '\0' || *end != '\0' || count < 1) return std::nullopt;
  return kSystemdFirstSocket;
}

void reportErrno(const std::string& what) {
  char text[256];
  // This strerror_r returns the message and may leave text untouched, so the returned pointer is
  // what gets printed.
  const char* reason = strerror_r(errno, text, sizeof text);
  std::fprintf(stderr, "trvk: %s: %s\n", what.c_str(), reason);
}

int listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the terminating zero, which the memcpy below copies along.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "trvk: the socket path must hold 1 to %zu bytes: %s\n",
                 sizeof address.sun_path - 1, path.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing;
  // lstat doesn't follow a symbolic link, so a link is refused like any other file that is no
  // socket. An existing socket has to go first, since bind fails on a path that exists.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      std::fprintf(stderr, "trvk: %s exists and is no socket\n", path.c_str());
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reportErrno("socket");
    return -1;
  }
  // bind makes the socket with the mode the umask leaves; no other thread
  // runs yet to see the umask changed for the moment.
  const mode_t umaskBefore = umask(0);
  // Masking 0117 leaves at most 0660, read and write for owner and group. Bits already masked stay
  // so: 0022 becomes 0137 and the socket 0640.
  umask(umaskBefore | 0117);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept across the umask call so that reportErrno names the reason bind failed.
  const int bindErrno = errno;
  umask(umaskBefore);
  errno = bindErrno;
  if (bound != 0 || listen(fd, kBacklog) != 0) {
    reportErrno("cannot listen on " + path);
    close(fd);
    return -1;
  }
  return fd;
}

int listenTcp(const std::string& listenAddress) {
  const std::size_t colon = listenAddress.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  char* end = nullptr;
  const std::string host = colon == std::string::npos ? "" : listenAddress.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : listenAddress.substr(colon + 1);
  const long number = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
  // Without a colon or port, number is -1 and the test ends before end, still null, is read. Port
  // 0 passes, and the kernel then picks a free one.
  if (number < 0 || number > 65535 || *end != '\0' ||
      inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "trvk: --listen takes unix:PATH or an IPv4 ADDRESS:PORT, not %s\n",
                 listenAddress.c_str());
    return -1;
  }
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr,
                 "trvk: a FastCGI socket on TCP must be on a loopback address (127.x.x.x): "
                 "whoever reaches it runs programs as trvk's user, not %s\n",
                 listenAddress.c_str());
    return -1;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(number));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reportErrno("socket");
    return -1;
  }
  const int on = 1;
  // Lets a restarted responder bind while connections of the previous one linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kBacklog) != 0) {
    reportErrno("cannot listen on " + listenAddress);
    close(fd);
    return -1;
  }
  return fd;
}

// Blank items are skipped, so a text such as " , " succeeds and adds nothing. The first bad item
// ends the parse, with earlier ones already in peers.
bool parsePeers(const char* text, std::vector<PeerAddress>* peers, std::string* why) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    item.erase(0, item.find_first_not_of(" \t"));
    // For an item all of blanks, npos + 1 wraps to 0 and the erase is harmless on the emptied
    // string.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) continue;
    sockaddr_storage address{};
    if (inet_pton(AF_INET, item.c_str(), &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
      // peerAddressOf goes by the family, so it must be set for the dereference below to hold.
      address.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, item.c_str(),
                         &reinterpret_cast<sockaddr_in6&>(address).sin6_addr) == 1) {
      address.ss_family = AF_INET6;
    } else {
      *why = std::string("$") + kFastCgiPeersVariable + " holds " + item +
             ", which is no IP address";
      return false;
    }
    peers->push_back(*peerAddressOf(address));
  }
  return true;
}

// An empty list means that peers are not checked, nullopt that the socket must not be served.
std::optional<std::vector<PeerAddress>> peersFor(int listenFd, const char* listed) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
    return std::vector<PeerAddress>();
  }
  // Sockets passed in never went through listenTcp, so the loopback rule is applied here as well.
  if (!isLoopback(*peerAddressOf(bound))) {
    std::fprintf(stderr,
                 "trvk: the FastCGI socket is on TCP on an address that is no loopback "
                 "address: whoever reaches it runs programs as trvk's user; use a "
                 "Unix-domain socket or a loopback address\n");
    return std::nullopt;
  }
  std::vector<PeerAddress> peers;
  std::string why;
  if (listed != nullptr && !parsePeers(listed, &peers, &why)) {
    std::fprintf(stderr, "trvk: %s\n", why.c_str());
    return std::nullopt;
  }
  // Returning the empty list for TCP would make peerAllowed admit everyone.
  if (peers.empty()) {
    std::fprintf(stderr,
                 "trvk: a FastCGI socket on TCP is served only to the web servers named in "
                 "$%s (IP addresses separated by commas): every local user may connect to it\n",
                 kFastCgiPeersVariable);
    return std::nullopt;
  }
  return peers;
}

bool peerAllowed(int fd, const std::vector<PeerAddress>& peers) {
  if (peers.empty()) return true;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A peer whose address can't be read, for instance because it has already gone, is turned away.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  const std::optional<PeerAddress> peer = peerAddressOf(address);
  if (!peer) return false;
  return std::any_of(peers.begin(), peers.end(), [&peer](const PeerAddress& allowed) {
    return std::memcmp(&allowed, &*peer, sizeof allowed) == 0;
  });
}

// Returns 0 when ready, 1 when a socket was refused or could not be opened, 2 when there is none
// to use.
int openFastCgiListener(const std::optional<std::string>& listen, FastCgiListener* listener) {
  *listener = FastCgiListener{};
  if (listen) {
    const std::string& listenAddress = *listen;
    listener->own = true;
    if (listenAddress.rfind("unix:", 0) == 0) {
      listener->ownSocketPath = listenAddress.substr(5);
      listener->fd = listenUnix(listener->ownSocketPath);
      // listenUnix may have refused a path holding somebody's file; clearing it keeps
      // closeFastCgiListener from unlinking that file.
      if (listener->fd < 0) listener->ownSocketPath.clear();
    } else {
      listener->fd = listenTcp(listenAddress);
    }
    if (listener->fd < 0) return 1;
  } else if (std::optional<int> passed =
                 systemdSocket(std::getenv("LISTEN_FDS"), std::getenv("LISTEN_PID"))) {
    listener->fd = *passed;
  } else if (isListeningSocket(0)) {
    listener->fd = 0;
  } else {
    std::fprintf(stderr,
                 "trvk: no listening socket: give --listen, or start trvk with one as its "
                 "standard input or through systemd's socket activation\n%s",
                 kFastCgiUsage);
    return 2;
  }
  std::optional<std::vector<PeerAddress>> peers =
      peersFor(listener->fd, std::getenv(kFastCgiPeersVariable));
  if (!peers) {
    closeFastCgiListener(*listener);
    return 1;
  }
  listener->peers = std::move(*peers);
  // The socket may be shared with other responders: one that finds nothing
  // to take after poll goes back to waiting instead of blocking in accept.
  fcntl(listener->fd, F_SETFL, fcntl(listener->fd, F_GETFL) | O_NONBLOCK);
  // A socket passed in may lack this flag, and programs started later would inherit it.
  fcntl(listener->fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

// Removes the path and closes the descriptor only if they were made here; an inherited socket
// stays open. The resets make a second call do nothing.
void closeFastCgiListener(FastCgiListener& listener) {
  if (!listener.ownSocketPath.empty()) unlink(listener.ownSocketPath.c_str());
  if (listener.own && listener.fd >= 0) close(listener.fd);
  listener.ownSocketPath.clear();
  listener.fd = -1;
}

}  // namespace trvk
