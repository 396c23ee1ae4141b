#include "driver/fastcgi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/cgi_intake.h"
#include "driver/fastcgi_params_budget.h"
#include "driver/fastcgi_records.h"
#include "driver/request_driver.h"
#include "driver/request_state.h"
#include "platform/event_transport.h"
#include "platform/memory_file.h"
#include "text/env_lookup.h"

namespace trvk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSystemdFirstSocket = 3;
constexpr int kBacklog = 1024;
// The most read from a connection at a time.
constexpr std::size_t kReadPiece = 64 << 10;
// A body without a CONTENT_LENGTH takes the budget in steps that double,
// from this.
constexpr std::size_t kFirstBodyStep = kReadPiece;
// The largest body taken without a CONTENT_LENGTH: what the length would
// be allowed to say.
constexpr std::size_t kMaxBodyBytes = INT_MAX;
// Descriptors kept for each worker (an application's socket, a launch's
// pipes, memory files) and for the process itself, out of the limit; the
// rest are for connections.
constexpr int kDescriptorsPerWorker = 8;
constexpr int kDescriptorsReserved = 64;
constexpr rlim_t kMostDescriptors = 1 << 16;

constexpr char kUsage[] =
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

volatile sig_atomic_t gStopRequested = 0;
void requestStop(int) { gStopRequested = 1; }

bool isListeningSocket(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The first socket systemd passed this very process, if any.
std::optional<int> systemdSocket() {
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  if (fds == nullptr || pid == nullptr) return std::nullopt;
  char* end = nullptr;
  const long owner = std::strtol(pid, &end, 10);
  if (*pid == '\0' || *end != '\0' || owner != long(getpid())) return std::nullopt;
  const long count = std::strtol(fds, &end, 10);
  if (*fds == '\0' || *end != '\0' || count < 1) return std::nullopt;
  return kSystemdFirstSocket;
}

bool parseWorkers(const char* text, int* workers) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxFastCgiWorkers) return false;
  *workers = int(value);
  return true;
}

// A number of bytes, 1 or more, with an optional K, M or G.
bool parseBytes(const char* text, std::size_t* bytes) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) ++end;
  if (*end != '\0' || value == 0 || value > (1ULL << 50) >> shift) return false;
  *bytes = std::size_t(value << shift);
  return true;
}

struct Options {
  std::optional<std::string> listen;
  int workers = kDefaultFastCgiWorkers;
  std::size_t bodyBudget = kDefaultFastCgiBodyBudget;
  bool help = false;
};

const std::string kWorkersRange = "a number from 1 to " + std::to_string(kMaxFastCgiWorkers);
constexpr char kBytesForm[] = "a number of bytes above 0, with K, M or G if wanted";

// false with *why set for a usage error.
bool parseOptions(int argc, char** argv, Options* options, std::string* why) {
  if (const char* fromEnvironment = std::getenv(kFastCgiWorkersVariable)) {
    if (!parseWorkers(fromEnvironment, &options->workers)) {
      *why = std::string("$") + kFastCgiWorkersVariable + " must be " + kWorkersRange;
      return false;
    }
  }
  if (const char* fromEnvironment = std::getenv(kFastCgiBodyBudgetVariable)) {
    if (!parseBytes(fromEnvironment, &options->bodyBudget)) {
      *why = std::string("$") + kFastCgiBodyBudgetVariable + " must be " + kBytesForm;
      return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--listen" || arg == "--workers" || arg == "--body-budget") {
      if (i + 1 >= argc) {
        *why = std::string(arg) + " needs a value";
        return false;
      }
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

void reportErrno(const std::string& what) {
  char text[256];
  const char* reason = strerror_r(errno, text, sizeof text);
  std::fprintf(stderr, "trvk: %s: %s\n", what.c_str(), reason);
}

// A Unix-domain socket at path. A socket left there by an earlier run is
// replaced; anything else at the path is left alone and refused. Whoever
// may connect to it has trvk run requests as trvk's user, so it is made
// for its owner and group only, whatever the umask allows.
int listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "trvk: the socket path must hold 1 to %zu bytes: %s\n",
                 sizeof address.sun_path - 1, path.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing;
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
  umask(umaskBefore | 0117);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kBacklog) != 0) {
    reportErrno("cannot listen on " + listenAddress);
    close(fd);
    return -1;
  }
  return fd;
}

