/*
 * Matches a request's method and path against stored routes, runs the handler found and turns
 * whatever it returns or throws into one Reply. A request enters by dispatch, which puts a Current
 * on a per-thread stack so that session and urlFor can find it. It then goes through answer: size
 * limit, before hooks, routes. What is thrown on the way goes to answerError or failure; a session
 * that was opened is saved next, and the after hooks run last. Routes, handlers and hooks are only
 * read while answering; the session keys are the one thing loaded late, once, and shared between
 * copies of a router.
 */
#include "sdk/trvk_router.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "output/error_response.h"
#include "sdk/ascii_text.h"
#include "sdk/trvk_form.h"
#include "sdk/trvk_http.h"

namespace trvk::sdk {

// Held through a shared_ptr because a once_flag can't be copied and a Router can: its copies then
// share the flag, the keys and the error of the one read.
struct Router::Keys {
  std::once_flag once;
  std::vector<std::string> keys;
  std::string error;
};

namespace {

// The request a router is answering on this thread, with its session once
// opened: what abort, session and urlFor reach without being handed it.
struct Current {
  const Router* router = nullptr;
  const Request* request = nullptr;
  std::optional<Session> session;
  // The request this one is nested in, when a handler on the same thread dispatches to a router
  // again; null at the bottom of the stack.
  Current* outer = nullptr;
};
thread_local Current* tCurrent = nullptr;

// Pushes a Current for the length of a scope and pops it in the destructor, so an exception
// leaving the scope restores the outer request too. A copy would pop a second time, hence no
// copying.
class CurrentScope {
 public:
  CurrentScope(Current* current) : current_(current) {  // NOLINT(google-explicit-constructor)
    current_->outer = tCurrent;
    tCurrent = current_;
  }
  ~CurrentScope() { tCurrent = current_->outer; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Current* current_;
};

// "/" gives one empty segment, "/a/b" a and b: a pattern and a path split
// alike, so "/items/" (a last, empty segment) is no match for "/items".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // remove_prefix needs at least one character, so an empty path is read as "/".
  if (path.empty()) path = "/";
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    // With no slash left, find gives npos and substr takes the whole remainder, so the last
    // segment is stored before the loop ends. The views point into the caller's text, which must
    // outlive them.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<std::string> splitMethods(std::string_view list) {
  std::vector<std::string> out;
  std::string method;
  // The added comma flushes the last method: "get, put" gives GET and PUT. Runs of separators add
  // nothing, and a list of separators alone gives an empty result, which route() refuses.
  for (const char c : std::string(list) + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!method.empty()) out.push_back(std::move(method));
      method.clear();
    } else {
      method.push_back(ascii::upperAscii(c));
    }
  }
  return out;
}

bool isName(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isDecimal(std::string_view text) {
  // Exactly one dot and something besides it: "1.5", "1." and ".5" pass, while "3", ".", "-1.5"
  // and "1e5" do not.
  return std::count(text.begin(), text.end(), '.') == 1 && text.size() > 1 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Every byte but letters, digits and "-._~" (and '/' when kept) as %XY.
std::string quote(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, because a byte above 0x7F may be negative as a char and would then index kHex
    // below its start. A space, 0x20, gives 2 and 0, so "%20".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(c);
    } else {
      out += cat('%', kHex[b >> 4], kHex[b & 15]);
    }
  }
  return out;
}

