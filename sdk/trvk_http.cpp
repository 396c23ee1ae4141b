/*
 * Turns a CGI-style request into values a page can use and builds the responses it sends back. On
 * the reading side, the query, body, cookies, environment and path each go through a parser, and
 * several are thin wrappers that take the text from the Request and pass it to a function working
 * on plain strings. On the answering side, a Response is built up by chained calls, while redirect
 * targets and cookie lines are checked first. Refusals travel as error text rather than
 * exceptions, so callers must test that text before using the value.
 */
#include "sdk/trvk_http.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/launch_services.h"

#include "sdk/ascii_text.h"

namespace trvk::sdk {
namespace {

using ascii::equalsIgnoringCase;
using ascii::lowerAscii;
using ascii::trimBlanks;
using ascii::upperAscii;

// A token (RFC 9110): what a header or cookie name may be made of.
bool isToken(std::string_view text) {
  // An empty name is refused here because the loop below would let it through. Blanks, control
  // bytes, DEL and bytes from 0x80 up fail the range test; the separators, '=' and ';' among them,
  // fail the search.
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// True when text has a control byte, DEL or one of the characters in also. Bytes from 0x80 up
// pass, so a caller that wants plain ASCII must test for them itself, as setCookieValue does.
bool holdsControlOr(std::string_view text, std::string_view also) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || also.find(c) != std::string_view::npos) return true;
  }
  return false;
}

// The segments of a path: "/a/b" gives a, b; "" and "/" give none.
std::vector<std::string_view> segments(std::string_view path) {
  // The views point into path, so its text must outlive the result. Repeated and trailing slashes
  // yield no empty segments: "//a///b/" gives a, b.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t end = std::min(path.find('/'), path.size());
    out.push_back(path.substr(0, end));
    path.remove_prefix(end);
  }
  return out;
}

// Matches in any letter case and anywhere in the segment, so "Shop.ACGI" and "x.acgi.bak" both
// count. Adding 5 to i, rather than subtracting it from the size, keeps a segment shorter than
// five characters from wrapping the unsigned arithmetic.
bool holdsAcgi(std::string_view segment) {
  for (std::size_t i = 0; i + 5 <= segment.size(); ++i) {
    if (equalsIgnoringCase(segment.substr(i, 5), ".acgi")) return true;
  }
  return false;
}

// The request path from the end of its count-th segment on.
std::string_view afterSegments(std::string_view path, std::size_t count) {
  // Slashes must be skipped just as segments() skips them, or a count taken from its result would
  // land elsewhere. For "/a//b/c" and count 2, at stops at 2 and then at 5, leaving "/c". A count
  // beyond the last segment leaves an empty view.
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    while (at < path.size() && path[at] == '/') ++at;
    at = std::min(path.find('/', at), path.size());
  }
  return path.substr(at);
}

// Parameters are cut off first, so "application/json; charset=utf-8" matches. A structured type
// such as "application/problem+json" matches by its suffix, but a bare "+json" or a name without
// '/' does not.
bool isJsonType(std::string_view contentType) {
  std::string_view type = trimBlanks(contentType.substr(0, contentType.find(';')));
  if (equalsIgnoringCase(type, "application/json")) return true;
  return type.size() > 5 && equalsIgnoringCase(type.substr(type.size() - 5), "+json") &&
         type.find('/') != std::string_view::npos;
}

Response typedPage(std::string_view type, std::string_view body, int status) {
  return Response::status(status).header("Content-Type", type).body(body);
}

}  // namespace

// ---------------------------------------------------------------- reading

Fields queryArgs(const Request& request) {
  // The fields are moved out of the local result, so they own their text. There is no error to
  // report here: a page gets a list even when the query had too many fields, whereas form() passes
  // the refusal on.
  FormResult parsed = parseUrlEncoded(request.query());
  if (parsed.ok()) return std::move(parsed.data.fields);
  // Only the field limit fails an urlencoded text: keep what fits.
  std::string_view query = request.query();
  std::size_t at = 0;
  for (std::size_t n = 0; n < kMaxFields && at != std::string_view::npos; ++n) {
    at = query.find('&', at == 0 ? 0 : at + 1);
  }
  return std::move(parseUrlEncoded(query.substr(0, at)).data.fields);
}

