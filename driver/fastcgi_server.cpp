#include "driver/fastcgi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fastcgi.h>
#include <fcgiapp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/fastcgi_params_budget.h"
#include "driver/request_driver.h"
#include "driver/request_state.h"
#include "platform/event_transport.h"

// The FastCGI library's own read (libfcgi's OS_Read), which trvk's link
// renames; see __wrap_OS_Read below.
extern "C" int __real_OS_Read(int fd, char* buffer, std::size_t length);

namespace trvk {
namespace {

constexpr int kSystemdFirstSocket = 3;
constexpr int kBacklog = 1024;
// A web server that stops sending or reading in the middle of a request
// frees its worker after this long; it is the dispatch's own wait, so a
// server that waits for a slow application's answer is never cut short.
constexpr int kConnectionTimeoutSeconds = 310;

constexpr char kUsage[] =
    "Usage: trvk                       a CGI/1.1 program: the web server runs it once per request\n"
    "       trvk --listen unix:PATH    a resident FastCGI responder on a Unix-domain socket\n"
    "       trvk --listen ADDRESS:PORT a resident FastCGI responder on a TCP socket\n"
    "       trvk                       a resident FastCGI responder, when standard input is a\n"
    "                                  listening socket (spawn-fcgi, lighttpd's bin-path) or\n"
    "                                  systemd passes one (LISTEN_FDS, LISTEN_PID)\n"
    "Options:\n"
    "  --listen SOCKET  the socket to create and serve: unix:PATH, or an IPv4 ADDRESS:PORT\n"
    "  --workers N      requests served at once, 1 to 256 (default 64, or $TRVK_FCGI_WORKERS)\n"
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

struct Options {
  std::optional<std::string> listen;
  int workers = kDefaultFastCgiWorkers;
  bool help = false;
};

// false with *why set for a usage error.
bool parseOptions(int argc, char** argv, Options* options, std::string* why) {
  if (const char* fromEnvironment = std::getenv(kFastCgiWorkersVariable)) {
    if (!parseWorkers(fromEnvironment, &options->workers)) {
      *why = std::string("$") + kFastCgiWorkersVariable + " must be a number from 1 to " +
             std::to_string(kMaxFastCgiWorkers);
      return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--listen" || arg == "--workers") {
      if (i + 1 >= argc) {
        *why = std::string(arg) + " needs a value";
        return false;
      }
      const char* value = argv[++i];
      if (arg == "--listen") {
        options->listen = value;
      } else if (!parseWorkers(value, &options->workers)) {
        *why = "--workers must be a number from 1 to " + std::to_string(kMaxFastCgiWorkers);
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
// replaced; anything else at the path is left alone and refused.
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
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kBacklog) != 0) {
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

// The accepted connections that wait for a worker, and how many are taken
// in all (waiting or being served): the acceptor takes no more than there
// are workers, so the rest wait in the kernel's backlog.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(int limit) : limit_(limit) {}

  // Waits until a worker is free. A stop signal that comes meanwhile stays
  // pending until the acceptor's next ppoll, which takes it before it could
  // accept anything.
  void waitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return taken_ < limit_; });
  }
  void push(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++taken_;
    waiting_.push_back(fd);
    work_.notify_one();
  }
  // The next connection; -1 once closed and drained.
  int pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    work_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return -1;
    const int fd = waiting_.front();
    waiting_.pop_front();
    return fd;
  }
  void done() {
    std::lock_guard<std::mutex> guard(mutex_);
    --taken_;
    room_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    work_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<int> waiting_;
  int taken_ = 0;
  int limit_;
  bool closed_ = false;
};

// The connection a worker reads a request's params from, and their budget.
struct ParamsWatch {
  int fd = -1;
  FastCgiParamsBudget budget;
};
thread_local ParamsWatch* tParamsWatch = nullptr;

ssize_t readRequestStream(void* cookie, char* buffer, std::size_t size) {
  const int n = FCGX_GetStr(buffer, int(std::min<std::size_t>(size, INT_MAX)),
                            static_cast<FCGX_Stream*>(cookie));
  return n < 0 ? -1 : ssize_t(n);
}

struct ResponseStream {
  FCGX_Stream* stream;
  StatusLineFilter filter;
};

void putBytes(ResponseStream* response, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int piece = int(std::min<std::size_t>(bytes.size() - done, INT_MAX));
    // A web server that went away takes nothing more: the rest of the answer
    // is dropped, and the request still ends normally.
    if (FCGX_PutStr(bytes.data() + done, piece, response->stream) < 0) return;
    done += std::size_t(piece);
  }
}

ssize_t writeResponseStream(void* cookie, const char* buffer, std::size_t size) {
  auto* response = static_cast<ResponseStream*>(cookie);
  putBytes(response, response->filter.pass(std::string_view(buffer, size)));
  return ssize_t(size);
}

int closeResponseStream(void* cookie) {
  auto* response = static_cast<ResponseStream*>(cookie);
  putBytes(response, response->filter.finish());
  return 0;
}