std::string typeName(const std::type_info& type) {
  int status = -1;
  // __cxa_demangle returns memory from malloc, so the pointer is released with free, not delete.
  // When it fails, the mangled name is used.
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Where a complete response's header block ends (before its blank line),
// and how long its line ends are; false for a body alone.
bool headEnd(const std::string& data, std::size_t* end, std::size_t* eol) {
  if (!data.starts_with("HTTP")) return false;
  const std::size_t crlf = data.find("\r\n\r\n");
  const std::size_t lf = data.find("\n\n");
  // The earlier blank line wins, so one inside the body isn't taken for the end of the headers.
  // For "HTTP/1.1 200 OK\r\n\r\nhi", crlf is 15 and end is 17, where a further header line can go
  // in; the body starts at end + eol, 19.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    *end = crlf + 2;
    *eol = 2;
    return true;
  }
  if (lf == std::string::npos) return false;
  *end = lf + 1;
  *eol = 1;
  return true;
}

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// The session's cookie on the answer, when the session changed (or came
// with a cookie and was emptied).
Reply saveSession(const Router& router, const Request& request, const Session& session, Reply reply) {
  // An empty session needs a cookie only to remove one the browser sent; a filled one only when it
  // was changed. Other replies go back untouched.
  if (session.empty() ? !session.hadCookie() : !session.modified()) return reply;
  std::string error;
  // session() opens a session only after the keys were read without error, so this call gets the
  // same stored keys again.
  const std::vector<std::string>& keys = router.sessionKeys(&error);
  const std::string_view name = router.options().sessionCookie;
  CookieOptions options;
  // The cookie is limited to the application's own path, or "/" when that is empty.
  options.path = applicationPath(request).empty() ? "/" : std::string(applicationPath(request));
  options.secure = ascii::equalsIgnoringCase(request.env("HTTPS").value_or(""), "on");
  std::string value;
  if (session.empty()) {
    // Max-Age 0 with an empty value makes the browser drop the cookie.
    options.maxAge = 0;
  } else {
    value = signSession(session.values(), keys, name, std::int64_t(std::time(nullptr)), &error);
    // Checked here because browsers drop an oversized cookie silently, which would look like a
    // session that forgets its changes.
    if (error.empty() && value.size() + name.size() > kMaxSessionCookieBytes) {
      error = cat("the session's cookie would take ", value.size() + name.size(), " bytes, more than the ",
                  kMaxSessionCookieBytes, " browsers keep");
    }
  }
  // Runs only if nothing failed before it and reports into the same error, so the check below
  // covers signing, size and header alike. On failure the handler's reply is replaced by an error,
  // not sent without its cookie.
  const std::string header = error.empty() ? setCookieValue(name, value, options, &error) : "";
  if (!error.empty()) {
    writeLog(cat("trvk application: the session was not saved: ", error));
    return Reply::error(errAEEventFailed, cat("the session was not saved: ", error));
  }
  // Vary tells caches that the answer depends on the Cookie header, so one user's page isn't
  // reused for another.
  return withHeader(withHeader(reply, "Set-Cookie", header), "Vary", "Cookie");
}

}  // namespace

// ------------------------------------------------------------------ values

std::string_view PathParams::get(std::string_view name) const {
  // The first value wins when a pattern uses a name twice. The view returned points into items_
  // and lasts no longer than this object, nor past a later add().
  for (const auto& [key, value] : items_) {
    if (key == name) return value;
  }
  return {};
}