// The query stands in for the body only when the body is empty and its type is neither form
// encoding. An empty body declared as urlencoded is still parsed as a body, and a non-empty body
// of another type gives parseFormBody's error.
FormResult form(const Request& request) {
  if (request.body().empty() && bodyKind(request.contentType()) == BodyKind::kOther) {
    return parseUrlEncoded(request.query());
  }
  return parseFormBody(request.contentType(), request.body());
}

// Splits at ';' and then at the first '=', so a value may itself hold '='. The header a=1; b="x
// y"; c gives a as 1 and b as x y, while c is skipped for lack of '='. Values are not
// percent-decoded, and repeated names are kept in order.
Fields parseCookies(std::string_view header) {
  Fields out;
  while (!header.empty()) {
    const std::size_t end = std::min(header.find(';'), header.size());
    const std::string_view pair = header.substr(0, end);
    // The last pair has no ';' behind it, so end equals the size and end + 1 would reach past the
    // text without the min.
    header.remove_prefix(std::min(end + 1, header.size()));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trimBlanks(pair.substr(0, equals));
    std::string_view value = trimBlanks(pair.substr(equals + 1));
    if (name.empty()) continue;
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Unlike a form, a cookie header with too many pairs is not refused: the first kMaxFields are
    // kept and the rest dropped.
    if (out.size() == kMaxFields) break;
    out.add(std::string(name), std::string(value));
  }
  return out;
}

Fields cookies(const Request& request) { return parseCookies(request.cookie()); }

// Looks a header up under its CGI variable name, so "X-Request-Id" is read from HTTP_X_REQUEST_ID.
// Letter case in name does not matter, and '-' and '_' lead to the same variable. A name that is
// not a token is reported as absent without a lookup.
std::optional<std::string_view> header(const Request& request, std::string_view name) {
  if (!isToken(name)) return std::nullopt;
  std::string variable;
  // CGI passes these two headers without the HTTP_ prefix, so the general rule below would miss
  // them.
  if (equalsIgnoringCase(name, "Content-Type")) {
    variable = "CONTENT_TYPE";
  } else if (equalsIgnoringCase(name, "Content-Length")) {
    variable = "CONTENT_LENGTH";
  } else {
    variable = "HTTP_";
    for (const char c : name) variable.push_back(c == '-' ? '_' : upperAscii(c));
  }
  return request.env(variable);
}

// Rebuilds header names from the environment: HTTP_ACCEPT_LANGUAGE becomes Accept-Language. The
// client's own spelling is lost on the way, so ETag would come out as Etag; compare these names
// without regard to case, or use header().
Fields headers(const Request& request) {
  Fields out;
  for (const EnvEntry& e : request.environment()) {
    std::string_view name = e.name;
    // A bare "HTTP_" would leave an empty name, so it falls through to the skip below.
    if (name.starts_with("HTTP_") && name.size() > 5) {
      name.remove_prefix(5);
    } else if (name != "CONTENT_TYPE" && name != "CONTENT_LENGTH") {
      continue;
    }
    std::string spelled;
    bool wordStart = true;
    for (const char c : name) {
      if (c == '_') {
        spelled.push_back('-');
        wordStart = true;
      } else {
        spelled.push_back(wordStart ? upperAscii(c) : lowerAscii(c));
        wordStart = false;
      }
    }
    out.add(std::move(spelled), std::string(e.value));
  }
  return out;
}

// On failure the value is null and error is set. The text "null" also gives a null value, but with
// no error, so callers must look at error to tell the two apart.
JsonResult parseJson(std::string_view text) {
  JsonResult result;
  bool tooDeep = false;
  // Once the limit is passed, tooDeep stays set and the callback rejects whatever follows, so a
  // deeply nested document is not built up in memory.
  const nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                             nlohmann::json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  // The last argument turns exceptions off: malformed text comes back as a discarded value
  // instead.
  result.value = nlohmann::json::parse(text.begin(), text.end(), limit, false);
  // Must be tested before is_discarded(), since a value rejected by the callback can be discarded
  // too and would then be reported as malformed.
  if (tooDeep) {
    result.value = nullptr;
    result.error = "the JSON is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  } else if (result.value.is_discarded()) {
    result.value = nullptr;
    result.error = text.empty() ? "the body is empty, not JSON" : "the body is not well-formed JSON";
  }
  return result;
}

