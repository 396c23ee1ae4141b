// What a web application reads from a request and answers with, on top of
// sdk/trvk_app.h: query and form fields, uploaded files, cookies, request
// headers, a JSON body and the path below the application; JSON, redirects,
// cookies and pages of a named type in the answer.
//
//   Reply handle(const Request& request) {
//     const Fields args = queryArgs(request);              // ?name=Ada&tag=a&tag=b
//     if (!cookies(request).has("session")) return redirect("/App.acgi/login");
//     return jsonResponse({{"hello", args.value("name", "you")}, {"tags", args.all("tag")}});
//   }
//
// JSON is nlohmann::json (Debian's nlohmann-json3-dev, header only). Nothing
// here throws: a body that does not parse comes back as an error text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/trvk_app.h"
#include "sdk/trvk_form.h"

namespace trvk::sdk {

// ---------------------------------------------------------------- reading

// The query's fields, '+' and %XY decoded, every one in order (a name may
// come more than once; "a" and "a=" both give an empty value). An empty
// item ("a=1&&b=2") is skipped; past kMaxFields the rest is dropped.
Fields queryArgs(const Request& request);

// The form the request carries: its body, urlencoded or multipart/form-data
// as its Content-Type says, when it has one; without a body (a GET form) its
// query. An error names what is wrong with a body of another type or a
// malformed one; the files' contents point into the request's body.
FormResult form(const Request& request);

// The Cookie header's name=value pairs, in order: pairs split at ';', blanks
// around names and values dropped, a value in double quotes taken without
// them; a pair without '=' or with an empty name is skipped. Values are not
// decoded: they are what the application set.
Fields parseCookies(std::string_view header);
Fields cookies(const Request& request);

// A request header by name, in any letter case: "User-Agent" reads
// HTTP_USER_AGENT, "Content-Type" and "Content-Length" read CONTENT_TYPE and
// CONTENT_LENGTH (servers set no HTTP_ variable for those). Absent when the
// server did not pass it on, or when name is no header name. A server makes
// '-' and '_' the same, so "X-A" and "X_A" read the same variable.
std::optional<std::string_view> header(const Request& request, std::string_view name);
// Every HTTP_ variable (and CONTENT_TYPE, CONTENT_LENGTH) as a header, named
// as the variable spells it back: HTTP_X_FORWARDED_FOR gives X-Forwarded-For.
Fields headers(const Request& request);

// A JSON document nested deeper than this is refused rather than built.
inline constexpr int kMaxJsonDepth = 256;

struct JsonResult {
  nlohmann::json value;
  std::string error;  // empty when value holds the document
  bool ok() const { return error.empty(); }
};

// text as one JSON document (RFC 8259: no comments, nothing behind it).
JsonResult parseJson(std::string_view text);
// The body as JSON. Only a body whose Content-Type is application/json or
// another +json type is read: a cross-site HTML form can post any text as
// text/plain, and must not reach a JSON API that way.
JsonResult jsonBody(const Request& request);

// The request path below the application: for /shop/App.acgi/items/3 that
// is /items/3, and "" for /shop/App.acgi itself. requestPath is the path the
// request names (PATH_INFO, the 'scnm' parameter); bundlePath is the path
// the application runs as (TRVK_BUNDLE_PATH, where trvk found it). The
// application's part of the request path is its longest leading part whose
// segments end bundlePath; when none does (the file was reached through a
// link of another name), its first leading part that ends in a segment
// holding ".acgi" (in any letter case). A request that names no such part
// (a config file, connect.trvk?appName=...) has no path below: "".
std::string_view pathBelowApplication(std::string_view requestPath, std::string_view bundlePath);
// The same for this request, with TRVK_BUNDLE_PATH from the environment.
std::string_view pathBelow(const Request& request);
// Whether requestPath leads to the application at bundlePath through its
// own path: some leading part of it has the segments that end bundlePath
// ("/App.acgi", "/shop/App.acgi/items/3" for /var/www/shop/App.acgi).
// "/connect.trvk", "/connectNR.trvk", "/preset.trvk", "/Other.acgi/App.acgi"
// and an empty path do not; nor does any path for an empty bundlePath.
bool pathLeadsToApplication(std::string_view requestPath, std::string_view bundlePath);
// Whether this request came through the application's own path: its
// request path (PATH_INFO, the 'scnm' parameter, as every shipped deploy
// file sets it to the whole URL path; SCRIPT_NAME and PATH_INFO together
// under a server that set none of its own) leads to bundlePath. A request
// through connect.trvk or connectNR.trvk with appName, or through a config
// file, names that file instead (AppOptions::ownPathOnly).
bool cameThroughOwnPath(const Request& request, std::string_view bundlePath);
// The application's own part of this request's path, what pathBelow leaves
// off ("/shop/App.acgi"): where its links and redirects lead back to.
std::string_view applicationPath(const Request& request);
// The URL path of name in the folder that holds the application, for a
// page's links to the files beside it (a stylesheet): "/shop/style.css"
// for "style.css" and a request for /shop/App.acgi/items/3, however deep
// below the application the request goes. The folder is percent-encoded
// (every byte but letters, digits, "-._~!$&'()*+,;=:@" and '/') and starts
// with one '/' only, so that no request path makes it name another host;
// name is appended as it stands. Put it in HTML through escapeHtml.
std::string besideApplicationPath(std::string_view applicationPath, std::string_view name);
// The same for this request.
std::string besideApplication(const Request& request, std::string_view name);

// ---------------------------------------------------------------- answering

// The standard reason phrase of an HTTP status code, "" for a code without one.
std::string_view reasonPhrase(int code);

// value as JSON, "Content-Type: application/json". Text that is no UTF-8 is
// written with U+FFFD in its place rather than failing the answer.
Response jsonResponse(const nlohmann::json& value, int status = 200);

// Where a redirect may lead. thisSite: only a path of this site ("/App.acgi",
// "next", "?page=2"). allowOtherHost: that, or a full http:// or https://
// URL of another host, for a location the application chose itself.
enum class RedirectScope { thisSite, allowOtherHost };

// The Location a redirect to location sends, read as a browser reads it:
// spaces and control bytes at either end dropped, every tab taken out, and
// '\' before any '?' or '#' made '/'. Refused, with the reason in *error
// and "" returned: a line break or another control byte inside, an empty
// location, "javascript:" and "data:" (in any scope), and in thisSite any
// location with a scheme ("https:evil.example") or that starts with "//"
// ("//evil.example", "/\evil.example"), which leads to another host;
// allowOtherHost takes http:// and https:// URLs that name a host, and no
// other scheme, nor "//host" without one.
std::string redirectLocation(std::string_view location, RedirectScope scope, std::string* error);

// "See Other" (303, or the 3xx code given) to location, with a short page
// that links there; the Location is redirectLocation's. A location it
// refuses is refused as a broken header is: error() says why, and the
// client gets trvk's "no result" error (500) rather than a redirect.
Response redirect(std::string_view location, int status = 303,
                  RedirectScope scope = RedirectScope::thisSite);

// A page, text/html; charset=utf-8, with any status.
Response htmlResponse(std::string_view body, int status = 200);
// Plain text, text/plain; charset=utf-8.
Response textResponse(std::string_view body, int status = 200);

// The Set-Cookie value for name=value with options' attributes, or an error
// text (in *error) when a part would let the value leave its place: a name
// that is not a token, a value with a blank, a control byte, '"' (other than
// around the whole value), ',', ';' or '\', a Path or Domain holding ';' or a
// control byte, a SameSite other than Strict, Lax or None, or SameSite=None
// without Secure (browsers drop such a cookie).
std::string setCookieValue(std::string_view name, std::string_view value,
                           const CookieOptions& options, std::string* error);

}  // namespace trvk::sdk