long long PathParams::integer(std::string_view name) const {
  const std::string_view text = get(name);
  long long value = 0;
  // from_chars leaves value at 0 when there are no digits or the number overflows. For an
  // <int:name>, match() has already excluded both; on a plain <name>, "12abc" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double PathParams::number(std::string_view name) const {
  const std::string_view text = get(name);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

HttpError::HttpError(int status, std::string description,
                     std::vector<std::pair<std::string, std::string>> headers)
    : status_(status), description_(std::move(description)), headers_(std::move(headers)) {}

std::string_view HttpError::reason() const { return reasonPhrase(status_); }

void abort(int status, std::string description) { throw HttpError(status, std::move(description)); }

Response errorResponse(const Request& request, const HttpError& error) {
  // A status without a reason phrase is shown by its number.
  const std::string reason = error.reason().empty() ? cat(error.status()) : std::string(error.reason());
  // Either format comes out of the lambda as one Response, so the loop below adds the error's
  // headers, such as Allow, to both.
  Response response = [&] {
    if (acceptsJson(header(request, "Accept").value_or(""))) {
      nlohmann::json value = {{"error", reason}, {"status", error.status()}};
      if (!error.description().empty()) value["message"] = error.description();
      return jsonResponse(value, error.status());
    }
    const std::string below = error.description().empty() ? "" : cat(error.description(), '\n');
    return textResponse(cat(reason, '\n', below), error.status());
  }();
  for (const auto& [name, value] : error.headers()) response.header(name, value);
  return response;
}

// ------------------------------------------------------------------ building

Router::Router(RouterOptions options) : options_(std::move(options)), keys_(std::make_shared<Keys>()) {}

Router& Router::route(std::string_view methods, std::string_view pattern, RouteHandler handler,
                      std::string_view name) {
  // The first refusal sticks: later routes are ignored so the chain of calls can go on, and
  // dispatch answers every request with error_.
  if (!error_.empty()) return *this;
  const auto refuse = [&](std::string_view why) -> Router& {
    error_ = cat("the route pattern \"", pattern, "\" ", why);
    return *this;
  };
  if (!pattern.starts_with('/')) return refuse("does not start with '/'");
  Route r{splitMethods(methods), {}, std::move(handler), std::string(name)};
  if (r.methods.empty()) return refuse("has no method");
  const std::vector<std::string_view> segments = splitPath(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    // "<>" is too short to be a parameter, so it falls into the literal branch and is refused
    // there for its brackets.
    const bool isParam = segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
    if (!isParam) {
      if (segment.find_first_of("<>") != std::string_view::npos) {
        return refuse("has a segment that is neither text nor a whole <name>");
      }
      r.segments.push_back({Segment::Kind::literal, std::string(segment)});
      continue;
    }
    const std::string_view inside = segment.substr(1, segment.size() - 2);
    const std::size_t colon = inside.find(':');
    // "<int:id>" has its colon at 3 of "int:id", giving kind int and name id; "<id>" has none and
    // counts as str.
    const std::string_view kind = colon == std::string_view::npos ? "str" : inside.substr(0, colon);
    const std::string_view param = colon == std::string_view::npos ? inside : inside.substr(colon + 1);
    Segment s{Segment::Kind::text, std::string(param)};
    if (kind == "int") s.kind = Segment::Kind::integer;
    else if (kind == "float") s.kind = Segment::Kind::number;
    else if (kind == "path") s.kind = Segment::Kind::path;
    else if (kind != "str") s.kind = Segment::Kind::literal;
    // Kind::literal serves here as the mark of an unknown kind, since a real literal has already
    // left by the continue above. "<int:>" is refused as well, because its name is empty.
    if (s.kind == Segment::Kind::literal || !isName(param)) {
      return refuse(cat("has ", segment, ", neither <name> nor <kind:name> with a kind of float, int, path, str"));
    }
    // match() hands everything that remains to a path segment, so nothing after it could be
    // compared.
    if (s.kind == Segment::Kind::path && i + 1 != segments.size()) {
      return refuse("has <path:...> before its last segment");
    }
    r.segments.push_back(std::move(s));
  }
  // Stored only once the whole pattern has passed, so a refused one leaves no partial route
  // behind.
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::errorHandler(int status, ErrorHandler handler) {
  errorHandlers_.emplace_back(status, std::move(handler));
  return *this;
}

Router& Router::before(BeforeHook hook) {
  before_.push_back(std::move(hook));
  return *this;
}

Router& Router::after(AfterHook hook) {
  after_.push_back(std::move(hook));
  return *this;
}

const std::vector<std::string>& Router::sessionKeys(std::string* error) const {
  // Threads that arrive during the first read wait for it. Its result is final, errors included: a
  // key file put right later isn't seen by this router or its copies. *error is overwritten on
  // each call, with "" on success.
  std::call_once(keys_->once, [this] {
    keys_->keys = readSessionKeys(options_.secretKeys, options_.secretKeyFile, &keys_->error);
    if (keys_->error.empty() && keys_->keys.empty()) {
      keys_->error = "the session has no key: give the Router secretKeys or secretKeyFile";
    }
  });
  *error = keys_->error;
  return keys_->keys;
}

// ------------------------------------------------------------------ URLs

std::string Router::urlFor(std::string_view name, const std::vector<UrlParam>& params) const {
  const auto found = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.name == name; });
  // Routes added without a name hold "", so an empty name has to be refused or it would find the
  // first of those.
  if (name.empty() || found == routes_.end()) throw std::invalid_argument(cat("no route is named \"", name, '"'));
  // Pointers to the params not used yet. Each one that fills a segment is erased, and what is left
  // becomes the query; of two params with the same name, the first fills the segment and the
  // second goes to the query.
  std::vector<const UrlParam*> rest;
  for (const UrlParam& p : params) rest.push_back(&p);
  std::string path;
  for (const Segment& s : found->segments) {
    path.push_back('/');
    if (s.kind == Segment::Kind::literal) {
      path += s.text;
      continue;
    }
    const auto given = std::find_if(rest.begin(), rest.end(), [&](const UrlParam* p) { return p->name == s.text; });
    if (given == rest.end()) throw std::invalid_argument(cat("urlFor(\"", name, "\") needs ", s.text));
    std::string value = (*given)->value;
    // <float:...> matches only text with a dot, so 3 is written as "3.0" to lead back to this
    // route. Text with an exponent, "inf" or "nan" is left as it is.
    if (s.kind == Segment::Kind::number && value.find_first_of(".eEn") == std::string::npos) value += ".0";
    // In a one-segment value '/' becomes %2F, so it can't split into two segments; match() decodes
    // it after splitting. A path value keeps its slashes.
    path += quote(value, s.kind == Segment::Kind::path);
    rest.erase(given);
  }
  std::sort(rest.begin(), rest.end(), [](const UrlParam* a, const UrlParam* b) { return a->name < b->name; });
  std::string query;
  for (const UrlParam* p : rest) query += cat(query.empty() ? "?" : "&", quote(p->name, false), '=', quote(p->value, false));
  std::string_view prefix;
  // Looks outward for the nearest request that this very router is answering, since the innermost
  // may belong to another router.
  for (const Current* c = tCurrent; c != nullptr; c = c->outer) {
    if (c->router == this) {
      prefix = applicationPath(*c->request);
      break;
    }
  }
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  // The root of an application at "/App.acgi" is given as "/App.acgi" without a final slash; with
  // no prefix it stays "/".
  return cat(prefix, path != "/" || prefix.empty() ? path : "", query);
}

