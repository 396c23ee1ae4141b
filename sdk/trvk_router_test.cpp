/*
 * Checks a Router from the outside: the tests build one, hand it to a TestClient and compare the
 * status, headers and body that come back. sample() gives the first three tests a shared route
 * table, and the later ones register routes of their own for typed parameters, URL building,
 * aborts, error handlers, hooks and the session cookie. Handlers answer with text that names the
 * route or its parameters, so the body shows which one ran. Some checks skip the client and call
 * withoutBody or withHeader on a hand-made Reply, to pin down the exact header bytes.
 */
#include "sdk/trvk_router.h"

#include <string>

#include <gtest/gtest.h>

#include "sdk/trvk_http.h"
#include "sdk/trvk_text.h"
#include "sdk/trvk_testing.h"

namespace trvk::sdk {
namespace {

// The order of registration shows in the tests: for "/items/<id>" it is GET, DELETE, PUT, and the
// Allow header expected further down lists them the same way. PUT has both a literal and a
// parameter route that fit "/items/new", and the literal one, registered first, must win.
Router sample() {
  Router router;
  router.get("/", [](const Request&) { return textResponse("home"); })
      .get("/items", [](const Request&) { return textResponse("list"); })
      .post("/items", [](const Request& r) { return textResponse("added " + std::string(r.body()), 201); })
      .get("/items/<id>",
           [](const Request&, const PathParams& p) { return textResponse("item " + std::string(p.get("id"))); })
      .del("/items/<id>", [](const Request&, const PathParams&) { return Reply(Response::status(204)); })
      .get("/items/<id>/tags/<tag>", [](const Request&, const PathParams& p) {
        // The pattern has no parameter "none", so get() gives empty text for it and the body ends
        // in a colon: "7:red:" for id 7 and tag red.
        return textResponse(std::string(p.get("id")) + ":" + std::string(p.get("tag")) + ":" +
                            std::string(p.get("none")));
      })
      .route("PUT", "/items/new", [](const Request&) { return textResponse("literal first"); })
      .route("PUT", "/items/<id>", [](const Request&) { return textResponse("any"); });
  return router;
}

TEST(RouterTest, LeadsEachMethodAndPathToItsHandler) {
  TestClient client(sample());
  // Method, target, expected status, expected body. The query takes no part in matching, so
  // "/items/42?full=1" still gives id 42, and an escape is decoded before the handler sees it:
  // "a%20b" arrives as "a b".
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"GET", "/", 200, "home"},
      {"GET", "/items", 200, "list"},
      {"GET", "/items/42?full=1", 200, "item 42"},
      {"GET", "/items/a%20b", 200, "item a b"},
      {"GET", "/items/7/tags/red", 200, "7:red:"},
      {"PUT", "/items/new", 200, "literal first"},
      {"PUT", "/items/9", 200, "any"},
      {"DELETE", "/items/9", 204, ""},
  };
  for (const auto& [method, path, status, body] : cases) {
    const TestResponse r = client.request({method, path, {}, {}, {}, {}});
    EXPECT_EQ(r.status, status) << method << " " << path;
    EXPECT_EQ(r.body, body) << method << " " << path;
  }
  // Posted apart from the table because the loop above sends no body. The 201 comes from the
  // second argument of textResponse in the handler.
  const TestResponse posted = client.post("/items", "pen", "text/plain");
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "added pen");
}

TEST(RouterTest, AnswersUnknownPathsAndMethodsItself) {
  TestClient client(sample());
  // Near misses. "/items/" and "/items//tags/x" would need an empty id, "/items/1/tags" is one
  // segment short of the tag route, and "/Items" differs in case alone.
  for (const std::string path : {"/nothing", "/items/", "/items/1/tags", "/items//tags/x", "/Items"}) {
    const TestResponse r = client.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.reason, "Not Found") << path;
  }
  // The path is known but not for this method, so the answer is 405 with the methods that would
  // work. HEAD is listed although sample() never registers it, since GET implies it.
  const TestResponse wrong = client.request({"PATCH", "/items/3", {}, {}, {}, {}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.reason, "Method Not Allowed");
  EXPECT_EQ(wrong.header("Allow"), "GET, DELETE, PUT, HEAD");
  // Method names are compared with their case: "get" is an unknown method on a known path, hence
  // 405 and not 404.
  const TestResponse lower = client.request({"get", "/items", {}, {}, {}, {}});
  EXPECT_EQ(lower.status, 405);
  EXPECT_EQ(client.request({"POST", "/", {}, {}, {}, {}}).header("Allow"), "GET, HEAD");
}

