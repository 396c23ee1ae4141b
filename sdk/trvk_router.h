// The router: a method and a path pattern lead to a handler, with what a web
// framework adds around it (typed parameters, URLs from route names, abort
// and error handlers, hooks, a signed cookie session, an upload size limit).
//
//   Router router({.secretKeyFile = "/etc/trvk/todo.key"});
//   router.get("/items", listItems)
//         .route("GET, PUT", "/items/<int:id>", [](const Request& r, const PathParams& p) {
//           if (!items.contains(p.integer("id"))) abort(404, "no such item");
//           ...
//         }, "item")
//         .errorHandler(404, [](const Request&, const HttpError& e) {
//           return jsonResponse({{"error", e.description()}}, 404);
//         });
//   return runApplication(router);
//
// The path matched is the one below the application (pathBelow): for
// /App.acgi/items/3 it is /items/3, and the application's own path is "/".
// A pattern is "/" or "/"-separated segments: a literal segment matches
// itself exactly; "<name>" or "<str:name>" any one non-empty segment
// (percent-decoded), "<int:name>" one of digits (PathParams::integer),
// "<float:name>" a decimal number with one '.' (PathParams::number), and
// "<path:name>" (last only) the rest of the path, slashes and all. Routes are
// tried in the order they were added. The Python SDK's trvk.Router reads
// patterns alike.
//
// A path no route matches is answered 404; a path some route matches, but
// not for this method, 405 with an Allow header naming its methods. A HEAD
// request without a HEAD route of its own is answered by the GET route,
// without the body but with its length. abort(status) ends a handler with
// that status; an exception it lets go is a failure (500). Each of those
// answers is the error handler's for its status when the application has one
// (errorHandler), else the router's own: JSON ({"error": "Not Found",
// "status": 404, "message": ...}) for a request whose Accept asks for JSON,
// plain text otherwise; a failure without a 500 handler is trvk's own 500
// page, as for a handler without a router.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/trvk_app.h"
#include "sdk/trvk_session.h"
#include "sdk/trvk_text.h"

namespace trvk::sdk {

// The values the "<...>" segments of a pattern matched, percent-decoded.
class PathParams {
 public:
  // The text matched by "<name>", "" when the pattern has no such segment.
  std::string_view get(std::string_view name) const;
  // An <int:name>'s value (0 when there is none).
  long long integer(std::string_view name) const;
  // A <float:name>'s value (0 when there is none).
  double number(std::string_view name) const;
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// An answer with an error status, thrown to end a handler: abort() throws
// it, and the router catches it and hands it to the error handler for its
// status. It never leaves the router.
class HttpError : public std::exception {
 public:
  explicit HttpError(int status, std::string description = {},
                     std::vector<std::pair<std::string, std::string>> headers = {});

  int status() const { return status_; }
  // The reason phrase of the status ("Not Found").
  std::string_view reason() const;
  // A text for the client, "" when abort gave none.
  const std::string& description() const { return description_; }
  // The description, or the reason phrase when there is none.
  std::string message() const { return description_.empty() ? std::string(reason()) : description_; }
  // Headers to send with the answer (Allow for a 405).
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // For a 500 after a handler failed: its exception's type and text
  // ("std::runtime_error: boom"); "" after abort(500).
  const std::string& original() const { return original_; }
  void setOriginal(std::string text) { original_ = std::move(text); }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int status_;
  std::string description_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string original_;
};

// Ends the handler (or a hook) with that status; description goes to the
// client. For a handler that a Router answers.
[[noreturn]] void abort(int status, std::string description = {});

// The router's own answer for an error: JSON for a request that asks for it,
// "Not Found\n" and the description on a line below otherwise.
Response errorResponse(const Request& request, const HttpError& error);

// A value for urlFor: text, or a number written as cat writes it.
struct UrlParam {
  template <class T>
  UrlParam(std::string_view n, const T& v) : name(n), value(cat(v)) {}  // NOLINT(google-explicit-constructor)
  std::string name;
  std::string value;
};

struct RouterOptions {
  // The keys that sign the session cookie, the first signing and all
  // verifying; then each line of secretKeyFile (sdk/trvk_session.h). Read
  // when a session is first used.
  std::vector<std::string> secretKeys;
  std::string secretKeyFile;
  std::string sessionCookie = "session";
  // How long a session cookie is accepted after it was written, in seconds.
  long long sessionMaxAge = kDefaultSessionMaxAge;
  // A request body larger than this is answered 413 before any hook or
  // handler (0: trvk's own limit alone).
  std::size_t maxUploadBytes = 0;
};

using RouteHandler = std::function<Reply(const Request& request, const PathParams& params)>;
// Answers an error status (the HttpError thrown, or made for a 404, a 405, a
// 413 or a failure).
using ErrorHandler = std::function<Reply(const Request& request, const HttpError& error)>;
// Runs before the handler; an answer it gives is the answer, and the handler
// does not run.
using BeforeHook = std::function<std::optional<Reply>(const Request& request)>;
// Runs on every answer and gives the answer to send (withHeader adds to it).
using AfterHook = std::function<Reply(const Request& request, Reply reply)>;

class Router {
 public:
  explicit Router(RouterOptions options = {});