std::string urlFor(std::string_view name, const std::vector<UrlParam>& params) {
  if (tCurrent == nullptr) throw std::invalid_argument("urlFor outside a request a Router answers");
  return tCurrent->router->urlFor(name, params);
}

const Request* currentRequest() { return tCurrent == nullptr ? nullptr : tCurrent->request; }

// Finds the request by its address, so a handler must pass the request it was given, not a copy.
// The reference returned lives in dispatch's Current and ends with that call.
Session& session(const Request& request) {
  Current* c = tCurrent;
  while (c != nullptr && c->request != &request) c = c->outer;
  if (c == nullptr) throw std::logic_error("session() for a request no Router is answering");
  // Opened on first use and kept, so later calls during the same request see earlier changes, and
  // dispatch can tell from the optional whether there is anything to save.
  if (!c->session) {
    std::string error;
    const std::vector<std::string>& keys = c->router->sessionKeys(&error);
    if (!error.empty()) throw std::runtime_error(error);
    const Fields jar = cookies(request);
    const std::optional<std::string_view> cookie = jar.get(c->router->options().sessionCookie);
    if (!cookie) {
      c->session.emplace();
    } else {
      c->session.emplace(unsignSession(*cookie, keys, c->router->options().sessionCookie,
                                       c->router->options().sessionMaxAge, std::int64_t(std::time(nullptr))),
                         true);
    }
  }
  return *c->session;
}

// ------------------------------------------------------------------ answering

bool Router::match(const Route& route, const std::vector<std::string_view>& asked, PathParams* params) {
  // Values gather here and move to *params only on a full match, so a failed try leaves the
  // caller's params as they were.
  PathParams found;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.kind == Segment::Kind::path) {
      // "/files/<path:p>" does not match "/files": the path segment needs at least one segment to
      // take.
      if (i >= asked.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < asked.size(); ++j) {
        // Empty segments are refused, so neither "/files/" nor "/files/a//b" matches
        // "/files/<path:p>".
        if (asked[j].empty()) return false;
        rest += cat(j == i ? "" : "/", decodePercent(asked[j]));
      }
      found.add(s.text, std::move(rest));
      *params = std::move(found);
      return true;
    }
    if (i >= asked.size()) return false;
    if (s.kind == Segment::Kind::literal) {
      // Literals are compared with the path as sent, not decoded: "%61" does not match "a".
      if (s.text != asked[i]) return false;
      continue;
    }
    if (asked[i].empty()) return false;
    std::string value = decodePercent(asked[i]);
    if (s.kind == Segment::Kind::integer) {
      long long n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops quietly at the first non-digit and accepts a minus sign, so isDigits
      // rules out "12x" and "-5". ec rules out numbers too large for long long, such as
      // 9223372036854775808; the route then doesn't match.
      if (!isDigits(value) || ec != std::errc()) return false;
    }
    if (s.kind == Segment::Kind::number && !isDecimal(value)) return false;
    found.add(s.text, std::move(value));
  }
  // The loop has ruled out a path shorter than the pattern; this rules out a longer one, such as
  // "/items/3" for "/items".
  if (asked.size() != route.segments.size()) return false;
  *params = std::move(found);
  return true;
}

