#include "output/reply_relay.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "build_settings.h"
#include "text/text_match.h"

namespace trvk {
namespace {

// Room for an inserted line built in one piece: the header name, a status
// code and reason of ordinary length, and the line end. A longer status line
// is written in parts instead.
constexpr std::size_t kInsertedLineRoom = 256;

struct HeaderEnd {
  std::size_t headerLength;  // h: the header part, up to its last line end
  std::size_t lineEnd;       // e: 1 for LF, 2 for CR LF
};

// The first LF LF or CR LF CR LF that lies wholly within the reply.
std::optional<HeaderEnd> findHeaderEnd(std::string_view reply) {
  const std::size_t lf = reply.find("\n\n");
  const std::size_t crlf = reply.find("\r\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::nullopt;
  if (lf < crlf) return HeaderEnd{lf + 1, 1};
  return HeaderEnd{crlf + 2, 2};
}

// The code and reason of the status line: what stands behind its first blank
// up to its line end. Empty when no three-digit code stands there.
std::string_view statusOf(std::string_view header) {
  std::string_view line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  const std::string_view status = line.substr(blank + 1);
  const auto isDigit = [&](std::size_t i) {
    return i < status.size() && status[i] >= '0' && status[i] <= '9';
  };
  if (!isDigit(0) || !isDigit(1) || !isDigit(2)) return {};
  if (status.size() > 3 && status[3] != ' ') return {};
  return status;
}

// Whether a header line after the status line is named Status, in any case
// of letters. X-Upstream-Status: or a value that holds "status:" is no such
// line. The header part is read as a text, as the Content-Length search
// reads it: a NUL ends it.
bool holdsStatusHeader(std::string_view header) {
  header = header.substr(0, header.find('\0'));
  constexpr std::string_view kName = "Status:";
  for (std::size_t at = header.find('\n'); at != std::string_view::npos;
       at = header.find('\n', at + 1)) {
    if (strncmpL(header.substr(at + 1), kName, int(kName.size())) == 0) return true;
  }
  return false;
}

// Whether a status code is one whose answers carry no content.
bool hasNoContent(std::string_view status) {
  if (status.empty()) return false;
  const std::string_view code = status.substr(0, 3);
  return code[0] == '1' || code == "204" || code == "304";
}

// Where the reply goes, and the block it lies in when that is a result
// buffer.
struct Output {
  std::FILE* file;
  std::string_view reply;
  const ResultBuffer* from;
};

// bytes, a run of the reply.
void writeBytes(std::string_view bytes, const Output& out) {
  if (bytes.empty()) return;
  std::size_t sent = 0;
  if (out.from != nullptr) {
    sent = out.from->writeOut(std::size_t(bytes.data() - out.reply.data()), bytes.size(), out.file);
  }
  if (sent < bytes.size()) std::fwrite(bytes.data() + sent, 1, bytes.size() - sent, out.file);
}

// Writes name, value and the line end in one piece when they fit.
void writeHeaderLine(std::string_view name, std::string_view value, std::string_view eol,
                     std::FILE* out) {
  char line[kInsertedLineRoom];
  const std::size_t length = name.size() + value.size() + eol.size();
  if (length > sizeof line) {
    std::fwrite(name.data(), 1, name.size(), out);
    std::fwrite(value.data(), 1, value.size(), out);
    std::fwrite(eol.data(), 1, eol.size(), out);
    return;
  }
  std::memcpy(line, name.data(), name.size());
  std::memcpy(line + name.size(), value.data(), value.size());
  std::memcpy(line + name.size() + value.size(), eol.data(), eol.size());
  std::fwrite(line, 1, length, out);
}

void passThrough(std::string_view reply, HeaderEnd end, const Output& out, bool counted) {
  const std::string_view header = reply.substr(0, end.headerLength);
  const std::string_view eol = end.lineEnd == 1 ? "\n" : "\r\n";

  // The status line with its own line end, then the Status header behind it
  // unless the reply has one: a CGI server takes its status from there.
  const std::size_t statusLineLength = header.find('\n') + 1;
  writeBytes(header.substr(0, statusLineLength), out);
  const std::string_view status = statusOf(header);
  if (!status.empty() && !holdsStatusHeader(header)) {
    writeHeaderLine("Status: ", status, eol, out.file);
  }
  writeBytes(header.substr(statusLineLength), out);

  // A 1xx, 204 or 304 answer has no content, and HTTP forbids it a
  // Content-Length (a 304's would have to give the length of the page it
  // stands for): none is added to those.
  if (counted && !strstrL(header, "Content-Length:") && !hasNoContent(status)) {
    const std::size_t bodyLength = reply.size() - end.headerLength - end.lineEnd;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "Content-Length: %zu%.*s", bodyLength,
                                     static_cast<int>(eol.size()), eol.data());
    std::fwrite(line, 1, static_cast<std::size_t>(length), out.file);
  }
  writeBytes(reply.substr(end.headerLength), out);
}

void wrap(std::string_view reply, const Output& out, bool counted) {
  if (!counted) {
    std::fprintf(out.file,
                 "HTTP/1.0 200 OK\n"
                 "Server: %s\n"
                 "Content-type: ??????\n"
                 "\n",
                 versionBanner);
    writeBytes(reply, out);
    return;
  }
  std::fprintf(out.file,
               "HTTP/1.0 200 OK\n"
               "Server: %s\n"
               "Content-type: ??????\n"
               "Content-Length: %zu\n"
               "\n",
               versionBanner, reply.size());
  writeBytes(reply, out);
}

// counted: the reply is the whole answer, whose length goes out with it.
void relay(std::string_view reply, std::FILE* file, const ResultBuffer* from, bool counted) {
  const Output out{file, reply, from};
  if (reply.size() >= 4 && reply.substr(0, 4) == "HTTP") {
    if (const std::optional<HeaderEnd> end = findHeaderEnd(reply)) {
      passThrough(reply, *end, out, counted);
      return;
    }
  }
  wrap(reply, out, counted);
}

}  // namespace

void relayReply(std::string_view reply, std::FILE* file, const ResultBuffer* from) {
  relay(reply, file, from, true);
}

void relayFirstPart(std::string_view part, std::FILE* file, const ResultBuffer* from) {
  relay(part, file, from, false);
}

}  // namespace trvk
