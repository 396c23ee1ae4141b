// A test client: hands a handler (or a Router) requests in-process, as
// trvk would send them, and gives back what the web server would get.
//
//   TestClient client(router);                 // the application at /App.acgi
//   TestResponse r = client.get("/items/3?full=1");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json().value["id"], 3);
//
// Each request is built by trvk's own request-event builder from the CGI
// variables a web server would set (REQUEST_METHOD, QUERY_STRING,
// PATH_INFO = application path + path, CONTENT_TYPE, CONTENT_LENGTH,
// HTTP_COOKIE, HTTP_<NAME> per header, the server and client addresses),
// carried through the event wire format both ways, answered by the handler
// as the SDK's event loop answers it, fetched as trvk fetches the reply and
// written out as trvk writes the response: a reply trvk would refuse gives
// trvk's own 502 page here too. No process is launched, no socket opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/trvk_app.h"
#include "sdk/trvk_http.h"

namespace trvk::sdk {

struct TestRequest {
  std::string method = "GET";
  // Below the application, with the query after '?' if any: "/items/3?x=1".
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // "X-Name", value
  std::vector<std::pair<std::string, std::string>> cookies;  // sent besides the client's own
  std::string contentType;
  std::string body;
};

// A file for postMultipart.
struct TestFile {
  std::string fieldName;
  std::string fileName;
  std::string content;
  std::string contentType = "application/octet-stream";
};

struct TestResponse {
  int status = 0;
  std::string reason;
  Fields headers;  // as written, in order; the Status line trvk adds among them
  std::string body;
  // The bytes trvk would write to the web server.
  std::string raw;
  // The reply's 'errn' and 'errs' when the handler failed or refused.
  OSErr errorCode = noErr;
  std::string errorMessage;
  // A streamed answer's parts as its body flushed them (Reply::stream);
  // empty for an answer in one reply. body holds them joined.
  std::vector<std::string> parts;

  // The first header of that name, in any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every Set-Cookie value.
  std::vector<std::string_view> setCookies() const;
  JsonResult json() const { return parseJson(body); }
  // The body as text (what body holds; for symmetry with the Python client).
  const std::string& text() const { return body; }
};

class TestClient {
 public:
  // applicationPath: where the application is in the site, what PATH_INFO
  // starts with.
  explicit TestClient(Handler handler, std::string applicationPath = "/App.acgi");

  TestResponse request(const TestRequest& request);
  TestResponse get(std::string path) { return request({"GET", std::move(path), {}, {}, {}, {}}); }
  TestResponse head(std::string path) { return request({"HEAD", std::move(path), {}, {}, {}, {}}); }
  TestResponse post(std::string path, std::string body, std::string contentType) {
    return request({"POST", std::move(path), {}, {}, std::move(contentType), std::move(body)});
  }
  TestResponse put(std::string path, std::string body, std::string contentType) {
    return request({"PUT", std::move(path), {}, {}, std::move(contentType), std::move(body)});
  }
  TestResponse patch(std::string path, std::string body, std::string contentType) {
    return request({"PATCH", std::move(path), {}, {}, std::move(contentType), std::move(body)});
  }
  TestResponse del(std::string path) { return request({"DELETE", std::move(path), {}, {}, {}, {}}); }
  TestResponse putJson(std::string path, const nlohmann::json& value);
  TestResponse patchJson(std::string path, const nlohmann::json& value);
  // fields and files as multipart/form-data, as a browser posts a form
  // with a file input.
  TestResponse postMultipart(std::string path, const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<TestFile>& files);
  // fields urlencoded, as a browser posts a form.
  TestResponse postForm(std::string path, const std::vector<std::pair<std::string, std::string>>& fields);
  TestResponse postJson(std::string path, const nlohmann::json& value);

  // Extra CGI variables for every request ("REMOTE_USER", "ada").
  void setVariable(std::string name, std::string value);
  // Checks requests before the handler as an application run with these
  // options does (screenRequest): its own path is options.bundlePath, else
  // the file PATH_TRANSLATED names, /srv/www + applicationPath. The default
  // options refuse a short body, as an application's do.
  void setOptions(AppOptions options) { options_ = std::move(options); }

  // The cookies the client holds: what Set-Cookie headers set (Max-Age=0 or
  // an empty value removes one), sent with every later request.
  Fields cookies() const;
  void setCookie(std::string name, std::string value);
  void clearCookies() { jar_.clear(); }

 private:
  void keepCookies(const TestResponse& response);

  Handler handler_;
  AppOptions options_;
  std::string applicationPath_;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::vector<std::pair<std::string, std::string>> jar_;
  std::uint64_t served_ = 0;
};

// %XY for every byte but letters, digits and "-._~": a text safe in a query
// or an urlencoded body.
std::string encodeFormText(std::string_view text);

}  // namespace trvk::sdk
