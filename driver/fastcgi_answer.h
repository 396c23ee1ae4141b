// Serving one FastCGI request read whole, on the thread that read it:
// through the steps a CGI request runs, with its parameters as the
// environment and its body handed over, and the response written back as FCGI_STDOUT records and an
// FCGI_END_REQUEST within the answer's deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_state.h"
#include "driver/fastcgi_server.h"
#include "platform/services.h"

namespace trvk {

using FastCgiClock = std::chrono::steady_clock;

// The most read from a connection at a time, and the response's buffer.
inline constexpr std::size_t kFastCgiReadPiece = 64 << 10;

// A request read whole, for the thread that read it to serve.
struct ReadyRequest {
  int fd = -1;
  std::uint16_t id = 0;
  std::vector<std::string> environment;
  GivenBody body;
  std::string replies;       // records not yet sent
};

// How long a stream of bytes may take: a grace, and a second for every
// kFastCgiMinBytesPerSecond bytes that came or went.
inline FastCgiClock::time_point rateDeadline(FastCgiClock::time_point start, std::size_t bytes) {
  return start + std::chrono::seconds(kFastCgiBodyGraceSeconds) +
         std::chrono::seconds(bytes / kFastCgiMinBytesPerSecond);
}

// The milliseconds to wait for deadline, rounded up: 0 once it passed.
inline int millisecondsUntil(FastCgiClock::time_point deadline, FastCgiClock::time_point now) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return int(std::min<long long>(ms + 1, INT_MAX));
}

// Serves request on its connection (not blocking) and writes the whole
// answer; the connection stays open, for the responder. false when the answer
// did not go out whole (the web server left or read too slowly), so the
// connection can carry no further request.
bool serveFastCgiRequest(ReadyRequest& request, const Services& services);

// The response as a FastCGI web server takes it: a CGI response, whose status
// travels in its Status header. Drops the first line of a response that
// begins with "HTTP" (the status line every trvk response starts with; trvk
// repeats its status in a Status header whenever the line holds one, and a
// response without that header, a wrapped answer, is a 200 either way) and
// passes every other byte as it comes. Fed in pieces of any size.
class StatusLineFilter {
 public:
  // The bytes of piece that go to the web server.
  std::string_view pass(std::string_view piece);
  // What is still held back at the end of the response.
  std::string_view finish();

 private:
  enum class Stage { deciding, skipping, passing };
  Stage stage = Stage::deciding;
  std::string held;  // at most the first four bytes, while deciding
  std::string out;
};

}  // namespace trvk
