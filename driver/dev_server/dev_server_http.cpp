/*
 * Translates between HTTP's text and the forms the request steps use, without touching a socket or
 * a file. On the way in, splitTarget decodes the target, kindOfPath sorts the decoded path, and
 * cgiEnvironment turns the head and the path into NAME=value strings. On the way back,
 * parseStepsResponse reads the header part of the steps' answer and leaves what follows as the
 * body. The functions share no state, so connection threads can run them side by side.
 */
#include "driver/dev_server/dev_server_http.h"

#include <charconv>


namespace trvk {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// An underscore is refused because variableName turns '-' into one: "X_User" and "X-User" would
// both become HTTP_X_USER, and the application could not tell them apart.
bool isTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string variableName(std::string_view header) {
  std::string name = "HTTP_";
  for (const char c : header) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += char(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

// A line of the response's header part, without its line end; false at the
// end of the text.
bool nextLine(std::string_view* rest, std::string_view* line) {
  // Text without a final '\n' is not a line, so a header part that was cut off is reported instead
  // of being taken as whole.
  const std::size_t end = rest->find('\n');
  if (end == std::string_view::npos) return false;
  *line = rest->substr(0, end);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  rest->remove_prefix(end + 1);
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The three digits a status line or a Status header begins its status with.
bool statusCode(std::string_view text, unsigned* status) {
  text = trimmed(text);
  if (text.size() < 3) return false;
  unsigned value = 0;
  // from_chars must use up all three characters, so "20x" fails; the check after it refuses a
  // fourth digit, as in "2000". "404 Not Found" gives 404.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + 3, value);
  if (ec != std::errc() || end != text.data() + 3) return false;
  if (text.size() > 3 && text[3] != ' ') return false;
  *status = value;
  return true;
}

// Headers the HTTP library writes itself, or that hold only between two
// hops.
bool libraryHeader(std::string_view name) {
  for (const std::string_view own :
       {"Status", "Content-Length", "Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade",
        "Proxy-Connection", "TE", "Trailer"}) {
    if (equalsIgnoringCase(name, own)) return true;
  }
  return false;
}

}  // namespace

bool splitTarget(std::string_view target, std::string* path, std::string* query) {
  if (target.empty() || target.front() != '/') return false;
  const std::size_t mark = target.find('?');
  // The split comes before the decoding, so an encoded '?' stays in the path: "/a%3Fb?c=%20" gives
  // the path "/a?b" and the query "c=%20", which is left encoded for the application.
  std::string_view raw = target.substr(0, mark);
  *query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  path->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path->push_back(raw[i]);
      continue;
    }
    // Both digits must be there: in "/%4" the '%' is at 1 and the size is 3, so it is refused.
    // "/%41" passes and gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= raw.size()) return false;
    const int high = hexValue(raw[i + 1]), low = hexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    const char c = char(high * 16 + low);
    // A zero byte would end the path early wherever it is used as a C string.
    if (c == '\0') return false;
    path->push_back(c);
    i += 2;
  }
  return true;
}

// Needs the decoded path, since "%2e%2e" shows its dots only then. Any segment that begins with
// '.' is refused, which covers "..", "." and dotfiles, and this comes before the look for an
// application. Empty segments, as in "//", are passed over.
PathKind kindOfPath(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start && path[start] == '.') return PathKind::refused;
    start = end + 1;
  }
  // The extension may stand anywhere, not just at the end, so "/shop.acgi/items/5" goes to an
  // application too.
  if (path.find(".acgi") != std::string_view::npos || path.find(".trvk") != std::string_view::npos)
    return PathKind::application;
  return PathKind::file;
}