// An IP address as the allow-list and accept compare them: IPv4 as its
// IPv4-mapped IPv6 form.
using PeerAddress = in6_addr;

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

bool isLoopback(const PeerAddress& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

// The allow-list's addresses; false with *why set when one is no address.
bool parsePeers(const char* text, std::vector<PeerAddress>* peers, std::string* why) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) continue;
    sockaddr_storage address{};
    if (inet_pton(AF_INET, item.c_str(), &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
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

// For a listening socket on TCP (made here, passed by systemd or as
// standard input): its peers' allow-list, or nullopt with the refusal
// written when it may not be served. An empty list for a Unix-domain socket.
std::optional<std::vector<PeerAddress>> peersFor(int listenFd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
    return std::vector<PeerAddress>();
  }
  if (!isLoopback(*peerAddressOf(bound))) {
    std::fprintf(stderr,
                 "trvk: the FastCGI socket is on TCP on an address that is no loopback "
                 "address: whoever reaches it runs programs as trvk's user; use a "
                 "Unix-domain socket or a loopback address\n");
    return std::nullopt;
  }
  std::vector<PeerAddress> peers;
  std::string why;
  const char* listed = std::getenv(kFastCgiPeersVariable);
  if (listed != nullptr && !parsePeers(listed, &peers, &why)) {
    std::fprintf(stderr, "trvk: %s\n", why.c_str());
    return std::nullopt;
  }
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
  if (peers.empty()) return true;  // a Unix-domain socket: its mode decides
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  const std::optional<PeerAddress> peer = peerAddressOf(address);
  if (!peer) return false;
  return std::any_of(peers.begin(), peers.end(), [&peer](const PeerAddress& allowed) {
    return std::memcmp(&allowed, &*peer, sizeof allowed) == 0;
  });
}

// The request bodies held in memory, by the requests being read and those
// being served.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes bytes of the budget when they fit, when no body holds any (a body
  // larger than the whole budget is read alone), or when forced.
  bool take(std::size_t bytes, bool force) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!force && held_ != 0 && bytes > limit_ - std::min(limit_, held_)) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void give(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ -= std::min(held_, bytes);
  }
  std::size_t held() {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_;
  }
  std::size_t peak() {
    std::lock_guard<std::mutex> guard(mutex_);
    return peak_;
  }
  std::size_t limit() const { return limit_; }

 private:
  std::mutex mutex_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

// A request read whole, for a worker.
struct ReadyRequest {
  int fd = -1;
  std::uint16_t id = 0;
  std::vector<std::string> environment;
  GivenBody body;
  std::size_t reserved = 0;  // of the body budget, given back once served
  std::string replies;       // records not yet sent
};

// Between the intake and the workers: the requests to serve, and the
// connections the workers are done with, which the intake closes.
class Hub {
 public:
  Hub() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Hub() {
    if (wake_ >= 0) ::close(wake_);
  }
  int wakeFd() const { return wake_; }

  void push(std::unique_ptr<ReadyRequest> request) {
    std::lock_guard<std::mutex> guard(mutex_);
    ready_.push_back(std::move(request));
    work_.notify_one();
  }
  // The next request; null once closed and drained.
  std::unique_ptr<ReadyRequest> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    work_.wait(lock, [this] { return closed_ || !ready_.empty(); });
    if (ready_.empty()) return nullptr;
    std::unique_ptr<ReadyRequest> request = std::move(ready_.front());
    ready_.pop_front();
    return request;
  }
  void giveBack(int fd) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      returned_.push_back(fd);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  std::vector<int> takeReturned() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int> out;
    out.swap(returned_);
    return out;
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    work_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::unique_ptr<ReadyRequest>> ready_;
  std::vector<int> returned_;
  bool closed_ = false;
  int wake_;
};

// How long a stream of bytes may take: a grace, and a second for every
// kFastCgiMinBytesPerSecond bytes that came or went.
Clock::time_point rateDeadline(Clock::time_point start, std::size_t bytes) {
  return start + std::chrono::seconds(kFastCgiBodyGraceSeconds) +
         std::chrono::seconds(bytes / kFastCgiMinBytesPerSecond);
}

