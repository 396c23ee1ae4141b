#include "output/error_response.h"

#include "build_settings.h"

namespace trvk {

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

void deliverResult(const Failure& failure, std::FILE* out, std::string_view details) {
  std::string body(failure.message);
  if (!details.empty()) {
    // What the entries hold comes from the request, the file system and the
    // application: none of it may become markup.
    body.append("\n<pre>\n").append(escapeHtml(details)).append("</pre>\n");
  }
  const HttpStatus& status = failure.status;
  const int reasonLength = static_cast<int>(status.reason.size());
  std::fprintf(out,
               "HTTP/1.1 %d %.*s\n"
               "Status: %d %.*s\n"
               "Server: %s\n"
               "Content-Length: %zu\n"
               "Content-Type: text/html\n"
               "\n",
               status.code, reasonLength, status.reason.data(), status.code, reasonLength,
               status.reason.data(), versionBanner, body.size());
  // Written as bytes: nothing in the message is ever read as a format.
  std::fwrite(body.data(), 1, body.size(), out);
}

}  // namespace trvk
