/*
 * Turns the responder's environment and command line into a FastCgiOptions, or into a text saying
 * what is wrong. The options are reset to their defaults, then the two variables are applied, then
 * the arguments from left to right, so a later source overwrites an earlier one. Both sources
 * share the same two parsers, which store a value only on success. The first error ends the parse
 * with the options perhaps partly filled, so they count only after true.
 */
#include "driver/fastcgi_options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "text/env_lookup.h"

namespace trvk {

const char kFastCgiUsage[] =
    "Usage: trvk                       a CGI/1.1 program: the web server runs it once per request\n"
    "       trvk --listen unix:PATH    a resident FastCGI responder on a Unix-domain socket\n"
    "       trvk --listen ADDRESS:PORT a resident FastCGI responder on a loopback TCP socket\n"
    "       trvk                       a resident FastCGI responder, when standard input is a\n"
    "                                  listening socket (spawn-fcgi, lighttpd's bin-path) or\n"
    "                                  systemd passes one (LISTEN_FDS, LISTEN_PID)\n"
    "Options:\n"
    "  --listen SOCKET  the socket to create and serve: unix:PATH, or an IPv4 ADDRESS:PORT\n"
    "                   on loopback, with the web servers' addresses in $FCGI_WEB_SERVER_ADDRS\n"
    "  --workers N      requests served at once, 1 to 256 (default 64, or $TRVK_FCGI_WORKERS)\n"
    "  --body-budget BYTES\n"
    "                   request bodies held in memory at once (default 256M, or\n"
    "                   $TRVK_FCGI_BODY_BUDGET); K, M and G multiply by 1024 each\n"
    "  --help           this text\n"
    "A FastCGI responder stops accepting on SIGTERM, finishes the requests in flight and\n"
    "exits. See trvk(8).\n";

namespace {

bool parseWorkers(const char* text, int* workers) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxFastCgiWorkers) return false;
  *workers = int(value);
  return true;
}

// A number of bytes, 1 or more, with an optional K, M or G.
bool parseBytes(const char* text, std::size_t* bytes) {
  // The first character must be a digit because strtoull accepts a minus sign and would turn "-1"
  // into a huge value.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  // One unit letter at most is passed over, so "4kb" and "3T" both leave a character behind and
  // are refused below.
  if (shift != 0) ++end;
  // The limit is shifted down rather than the value up, so the check itself cannot overflow. For G
  // the most is 2^50 >> 30 = 1048576, and "1048577G" is refused.
  if (*end != '\0' || value == 0 || value > (1ULL << 50) >> shift) return false;
  *bytes = std::size_t(value << shift);
  return true;
}

const std::string kWorkersRange = "a number from 1 to " + std::to_string(kMaxFastCgiWorkers);
constexpr char kBytesForm[] = "a number of bytes above 0, with K, M or G if wanted";

}  // namespace

bool parseFastCgiOptions(int argc, char* const* argv, char* const* env, FastCgiOptions* options,
                         std::string* why) {
  *options = FastCgiOptions{};
  // A bad variable is an error even when an option would override it, since the arguments are not
  // looked at until later.
  if (const auto fromEnvironment = lookupVariable(env, kFastCgiWorkersVariable)) {
    if (!parseWorkers(fromEnvironment->data(), &options->workers)) {
      *why = std::string("$") + kFastCgiWorkersVariable + " must be " + kWorkersRange;
      return false;
    }
  }
  if (const auto fromEnvironment = lookupVariable(env, kFastCgiBodyBudgetVariable)) {
    if (!parseBytes(fromEnvironment->data(), &options->bodyBudget)) {
      *why = std::string("$") + kFastCgiBodyBudgetVariable + " must be " + kBytesForm;
      return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // The loop goes on after help, so a bad argument behind it is still a usage error.
      options->help = true;
    } else if (arg == "--listen" || arg == "--workers" || arg == "--body-budget") {
      if (i + 1 >= argc) {
        *why = std::string(arg) + " needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like: "--listen --workers" stores
      // "--workers" as the socket.
      const char* value = argv[++i];
      if (arg == "--listen") {
        options->listen = value;
      } else if (arg == "--workers") {
        if (!parseWorkers(value, &options->workers)) {
          *why = "--workers must be " + kWorkersRange;
          return false;
        }
      } else if (!parseBytes(value, &options->bodyBudget)) {
        *why = std::string("--body-budget must be ") + kBytesForm;
        return false;
      }
    } else {
      *why = "unknown argument " + std::string(arg);
      return false;
    }
  }
  return true;
}

}  // namespace trvk