// The declared type is checked before the body is read, so well-formed JSON sent under another
// type, or under none, is still refused.
JsonResult jsonBody(const Request& request) {
  if (!isJsonType(request.contentType())) {
    JsonResult refused;
    refused.error = request.contentType().empty()
                        ? std::string("the body was sent without a Content-Type, not as JSON")
                        : "the body was sent as \"" + std::string(request.contentType()) +
                              "\", not as application/json";
    return refused;
  }
  return parseJson(request.body());
}

// Finds the longest run of leading request segments that is also the tail of the bundle path, and
// returns what follows it. For "/apps/Shop.acgi/item/7" and "/srv/www/apps/Shop.acgi", lengths 4
// and 3 fail, 2 matches (apps, Shop.acgi), and "/item/7" is left. Segments compare with letter
// case. The result is a view into requestPath, or empty when nothing matches.
std::string_view pathBelowApplication(std::string_view requestPath, std::string_view bundlePath) {
  const std::vector<std::string_view> asked = segments(requestPath);
  const std::vector<std::string_view> own = segments(bundlePath);
  for (std::size_t k = std::min(asked.size(), own.size()); k > 0; --k) {
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i) same = asked[i] == own[own.size() - k + i];
    if (same) return afterSegments(requestPath, k);
  }
  // With no overlap, as under an alias or with an empty bundlePath, the first segment holding
  // ".acgi" is taken as the application.
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (holdsAcgi(asked[k])) return afterSegments(requestPath, k + 1);
  }
  return {};
}

// Uses the same overlap test as pathBelowApplication but without its ".acgi" fallback, so a path
// naming some other bundle gives false. An empty bundlePath also gives false.
bool pathLeadsToApplication(std::string_view requestPath, std::string_view bundlePath) {
  const std::vector<std::string_view> asked = segments(requestPath);
  const std::vector<std::string_view> own = segments(bundlePath);
  for (std::size_t k = std::min(asked.size(), own.size()); k > 0; --k) {
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i) same = asked[i] == own[own.size() - k + i];
    if (same) return true;
  }
  return false;
}

bool cameThroughOwnPath(const Request& request, std::string_view bundlePath) {
  if (!request.pathInfo().empty()) return pathLeadsToApplication(request.pathInfo(), bundlePath);
  // The joined string must stay a named local, because the segments compared are views into it.
  const std::string path = std::string(request.env("SCRIPT_NAME").value_or("")) +
                           std::string(request.env("PATH_INFO").value_or(""));
  return pathLeadsToApplication(path, bundlePath);
}

std::string_view pathBelow(const Request& request) {
  // Without the variable the bundle path is empty, which leaves just the ".acgi" search to find
  // the application.
  const char* bundle = std::getenv(kBundlePathVariable);
  return pathBelowApplication(request.pathInfo(), bundle != nullptr ? bundle : "");
}

std::string_view applicationPath(const Request& request) {
  std::string_view path = request.pathInfo();
  // This works because pathBelow returns a tail of this same path. When it finds no application it
  // returns an empty view, and the whole path is kept.
  path.remove_suffix(pathBelow(request).size());
  // Links and redirects lead back here: "//host/App.acgi" (or "/\host",
  // which browsers read the same way) would lead to another host.
  while (path.size() > 1 && path[0] == '/' && (path[1] == '/' || path[1] == '\\')) {
    path.remove_prefix(1);
  }
  return path;
}