int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return int(std::min<long long>(ms + 1, INT_MAX));
}

// The answer's records, written to the web server's connection (not
// blocking) as fast as it reads them, within the answer's deadline: at the
// rate of rateDeadline, and never kFastCgiBodyGraceSeconds without taking
// a byte. A web server that goes away or reads too slowly gets nothing more.
class AnswerWriter {
 public:
  explicit AnswerWriter(int fd) : fd_(fd), start_(Clock::now()), progress_(start_) {}
  void send(std::string_view bytes) {
    while (!broken_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        written_ += std::size_t(n);
        bytes.remove_prefix(std::size_t(n));
        progress_ = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const Clock::time_point deadline =
            std::min(rateDeadline(start_, written_),
                     progress_ + std::chrono::seconds(kFastCgiBodyGraceSeconds));
        const int wait = millisecondsUntil(deadline, Clock::now());
        pollfd p{fd_, POLLOUT, 0};
        if (wait > 0 && ::poll(&p, 1, wait) >= 0) continue;
      }
      broken_ = true;
    }
  }

 private:
  int fd_;
  Clock::time_point start_;
  Clock::time_point progress_;  // when a byte last went out
  std::size_t written_ = 0;
  bool broken_ = false;
};

struct ResponseStream {
  AnswerWriter* writer;
  std::uint16_t id;
  StatusLineFilter filter;
  std::string records;
};

ssize_t writeResponseStream(void* cookie, const char* buffer, std::size_t size) {
  auto* response = static_cast<ResponseStream*>(cookie);
  response->records.clear();
  appendFastCgiStream(&response->records, kFcgiStdoutType, response->id,
                      response->filter.pass(std::string_view(buffer, size)), false);
  response->writer->send(response->records);
  return ssize_t(size);
}

int closeResponseStream(void* cookie) {
  auto* response = static_cast<ResponseStream*>(cookie);
  response->records.clear();
  appendFastCgiStream(&response->records, kFcgiStdoutType, response->id,
                      response->filter.finish(), true);
  appendFastCgiEndRequest(&response->records, response->id, kFcgiRequestComplete);
  response->writer->send(response->records);
  return 0;
}

// One whole request, through the steps a CGI request runs.
void serveReady(ReadyRequest& request, const Services& services) {
  AnswerWriter writer(request.fd);
  writer.send(request.replies);
  std::vector<char*> env;
  env.reserve(request.environment.size() + 1);
  for (std::string& entry : request.environment) env.push_back(entry.data());
  env.push_back(nullptr);
  RequestState state;
  state.givenBody = std::move(request.body);
  ResponseStream response{&writer, request.id, {}, {}};
  // The body is read already; the stream the steps would read it from is empty.
  const cookie_io_functions_t inFunctions{nullptr, nullptr, nullptr, nullptr};
  const cookie_io_functions_t outFunctions{nullptr, writeResponseStream, nullptr,
                                           closeResponseStream};
  std::FILE* in = fopencookie(nullptr, "r", inFunctions);
  std::FILE* out = fopencookie(&response, "w", outFunctions);
  if (in != nullptr && out != nullptr) {
    std::setvbuf(out, nullptr, _IOFBF, kReadPiece);
    // A web server that closes the connection stops the wait for the
    // application's answer and frees this worker.
    state.hangUpWatch = request.fd;
    // The development setting is trvk's own environment's, not a
    // parameter the web server (or a client through it) could send.
    serveRequest(state, services, env.data(), in, out);
  }
  if (out != nullptr) std::fclose(out);
  if (in != nullptr) std::fclose(in);
}

// A connection while the intake holds it: until its request is whole, and
// again after the answer, until it is closed.
struct Connection {
  Connection(int descriptor, FastCgiValues values, Clock::time_point now)
      : fd(descriptor),
        reader(values),
        accepted(now),
        deadline(now + std::chrono::seconds(kFastCgiParamsSeconds)) {}

  enum class Stage { reading, waiting, draining };