void setTimeouts(int fd) {
  timeval limit{};
  limit.tv_sec = kConnectionTimeoutSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One connection, one request: the web server's record stream is read by the
// library, the steps run on the request's parameters and streams.
void serveConnection(int fd, const Services& services) {
  setTimeouts(fd);
  FCGX_Request request;
  // No listening socket of the library's own: the connection is accepted
  // already, and a record stream the library refuses closes it and ends here
  // instead of waiting for another.
  FCGX_InitRequest(&request, -1, 0);
  request.ipcFd = fd;
  // Accept first finishes the request before, and would close a connection
  // not marked as kept; the BEGIN_REQUEST record then sets the mark anew.
  request.keepConnection = 1;
  ParamsWatch watch;
  watch.fd = fd;
  tParamsWatch = &watch;
  const int accepted = FCGX_Accept_r(&request);
  tParamsWatch = nullptr;
  // A failed read between two pairs reads to the library as the end of the
  // params, so a request past the limit may come back accepted, with the
  // params cut short: refused here all the same, without an answer.
  const bool over = watch.budget.verdict() == FastCgiParamsBudget::Verdict::over;
  if (over) {
    std::fprintf(stderr,
                 "trvk: a FastCGI request's parameters pass %zu bytes or %zu pairs: "
                 "its connection is closed\n",
                 kMaxFastCgiParamsBytes, kMaxFastCgiParams);
  }
  if (accepted != 0 || over) {
    FCGX_Free(&request, 1);
    return;
  }
  // trvk answers requests; an authorizer or filter request gets no answer
  // at all, since an empty one would read as a grant.
  if (request.role != FCGI_RESPONDER) {
    FCGX_Free(&request, 1);
    return;
  }
  {
    RequestState state;
    ResponseStream response{request.out, {}};
    const cookie_io_functions_t inFunctions{readRequestStream, nullptr, nullptr, nullptr};
    const cookie_io_functions_t outFunctions{nullptr, writeResponseStream, nullptr,
                                             closeResponseStream};
    std::FILE* in = fopencookie(request.in, "r", inFunctions);
    std::FILE* out = fopencookie(&response, "w", outFunctions);
    if (in != nullptr && out != nullptr) {
      // A web server that closes the connection stops the wait for the
      // application's answer and frees this worker.
      setHangUpWatch(fd);
      // The development setting is trvk's own environment's, not a
      // parameter the web server (or a client through it) could send.
      serveRequest(state, services, request.envp, in, out);
      setHangUpWatch(-1);
    }
    if (out != nullptr) std::fclose(out);
    if (in != nullptr) std::fclose(in);
  }
  FCGX_Finish_r(&request);
  // A connection the web server asked to keep is closed all the same: an idle
  // one would hold a worker.
  if (request.ipcFd >= 0) close(request.ipcFd);
}

}  // namespace

int readWithinParamsBudget(int fd, char* buffer, std::size_t length) {
  ParamsWatch* watch = tParamsWatch;
  if (watch == nullptr || watch->fd != fd) return __real_OS_Read(fd, buffer, length);
  if (watch->budget.verdict() == FastCgiParamsBudget::Verdict::over) {
    errno = E2BIG;
    return -1;
  }
  const int n = __real_OS_Read(fd, buffer, length);
  if (n > 0 && watch->budget.feed(std::string_view(buffer, std::size_t(n))) ==
                   FastCgiParamsBudget::Verdict::over) {
    // The library closes a connection it gives up by reading what still
    // comes until the peer stops sending, which a peer that streams its
    // parameter never does. Shut for reading, the connection reads as ended
    // at once, and on a Unix-domain socket the peer's sends fail.
    shutdown(fd, SHUT_RD);
    errno = E2BIG;
    return -1;
  }
  return n;
}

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
  // The socket may be shared with other responders: one that finds nothing
  // to take after poll goes back to waiting instead of blocking in accept.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  fcntl(listenFd, F_SETFD, FD_CLOEXEC);

  if (FCGX_Init() != 0) {
    std::fprintf(stderr, "trvk: the FastCGI library cannot start\n");
    return 1;
  }
  // A web server that closes its connection early must not end the process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  // Only the acceptor takes the stop signals, and only while it waits in
  // ppoll; the workers never see them, so no step is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);

  ConnectionQueue queue(options.workers);
  std::vector<std::thread> workers;
  workers.reserve(std::size_t(options.workers));
  for (int i = 0; i < options.workers; ++i) {
    workers.emplace_back([&queue, &services] {
      for (int fd = queue.pop(); fd >= 0; fd = queue.pop()) {
        serveConnection(fd, services);
        queue.done();
      }
    });
  }

  while (!gStopRequested) {
    queue.waitForRoom();
    pollfd listening{listenFd, POLLIN, 0};
    const int ready = ppoll(&listening, 1, nullptr, &waitMask);
    if (gStopRequested) break;
    if (ready <= 0) continue;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      queue.push(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: the connection waits in the backlog
      // until a request in flight gives some back.
      reportErrno("accept");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
               errno != ECONNABORTED && errno != EPROTO) {
      reportErrno("accept");
      break;
    }
  }

  queue.close();
  for (std::thread& worker : workers) worker.join();
  if (!ownSocketPath.empty()) unlink(ownSocketPath.c_str());
  if (options.listen) close(listenFd);
  return 0;
}

}  // namespace trvk

// Every read the FastCGI library makes from a connection comes here (trvk is
// linked with --wrap=OS_Read, and the library statically), so that the
// worker's params budget sees the bytes before the library takes them.
extern "C" int __wrap_OS_Read(int fd, char* buffer, std::size_t length) {
  return trvk::readWithinParamsBudget(fd, buffer, length);
}