TEST(RouterTest, AnswersHeadAsGetWithoutTheBody) {
  Router router = sample();
  // A HEAD route of its own takes the place of the answer derived from GET, and its body is passed
  // on as the handler made it.
  router.route("HEAD", "/own", [](const Request&) { return textResponse("own head"); });
  TestClient client(router);
  const TestResponse head = client.head("/items/5");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // The GET's length, as a plain handler's HEAD answer gives it.
  const TestResponse got = client.get("/items/5");
  // For id 5 the GET body is "item 5", so both sides are 6.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size()));
  // Without this the length check above would also pass if both answers were empty.
  EXPECT_NE(got.body.size(), 0u);
  EXPECT_EQ(client.head("/own").body, "own head");
  EXPECT_EQ(client.head("/missing").status, 404);

  // A page whose header block ends in bare LFs loses its body as well and
  // keeps its own length; one without a length is given the body's; a body
  // alone for trvk to wrap stays whole, for trvk to count; an answer without
  // content gets no length.
  EXPECT_EQ(withoutBody(Reply::typed(typeChar, "HTTP/1.0 200 OK\nContent-Length: 4\nX: y\n\nbody")).data(),
            "HTTP/1.0 200 OK\nContent-Length: 4\nX: y\n\n");
  // "body!" has five bytes, so a Content-Length of 5 is added as the last header, with the CRLF
  // the block itself uses.
  EXPECT_EQ(withoutBody(Reply::typed(typeChar, "HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody!")).data(),
            "HTTP/1.0 200 OK\r\nX: y\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(withoutBody(Reply::typed(typeChar, "HTTP/1.1 204 No Content\n\n")).data(),
            "HTTP/1.1 204 No Content\n\n");
  EXPECT_EQ(withoutBody(Reply::wrapped("body")).data(), "body");
  // An error reply has no page to cut and stays an error.
  EXPECT_EQ(withoutBody(Reply::error(paramErr, "x")).kind(), Reply::Kind::error);
}

TEST(RouterTest, RefusesABrokenPattern) {
  // In order: no leading slash, an empty name, an unclosed parameter, text in front of a
  // parameter, an empty pattern, an unknown type, a type without a name, a name that starts with a
  // digit, and a path parameter that is not last.
  for (const std::string pattern : {"items", "/items/<>", "/items/<id", "/items/x<id>", "", "/<long:id>",
                                    "/<int:>", "/<int:1d>", "/<path:p>/x"}) {
    Router router;
    // Registering does not throw. The fault is kept in router.error() and shows again when a
    // request is answered.
    router.get(pattern, [](const Request&) { return textResponse("x"); });
    EXPECT_NE(router.error(), "") << pattern;
    TestClient client(router);
    // One broken pattern fails the router as a whole: "/items" would not fit "/<path:p>/x" even if
    // that were allowed, yet the answer is 500 and not 404.
    const TestResponse r = client.get("/items");
    EXPECT_EQ(r.status, 500) << pattern;
    EXPECT_EQ(r.errorCode, paramErr) << pattern;
    EXPECT_EQ(r.errorMessage, router.error());
  }
}

TEST(RouterTest, ReadsTypedParametersAndSeveralMethods) {
  Router router;
  // One call registers the handler for both methods in the list. Adding 1 to the integer proves it
  // was parsed as a number: "007" gives 8.
  router.route("GET, PUT", "/items/<int:id>", [](const Request& r, const PathParams& p) {
          return textResponse(cat(r.method(), " int ", p.integer("id") + 1));
        })
      .get("/items/<str:name>", [](const Request&, const PathParams& p) { return textResponse(cat("str ", p.get("name"))); })
      .get("/at/<float:x>", [](const Request&, const PathParams& p) { return textResponse(cat("float ", p.number("x") * 2)); })
      .get("/files/<path:rest>", [](const Request&, const PathParams& p) { return textResponse(cat("path ", p.get("rest"))); });
  TestClient client(router);
  // An int parameter takes digits alone, and no more than fit: "-1", "4x" and the twenty-digit
  // number fall through to the str route. That route answers GET only, so PUT "/items/x" is a 405.
  // A float needs its point, so "/at/1" is not found. "a%2Fb" stays one segment because the path
  // is split before it is decoded. A path parameter spans several segments but takes no empty one.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"GET", "/items/41", 200, "GET int 42"},
      {"PUT", "/items/007", 200, "PUT int 8"},
      {"GET", "/items/-1", 200, "str -1"},
      {"GET", "/items/4x", 200, "str 4x"},
      {"GET", "/items/99999999999999999999", 200, "str 99999999999999999999"},
      {"GET", "/items/%34%32", 200, "GET int 43"},
      {"GET", "/items/a%2Fb", 200, "str a/b"},
      {"PUT", "/items/x", 405, "Method Not Allowed\n"},
      {"GET", "/at/1.25", 200, "float 2.5"},
      {"GET", "/at/1", 404, "Not Found\n"},
      {"GET", "/at/1.2.3", 404, "Not Found\n"},
      {"GET", "/files/a/b%20c/d.txt", 200, "path a/b c/d.txt"},
      {"GET", "/files/", 404, "Not Found\n"},
      {"GET", "/files/a//b", 404, "Not Found\n"},
  };
  for (const auto& [method, path, status, body] : cases) {
    const TestResponse r = client.request({method, path, {}, {}, {}, {}});
    EXPECT_EQ(r.status, status) << method << " " << path;
    EXPECT_EQ(r.body, body) << method << " " << path;
  }
  // Both item routes fit "/items/3" and both offer GET, which is still listed once.
  EXPECT_EQ(client.request({"DELETE", "/items/3", {}, {}, {}, {}}).header("Allow"), "GET, PUT, HEAD");
}

