// A small router: a method and a path pattern lead to a handler.
//
//   Router router;
//   router.get("/items", listItems)
//         .post("/items", addItem)
//         .get("/items/<id>", [](const Request&, const PathParams& p) {
//           return textResponse("item " + std::string(p.get("id")));
//         });
//   return runApplication(router);
//
// The path matched is the one below the application (pathBelow): for
// /App.acgi/items/3 it is /items/3, and the application's own path is "/".
// A pattern is "/" or "/"-separated segments: a literal segment matches
// itself exactly, "<name>" any one non-empty segment, whose text the handler
// gets under that name. Routes are tried in the order they were added.
//
// A path no route matches is answered 404; a path some route matches, but
// not for this method, 405 with an Allow header naming the methods it has. A
// HEAD request without a HEAD route of its own is answered by the GET route,
// without the body.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/trvk_app.h"

namespace trvk::sdk {

// The texts the "<name>" segments of a pattern matched.
class PathParams {
 public:
  // The text matched by "<name>", "" when the pattern has no such segment.
  std::string_view get(std::string_view name) const;
  void add(std::string_view name, std::string_view value) { items_.emplace_back(name, value); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> items_;
};

using RouteHandler = std::function<Reply(const Request& request, const PathParams& params)>;

class Router {
 public:
  // Adds a route; a handler may also take the request alone. A pattern that
  // does not start with '/', or holds an empty or unclosed "<...>", is
  // refused: error() names it and every request is answered with that error.
  Router& route(std::string_view method, std::string_view pattern, RouteHandler handler);
  template <class F>
  Router& route(std::string_view method, std::string_view pattern, F handler) {
    if constexpr (std::is_invocable_v<F&, const Request&, const PathParams&>) {
      return route(method, pattern, RouteHandler(std::move(handler)));
    } else {
      return route(method, pattern,
                   RouteHandler([h = std::move(handler)](const Request& r, const PathParams&) mutable {
                     return Reply(h(r));
                   }));
    }
  }
  template <class F> Router& get(std::string_view pattern, F h) { return route("GET", pattern, std::move(h)); }
  template <class F> Router& post(std::string_view pattern, F h) { return route("POST", pattern, std::move(h)); }
  template <class F> Router& put(std::string_view pattern, F h) { return route("PUT", pattern, std::move(h)); }
  template <class F> Router& patch(std::string_view pattern, F h) { return route("PATCH", pattern, std::move(h)); }
  template <class F> Router& del(std::string_view pattern, F h) { return route("DELETE", pattern, std::move(h)); }

  // Answers a request by its path below the application.
  Reply operator()(const Request& request) const;
  // Answers it as though path were the path below the application.
  Reply dispatch(const Request& request, std::string_view path) const;

  const std::string& error() const { return error_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
  std::string error_;
};

// What a HEAD gets from the GET's reply: a complete response keeps its header
// block and loses its body, and says the body's length in a Content-Length
// (its own, or one added) as the GET's answer does; a body alone for trvk to
// wrap is kept whole, since trvk's header block counts it and the web server
// sends no body for a HEAD.

Reply withoutBody(const Reply& reply);

}  // namespace trvk::sdk