  int fd;
  Stage stage = Stage::reading;
  FastCgiRequestReader reader;
  std::string input;  // read, not yet taken by the reader from inputAt on
  std::size_t inputAt = 0;
  std::string outbox;  // replies not yet sent
  Clock::time_point accepted;
  Clock::time_point deadline;

  // The body: whether CONTENT_LENGTH gave its length, the bytes so far, and
  // the budget they hold.
  bool bodyStarted = false;
  bool lengthKnown = false;
  std::size_t expected = 0;
  std::size_t got = 0;
  std::string bytes;
  std::unique_ptr<MemoryFile> file;
  std::size_t reserved = 0;
  std::size_t want = 0;  // what it waits for, while waiting
  Clock::time_point bodyStart;
  Clock::time_point waitingSince;
};

using ConnectionList = std::list<Connection>;

class Intake {
 public:
  Intake(int listenFd, std::vector<PeerAddress> peers, int workers, int maxConnections,
         const Services& services, Hub& hub, BodyBudget& budget)
      : listenFd_(listenFd),
        peers_(std::move(peers)),
        values_{maxConnections, workers},
        maxConnections_(std::size_t(maxConnections)),
        services_(services),
        hub_(hub),
        budget_(budget) {}

  // Serves until a stop signal, and then until every request taken is
  // answered and every connection closed.
  void run(const sigset_t& waitMask);

 private:
  enum class Outcome { keep, closed, dispatched };

  void acceptConnections(Clock::time_point now);
  void readFrom(ConnectionList::iterator c, Clock::time_point now);
  Outcome process(ConnectionList::iterator c, Clock::time_point now);
  bool startBody(Connection& c, Clock::time_point now);
  bool grow(Connection& c, Clock::time_point now);
  void wait(Connection& c, std::size_t bytes, Clock::time_point now);
  bool reserve(Connection& c, std::size_t bytes, bool force);
  bool store(Connection& c, std::string_view piece);
  Outcome finish(ConnectionList::iterator c);
  void dispatch(ConnectionList::iterator c);
  void flushOutbox(Connection& c);
  void closeConnection(ConnectionList::iterator c);
  void retryWaiters(Clock::time_point now);

  const int listenFd_;
  const std::vector<PeerAddress> peers_;
  const FastCgiValues values_;
  const std::size_t maxConnections_;
  const Services& services_;
  Hub& hub_;
  BodyBudget& budget_;
  ConnectionList connections_;
  std::deque<ConnectionList::iterator> waiters_;
  std::size_t waitingHeld_ = 0;  // the budget the waiting connections hold
  // The one body that may go on past the budget, once all that held it waited.
  const Connection* overdraft_ = nullptr;
  int outstanding_ = 0;          // requests with the workers
  bool stopped_ = false;
  bool trimmed_ = true;
  std::vector<char> scratch_ = std::vector<char>(kReadPiece);
};