TEST(RouterTest, BuildsUrlsFromRouteNames) {
  Router router;
  std::string built;
  // The last argument names the route. Inside a handler the free urlFor needs no router, as it
  // uses the one answering the request.
  router.get("/", [](const Request&) { return textResponse(urlFor("home")); }, "home")
      .get("/items/<int:id>", [](const Request&) { return textResponse(urlFor("item", {{"id", 3}, {"b", "x y"}, {"a", 1}})); }, "item")
      .get("/at/<float:x>/<path:p>", [](const Request&) { return textResponse(urlFor("at", {{"x", 2}, {"p", "a b/c"}})); }, "at")
      .get("/missing", [](const Request&) { return textResponse(urlFor("item")); })
      .get("/unknown", [](const Request&) { return textResponse(urlFor("nothing")); });
  // The application is mounted below this prefix, which urlFor puts in front of what it builds.
  TestClient client(router, "/shop/App.acgi");
  EXPECT_EQ(client.get("/").body, "/shop/App.acgi");
  // id fills its place in the pattern. The values left over become the query, in order of name
  // although b was given first, with the blank as %20.
  EXPECT_EQ(client.get("/items/1").body, "/shop/App.acgi/items/3?a=1&b=x%20y");
  // The integer 2 is written as "2.0" because the float pattern would refuse a bare "2". Within
  // the path parameter the slash stays and the blank is escaped.
  EXPECT_EQ(client.get("/at/1.0/x").body, "/shop/App.acgi/at/2.0/a%20b/c");
  // The prefix "/shop/App.acgi" is 14 characters long. It is cut off because the client takes
  // paths below the application.
  EXPECT_EQ(client.get(client.get("/at/1.0/x").body.substr(14)).status, 200) << "a built URL leads back";
  // "/missing" leaves out the id its route needs and "/unknown" names no route. Both throw
  // std::invalid_argument in the handler, which ends as a 500.
  for (const std::string path : {"/missing", "/unknown"}) {
    const TestResponse r = client.get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_NE(r.errorMessage.find("std::invalid_argument"), std::string::npos) << r.errorMessage;
  }
  // Outside a request: the path below the application alone.
  EXPECT_EQ(router.urlFor("item", {{"id", 12}}), "/items/12");
  // The free function has no router to ask outside a request, so it throws, while the member
  // function above still works.
  EXPECT_THROW(urlFor("home"), std::invalid_argument);
}

TEST(RouterTest, AbortsAndAnswersErrorsInTheFormAsked) {
  Router router;
  // The return type must be spelled out: abort never returns, so the lambda has no return
  // statement and would otherwise be deduced as void.
  router.get("/gone", [](const Request&) -> Reply { abort(410, "moved away"); })
      .get("/deep", [](const Request&) -> Reply {
        // Called one function deeper to show that abort leaves the whole handler and not just the
        // inner call.
        [] { abort(403); }();
        return textResponse("not reached");
      })
      .get("/fails", [](const Request&) -> Reply { throw std::out_of_range("index 9"); });
  TestClient client(router);
  const TestResponse gone = client.get("/gone");
  EXPECT_EQ(gone.status, 410);
  // The reason comes first and the text given to abort on a second line. Without such text the
  // reason stands alone, as for 403 below.
  EXPECT_EQ(gone.body, "Gone\nmoved away\n");
  EXPECT_EQ(client.get("/deep").status, 403);
  EXPECT_EQ(client.get("/deep").body, "Forbidden\n");
  // The Accept header alone switches the same error from plain text to JSON. "message" is present
  // when abort was given a text and absent for the router's own 404.
  const TestResponse json = client.request({"GET", "/gone", {{"Accept", "application/json"}}, {}, {}, {}});
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_EQ(json.json().value, (nlohmann::json{{"error", "Gone"}, {"status", 410}, {"message", "moved away"}}));
  const TestResponse missing = client.request({"GET", "/none", {{"Accept", "application/json"}}, {}, {}, {}});
  EXPECT_EQ(missing.json().value, (nlohmann::json{{"error", "Not Found"}, {"status", 404}}));
  // A failure without a 500 handler is trvk's own 500, the exception named.
  const TestResponse failed = client.get("/fails");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.errorMessage, "std::out_of_range: index 9");
}