// Replaces the last segment of the path with name, encoding the folder on the way: "/a b/App.acgi"
// with "style.css" gives "/a%20b/style.css". A '%' in the folder becomes %25, so the folder must
// not be encoded already. The name is appended as given, so the caller must encode it where
// needed.
std::string besideApplicationPath(std::string_view applicationPath, std::string_view name) {
  const std::size_t slash = applicationPath.rfind('/');
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : applicationPath.substr(0, slash);
  // A path that starts "//host" names another host, and so does "/\host" to a
  // browser, which reads '\' as '/': one '/' leads, and '\' is encoded.
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : folder) {
    // The unsigned copy matters for the table lookups below: a char from 0x80 up may be negative
    // and would index outside kHex.
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  // An empty folder leaves out as "/", and a second slash here would make the result start with
  // "//", which names a host.
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string besideApplication(const Request& request, std::string_view name) {
  return besideApplicationPath(applicationPath(request), name);
}

// ---------------------------------------------------------------- answering

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    // An unlisted code gives an empty phrase, not an error.
    default: return {};
  }
}

Response Response::status(int code) { return status(code, reasonPhrase(code)); }

// Writes compact JSON on one line. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the library's default would throw.
Response jsonResponse(const nlohmann::json& value, int status) {
  return typedPage("application/json",
                   value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

namespace {

// location as a log line may show it: control bytes as \xNN.
std::string shownLocation(std::string_view location) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so that a literal \x0a in the location cannot be confused
    // with an escaped line feed.
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isC0OrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Returns the cleaned target, or an empty string with the reason in *error. On success *error is
// left untouched, so it must be empty beforehand. The order matters: clean up as a browser would,
// then look for a scheme, then for "//", so that the checks see the URL the browser will follow.
std::string redirectLocation(std::string_view location, RedirectScope scope, std::string* error) {
  const auto refuse = [&](std::string_view why) {
    *error = "redirect to \"" + shownLocation(location) + "\" refused: " + std::string(why);
    return std::string();
  };
  // This has to come before the trimming, which would silently drop a line break at either end.
  if (holdsLineBreak(location)) return refuse("it holds a line break");
  // What a browser does to a URL before it reads it.
  std::string_view trimmed = location;
  while (!trimmed.empty() && isC0OrSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isC0OrSpace(trimmed.back())) trimmed.remove_suffix(1);
  std::string target;
  target.reserve(trimmed.size());
  bool inPath = true;  // before the query and the fragment
  for (const char c : trimmed) {
    // Browsers drop tabs inside a URL, so "/<tab>/host" would be read as "//host". Removing them
    // here lets the check further down catch it.
    if (c == '\t') continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return refuse("it holds a control byte");
    if (c == '?' || c == '#') inPath = false;
    // Browsers read '\' as '/' in the path, so "/\host" becomes "//host" and is refused below.
    // After '?' or '#' a backslash is plain data and is kept.
    target.push_back(inPath && c == '\\' ? '/' : c);
  }
  if (target.empty()) return refuse("it is empty");
  // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  std::size_t colon = 0;
  if ((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z')) {
    colon = 1;
    while (colon < target.size() &&
           (std::isalnum(static_cast<unsigned char>(target[colon])) != 0 ||
            target[colon] == '+' || target[colon] == '-' || target[colon] == '.'))
      ++colon;
    // Zero stands for "no scheme", which cannot clash with a real one because a scheme has at
    // least one letter. A relative target such as "page:1" does count as having a scheme;
    // "/page:1" does not, since it starts with '/'.
    if (colon == target.size() || target[colon] != ':') colon = 0;
  }
  if (colon > 0) {
    std::string scheme = target.substr(0, colon);
    for (char& c : scheme) c = lowerAscii(c);
    if (scheme == "javascript" || scheme == "data" || scheme == "vbscript")
      return refuse("a " + scheme + ": URL runs in the page");
    if (scope != RedirectScope::allowOtherHost)
      return refuse("it leads to another host (only a path of this site is allowed)");
    const std::string_view rest = std::string_view(target).substr(colon + 1);
    if (scheme != "http" && scheme != "https") return refuse("only http and https lead to another host");
    if (!rest.starts_with("//") || rest.size() == 2 ||
        std::string_view("/?#").find(rest[2]) != std::string_view::npos)
      return refuse("a URL of another host is scheme://host/...");
    return target;
  }
  if (target.starts_with("//"))
    return refuse(scope == RedirectScope::allowOtherHost
                      ? "another host takes a full URL, http:// or https://"
                      : "it leads to another host (only a path of this site is allowed)");
  return target;
}

// A refused location becomes a refused Response carrying the reason. Otherwise the Location header
// gets the target as it is, while the page body gets the HTML-escaped copy, since there it stands
// in an attribute and in text.
Response redirect(std::string_view location, int status, RedirectScope scope) {
  std::string why;
  const std::string kept = redirectLocation(location, scope, &why);
  if (!why.empty()) return Response::refused(why);
  const std::string target = escapeHtml(kept);
  return Response::status(status)
      .header("Location", kept)
      .header("Content-Type", "text/html; charset=utf-8")
      .body("<p>This page has moved to <a href=\"" + target + "\">" + target + "</a>.</p>\n");
}

Response htmlResponse(std::string_view body, int status) {
  return typedPage(kDefaultContentType, body, status);
}

Response textResponse(std::string_view body, int status) {
  return typedPage("text/plain; charset=utf-8", body, status);
}

// Builds a line such as "sid=abc; Max-Age=3600; Path=/; Secure; HttpOnly; SameSite=Lax". Nothing
// is encoded: a value with unsuitable bytes is refused, and the caller has to encode it first. As
// in redirectLocation, *error is written on refusal alone.
std::string setCookieValue(std::string_view name, std::string_view value,
                           const CookieOptions& options, std::string* error) {
  const auto refuse = [error](std::string why) {
    *error = std::move(why);
    return std::string();
  };
  if (!isToken(name)) return refuse("the cookie name \"" + std::string(name) + "\" is not a token");
  std::string_view bare = value;
  // One enclosing pair of quotes is allowed, so the checks run on the text inside it, while the
  // line below sends the value with its quotes.
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (holdsControlOr(bare, " \",;\\")) {
    return refuse("the value of cookie " + std::string(name) +
                  " holds a blank, a control byte, '\"', ',', ';' or '\\'");
  }
  for (const char c : bare) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return refuse("the value of cookie " + std::string(name) + " holds a byte above 0x7F");
    }
  }
  std::string out = std::string(name) + "=" + std::string(value);
  // Tests whether a maxAge was given, not its value, so a zero is still sent and tells the browser
  // to drop the cookie.
  if (options.maxAge) out += "; Max-Age=" + std::to_string(*options.maxAge);
  for (const std::string_view attribute : {"Path", "Domain"}) {
    const std::string& text = attribute == "Path" ? options.path : options.domain;
    if (text.empty()) continue;
    // A ';' would end the attribute and let the rest of the text pass as further attributes, as in
    // a path of "/; Domain=x".
    if (holdsControlOr(text, ";")) {
      return refuse("the " + std::string(attribute) + " of cookie " + std::string(name) +
                    " holds ';' or a control byte");
    }
    out.append("; ").append(attribute).append("=").append(text);
  }
  if (options.secure) out += "; Secure";
  if (options.httpOnly) out += "; HttpOnly";
  if (!options.sameSite.empty()) {
    if (options.sameSite != "Strict" && options.sameSite != "Lax" && options.sameSite != "None") {
      return refuse("SameSite=" + options.sameSite + " is none of Strict, Lax and None");
    }
    // Browsers reject a SameSite=None cookie that lacks Secure, so it is refused here with a
    // reason instead of vanishing at the client.
    if (options.sameSite == "None" && !options.secure) {
      return refuse("cookie " + std::string(name) + " has SameSite=None without Secure");
    }
    out += "; SameSite=" + options.sameSite;
  }
  return out;
}

Response& Response::cookie(std::string_view name, std::string_view value,
                           const CookieOptions& options) & {
  // The first error sticks: later cookies are skipped, and the reason for the original failure is
  // not overwritten.
  if (!error_.empty()) return *this;
  std::string why;
  const std::string line = setCookieValue(name, value, options, &why);
  if (!why.empty()) {
    error_ = why;
    return *this;
  }
  return header("Set-Cookie", line);
}

Response&& Response::cookie(std::string_view name, std::string_view value,
                            const CookieOptions& options) && {
  // Inside the function *this is an lvalue, so this calls the & overload above and does not
  // recurse. The move lets a chain that began with a temporary continue as one.
  return std::move(cookie(name, value, options));
}

}  // namespace trvk::sdk
