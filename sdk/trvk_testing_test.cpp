/*
 * Runs small lambda handlers through TestClient and checks both ends of the exchange: what the
 * handler saw in its Request, and what came back as a TestResponse. Handlers that record what they
 * saw write to locals captured by reference, which the test reads once the call has returned. A
 * client carries its cookies from one call to the next, so in the cookie test the expectations
 * depend on the order of the requests.
 */
#include "sdk/trvk_testing.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "sdk/event_json.h"

namespace trvk::sdk {
namespace {

TEST(TestClientTest, SendsTheRequestAsTrvkBuildsIt) {
  std::string method, query, body, pathInfo, cookie, agent, type, entries;
  TestClient client(
      [&](const Request& r) {
        method = r.method();
        query = r.query();
        body = r.body();
        pathInfo = r.pathInfo();
        cookie = r.cookie();
        agent = r.userAgent();
        type = r.contentType();
        entries = std::string(r.env("HTTP_X_ONE").value_or("none"));
        return Reply::page("ok");
      },
      "/shop/Api.acgi");
  // The explicit length keeps the NUL in the middle; built from the literal alone, the string
  // would end after "a" and the body check would prove nothing about binary data.
  const std::string bytes = std::string("a\0b", 3);
  // The path is split at '?': "/items/1" is put after the application path to make PATH_INFO, and
  // "x=%41" reaches the handler still encoded, not as "x=A".
  const TestResponse r = client.request(
      {"POST", "/items/1?x=%41", {{"User-Agent", "tester"}, {"X-One", "1"}}, {{"c", "d"}}, "application/octet-stream", bytes});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(query, "x=%41");
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(pathInfo, "/shop/Api.acgi/items/1");
  EXPECT_EQ(cookie, "c=d");
  EXPECT_EQ(agent, "tester");
  EXPECT_EQ(type, "application/octet-stream");
  EXPECT_EQ(entries, "1");

  // As trvk relays it: Content-Length added, the page as the handler made it.
  EXPECT_EQ(r.raw.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  // The lookup ignores letter case, and "2" is the byte count of "ok".
  EXPECT_EQ(r.header("content-length"), "2");
  EXPECT_EQ(r.body, "ok");
}

// Three ways to give no page, told apart by status and errorCode: an exception gives 500 with
// errAEEventFailed, Reply::error gives 500 with the handler's own code, and Reply::none gives 502
// with noErr.
TEST(TestClientTest, GivesTrvksErrorPageForAFailedHandler) {
  TestClient client([](const Request& r) -> Reply {
    if (r.query() == "throw") throw std::runtime_error("the database is gone");
    if (r.query() == "none") return Reply::none();
    return Reply::error(-42, "no such thing");
  });
  const TestResponse thrown = client.get("/?throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_NE(thrown.body.find("no result was returned"), std::string::npos) << thrown.body;
  EXPECT_EQ(thrown.errorCode, errAEEventFailed);
  // The message carries the exception's type name as well as its what() text.
  EXPECT_EQ(thrown.errorMessage, "std::runtime_error: the database is gone");
  // "error" matches neither query test in the handler, so it falls through to Reply::error.
  const TestResponse failed = client.get("/?error");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.errorCode, -42);
  EXPECT_EQ(failed.errorMessage, "no such thing");
  const TestResponse none = client.get("/?none");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.errorCode, noErr);
}

TEST(TestClientTest, WrapsABodyAloneAsTrvkDoes) {
  TestClient client([](const Request&) { return Reply::wrapped("plain body"); });
  const TestResponse r = client.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "plain body");
  EXPECT_EQ(r.header("Content-type"), "??????");
}

// The handler echoes the Cookie header for a query other than "login" or "logout", so the body of
// a plain get("/") shows exactly what the client sent.
TEST(TestClientTest, KeepsTheCookiesItIsSet) {
  TestClient client([](const Request& r) -> Reply {
    if (r.query() == "login") return textResponse("in").cookie("sid", "s1").cookie("theme", "dark");
    if (r.query() == "logout") {
      CookieOptions gone;
      // This logout sends both an empty value and a maxAge of 0. Either one removes a cookie from
      // the client, so the test does not tell which of them did it.
      gone.maxAge = 0;
      return textResponse("out").cookie("sid", "", gone);
    }
    return textResponse(std::string(r.cookie()));
  });
  EXPECT_EQ(client.get("/").body, "");
  client.get("/?login");
  // Both cookies from the one reply are kept, in the order they were set, and go out joined by ";
  // ".
  EXPECT_EQ(client.get("/").body, "sid=s1; theme=dark");
  EXPECT_EQ(client.cookies().get("sid"), "s1");
  client.get("/?logout");
  EXPECT_EQ(client.get("/").body, "theme=dark");
  client.clearCookies();
  // With the jar emptied first, the echoed header can hold only the cookie given with this one
  // request.
  EXPECT_EQ(client.request({"GET", "/", {}, {{"only", "this"}}, {}, {}}).body, "only=this");
}

TEST(TestClientTest, EncodesAFormAsABrowserDoes) {
  // A space becomes %20, not '+', and the two UTF-8 bytes of the accented letter are escaped one
  // by one with upper-case hex digits.
  EXPECT_EQ(encodeFormText("a b&c=d/\xC3\xA9~"), "a%20b%26c%3Dd%2F%C3%A9~");
  std::string seen;
  TestClient client([&](const Request& r) {
    seen = std::string(r.body());
    return Reply::page("");
  });
  // The '&' inside a value must arrive as %26, or the body would read as having one more field.
  client.postForm("/", {{"n", "1 2"}, {"m", "&"}});
  EXPECT_EQ(seen, "n=1%202&m=%26");
  // nlohmann::json reads a braced list of pairs that start with a string as an object, hence
  // {"k":"v"} and not nested arrays.
  client.postJson("/", {{"k", "v"}});
  EXPECT_EQ(seen, "{\"k\":\"v\"}");
}

TEST(TestClientTest, SendsEachMethodJsonAndMultipartForms) {
  std::string seen;
  std::string body;
  std::string contentType;
  TestClient client([&](const Request& r) {
    // The three parts are joined by single spaces, so a request with neither type nor body leaves
    // two trailing spaces, as in "DELETE  " below.
    seen = std::string(r.method()) + " " + std::string(r.contentType()) + " " + std::string(r.body());
    body = std::string(r.body());
    contentType = std::string(r.contentType());
    return Reply::page("");
  });
  client.put("/", "text", "text/plain");
  EXPECT_EQ(seen, "PUT text/plain text");
  client.patchJson("/", {{"done", true}});
  EXPECT_EQ(seen, "PATCH application/json {\"done\":true}");
  client.putJson("/", nlohmann::json::array({1}));
  EXPECT_EQ(seen, "PUT application/json [1]");
  client.del("/");
  EXPECT_EQ(seen, "DELETE  ");
  EXPECT_EQ(client.patch("/", "p", "text/plain").text(), "");
  EXPECT_EQ(seen, "PATCH text/plain p");

  // The seven content bytes include a NUL and a CRLF followed by "--", which is how a multipart
  // boundary line begins. They come back whole only if the body is not cut at the NUL or split at
  // the false boundary.
  client.postMultipart("/", {{"title", "a \"quoted\" title"}},
                       {{"file", "my \"photo\".jpg", std::string("\xff\0\r\n--x", 7), "image/jpeg"},
                        {"other", "b.txt", "plain"}});
  EXPECT_TRUE(seen.starts_with("POST multipart/form-data; boundary=")) << seen;
  // The parser needs the content type as well as the body, because the boundary is named there;
  // the test does not depend on the boundary's actual text.
  const FormResult form = parseFormBody(contentType, body);
  ASSERT_TRUE(form.ok()) << form.error;
  EXPECT_EQ(form.data.fields.value("title"), "a \"quoted\" title");
  // Fatal on a mismatch, since the lines below index into files.
  ASSERT_EQ(form.data.files.size(), 2u);
  // A quote in a file name is sent as %22 and the parser leaves it so, while the quotes in the
  // title field's value come back unchanged.
  EXPECT_EQ(form.data.files[0].fileName, "my %22photo%22.jpg");
  EXPECT_EQ(form.data.files[0].contentType, "image/jpeg");
  EXPECT_EQ(form.data.files[0].content, std::string_view("\xff\0\r\n--x", 7));
  EXPECT_EQ(form.data.file("other")->content, "plain");
}

TEST(TestClientTest, ChecksAsTheApplicationWouldWithItsOptions) {
  AppOptions options;
  options.ownPathOnly = true;
  options.bundlePath = "/srv/www/Status.acgi";
  const Handler handler = [](const Request&) { return Reply::page("handler"); };
  TestClient own(handler, "/Status.acgi");
  own.setOptions(options);
  EXPECT_EQ(own.get("/x").status, 200);
  TestClient endpoint(handler, "/connect.trvk");
  endpoint.setOptions(options);
  const TestResponse r = endpoint.get("/?appName=Status.acgi");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found\n");
}

}  // namespace
}  // namespace trvk::sdk