TEST(RouterTest, HandsEachStatusToItsErrorHandler) {
  Router router;
  std::vector<std::string> seen;
  router.get("/gone", [](const Request&) -> Reply { abort(410, "moved away"); })
      .get("/fails", [](const Request&) -> Reply { throw std::runtime_error("the disk is full"); })
      .post("/only", [](const Request&) { return textResponse("posted"); })
      .errorHandler(404, [](const Request& r, const HttpError& e) {
        return htmlResponse(cat("<p>No page at ", escapeHtml(pathBelow(r)), " (", e.reason(), ")</p>"), 404);
      })
      .errorHandler(500, [](const Request&, const HttpError& e) {
        // original() gives the exception's type and message, "std::runtime_error: the disk is
        // full" here.
        return textResponse(cat("sorry: ", e.original()), 500);
      })
      .errorHandler(0, [](const Request&, const HttpError& e) {
        Response r = textResponse(cat("any ", e.status(), " ", e.description()), e.status());
        // Copies the error's headers into the new answer, which is how the 405 below carries
        // Allow.
        for (const auto& [name, value] : e.headers()) r.header(name, value);
        return r;
      });
  TestClient client(router);
  EXPECT_EQ(client.get("/none<b>").body, "<p>No page at /none&lt;b&gt; (Not Found)</p>");
  EXPECT_EQ(client.get("/fails").body, "sorry: std::runtime_error: the disk is full");
  EXPECT_EQ(client.get("/fails").status, 500);
  // 410 has no handler of its own and goes to the one registered under 0, as does the 405 below.
  // That 405 has no description, so its body ends in a blank.
  EXPECT_EQ(client.get("/gone").body, "any 410 moved away");
  const TestResponse wrong = client.get("/only");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "any 405 ");
  EXPECT_EQ(wrong.header("Allow"), "POST");

  // An error handler that fails itself: a failure, and a failing 500
  // handler is trvk's 500.
  Router broken;
  // The 404 handler's exception is handed to the 500 handler as a failure. When that throws too,
  // the answer names the second exception, "bad 500", and no further handler is tried.
  broken.errorHandler(404, [](const Request&, const HttpError&) -> Reply { throw std::logic_error("bad 404"); })
      .errorHandler(500, [](const Request&, const HttpError&) -> Reply { throw std::logic_error("bad 500"); });
  TestClient brokenClient(broken);
  const TestResponse r = brokenClient.get("/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.errorMessage, "std::logic_error: bad 500");
}

TEST(RouterTest, RunsHooksAndRefusesALargeBodyFirst) {
  RouterOptions options;
  // The limit is inclusive: the ten-byte body below is accepted and the eleven-byte one gets 413.
  options.maxUploadBytes = 10;
  Router router(options);
  int handled = 0;
  router.post("/", [&handled](const Request&) {
          ++handled;
          return textResponse("posted");
        })
      .get("/", [](const Request&) { return textResponse("home"); })
      .before([](const Request& r) -> std::optional<Reply> {
        // A reply returned by a before hook stands in for the handler's, and the after hooks still
        // run on it. Returning nullopt lets the request go on.
        if (queryArgs(r).has("stop")) return Reply(textResponse("stopped early", 403));
        if (queryArgs(r).has("abort")) abort(401);
        return std::nullopt;
      })
      .after([](const Request&, Reply reply) { return withHeader(reply, "X-After", "1"); })
      .after([](const Request&, Reply reply) { return withHeader(reply, "X-Then", "2"); });
  TestClient client(router);
  const TestResponse home = client.get("/");
  EXPECT_EQ(home.body, "home");
  EXPECT_EQ(home.header("X-After"), "1");
  EXPECT_EQ(home.header("X-Then"), "2");
  EXPECT_EQ(client.get("/?stop").body, "stopped early");
  EXPECT_EQ(client.get("/?stop").header("X-After"), "1");
  EXPECT_EQ(client.get("/?abort").status, 401);
  EXPECT_EQ(client.post("/", "0123456789", "text/plain").body, "posted");
  // The query would make the before hook answer 403, so a 413 here shows that the size is checked
  // ahead of the hooks.
  const TestResponse large = client.post("/?stop", "0123456789!", "text/plain");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.header("X-After"), "1");
  // Only the ten-byte post reached the handler. The oversized one was turned away earlier.
  EXPECT_EQ(handled, 1);

  // A wrapped body has no header block yet, so there is nowhere to add the header and the data
  // stays as it is.
  EXPECT_EQ(withHeader(Reply::wrapped("body"), "X", "y").data(), "body");
  EXPECT_EQ(withHeader(Reply::typed(typeChar, "HTTP/1.0 200 OK\n\nbody"), "X", "y").data(),
            "HTTP/1.0 200 OK\nX: y\n\nbody");
  // A line break in a value would begin a second header line, and a blank is not allowed in a
  // name. Both give an error reply.
  EXPECT_EQ(withHeader(Reply(textResponse("x")), "X", "a\r\nSet-Cookie: b").kind(), Reply::Kind::error);
  EXPECT_EQ(withHeader(Reply(textResponse("x")), "X Y", "z").kind(), Reply::Kind::error);
}

