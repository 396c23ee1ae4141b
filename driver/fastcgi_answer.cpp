#include "driver/fastcgi_answer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "driver/fastcgi_records.h"
#include "driver/request_driver.h"
#include "platform/event_transport.h"

namespace trvk {
namespace {

// The answer's records, written to the web server's connection (not
// blocking) as fast as it reads them, within the answer's deadline: at the
// rate of rateDeadline, and never kFastCgiBodyGraceSeconds without taking
// a byte. A web server that goes away or reads too slowly gets nothing more.
class AnswerWriter {
 public:
  explicit AnswerWriter(int fd) : fd_(fd), start_(FastCgiClock::now()), progress_(start_) {}
  bool broken() const { return broken_; }
  void send(std::string_view bytes) {
    while (!broken_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        written_ += std::size_t(n);
        bytes.remove_prefix(std::size_t(n));
        progress_ = FastCgiClock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const FastCgiClock::time_point deadline =
            std::min(rateDeadline(start_, written_),
                     progress_ + std::chrono::seconds(kFastCgiBodyGraceSeconds));
        const int wait = millisecondsUntil(deadline, FastCgiClock::now());
        pollfd p{fd_, POLLOUT, 0};
        if (wait > 0 && ::poll(&p, 1, wait) >= 0) continue;
      }
      broken_ = true;
    }
  }

 private:
  int fd_;
  FastCgiClock::time_point start_;
  FastCgiClock::time_point progress_;  // when a byte last went out
  std::size_t written_ = 0;
  bool broken_ = false;
};

struct ResponseStream {
  AnswerWriter* writer;
  std::uint16_t id;
  StatusLineFilter filter;
  std::string records;
};

// A write larger than the stream's buffer (a large answer written at once)
// goes out a buffer's worth at a time, so that the records never hold more.
ssize_t writeResponseStream(void* cookie, const char* buffer, std::size_t size) {
  auto* response = static_cast<ResponseStream*>(cookie);
  for (std::size_t at = 0; at < size && !response->writer->broken(); at += kFastCgiReadPiece) {
    const std::string_view piece(buffer + at, std::min(size - at, kFastCgiReadPiece));
    response->records.clear();
    appendFastCgiStream(&response->records, kFcgiStdoutType, response->id,
                        response->filter.pass(piece), false);
    response->writer->send(response->records);
  }
  // A web server that went away fails the write, and so the flush of a
  // streamed answer's part: the stream ends there.
  // 0, never -1: stdio takes a negative count for a huge one, and goes on
  // copying past the caller's buffer.
  return response->writer->broken() ? 0 : ssize_t(size);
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

}  // namespace

// The responder's connections to the applications, shared by its workers
// for as long as it runs: an application's connection serves request after
// request (ConnectionPool).
namespace {
ConnectionPool& applicationConnections() {
  static ConnectionPool pool;
  return pool;
}
}  // namespace

bool serveFastCgiRequest(ReadyRequest& request, const Services& services) {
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
    std::setvbuf(out, nullptr, _IOFBF, kFastCgiReadPiece);
    // A web server that closes the connection stops the wait for the
    // application's answer and frees this worker.
    state.hangUpWatch = request.fd;
    state.connections = &applicationConnections();
    // A streamed answer goes out part by part, each flush its own records.
    state.relaysParts = true;
    // The development setting is trvk's own environment's, not a
    // parameter the web server (or a client through it) could send.
    serveRequest(state, services, env.data(), in, out);
  }
  // Without its stream the answer never ended.
  const bool ended = out != nullptr && in != nullptr;
  if (out != nullptr) std::fclose(out);
  if (in != nullptr) std::fclose(in);
  return ended && !writer.broken();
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

}  // namespace trvk