void Intake::run(const sigset_t& waitMask) {
  std::vector<pollfd> polled;
  std::vector<ConnectionList::iterator> polledConnections;
  char scratch[4096];
  while (true) {
    if (gStopRequested && !stopped_) {
      stopped_ = true;
      // A connection that has not begun a request has none in flight.
      for (auto c = connections_.begin(); c != connections_.end();) {
        const auto next = std::next(c);
        if (c->stage == Connection::Stage::reading &&
            c->reader.phase() == FastCgiRequestReader::Phase::begin) {
          closeConnection(c);
        }
        c = next;
      }
    }
    if (connections_.empty() && outstanding_ == 0) {
      if (stopped_) return;
      // Idle after a burst: what the burst's connections held goes back to
      // the system instead of staying in the allocator's free lists.
      if (!trimmed_) malloc_trim(0);
      trimmed_ = true;
    }

    const Clock::time_point now = Clock::now();
    polled.clear();
    polledConnections.clear();
    polled.push_back({hub_.wakeFd(), POLLIN, 0});
    const bool accepting = !stopped_;
    if (accepting) polled.push_back({listenFd_, POLLIN, 0});
    Clock::time_point soonest = Clock::time_point::max();
    for (auto c = connections_.begin(); c != connections_.end(); ++c) {
      short events = c->outbox.empty() ? 0 : POLLOUT;
      if (c->stage != Connection::Stage::waiting) {
        events = short(events | POLLIN);
        soonest = std::min(soonest, c->deadline);
      }
      polled.push_back({c->fd, events, 0});
      polledConnections.push_back(c);
    }
    timespec timeout{};
    const timespec* timeoutPointer = nullptr;
    if (soonest != Clock::time_point::max()) {
      const int ms = millisecondsUntil(soonest, now);
      timeout.tv_sec = ms / 1000;
      timeout.tv_nsec = long(ms % 1000) * 1000000L;
      timeoutPointer = &timeout;
    }
    const int ready = ppoll(polled.data(), polled.size(), timeoutPointer, &waitMask);
    if (ready < 0 && errno != EINTR) {
      reportErrno("poll");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const Clock::time_point after = Clock::now();
    if (ready > 0) {
      if (polled[0].revents & POLLIN) {
        for (const int fd : hub_.takeReturned()) {
          --outstanding_;
          connections_.emplace_back(fd, values_, after);
          Connection& c = connections_.back();
          c.stage = Connection::Stage::draining;
          c.deadline = after + std::chrono::seconds(kFastCgiDrainSeconds);
        }
      }
      const std::size_t first = accepting ? 2 : 1;
      for (std::size_t i = 0; i < polledConnections.size(); ++i) {
        const short revents = polled[first + i].revents;
        if (revents == 0) continue;
        const ConnectionList::iterator c = polledConnections[i];
        if (revents & POLLOUT) flushOutbox(*c);
        if (c->stage == Connection::Stage::draining) {
          // Whatever still comes is dropped, until the web server closes.
          const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (revents & POLLERR)) {
            closeConnection(c);
          }
        } else if (c->stage == Connection::Stage::reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
          readFrom(c, after);
        } else if (revents & (POLLHUP | POLLERR)) {
          closeConnection(c);  // a waiting connection whose web server went
        }
      }
      if (accepting && (polled[1].revents & POLLIN)) acceptConnections(after);
    }
    // Deadlines.
    const Clock::time_point late = Clock::now();
    for (auto c = connections_.begin(); c != connections_.end();) {
      const auto next = std::next(c);
      if (c->stage != Connection::Stage::waiting && c->deadline <= late) closeConnection(c);
      c = next;
    }
    // Bodies given back by the workers or by closed connections let the
    // waiting ones go on.
    retryWaiters(late);
  }
}

void Intake::acceptConnections(Clock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    if (connections_.size() + std::size_t(outstanding_) >= maxConnections_) {
      // Full: the oldest connection that has not sent its params yet makes room.
      const auto idle = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
        return c.stage == Connection::Stage::reading &&
               c.reader.phase() <= FastCgiRequestReader::Phase::params;
      });
      if (idle == connections_.end()) return;  // the rest wait in the backlog
      closeConnection(idle);
    }
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog
        // until a request in flight gives some back.
        reportErrno("accept");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED && errno != EPROTO) {
        reportErrno("accept");
      }
      return;
    }
    if (!peerAllowed(fd, peers_)) {
      std::fprintf(stderr, "trvk: a connection from a peer not in $%s is closed\n",
                   kFastCgiPeersVariable);
      ::close(fd);
      continue;
    }
    connections_.emplace_back(fd, values_, now);
    trimmed_ = false;
  }
}

void Intake::readFrom(ConnectionList::iterator c, Clock::time_point now) {
  // A body of unknown length reads no more than its share of the budget holds.
  if (c->bodyStarted && !c->lengthKnown && c->reserved - c->got < kReadPiece && !grow(*c, now)) {
    return;
  }
  if (c->inputAt == c->input.size()) {
    c->input.clear();
    c->inputAt = 0;
  }
  // Read into the intake's own buffer: a connection keeps only what it read.
  const ssize_t n = ::recv(c->fd, scratch_.data(), scratch_.size(), 0);
  if (n > 0) c->input.append(scratch_.data(), std::size_t(n));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The web server left, or closed its side, before the request was
    // whole: nothing is served.
    closeConnection(c);
    return;
  }
  if (n > 0) process(c, now);
}

