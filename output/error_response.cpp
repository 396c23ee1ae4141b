/*
 * Turns a failure into a complete HTTP response on a stdio stream, as an HTML page or a JSON
 * object. deliverResult picks the form and finishes the body first, because writeErrorResponse
 * announces the body's size before it writes the body. Details pass through the escaper of the
 * chosen form on their way in. Nothing is kept between calls.
 */
#include "output/error_response.h"

#include "build_settings.h"

namespace trvk {

// Reads only the input, never its own output, so the ampersand that begins a reference is not
// escaped a second time.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '&': out.append("&amp;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Only text is lowered, so part must be given in lower case. An empty part matches at once, even
// in an empty text.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < part.size() && lower(text[at + i]) == part[i]) ++i;
    if (i == part.size()) return true;
  }
  return false;
}

// The length of the valid UTF-8 sequence at text's start, 0 when none.
std::size_t utf8Length(std::string_view text) {
  // text must hold at least one byte, since the first is read without a check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  unsigned min = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, min = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, min = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for a length of 2, 3 or 4. E2 82 AC
  // starts as 2, becomes 0x82 and ends as 0x20AC.
  unsigned code = first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Refuses what the byte patterns alone let through: E0 80 AF is 0x2F, below the minimum of 0x800
  // and so overlong; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The status line, the Status, Server, Content-Length and Content-Type
// lines, an empty line and body.
void writeErrorResponse(const HttpStatus& status, const char* type, const std::string& body,
                        std::FILE* out) {
  const int reasonLength = static_cast<int>(status.reason.size());
  std::fprintf(out,
               "HTTP/1.1 %d %.*s\n"
               "Status: %d %.*s\n"
               "Server: %s\n"
               "Content-Length: %zu\n"
               "Content-Type: %s\n"
               "\n",
               status.code, reasonLength, status.reason.data(), status.code, reasonLength,
               status.reason.data(), versionBanner, body.size(), type);
  // Written as bytes: nothing in the message is ever read as a format.
  std::fwrite(body.data(), 1, body.size(), out);
}

}  // namespace

bool acceptsJson(std::string_view accept) {
  // These are substring tests, so q values and order have no effect: "application/json,
  // text/html;q=0.1" still gets the page.
  return (containsIgnoringCase(accept, "application/json") || containsIgnoringCase(accept, "+json")) &&
         !containsIgnoringCase(accept, "text/html");
}

std::string escapeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const std::size_t length = utf8Length(text);
      if (length == 0) {
        out.append("\\ufffd");
        // Only one byte is dropped, so the next is tried as a new start: ED A0 80 gives three
        // replacements.
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out.append(escaped);
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out;
}

void deliverResult(const Failure& failure, std::FILE* out, std::string_view details, bool asJson) {
  const HttpStatus& status = failure.status;
  // Both must hold: a failure that is not the application's is answered as HTML even when JSON was
  // asked for.
  if (asJson && failure.applicationFault) {
    std::string body = "{\"error\": \"" + escapeJson(failure.message) +
                       "\", \"status\": " + std::to_string(status.code);
    if (!details.empty()) body += ", \"details\": \"" + escapeJson(details) + "\"";
    body += "}\n";
    writeErrorResponse(status, "application/json", body, out);
    return;
  }
  std::string body(failure.message);
  if (!details.empty()) {
    // What the entries hold comes from the request, the file system and the
    // application: none of it may become markup.
    body.append("\n<pre>\n").append(escapeHtml(details)).append("</pre>\n");
  }
  writeErrorResponse(status, "text/html", body, out);
}

}  // namespace trvk