  // Adds a route for method, or each method of a list ("GET, PUT"), named
  // name for urlFor (the first route of a name counts). A handler may also
  // take the request alone. A pattern that does not start with '/', or holds
  // an empty or unclosed "<...>", an unknown kind or a <path:...> before the
  // last segment, is refused: error() names it and every request is answered
  // with that error.
  Router& route(std::string_view methods, std::string_view pattern, RouteHandler handler,
                std::string_view name = {});
  template <class F>
  Router& route(std::string_view methods, std::string_view pattern, F handler, std::string_view name = {}) {
    if constexpr (std::is_invocable_v<F&, const Request&, const PathParams&>) {
      return route(methods, pattern, RouteHandler(std::move(handler)), name);
    } else {
      return route(methods, pattern,
                   RouteHandler([h = std::move(handler)](const Request& r, const PathParams&) mutable {
                     return Reply(h(r));
                   }),
                   name);
    }
  }
  template <class F> Router& get(std::string_view p, F h, std::string_view name = {}) { return route("GET", p, std::move(h), name); }
  template <class F> Router& post(std::string_view p, F h, std::string_view name = {}) { return route("POST", p, std::move(h), name); }
  template <class F> Router& put(std::string_view p, F h, std::string_view name = {}) { return route("PUT", p, std::move(h), name); }
  template <class F> Router& patch(std::string_view p, F h, std::string_view name = {}) { return route("PATCH", p, std::move(h), name); }
  template <class F> Router& del(std::string_view p, F h, std::string_view name = {}) { return route("DELETE", p, std::move(h), name); }

  // The handler for that status; status 0: every status without one of its
  // own. A 500 handler's error carries original() after a failure.
  Router& errorHandler(int status, ErrorHandler handler);
  Router& before(BeforeHook hook);
  Router& after(AfterHook hook);

  // The URL path of the route of that name with params (those the pattern
  // does not name go in the query, sorted), below the application path of
  // the request being answered ("/App.acgi/items/3"; without one,
  // "/items/3"). An unknown name or a missing param throws
  // std::invalid_argument: inside a handler, a failure (500).
  std::string urlFor(std::string_view name, const std::vector<UrlParam>& params = {}) const;

  // Answers a request by its path below the application.
  Reply operator()(const Request& request) const;
  // Answers it as though path were the path below the application.
  Reply dispatch(const Request& request, std::string_view path) const;

  const std::string& error() const { return error_; }
  const RouterOptions& options() const { return options_; }
  // Settable after the router is made; the session's keys are read when a
  // session is first used, and not again.
  RouterOptions& options() { return options_; }

  // The session keys, read once (copies of a router share them).
  const std::vector<std::string>& sessionKeys(std::string* error) const;

 private:
  struct Segment {
    enum class Kind { literal, text, integer, number, path } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::vector<std::string> methods;
    std::vector<Segment> segments;
    RouteHandler handler;
    std::string name;
  };
  struct Keys;

  static bool match(const Route& route, const std::vector<std::string_view>& path, PathParams* params);
  Reply answer(const Request& request, std::string_view path) const;
  Reply answerError(const Request& request, const HttpError& error) const;
  Reply failure(const Request& request, const std::string& what) const;

  RouterOptions options_;
  std::vector<Route> routes_;
  std::vector<std::pair<int, ErrorHandler>> errorHandlers_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::shared_ptr<Keys> keys_;
  std::string error_;
};

// urlFor of the router answering this thread's request; throws
// std::invalid_argument outside one.
std::string urlFor(std::string_view name, const std::vector<UrlParam>& params = {});

// The request the router is answering on this thread, null outside one.
const Request* currentRequest();

// reply with one more header line, when it is a complete response (a page,
// a Response); a body alone for trvk to wrap is given back as it was. A name
// or value that would break the header block is refused as Response refuses
// it.
Reply withHeader(const Reply& reply, std::string_view name, std::string_view value);

// What a HEAD gets from the GET's reply: a complete response keeps its header
// block and loses its body, and says the body's length in a Content-Length
// (its own, or one added) as the GET's answer does; a body alone for trvk to
// wrap is kept whole, since trvk's header block counts it and the web server
// sends no body for a HEAD.
Reply withoutBody(const Reply& reply);

}  // namespace trvk::sdk
