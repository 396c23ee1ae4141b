// The reply relay on arbitrary replies. What comes out is the reply itself,
// byte for byte and in order, with only the relay's own lines around or
// inside its header block: a wrapped reply stands whole at the end behind the
// fixed block, a passed-through one keeps its status line first and its blank
// line and body last, and an inserted Content-Length counts the body (none
// is inserted for a 1xx, 204 or 304).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "fuzz/fuzz_check.h"
#include "output/reply_relay.h"
#include "text/text_match.h"

using trvk::fuzz::require;

namespace {

std::string relayed(std::string_view reply) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  require(out != nullptr, "memory stream opens");
  trvk::relayReply(reply, out);
  std::fclose(out);
  std::string bytes(buffer, length);
  std::free(buffer);
  return bytes;
}

// The first LF LF or CR LF CR LF, as the header block's end: where the
// header part ends and how long its line end is. npos when there is none.
std::size_t headerEnd(std::string_view reply, std::size_t* lineEnd) {
  const std::size_t lf = reply.find("\n\n");
  const std::size_t crlf = reply.find("\r\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::string_view::npos;
  *lineEnd = lf < crlf ? 1 : 2;
  return lf < crlf ? lf + 1 : crlf + 2;
}

void checkWrapped(std::string_view reply, std::string_view out) {
  const std::string head = std::string("HTTP/1.0 200 OK\nServer: ") + trvk::versionBanner +
                           "\nContent-type: ??????\nContent-Length: " +
                           std::to_string(reply.size()) + "\n\n";
  require(out.size() == head.size() + reply.size(), "wrapped: the fixed block and the reply");
  require(out.substr(0, head.size()) == head, "wrapped: the fixed block first");
  require(out.substr(head.size()) == reply, "wrapped: the whole reply at the end");
}

// Whether the status line's code is one whose answers have no content (as
// the relay reads it: three digits behind the first blank, then a blank or
// the line's end).
bool hasNoContent(std::string_view statusLine) {
  std::string_view line = statusLine.substr(0, statusLine.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view status = line.substr(blank + 1);
  if (status.size() < 3 || (status.size() > 3 && status[3] != ' ')) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return false;
  }
  const std::string_view code = status.substr(0, 3);
  return code[0] == '1' || code == "204" || code == "304";
}

void checkPassedThrough(std::string_view reply, std::string_view out, std::size_t h,
                        std::size_t e) {
  const std::string_view tail = reply.substr(h);
  require(out.size() >= reply.size(), "passed: nothing of the reply is lost");
  require(out.substr(out.size() - tail.size()) == tail, "passed: blank line and body last");
  const std::string_view statusLine = reply.substr(0, reply.find('\n') + 1);
  require(out.substr(0, statusLine.size()) == statusLine, "passed: status line first");
  require(trvk::fuzz::isSubsequence(reply, out), "passed: every reply byte, in order");

  const std::string_view header = reply.substr(0, h);
  if (hasNoContent(statusLine)) {
    // A 1xx, 204 or 304 answer is given no Content-Length.
    require(trvk::fuzz::countLinesStartingWith(out, "Content-Length:") ==
                trvk::fuzz::countLinesStartingWith(reply, "Content-Length:"),
            "passed: no Content-Length for an answer without content");
  } else if (!trvk::strstrL(header, "Content-Length:")) {
    const std::string line = "Content-Length: " + std::to_string(reply.size() - h - e) +
                             (e == 1 ? "\n" : "\r\n");
    const std::string_view front = out.substr(0, out.size() - tail.size());
    require(front.size() >= line.size() && front.substr(front.size() - line.size()) == line,
            "passed: Content-Length counts the body, right before the blank line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = trvk::fuzz::asText(data, size);
  const std::string out = relayed(reply);
  std::size_t e = 0;
  const std::size_t h = headerEnd(reply, &e);
  if (reply.substr(0, 4) == "HTTP" && h != std::string_view::npos) {
    checkPassedThrough(reply, out, h, e);
  } else {
    checkWrapped(reply, out);
  }
  return 0;
}
