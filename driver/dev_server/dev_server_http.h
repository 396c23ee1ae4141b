// What the development server makes of one HTTP request and of the steps'
// answer to it, as pure functions: the request path decoded and judged
// (an application's, a file's, or refused), the CGI environment the steps
// read, as a web server would give it to trvk, and the steps' response
// (a complete response with its status line, as trvk writes it in CGI
// mode) taken apart into what the HTTP library sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trvk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request as the HTTP library read it.
struct HttpRequestHead {
  std::string method;
  std::string target;   // the request target as sent: the path and the query
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // as received, in order
  std::string remoteAddress;
  std::string remotePort;
  bool bodySent = false;  // a Content-Length or Transfer-Encoding header came
  std::size_t bodyLength = 0;
};

// Where the server serves.
struct ServedSite {
  std::string documentRoot;  // the folder's real path
  std::string serverName;    // the address listened on, as given
  std::string serverAddress;
  std::string serverPort;
};

// The path of a request target, %XX decoded, and its query as sent. A
// target that is no origin-form path ("*", an absolute URL), a bad escape
// and an escaped NUL fail.
bool splitTarget(std::string_view target, std::string* path, std::string* query);

enum class PathKind {
  application,  // holds ".acgi" or ".trvk": the request steps serve it
  file,         // a file under the folder, if one is there
  refused,      // a segment that is "..", or that begins with '.' (a dotfile)
};

// How the server takes a decoded path, as the deploy configurations take
// it: every path that holds ".acgi" or ".trvk" goes to trvk.
PathKind kindOfPath(std::string_view path);

// The CGI variables of the request, each "NAME=value", as the deploy
// configurations give them to trvk: the whole path as PATH_INFO (with an
// empty SCRIPT_NAME), its place under the folder as PATH_TRANSLATED, each
// header as HTTP_<NAME> but Content-Type and Content-Length, which are
// CONTENT_TYPE and CONTENT_LENGTH. A header whose name holds anything but
// letters, digits and '-' is left out (as nginx does): "X_A" would
// otherwise arrive as the same variable as "X-A". So is Proxy, which
// would become HTTP_PROXY, the variable programs take a proxy from.
std::vector<std::string> cgiEnvironment(const HttpRequestHead& request, const ServedSite& site,
                                        std::string_view path, std::string_view query);

// The steps' response, taken apart.
struct HttpAnswer {
  unsigned status = 200;
  HeaderList headers;  // without the ones the HTTP library writes itself
  std::string contentLength;  // the response's own Content-Length, if any
  std::string_view body;
};

// Takes a response as trvk's steps write it: a status line (or, in CGI
// form, a Status header, or a Location header for 302) and header lines,
// each ended by LF or CR LF, an empty line, and the body. The Status,
// Content-Length and hop-by-hop headers (Connection, Keep-Alive,
// Transfer-Encoding, Upgrade) are the library's to write and are left
// out. false with *why for a response without a header end, a header line
// without a colon, or a status outside 200 to 599.
bool parseStepsResponse(std::string_view response, HttpAnswer* answer, std::string* why);

}  // namespace trvk
