/*
 * Checks request parsing, path classification, CGI variables and response parsing in memory, with
 * no socket or server. The tests follow the order of a request: its target is split and decoded,
 * the decoded path is judged, the environment is built, and the steps' answer is taken apart. Most
 * cases sit in tables, and their rows pin the edge cases.
 */
#include "driver/dev_server/dev_server_http.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trvk {
namespace {

// Decoding does not judge the path: "/a%20b/%2e%2E/c" must come out as "/a b/../c", so that
// kindOfPath can see the "..". An escaped slash becomes a real separator too, which is why
// segments are judged only afterwards. The query stays encoded.
TEST(DevServerHttpTest, SplitsAndDecodesTheTarget) {
  struct Case {
    const char* target;
    bool ok;
    std::string path, query;
  } cases[] = {
      {"/Api.acgi/items?x=1&y=%20", true, "/Api.acgi/items", "x=1&y=%20"},
      {"/a%20b/%2e%2E/c", true, "/a b/../c", ""},
      {"/x?", true, "/x", ""},
      {"/a%2Fb", true, "/a/b", ""},
      {"/a%00b", false, "", ""},
      {"/a%4", false, "", ""},
      {"/a%zz", false, "", ""},
      {"*", false, "", ""},
      {"http://example.com/", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    EXPECT_EQ(splitTarget(c.target, &path, &query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// Refusal has to win over the application suffix: "/a/../../x.acgi" and "/.trvk-bin/trvk/x.acgi"
// both hold ".acgi" and are still refused. The empty segments in "/" and "/docs/" are no reason to
// refuse.
TEST(DevServerHttpTest, TellsApplicationsFilesAndRefusedPaths) {
  struct Case {
    const char* path;
    PathKind kind;
  } cases[] = {
      {"/Api.acgi", PathKind::application},
      {"/Api.acgi/items/3", PathKind::application},
      {"/tools/connect.trvk", PathKind::application},
      {"/style.css", PathKind::file},
      {"/", PathKind::file},
      {"/docs/", PathKind::file},
      {"/../etc/passwd", PathKind::refused},
      {"/a/../../x.acgi", PathKind::refused},
      {"/a/..", PathKind::refused},
      {"/.env", PathKind::refused},
      {"/.trvk-bin/trvk/x.acgi", PathKind::refused},
      {"/sub/.git/config", PathKind::refused},
      {"/a/./b", PathKind::refused},
  };
  for (const Case& c : cases) EXPECT_EQ(kindOfPath(c.path), c.kind) << c.path;
}

// Comparing one character more than the name takes in the '=', so HTTP_X cannot match
// HTTP_X_TRACE_ID. The first match wins, and "<absent>" tells a missing variable from an empty one
// such as SCRIPT_NAME.
std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env) {
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
  }
  return "<absent>";
}

TEST(DevServerHttpTest, BuildsTheEnvironmentAWebServerWouldGive) {
  HttpRequestHead request;
  request.method = "POST";
  request.target = "/Api.acgi/items?x=%41";
  request.version = "HTTP/1.1";
  // Cookie and cookie count as one header and join with "; " into "a=1; b=2", while the two Accept
  // values join with ", ". X_Trace_Id would land on the same variable as X-Trace-Id, so its value
  // must not appear.
  request.headers = {{"Host", "127.0.0.1:8000"},
                     {"Content-Type", "application/json"},
                     {"Content-Length", "7"},
                     {"X-Trace-Id", "abc"},
                     {"X_Trace_Id", "smuggled"},
                     {"Proxy", "http://evil/"},
                     {"Cookie", "a=1"},
                     {"cookie", "b=2"},
                     {"Accept", "text/html"},
                     {"Accept", "application/json"}};
  request.remoteAddress = "127.0.0.1";
  request.remotePort = "50000";
  request.bodySent = true;
  request.bodyLength = 7;
  const ServedSite site{"/home/dev/site", "127.0.0.1", "127.0.0.1", "8000"};
  const std::vector<std::string> env = cgiEnvironment(request, site, "/Api.acgi/items", "x=%41");
  const std::pair<const char*, const char*> expected[] = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "x=%41"},
      {"REQUEST_URI", "/Api.acgi/items?x=%41"},
      {"SCRIPT_NAME", ""},
      {"PATH_INFO", "/Api.acgi/items"},
      {"PATH_TRANSLATED", "/home/dev/site/Api.acgi/items"},
      {"DOCUMENT_ROOT", "/home/dev/site"},
      {"CONTENT_TYPE", "application/json"},
      {"CONTENT_LENGTH", "7"},
      {"SERVER_NAME", "127.0.0.1"},
      {"SERVER_PORT", "8000"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_PORT", "50000"},
      {"HTTP_HOST", "127.0.0.1:8000"},
      {"HTTP_X_TRACE_ID", "abc"},
      {"HTTP_COOKIE", "a=1; b=2"},
      {"HTTP_ACCEPT", "text/html, application/json"},
      {"HTTP_PROXY", "<absent>"},
      {"HTTP_CONTENT_TYPE", "<absent>"},
      {"HTTP_CONTENT_LENGTH", "<absent>"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(valueOf(env, name), value) << name;
  // valueOf stops at the first match and would miss a second HTTP_X_TRACE_ID, so the entries are
  // counted as well.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("HTTP_X_TRACE_ID=", 0) == 0; }),
            1);
}

// bodySent keeps its default of false, so the variable must be left out rather than given as "0".
TEST(DevServerHttpTest, AGetWithoutABodyHasNoContentLength) {
  HttpRequestHead request;
  request.method = "GET";
  request.target = "/";
  const std::vector<std::string> env = cgiEnvironment(request, ServedSite{}, "/", "");
  EXPECT_EQ(valueOf(env, "CONTENT_LENGTH"), "<absent>");
}

// The second row's body holds a NUL, so its strings are built with explicit lengths: eight bytes
// of {"id":1} and two more make 10. Without a status line, the status comes from Status, is 302
// for a Location, or else is 200.
TEST(DevServerHttpTest, TakesTheStepsResponseApart) {
  struct Case {
    const char* name;
    std::string response;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentLength, body;
  } cases[] = {
      {"status line, bare line feeds",
       "HTTP/1.1 404 Not Found\nStatus: 404 Not Found\nServer: x\nContent-Length: 2\n"
       "Content-Type: text/html\n\nno",
       404, {{"Server", "x"}, {"Content-Type", "text/html"}}, "2", "no"},
      {"an application's own, CR LF",
       "HTTP/1.0 201 Created\r\nLocation: items/1\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n{\"id\":1}" + std::string("\0x", 2),
       201, {{"Location", "items/1"}}, "", std::string("{\"id\":1}\0x", 10)},
      {"CGI form with Status", "Status: 503 Busy\nContent-Type: text/plain\n\nlater", 503,
       {{"Content-Type", "text/plain"}}, "", "later"},
      {"CGI form with Location", "Location: /x\n\n", 302, {{"Location", "/x"}}, "", ""},
      {"CGI form, plain", "Content-Type: text/plain\n\nhi", 200,
       {{"Content-Type", "text/plain"}}, "", "hi"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer;
    std::string why;
    ASSERT_TRUE(parseStepsResponse(c.response, &answer, &why)) << c.name << ": " << why;
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.headers, c.headers) << c.name;
    EXPECT_EQ(answer.contentLength, c.contentLength) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
}

// The rows lack, in turn, the empty line, a status number, a status from 200 to 599 (three times),
// a colon, and any content. Each refusal must also give a reason.
TEST(DevServerHttpTest, RefusesAResponseItCannotSend) {
  for (const char* response :
       {"HTTP/1.1 200 OK\nContent-Type: text/plain\n", "HTTP/1.1 OK\n\n", "HTTP/1.1 100 Continue\n\n",
        "HTTP/1.1 700 Odd\n\n", "Status: 99 x\n\n", "no colon here\n\nbody", ""}) {
    HttpAnswer answer;
    std::string why;
    EXPECT_FALSE(parseStepsResponse(response, &answer, &why)) << response;
    EXPECT_FALSE(why.empty()) << response;
  }
}

}  // namespace
}  // namespace trvk