Intake::Outcome Intake::process(ConnectionList::iterator c, Clock::time_point now) {
  while (true) {
    if (c->reader.phase() == FastCgiRequestReader::Phase::body && !c->bodyStarted &&
        !startBody(*c, now)) {
      return Outcome::keep;  // waits for the budget
    }
    if (c->reader.finished()) return finish(c);
    const std::string_view input = std::string_view(c->input).substr(c->inputAt);
    if (input.empty()) return Outcome::keep;
    const FastCgiRequestReader::Step step = c->reader.feed(input);
    if (!step.body.empty() && !store(*c, step.body)) {
      closeConnection(c);
      return Outcome::closed;
    }
    c->inputAt += step.taken;
    if (!c->reader.replies().empty()) {
      c->outbox += c->reader.replies();
      c->reader.replies().clear();
      flushOutbox(*c);
      if (c->outbox.size() > kMaxFastCgiReplyBytes) {
        closeConnection(c);  // a peer that sends management records and reads no answer
        return Outcome::closed;
      }
    }
    if (c->bodyStarted) c->deadline = rateDeadline(c->bodyStart, c->got);
  }
}

// At the end of the params: the body's length, and its budget.
bool Intake::startBody(Connection& c, Clock::time_point now) {
  c.bodyStarted = true;
  c.bodyStart = now;
  std::optional<std::string_view> length;
  for (const std::string& entry : c.reader.environment()) {
    if (entry.rfind("CONTENT_LENGTH=", 0) == 0) {
      length = std::string_view(entry).substr(15);
      break;
    }
  }
  // An empty CONTENT_LENGTH (nginx's for a chunked upload) gives no length
  // either: the body is the STDIN stream, to its end.
  c.lengthKnown = length && length->find_first_not_of(" \t") != std::string_view::npos;
  if (c.lengthKnown) {
    c.expected = std::size_t(contentLengthValue(std::string(*length).c_str()));
    if (c.expected == 0) return true;
    if (!reserve(c, c.expected, false)) {
      wait(c, c.expected, now);
      return false;
    }
    return true;
  }
  // Without a length the body takes the budget as it grows: first for what
  // of it may be read already, behind the params.
  const std::size_t read = c.input.size() - c.inputAt;
  if (read > 0 && !reserve(c, read, false)) {
    wait(c, read, now);
    return false;
  }
  return true;
}

// More of the budget for a body of unknown length.
bool Intake::grow(Connection& c, Clock::time_point now) {
  const std::size_t step = std::max(kFirstBodyStep, c.reserved);
  if (reserve(c, step, &c == overdraft_)) return true;
  wait(c, step, now);
  return false;
}

// Takes bytes of the budget for c and makes room for them.
bool Intake::reserve(Connection& c, std::size_t bytes, bool force) {
  if (!budget_.take(bytes, force)) return false;
  c.reserved += bytes;
  if (c.lengthKnown && c.expected >= kMemoryFileThreshold && !c.file &&
      services_.createMemoryFile != nullptr) {
    // A large body goes into a memory file, which the 'post' parameter then
    // carries to the application without a copy.
    services_.createMemoryFile(c.expected, &c.file);
  }
  if (!c.file && c.lengthKnown) c.bytes.reserve(c.expected);
  return true;
}

void Intake::wait(Connection& c, std::size_t bytes, Clock::time_point now) {
  c.stage = Connection::Stage::waiting;
  c.want = bytes;
  c.waitingSince = now;
  waitingHeld_ += c.reserved;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (&*it == &c) {
      waiters_.push_back(it);
      break;
    }
  }
}

void Intake::retryWaiters(Clock::time_point now) {
  while (!waiters_.empty()) {
    const ConnectionList::iterator c = waiters_.front();
    // When every body that holds the budget waits, none would ever give it
    // back: the first of them goes on past it, one body at a time, to its end.
    const bool force = &*c == overdraft_ ||
                       (overdraft_ == nullptr && budget_.held() <= waitingHeld_);
    if (!reserve(*c, c->want, force)) break;
    if (force) overdraft_ = &*c;
    waiters_.pop_front();
    waitingHeld_ -= c->reserved - c->want;
    c->stage = Connection::Stage::reading;
    c->want = 0;
    // The time it waited is not the peer's.
    c->bodyStart += now - c->waitingSince;
    c->deadline = rateDeadline(c->bodyStart, c->got);
    process(c, now);
  }
}

