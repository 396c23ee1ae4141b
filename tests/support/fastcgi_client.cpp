/*
 * Builds FastCGI request bytes, exchanges them over a Unix or loopback TCP socket, and runs the
 * trvk binary as the responder at the other end. A request goes from name-value pairs to records
 * to one byte string, which a single poll loop sends while it collects the answer. One-shot
 * requests use a fresh socket, while a kept connection holds its own until destruction. A server
 * object starts its child process, waits until a connection succeeds, and stops and reaps the
 * child when destroyed.
 */
#include "tests/support/fastcgi_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "diag/dump_log.h"

namespace trvk::e2e {
namespace {

// Lengths below 128 take one byte; longer ones take four, highest byte first, with the top bit of
// the first set as the marker. 300 becomes 0x80 0x00 0x01 0x2c.
void putLength(std::string* out, std::size_t n) {
  if (n < 128) {
    out->push_back(char(n));
  } else {
    out->push_back(char(0x80 | ((n >> 24) & 0x7f)));
    out->push_back(char((n >> 16) & 0xff));
    out->push_back(char((n >> 8) & 0xff));
    out->push_back(char(n & 0xff));
  }
}

// Cuts content into records that fit a 16-bit length, then adds the empty record that ends the
// stream. 70000 bytes give records of 65535, 4465 and 0 bytes; empty content gives just the
// closing one.
void appendStream(std::string* out, int type, std::string_view content) {
  constexpr std::size_t kPiece = 65535;
  for (std::size_t at = 0; at < content.size(); at += kPiece) {
    *out += fastCgiRecord(type, 1, content.substr(at, kPiece));
  }
  *out += fastCgiRecord(type, 1, {});
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::string fastCgiRecord(int type, int requestId, std::string_view content) {
  std::string record;
  record.push_back(1);  // version
  record.push_back(char(type));
  record.push_back(char((requestId >> 8) & 0xff));
  record.push_back(char(requestId & 0xff));
  // Two bytes hold the length, so content must stay within 65535 bytes; with more, the header
  // would announce too little and the reader would lose the start of the next record.
  record.push_back(char((content.size() >> 8) & 0xff));
  record.push_back(char(content.size() & 0xff));
  record.push_back(0);  // no padding
  record.push_back(0);
  record.append(content);
  return record;
}

std::string fastCgiPairs(const FastCgiParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    putLength(&out, name.size());
    putLength(&out, value.size());
    out += name;
    out += value;
  }
  return out;
}

std::string fastCgiRequestBytes(const FastCgiParams& params, std::string_view body,
                                bool keepConnection) {
  // The responder role, and FCGI_KEEP_CONN when asked.
  const char begin[8] = {0, 1, char(keepConnection ? 1 : 0), 0, 0, 0, 0, 0};
  // Request id 1 is also what appendStream writes, which ties the begin record and both streams
  // into one request.
  std::string bytes = fastCgiRecord(kFcgiBeginRequest, 1, std::string_view(begin, 8));
  appendStream(&bytes, kFcgiParams, fastCgiPairs(params));
  appendStream(&bytes, kFcgiStdin, body);
  return bytes;
}

int connectFastCgi(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, because the copy below takes size() + 1
  // bytes.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectFastCgiTcp(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind lets the kernel choose one, and getsockname writes
  // that choice back.
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free TCP port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

namespace {

// exchangeFastCgi, leaving fd open.
FastCgiAnswer exchangeOpen(int fd, std::string_view bytes, int timeoutMs, bool halfClose,
                           bool untilValues) {
  FastCgiAnswer answer;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  std::string in;
  // Non-blocking, send returns after a partial write and the loop can go back to reading. A
  // blocking send could wait on a peer that is itself waiting for its output to be read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool shut = false;
  while (!answer.ended && !answer.closed && !(untilValues && !answer.values.empty())) {
    if (halfClose && !shut && sent == bytes.size()) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // POLLOUT is asked for only while bytes remain; a socket with buffer room is writable, so poll
    // would otherwise keep returning at once.
    pollfd p{fd, short(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += std::size_t(n);
    }
    // Hang-up and error also go through recv, so answer bytes still queued are taken before the
    // end of the connection is noted.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) answer.closed = true;
      } else {
        in.append(buffer, std::size_t(n));
      }
      // Whole records only.
      while (in.size() >= 8) {
        // char may be signed, so each byte is widened as unsigned; otherwise 0xff would count as
        // -1. Bytes 0x01 0x02 give 258.
        const std::size_t length = (std::size_t(static_cast<unsigned char>(in[4])) << 8) |
                                   static_cast<unsigned char>(in[5]);
        const std::size_t padding = static_cast<unsigned char>(in[6]);
        // An incomplete record stays in the buffer until a later recv brings the rest.
        if (in.size() < 8 + length + padding) break;
        const int type = in[1];
        const std::string content = in.substr(8, length);
        in.erase(0, 8 + length + padding);
        if (type == kFcgiStdout) answer.out += content;
        if (type == kFcgiStderr) answer.err += content;
        if (type == kFcgiGetValuesResult) answer.values += content;
        if (type == kFcgiEndRequest) {
          answer.ended = true;
          // The protocol status follows a four-byte application status, hence index 4. A shorter
          // body leaves it at -1.
          if (content.size() >= 5) answer.protocolStatus = static_cast<unsigned char>(content[4]);
        }
      }
    }
  }
  return answer;
}

}  // namespace

FastCgiAnswer exchangeFastCgi(int fd, std::string_view bytes, int timeoutMs, bool halfClose,
                              bool untilValues) {
  FastCgiAnswer answer = exchangeOpen(fd, bytes, timeoutMs, halfClose, untilValues);
  // fd stays open only if values really came. After a timeout or a closed connection it is closed
  // even with untilValues, so check values before using fd again.
  if (!(untilValues && !answer.values.empty())) close(fd);
  return answer;
}

KeptFastCgiConnection::KeptFastCgiConnection(const std::string& socketPath)
    : fd_(connectFastCgi(socketPath)) {}

KeptFastCgiConnection::~KeptFastCgiConnection() {
  if (fd_ >= 0) close(fd_);
}

FastCgiAnswer KeptFastCgiConnection::request(const FastCgiParams& params, std::string_view body,
                                             int timeoutMs) {
  if (fd_ < 0) {
    FastCgiAnswer refused;
    refused.closed = true;
    return refused;
  }
  return exchangeOpen(fd_, fastCgiRequestBytes(params, body, true), timeoutMs, false, false);
}

bool KeptFastCgiConnection::closedByServer(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  // Readable means data or the end of the stream, and only a recv of 0 is the end. Waiting data
  // gives false and loses one byte, so read the previous answer fully first.
  return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

FastCgiAnswer fastCgiRequest(const std::string& socketPath, const FastCgiParams& params,
                             std::string_view body, int timeoutMs) {
  const int fd = connectFastCgi(socketPath);
  if (fd < 0) {
    FastCgiAnswer refused;
    refused.closed = true;
    return refused;
  }
  return exchangeFastCgi(fd, fastCgiRequestBytes(params, body), timeoutMs);
}

FastCgiServer::FastCgiServer(const std::string& socketPath, const std::vector<std::string>& env,
                             bool stdinSocket, const std::vector<std::string>& extraArgs,
                             const FastCgiServerPlace& place) {
  int listening = -1;
  if (stdinSocket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    listening = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listening < 0 ||
        bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening, 128) != 0) {
      throw std::runtime_error("the test's listening socket");
    }
  }
  // The responder's dump log goes where the env says, else to this test
  // program's private folder.
  std::vector<std::string> fullEnv = env;
  const std::string dumpSetting = std::string(kDumpFolderVariable) + "=";
  bool dumpNamed = false;
  for (const std::string& e : env) dumpNamed = dumpNamed || e.rfind(dumpSetting, 0) == 0;
  if (!dumpNamed) fullEnv.push_back(dumpSetting + dumpFolderPath());
  std::vector<std::string> args{TRVK_BINARY};
  if (place.tcpPort != 0) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(place.tcpPort));
  } else if (!stdinSocket) {
    args.push_back("--listen");
    args.push_back("unix:" + socketPath);
  }
  for (const std::string& a : extraArgs) args.push_back(a);
  // These arrays point into args and fullEnv, so both must be complete by now: a later push_back
  // could move the strings.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : fullEnv) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (stdinSocket) {
      dup2(listening, 0);
    } else {
      const int devNull = open("/dev/null", O_RDONLY);
      dup2(devNull, 0);
    }
    if (!place.stderrPath.empty()) {
      const int err = open(place.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // The copy made by dup2 lacks close-on-exec, so descriptor 2 survives execve while err
      // itself is closed.
      if (err >= 0) dup2(err, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output that the fork copied from the test
    // program.
    _exit(127);
  }
  // The child has its own copy; keeping this one would leave the socket listening after the
  // responder is gone.
  if (listening >= 0) close(listening);
  // Serving once a connection is taken.
  for (int i = 0; i < 400; ++i) {
    const int fd = place.tcpPort != 0 ? connectFastCgiTcp(place.tcpPort) : connectFastCgi(socketPath);
    if (fd >= 0) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("trvk does not listen on " + socketPath);
}

int FastCgiServer::terminate(int timeoutMs) {
  // pid_ turns -1 once the child is reaped, so a later call cannot signal a pid the kernel has
  // reused.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by a signal is reported as shells do, 128 plus its number: SIGKILL gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

FastCgiServer::~FastCgiServer() {
  if (pid_ <= 0) return;
  // If the child outlasts ten seconds, pid_ still names it, and the blocking waitpid after SIGKILL
  // leaves no zombie.
  if (terminate(10000) < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int FastCgiServer::openDescriptors() const {
  const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..". The directory stream belongs to the test process, so it adds nothing to
    // the server's count.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long FastCgiServer::statusKiB(const std::string& field) const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  std::FILE* status = std::fopen(path.c_str(), "r");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The colon makes field match a whole name at the line's start. "VmRSS:   5120 kB" gives 5120;
    // with no match, kib stays -1.
    if (std::string_view(line).rfind(field + ":", 0) == 0 &&
        std::sscanf(line + field.size() + 1, "%ld kB", &kib) == 1) {
      break;
    }
  }
  std::fclose(status);
  return kib;
}

}  // namespace trvk::e2e
