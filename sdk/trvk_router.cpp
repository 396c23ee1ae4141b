#include "sdk/trvk_router.h"

#include <algorithm>

#include "sdk/trvk_http.h"

namespace trvk::sdk {
namespace {

// "/" gives one empty segment, "/a/b" a and b: a pattern and a path split
// alike, so "/items/" (a last, empty segment) is no match for "/items".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) path = "/";
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
             PathParams* params) {
  if (pattern.size() != path.size()) return false;
  PathParams found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string_view want = pattern[i];
    if (isParam(want)) {
      if (path[i].empty()) return false;
      found.add(want.substr(1, want.size() - 2), path[i]);
    } else if (want != path[i]) {
      return false;
    }
  }
  *params = std::move(found);
  return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (key == name) return value;
  }
  return {};
}

Router& Router::route(std::string_view method, std::string_view pattern, RouteHandler handler) {
  if (!error_.empty()) return *this;
  if (!pattern.starts_with('/')) {
    error_ = "the route pattern \"" + std::string(pattern) + "\" does not start with '/'";
    return *this;
  }
  Route r{std::string(method), {}, std::move(handler)};
  for (const std::string_view segment : splitPath(pattern)) {
    const bool opens = segment.find('<') != std::string_view::npos;
    const bool closes = segment.find('>') != std::string_view::npos;
    if ((opens || closes) && !isParam(segment)) {
      error_ = "the route pattern \"" + std::string(pattern) +
               "\" has a segment that is neither text nor a whole <name>";
      return *this;
    }
    r.segments.emplace_back(segment);
  }
  routes_.push_back(std::move(r));
  return *this;
}

Reply Router::operator()(const Request& request) const { return dispatch(request, pathBelow(request)); }

Reply Router::dispatch(const Request& request, std::string_view path) const {
  if (!error_.empty()) return Reply::error(paramErr, error_);
  const std::vector<std::string_view> asked = splitPath(path);
  const std::string_view method = request.method();
  std::vector<std::string> allowed;
  const Route* getRoute = nullptr;
  PathParams getParams;
  for (const Route& r : routes_) {
    PathParams params;
    if (!matches(r.segments, asked, &params)) continue;
    if (r.method == method) return r.handler(request, params);
    if (r.method == "GET" && getRoute == nullptr) {
      getRoute = &r;
      getParams = params;
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) {
      allowed.push_back(r.method);
    }
  }
  if (method == "HEAD" && getRoute != nullptr) {
    return withoutBody(getRoute->handler(request, getParams));
  }
  if (allowed.empty()) return textResponse("Not Found\n", 404);
  if (getRoute != nullptr && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
    allowed.emplace_back("HEAD");
  }
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  return textResponse("Method Not Allowed\n", 405).header("Allow", allow);
}

Reply withoutBody(const Reply& reply) {
  if (reply.kind() != Reply::Kind::typed) return reply;
  const std::string& data = reply.data();
  std::size_t end = std::string::npos;
  std::size_t eol = 0;
  if (data.starts_with("HTTP")) {
    const std::size_t crlf = data.find("\r\n\r\n");
    const std::size_t lf = data.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf + 2;
      eol = 2;
    } else if (lf != std::string::npos) {
      end = lf + 1;
      eol = 1;
    }
  }
  if (end == std::string::npos) return reply;
  std::string head = data.substr(0, end);
  const std::size_t bodyLength = data.size() - end - eol;
  bool hasLength = false;
  std::string_view lines(head);
  while (!lines.empty()) {
    const std::size_t next = std::min(lines.find('\n'), lines.size() - 1) + 1;
    if (startsWithIgnoringCase(lines.substr(0, next), "Content-Length:")) hasLength = true;
    lines.remove_prefix(next);
  }
  // A status without content (1xx, 204, 304) is given no length.
  const std::size_t blank = head.find(' ');
  const std::string_view code =
      blank == std::string::npos ? std::string_view() : std::string_view(head).substr(blank + 1, 3);
  const bool noContent = code.size() == 3 && (code[0] == '1' || code == "204" || code == "304");
  if (!hasLength && !noContent) {
    head += "Content-Length: " + std::to_string(bodyLength) + (eol == 2 ? "\r\n" : "\n");
  }
  head.append(eol == 2 ? "\r\n" : "\n");
  return Reply::typed(reply.type(), std::move(head));
}

}  // namespace trvk::sdk