bool Intake::store(Connection& c, std::string_view piece) {
  if (c.lengthKnown) {
    // What comes past CONTENT_LENGTH is no part of the body.
    piece = piece.substr(0, c.expected - std::min(c.expected, c.got));
  } else if (piece.size() > kMaxBodyBytes - c.got) {
    std::fprintf(stderr,
                 "trvk: a FastCGI request's body without a CONTENT_LENGTH passes %zu bytes: its "
                 "connection is closed\n",
                 kMaxBodyBytes);
    return false;
  }
  if (!c.lengthKnown && c.got + piece.size() > c.reserved) {
    // Read before its budget was asked for (with the params): held all the same.
    reserve(c, c.got + piece.size() - c.reserved, true);
  }
  if (c.file) {
    std::memcpy(c.file->writable() + c.got, piece.data(), piece.size());
  } else {
    c.bytes.append(piece);
  }
  c.got += piece.size();
  return true;
}

Intake::Outcome Intake::finish(ConnectionList::iterator c) {
  using Phase = FastCgiRequestReader::Phase;
  switch (c->reader.phase()) {
    case Phase::complete:
      // A body that ended before its CONTENT_LENGTH was cut on the way:
      // the application never sees a part as if it were the whole.
      if (c->lengthKnown && c->got < c->expected) break;
      dispatch(c);
      return Outcome::dispatched;
    case Phase::over:
      std::fprintf(stderr,
                   "trvk: a FastCGI request's parameters pass %zu bytes or %zu pairs: "
                   "its connection is closed\n",
                   kMaxFastCgiParamsBytes, kMaxFastCgiParams);
      break;
    default:
      // An authorizer or filter request gets no answer at all, since an
      // empty one would read as a grant; an aborted or malformed one none
      // either.
      break;
  }
  closeConnection(c);
  return Outcome::closed;
}

void Intake::dispatch(ConnectionList::iterator c) {
  auto request = std::make_unique<ReadyRequest>();
  request->fd = c->fd;
  request->id = c->reader.requestId();
  request->environment = std::move(c->reader.environment());
  if (!c->lengthKnown && c->got > 0) {
    // The stream gave the body's length: the steps read it as they read
    // any body, by its CONTENT_LENGTH.
    std::vector<std::string>& env = request->environment;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("CONTENT_LENGTH=", 0) == 0; }),
              env.end());
    env.push_back("CONTENT_LENGTH=" + std::to_string(c->got));
  }
  request->body.bytes = std::move(c->bytes);
  request->body.file = std::move(c->file);
  request->body.length = c->got;
  request->reserved = c->reserved;
  request->replies = std::move(c->outbox);
  if (&*c == overdraft_) overdraft_ = nullptr;
  c->reserved = 0;
  c->fd = -1;
  connections_.erase(c);
  ++outstanding_;
  hub_.push(std::move(request));
}

void Intake::flushOutbox(Connection& c) {
  while (!c.outbox.empty()) {
    const ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // later, or never: the read sees the end
    c.outbox.erase(0, std::size_t(n));
  }
}

void Intake::closeConnection(ConnectionList::iterator c) {
  if (c->stage == Connection::Stage::waiting) {
    waitingHeld_ -= c->reserved;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), c), waiters_.end());
  }
  if (&*c == overdraft_) overdraft_ = nullptr;
  budget_.give(c->reserved);
  if (c->fd >= 0) ::close(c->fd);
  connections_.erase(c);
  // What it held may let another body go on, once the connections polled
  // have all been seen to (retryWaiters may close or hand on any waiter).
}

// The descriptors the process may hold: the soft limit raised as far as the
// hard one allows (at most kMostDescriptors).
int connectionLimit(int workers) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kMostDescriptors);
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  const long descriptors = limit.rlim_cur == RLIM_INFINITY ? long(kMostDescriptors)
                                                             : long(limit.rlim_cur);
  return int(std::max<long>(16, descriptors - long(workers) * kDescriptorsPerWorker -
                                    kDescriptorsReserved));
}

}  // namespace