Reply Router::answer(const Request& request, std::string_view path) const {
  // Thrown before the hooks run, so they don't see an oversized body. The 413 still goes through
  // the error handlers and after hooks.
  if (options_.maxUploadBytes > 0 && request.body().size() > options_.maxUploadBytes) {
    throw HttpError(413, cat("the request's body is larger than ", options_.maxUploadBytes, " bytes"));
  }
  for (const BeforeHook& hook : before_) {
    // An early answer skips the routes but not the session save or the after hooks, which dispatch
    // runs. A hook may also call abort(), as a handler may.
    if (std::optional<Reply> early = hook(request)) return *std::move(early);
  }
  const std::vector<std::string_view> asked = splitPath(path);
  const std::string_view method = request.method();
  std::vector<std::string> allowed;
  const Route* getRoute = nullptr;
  PathParams getParams;
  for (const Route& r : routes_) {
    PathParams params;
    if (!match(r, asked, &params)) continue;
    if (std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end()) {
      return r.handler(request, params);
    }
    // Only remembered here, because a later route may name HEAD itself and must win over this one.
    // The first GET route that matches is kept.
    if (getRoute == nullptr && std::find(r.methods.begin(), r.methods.end(), "GET") != r.methods.end()) {
      getRoute = &r;
      getParams = params;
    }
    for (const std::string& m : r.methods) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    }
  }
  if (method == "HEAD" && getRoute != nullptr) return withoutBody(getRoute->handler(request, getParams));
  // route() refuses a route without methods, so an empty list means that no pattern matched the
  // path.
  if (allowed.empty()) throw HttpError(404);
  // HEAD is added because the GET route would answer it: a POST to a route for "GET, PUT" gets
  // "Allow: GET, PUT, HEAD".
  if (getRoute != nullptr && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
    allowed.emplace_back("HEAD");
  }
  std::string allow;
  for (const std::string& m : allowed) allow += cat(allow.empty() ? "" : ", ", m);
  throw HttpError(405, {}, {{"Allow", allow}});
}

Reply Router::answerError(const Request& request, const HttpError& error) const {
  const ErrorHandler* handler = nullptr;
  // There is no break, so the last handler added for a status replaces earlier ones. Among
  // handlers for 0, tried only when there is no exact one, the first added is used.
  for (const auto& [status, h] : errorHandlers_) {
    if (status == error.status()) handler = &h;
  }
  for (const auto& [status, h] : errorHandlers_) {
    if (status == 0 && handler == nullptr) handler = &h;
  }
  if (handler == nullptr) return errorResponse(request, error);
  try {
    return (*handler)(request, error);
  } catch (const std::exception& e) {
    // HttpError is a std::exception too, so abort() inside an error handler lands here and counts
    // as a failure, not as a new status.
    const std::string what = cat(typeName(typeid(e)), ": ", e.what());
    // Ends the recursion. A failing 404 handler leads through failure() to the 500 handler; if
    // that one fails as well, the plain error reply is given instead of calling it again.
    if (error.status() == 500) {
      writeLog(cat("trvk application: the 500 handler failed: ", what));
      return Reply::error(errAEEventFailed, what);
    }
    return failure(request, what);
  }
}

Reply Router::failure(const Request& request, const std::string& what) const {
  writeLog(cat("trvk application: the handler failed: ", what));
  // A handler for 0 counts, since answerError falls back to it for a 500. The text in what is
  // logged either way, and a handler gets it through original().
  const bool has500 = std::any_of(errorHandlers_.begin(), errorHandlers_.end(),
                                  [](const auto& h) { return h.first == 500 || h.first == 0; });
  if (!has500) return Reply::error(errAEEventFailed, what);
  HttpError error(500);
  error.setOriginal(what);
  return answerError(request, error);
}

Reply Router::operator()(const Request& request) const { return dispatch(request, pathBelow(request)); }

