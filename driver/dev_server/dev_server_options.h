// The development server's command line: the folder it serves and the
// address it listens on, which must be a loopback address unless the
// developer says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trvk {

// What trvk serve --help prints, and a usage error after its reason.
extern const char kDevServerUsage[];

inline constexpr std::uint16_t kDefaultDevServerPort = 8000;

struct DevServerOptions {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address, or "localhost"
  std::uint16_t port = kDefaultDevServerPort;  // 0: a free port the system picks
  std::string folder = ".";
  // Listen on an address other hosts reach. The server hands anyone who
  // reaches it the folder's files and, in the development setting, the
  // reasons of every failure (paths, the applications' messages).
  bool allowRemote = false;
  bool help = false;
};

// An address to listen on, parsed: its family and bytes.
struct ListenAddress {
  bool ipv6 = false;
  unsigned char bytes[16] = {};  // 4 used for IPv4
};

// host as a numeric address ("localhost" is 127.0.0.1; an IPv6 address may
// stand in brackets). false for anything else: names are not looked up, so
// that what the check below judges is what the server binds.
bool parseListenAddress(std::string_view host, ListenAddress* address);

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopback(const ListenAddress& address);

// Reads argv[1..argc): [--port N] [--host ADDR] [--allow-remote] [DIR]
// (also --port=N and --host=ADDR). false with *why set for a usage error,
// a host that is no numeric address among them, and a host that is not a
// loopback address without --allow-remote.
bool parseDevServerOptions(int argc, char* const* argv, DevServerOptions* options,
                           std::string* why);

}  // namespace trvk
