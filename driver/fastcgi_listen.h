// The socket the FastCGI responder serves: one it makes for --listen (a
// Unix-domain socket for its owner and group only, or a loopback TCP
// socket), one systemd passes, or its standard input; and, for a TCP
// socket, the web servers it takes connections from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace trvk {

// An IP address as the allow-list and accept compare them: IPv4 as its
// IPv4-mapped IPv6 form.
using PeerAddress = in6_addr;

bool isListeningSocket(int fd);

// The first socket systemd passed this very process, from the values of
// LISTEN_FDS and LISTEN_PID (either null when unset), if any.
std::optional<int> systemdSocket(const char* listenFds, const char* listenPid);

// A listening Unix-domain socket at path. A socket left there by an earlier
// run is replaced; anything else at the path is left alone and refused.
// Whoever may connect to it has trvk run requests as trvk's user, so it is
// made for its owner and group only, whatever the umask allows. -1, with
// the reason written to standard error, when it cannot be had.
int listenUnix(const std::string& path);

// A listening TCP socket at an IPv4 ADDRESS:PORT on loopback; -1, with the
// reason written, for another address or when it cannot be had.
int listenTcp(const std::string& listenAddress);

// The allow-list's addresses, separated by commas; false with *why set when
// one is no address.
bool parsePeers(const char* text, std::vector<PeerAddress>* peers, std::string* why);

// For a listening socket on TCP (made here, passed by systemd or as
// standard input): its peers' allow-list from listed (the value of
// $FCGI_WEB_SERVER_ADDRS, null when unset), or nullopt with the refusal
// written when it may not be served. An empty list for a Unix-domain socket.
std::optional<std::vector<PeerAddress>> peersFor(int listenFd, const char* listed);

// Whether the peer of the connection fd is on the list; every peer is for
// an empty list (a Unix-domain socket, whose mode decides).
bool peerAllowed(int fd, const std::vector<PeerAddress>& peers);

// The socket a responder serves, and what it made for it.
struct FastCgiListener {
  int fd = -1;
  bool own = false;           // made for --listen, so closed at the end
  std::string ownSocketPath;  // the Unix-domain socket made, removed at the end
  std::vector<PeerAddress> peers;
};

// The socket to serve: listen's (--listen) when given, else the one systemd
// passes, else standard input when it is a listening socket; made
// non-blocking, since it may be shared with other responders. 0 with
// *listener set; 1 when it cannot be had or may not be served, 2 when there
// is none (the reason written to standard error either way).
int openFastCgiListener(const std::optional<std::string>& listen, FastCgiListener* listener);

// Removes and closes what openFastCgiListener made.
void closeFastCgiListener(FastCgiListener& listener);

// Writes "trvk: what: " and errno's text to standard error.
void reportErrno(const std::string& what);

}  // namespace trvk
