/*
 * Turns the command line into DevServerOptions and refuses a listen address that other hosts could
 * reach unless that was asked for. parseDevServerOptions walks the words once, trying the two
 * options that take a value before the plain flags and the folder. Only after the loop does it
 * check the folder and the host, so the order of --host and --allow-remote does not matter. On
 * failure, options may already hold values from earlier words.
 */
#include "driver/dev_server/dev_server_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace trvk {

// The defaults are written out by hand here, so a change to those in DevServerOptions has to be
// repeated in this text.
const char kDevServerUsage[] =
    "usage: trvk serve [--port N] [--host ADDR] [--allow-remote] [DIR]\n"
    "  Serves DIR (default: the current folder) over HTTP for development:\n"
    "  paths that hold .acgi or .trvk go to their applications as through a\n"
    "  web server, other paths to the files under DIR.\n"
    "  --port N        the port (default 8000; 0 picks a free one)\n"
    "  --host ADDR     the numeric address to listen on (default 127.0.0.1)\n"
    "  --allow-remote  listen on an address that is not a loopback address\n";

bool parseListenAddress(std::string_view host, ListenAddress* address) {
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return false;
  }
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view cut out of brackets is not.
  const std::string text(host);
  ListenAddress parsed;
  if (inet_pton(AF_INET, text.c_str(), parsed.bytes) == 1) {
    *address = parsed;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), parsed.bytes) == 1) {
    parsed.ipv6 = true;
    *address = parsed;
    return true;
  }
  return false;
}

bool isLoopback(const ListenAddress& address) {
  if (!address.ipv6) return address.bytes[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.bytes, kLoopback6, 16) == 0) return true;
  return std::memcmp(address.bytes, kMapped, 12) == 0 && address.bytes[12] == 127;
}

namespace {

// "--name=value" or "--name value": the value, advancing *i past it.
bool optionValue(int argc, char* const* argv, int* i, std::string_view name,
                 std::string_view* value, bool* matched) {
  // The return value is false only when the name is the last word and its value is missing. A word
  // that is some other option gives true with *matched false, and *i is then unchanged.
  const std::string_view arg = argv[*i];
  *matched = false;
  if (arg == name) {
    *matched = true;
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
  }
  // The '=' must follow the name directly, so "--portable" is not taken for "--port".
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    *matched = true;
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return true;
}

bool parsePort(std::string_view text, std::uint16_t* port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check.
  // It takes no minus sign for an unsigned value, and 65536 parses but is over the limit.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  *port = std::uint16_t(value);
  return true;
}

}  // namespace

bool parseDevServerOptions(int argc, char* const* argv, DevServerOptions* options,
                           std::string* why) {
  // The folder's default is ".", so its value cannot show whether one was given.
  bool folderGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view value;
    bool matched = false;
    if (!optionValue(argc, argv, &i, "--port", &value, &matched)) {
      *why = "--port needs a number";
      return false;
    }
    if (matched) {
      if (!parsePort(value, &options->port)) {
        *why = "--port takes a port number from 0 to 65535, not \"" + std::string(value) + "\"";
        return false;
      }
      continue;
    }
    if (!optionValue(argc, argv, &i, "--host", &value, &matched)) {
      *why = "--host needs an address";
      return false;
    }
    if (matched) {
      options->host = value;
      continue;
    }
    if (arg == "--allow-remote") {
      options->allowRemote = true;
    } else if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--" && i + 1 == argc - 1 && !folderGiven) {
      // "--" counts only when exactly one word follows it, which lets a folder begin with a dash:
      // "-- -odd" serves "-odd".
      options->folder = argv[++i];
      folderGiven = true;
    } else if (!arg.empty() && arg[0] == '-') {
      *why = "unknown option " + std::string(arg);
      return false;
    } else if (folderGiven) {
      *why = "one folder only, not \"" + std::string(arg) + "\" as well";
      return false;
    } else {
      options->folder = arg;
      folderGiven = true;
    }
  }
  if (options->folder.empty()) {
    *why = "the folder to serve is an empty name";
    return false;
  }
  // The parsed address serves only for the checks; options->host keeps the text as given, brackets
  // included.
  ListenAddress address;
  if (!parseListenAddress(options->host, &address)) {
    *why = "--host takes a numeric IPv4 or IPv6 address or localhost, not \"" + options->host +
           "\"";
    return false;
  }
  if (!isLoopback(address) && !options->allowRemote) {
    *why = options->host +
           " is not a loopback address: the development server hands every client that "
           "reaches it the folder's files and the reasons of each failure; give "
           "--allow-remote as well to listen there";
    return false;
  }
  return true;
}

}  // namespace trvk