std::vector<std::string> cgiEnvironment(const HttpRequestHead& request, const ServedSite& site,
                                        std::string_view path, std::string_view query) {
  std::vector<std::string> env;
  const auto set = [&env](std::string_view name, std::string_view value) {
    env.push_back(std::string(name) + "=" + std::string(value));
  };
  set("GATEWAY_INTERFACE", "CGI/1.1");
  set("SERVER_SOFTWARE", "trvk-serve");
  set("SERVER_PROTOCOL", request.version);
  set("SERVER_NAME", site.serverName);
  set("SERVER_ADDR", site.serverAddress);
  set("SERVER_PORT", site.serverPort);
  set("REMOTE_ADDR", request.remoteAddress);
  set("REMOTE_PORT", request.remotePort);
  set("REQUEST_METHOD", request.method);
  set("REQUEST_URI", request.target);
  set("QUERY_STRING", query);
  set("SCRIPT_NAME", "");
  set("PATH_INFO", path);
  set("PATH_TRANSLATED", site.documentRoot + std::string(path));
  set("DOCUMENT_ROOT", site.documentRoot);
  // The length is that of the body as received; the client's own Content-Length is skipped below
  // so that it cannot contradict this one. An empty body that was sent gives 0, while no body
  // leaves the variable out.
  if (request.bodySent) set("CONTENT_LENGTH", std::to_string(request.bodyLength));
  // Headers of one name arrive as one variable, their values joined as
  // RFC 9110 joins them (a Cookie's with "; ").
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& [name, value] : request.headers) {
    // A "Proxy" header would become HTTP_PROXY, which many HTTP clients read as the proxy for
    // their own outgoing requests.
    if (!isTokenName(name) || equalsIgnoringCase(name, "Proxy") ||
        equalsIgnoringCase(name, "Content-Length")) {
      continue;
    }
    const std::string variable =
        equalsIgnoringCase(name, "Content-Type") ? "CONTENT_TYPE" : variableName(name);
    bool merged = false;
    // Compared by variable rather than header name, so "accept: a" and "Accept: b" meet in
    // HTTP_ACCEPT=a, b. The order of first appearance is kept.
    for (auto& [have, text] : joined) {
      if (have == variable) {
        text += variable == "HTTP_COOKIE" ? "; " : ", ";
        text += value;
        merged = true;
        break;
      }
    }
    if (!merged) joined.emplace_back(variable, value);
  }
  for (const auto& [variable, value] : joined) set(variable, value);
  return env;
}

bool parseStepsResponse(std::string_view response, HttpAnswer* answer, std::string* why) {
  std::string_view rest = response, line;
  bool haveStatus = false, haveLocation = false;
  unsigned status = 200;
  // The answer may open with a full status line or go straight to its headers, as CGI output does.
  if (rest.substr(0, 5) == "HTTP/") {
    if (!nextLine(&rest, &line)) {
      *why = "the answer has no header end";
      return false;
    }
    // In "HTTP/1.1 404 Not Found" the first blank is at 8, and the text behind it begins with the
    // status.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !statusCode(line.substr(blank + 1), &status)) {
      *why = "the answer's status line has no status";
      return false;
    }
    haveStatus = true;
  }
  // Headers are filled in as they are read, so after a false return they may be incomplete; status
  // and body are set only on success.
  answer->headers.clear();
  for (;;) {
    if (!nextLine(&rest, &line)) {
      *why = "the answer has no header end";
      return false;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      *why = "the answer has a header line without a name and a colon";
      return false;
    }
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Status")) {
      unsigned given = 0;
      if (!statusCode(value, &given)) {
        *why = "the answer's Status header has no status";
        return false;
      }
      // The first status wins: behind "HTTP/1.1 200 OK" a "Status: 404" changes nothing, though a
      // malformed one still fails the answer.
      if (!haveStatus) {
        status = given;
        haveStatus = true;
      }
      continue;
    }
    if (equalsIgnoringCase(name, "Content-Length")) {
      answer->contentLength = value;
      continue;
    }
    if (libraryHeader(name)) continue;
    if (equalsIgnoringCase(name, "Location")) haveLocation = true;
    answer->headers.emplace_back(name, value);
  }
  // CGI lets an application redirect with Location alone. A status it gave itself stays, so 201
  // with a Location remains 201.
  if (!haveStatus && haveLocation) status = 302;
  // The 1xx statuses are interim and another response must follow them, so 100 is refused here.
  if (status < 200 || status > 599) {
    *why = "status " + std::to_string(status) + " cannot end a response";
    return false;
  }
  answer->status = status;
  // What is left begins right behind the blank line and is not looked at, so a binary body passes
  // unchanged.
  answer->body = rest;
  return true;
}

}  // namespace trvk