Reply Router::dispatch(const Request& request, std::string_view path) const {
  if (!error_.empty()) return Reply::error(paramErr, error_);
  // Declared before scope so that it is destroyed after it: CurrentScope's destructor still reads
  // outer from it.
  Current current{this, &request, std::nullopt, nullptr};
  const CurrentScope scope(&current);
  Reply reply = Reply::none();
  try {
    // HttpError must be caught before std::exception, its base, or each abort() would become a
    // 500. Anything thrown that isn't a std::exception passes on to the caller.
    reply = answer(request, path);
  } catch (const HttpError& e) {
    reply = answerError(request, e);
  } catch (const std::exception& e) {
    reply = failure(request, cat(typeName(typeid(e)), ": ", e.what()));
  }
  if (!current.session && after_.empty()) return reply;
  try {
    // The session is saved before the after hooks, so they see its Set-Cookie header, and a change
    // to the session has to be made before they run. An error reply gets no cookie.
    if (current.session && reply.kind() != Reply::Kind::error) {
      reply = saveSession(*this, request, *current.session, std::move(reply));
    }
    // Hooks run in the order they were added, each on the reply the one before it returned.
    for (const AfterHook& hook : after_) reply = hook(request, std::move(reply));
  } catch (const std::exception& e) {
    // An abort() in an after hook ends here as well: it gives an error reply and doesn't reach the
    // error handlers.
    writeLog(cat("trvk application: an after hook failed: ", typeName(typeid(e)), ": ", e.what()));
    return Reply::error(errAEEventFailed, cat(typeName(typeid(e)), ": ", e.what()));
  }
  return reply;
}

// ------------------------------------------------------------------ replies

Reply withHeader(const Reply& reply, std::string_view name, std::string_view value) {
  std::size_t end = 0;
  std::size_t eol = 0;
  if (reply.kind() != Reply::Kind::typed || !headEnd(reply.data(), &end, &eol)) return reply;
  // A CR or LF in the value would begin a new header line or end the block. The whole reply is
  // then replaced by the refusal, not sent without the header.
  if (!isToken(name) || value.find_first_of("\r\n") != std::string_view::npos) {
    return Reply::response(Response::refused(cat("header ", name, " would break the header block")));
  }
  std::string data = reply.data();
  // Goes in as the last header line, with the block's own line ending. A line of the same name is
  // kept, so several Set-Cookie headers can stand side by side.
  data.insert(end, cat(name, ": ", value, eol == 2 ? "\r\n" : "\n"));
  return Reply::typed(reply.type(), std::move(data));
}

Reply withoutBody(const Reply& reply) {
  std::size_t end = 0;
  std::size_t eol = 0;
  if (reply.kind() != Reply::Kind::typed || !headEnd(reply.data(), &end, &eol)) return reply;
  const std::string& data = reply.data();
  std::string head = data.substr(0, end);
  // Counts what follows the blank line: 21 bytes with end 17 and eol 2 leave a body of 2.
  const std::size_t bodyLength = data.size() - end - eol;
  bool hasLength = false;
  std::string_view lines(head);
  while (!lines.empty()) {
    // Steps past the next '\n', or to the end when there is none (npos is cut to size - 1, then 1
    // is added), so each round removes at least one character.
    const std::size_t next = std::min(lines.find('\n'), lines.size() - 1) + 1;
    const std::string_view line = lines.substr(0, next);
    if (line.size() >= 15 && ascii::equalsIgnoringCase(line.substr(0, 15), "Content-Length:")) hasLength = true;
    lines.remove_prefix(next);
  }
  // A status without content (1xx, 204, 304) is given no length.
  const std::size_t blank = head.find(' ');
  // The three characters after the first blank: "204" from "HTTP/1.1 204 No Content".
  const std::string_view code =
      blank == std::string::npos ? std::string_view() : std::string_view(head).substr(blank + 1, 3);
  const bool noContent = code.size() == 3 && (code[0] == '1' || code == "204" || code == "304");
  if (!hasLength && !noContent) head += cat("Content-Length: ", bodyLength, eol == 2 ? "\r\n" : "\n");
  // head was cut just before the blank line, so that line is put back to close the block.
  head.append(eol == 2 ? "\r\n" : "\n");
  return Reply::typed(reply.type(), std::move(head));
}

}  // namespace trvk::sdk