TEST(RouterTest, KeepsASessionInASignedCookie) {
  RouterOptions options;
  options.secretKeys = {"the key of this test, 32 bytes.."};
  Router router(options);
  router.post("/count", [](const Request& r) {
          Session& s = session(r);
          // On the first post "n" is null and not a number, so counting starts at 1. The client
          // keeps the cookie, so the next post finds 1 and stores 2.
          s.set("n", s.get("n").is_number() ? s.get("n").get<int>() + 1 : 1);
          return textResponse(cat(s.get("n").get<int>()));
        })
      .get("/count", [](const Request& r) { return textResponse(session(r).get("n").dump()); })
      .post("/forget", [](const Request& r) {
        session(r).clear();
        return textResponse("forgotten");
      })
      .post("/large", [](const Request& r) {
        // Encoding makes this too long: 4000 letters are 4011 bytes as a JSON object and 5348
        // characters in base64url, without the time and signature.
        session(r).set("text", std::string(kMaxSessionCookieBytes, 'x'));
        return textResponse("too large");
      });
  TestClient client(router, "/shop/App.acgi");
  EXPECT_EQ(client.get("/count").body, "null");
  EXPECT_TRUE(client.get("/count").setCookies().empty()) << "an unchanged session sends nothing";
  EXPECT_EQ(client.post("/count", "", "text/plain").body, "1");
  const TestResponse second = client.post("/count", "", "text/plain");
  EXPECT_EQ(second.body, "2");
  ASSERT_EQ(second.setCookies().size(), 1u);
  EXPECT_NE(second.setCookies()[0].find("; Path=/shop/App.acgi; HttpOnly; SameSite=Lax"), std::string::npos)
      << second.setCookies()[0];
  EXPECT_EQ(second.header("Vary"), "Cookie");
  // Reading a value does not mark the session modified, so no cookie is sent again.
  EXPECT_TRUE(client.get("/count").setCookies().empty());
  // With HTTPS on, the cookie gains Secure. The post that shows it also raises the count to 3,
  // which the check after the failed "/large" relies on.
  client.setVariable("HTTPS", "on");
  const TestResponse secure = client.post("/count", "", "text/plain");
  EXPECT_NE(secure.setCookies()[0].find("; Secure"), std::string::npos) << secure.setCookies()[0];

  const TestResponse large = client.post("/large", "", "text/plain");
  EXPECT_EQ(large.status, 500);
  EXPECT_NE(large.errorMessage.find("more than the 4000 browsers keep"), std::string::npos) << large.errorMessage;
  // The failed request sent no new cookie, so the client still holds the earlier one.
  EXPECT_EQ(client.get("/count").body, "3");

  // Clearing a session that came from a cookie tells the client to drop it, so the next read
  // starts empty.
  EXPECT_NE(client.post("/forget", "", "text/plain").setCookies()[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(client.get("/count").body, "null");

  // Without a key, the first use of the session is a failure, not an
  // unsigned cookie.
  Router keyless;
  keyless.get("/", [](const Request& r) { return textResponse(session(r).value("user")); });
  TestClient keylessClient(keyless);
  const TestResponse r = keylessClient.get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.errorMessage.find("the session has no key"), std::string::npos) << r.errorMessage;
}

}  // namespace
}  // namespace trvk::sdk