bool startedAsCgi(int argc, char** argv) {
  if (std::getenv("GATEWAY_INTERFACE") != nullptr) return true;
  if (argc > 1 && std::strncmp(argv[1], "-", 1) == 0) return false;
  if (systemdSocket()) return false;
  return !isListeningSocket(0);
}


std::string_view StatusLineFilter::pass(std::string_view piece) {
  out.clear();
  while (!piece.empty()) {
    switch (stage) {
      case Stage::deciding: {
        const std::size_t take = std::min(piece.size(), 4 - held.size());
        held.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (held.size() < 4 && held == std::string_view("HTTP").substr(0, held.size())) break;
        stage = held == "HTTP" ? Stage::skipping : Stage::passing;
        if (stage == Stage::passing) out += held;
        held.clear();
        break;
      }
      case Stage::skipping: {
        const std::size_t lineEnd = piece.find('\n');
        if (lineEnd == std::string_view::npos) return out;
        piece.remove_prefix(lineEnd + 1);
        stage = Stage::passing;
        break;
      }
      case Stage::passing:
        out.append(piece);
        return out;
    }
  }
  return out;
}

std::string_view StatusLineFilter::finish() {
  out.clear();
  if (stage == Stage::deciding) out.swap(held);
  stage = Stage::passing;
  return out;
}

int runFastCgi(int argc, char** argv, const Services& services) {
  Options options;
  std::string why;
  if (!parseOptions(argc, argv, &options, &why)) {
    std::fprintf(stderr, "trvk: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  std::string ownSocketPath;
  int listenFd = -1;
  if (options.listen) {
    const std::string& listenAddress = *options.listen;
    if (listenAddress.rfind("unix:", 0) == 0) {
      ownSocketPath = listenAddress.substr(5);
      listenFd = listenUnix(ownSocketPath);
      if (listenFd < 0) ownSocketPath.clear();
    } else {
      listenFd = listenTcp(listenAddress);
    }
    if (listenFd < 0) return 1;
  } else if (std::optional<int> passed = systemdSocket()) {
    listenFd = *passed;
  } else if (isListeningSocket(0)) {
    listenFd = 0;
  } else {
    std::fprintf(stderr,
                 "trvk: no listening socket: give --listen, or start trvk with one as its "
                 "standard input or through systemd's socket activation\n%s",
                 kUsage);
    return 2;
  }
  std::optional<std::vector<PeerAddress>> peers = peersFor(listenFd);
  if (!peers) {
    if (!ownSocketPath.empty()) unlink(ownSocketPath.c_str());
    if (options.listen) close(listenFd);
    return 1;
  }
  // The socket may be shared with other responders: one that finds nothing
  // to take after poll goes back to waiting instead of blocking in accept.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  fcntl(listenFd, F_SETFD, FD_CLOEXEC);

  // A web server that closes its connection early must not end the process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  // Only the intake takes the stop signals, and only while it waits in
  // ppoll; the workers never see them, so no step is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);

  Hub hub;
  if (hub.wakeFd() < 0) {
    reportErrno("eventfd");
    return 1;
  }
  BodyBudget budget(options.bodyBudget);
  std::vector<std::thread> workers;
  workers.reserve(std::size_t(options.workers));
  for (int i = 0; i < options.workers; ++i) {
    workers.emplace_back([&hub, &budget, &services] {
      while (std::unique_ptr<ReadyRequest> request = hub.pop()) {
        serveReady(*request, services);
        // The body is gone with the request's state.
        budget.give(request->reserved);
        ::shutdown(request->fd, SHUT_WR);
        hub.giveBack(request->fd);
      }
    });
  }

  // Only the intake reads from connections: a request reaches a worker
  // whole, so peers that are slow to send, or send nothing, hold no worker.
  Intake intake(listenFd, std::move(*peers), options.workers, connectionLimit(options.workers),
                services, hub, budget);
  intake.run(waitMask);

  hub.close();
  for (std::thread& worker : workers) worker.join();
  if (!ownSocketPath.empty()) unlink(ownSocketPath.c_str());
  if (options.listen) close(listenFd);
  if (budget.peak() > 0) {
    std::fprintf(stderr,
                 "trvk: request bodies held in memory at once: at most %zu bytes (budget %zu)\n",
                 budget.peak(), budget.limit());
  }
  return 0;
}

}  // namespace trvk
