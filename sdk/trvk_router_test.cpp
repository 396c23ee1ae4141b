#include "sdk/trvk_router.h"

#include <string>

#include <gtest/gtest.h>

#include "sdk/trvk_http.h"
#include "sdk/trvk_testing.h"

namespace trvk::sdk {
namespace {

Router sample() {
  Router router;
  router.get("/", [](const Request&) { return textResponse("home"); })
      .get("/items", [](const Request&) { return textResponse("list"); })
      .post("/items", [](const Request& r) { return textResponse("added " + std::string(r.body()), 201); })
      .get("/items/<id>",
           [](const Request&, const PathParams& p) { return textResponse("item " + std::string(p.get("id"))); })
      .del("/items/<id>", [](const Request&, const PathParams&) { return Reply(Response::status(204)); })
      .get("/items/<id>/tags/<tag>", [](const Request&, const PathParams& p) {
        return textResponse(std::string(p.get("id")) + ":" + std::string(p.get("tag")) + ":" +
                            std::string(p.get("none")));
      })
      .route("PUT", "/items/new", [](const Request&) { return textResponse("literal first"); })
      .route("PUT", "/items/<id>", [](const Request&) { return textResponse("any"); });
  return router;
}

TEST(RouterTest, LeadsEachMethodAndPathToItsHandler) {
  TestClient client(sample());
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
  const TestResponse posted = client.post("/items", "pen", "text/plain");
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "added pen");
}

TEST(RouterTest, AnswersUnknownPathsAndMethodsItself) {
  TestClient client(sample());
  for (const std::string path : {"/nothing", "/items/", "/items/1/tags", "/items//tags/x", "/Items"}) {
    const TestResponse r = client.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.reason, "Not Found") << path;
  }
  const TestResponse wrong = client.request({"PATCH", "/items/3", {}, {}, {}, {}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.reason, "Method Not Allowed");
  EXPECT_EQ(wrong.header("Allow"), "GET, DELETE, PUT, HEAD");
  const TestResponse lower = client.request({"get", "/items", {}, {}, {}, {}});
  EXPECT_EQ(lower.status, 405);
  EXPECT_EQ(client.request({"POST", "/", {}, {}, {}, {}}).header("Allow"), "GET, HEAD");
}

TEST(RouterTest, AnswersHeadAsGetWithoutTheBody) {
  Router router = sample();
  router.route("HEAD", "/own", [](const Request&) { return textResponse("own head"); });
  TestClient client(router);
  const TestResponse head = client.head("/items/5");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // The GET's length, as a plain handler's HEAD answer gives it.
  const TestResponse got = client.get("/items/5");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_NE(got.body.size(), 0u);
  EXPECT_EQ(client.head("/own").body, "own head");
  EXPECT_EQ(client.head("/missing").status, 404);

  // A page whose header block ends in bare LFs loses its body as well and
  // keeps its own length; one without a length is given the body's; a body
  // alone for trvk to wrap stays whole, for trvk to count; an answer without
  // content gets no length.
  EXPECT_EQ(withoutBody(Reply::typed(typeChar, "HTTP/1.0 200 OK\nContent-Length: 4\nX: y\n\nbody")).data(),
            "HTTP/1.0 200 OK\nContent-Length: 4\nX: y\n\n");
  EXPECT_EQ(withoutBody(Reply::typed(typeChar, "HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody!")).data(),
            "HTTP/1.0 200 OK\r\nX: y\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(withoutBody(Reply::typed(typeChar, "HTTP/1.1 204 No Content\n\n")).data(),
            "HTTP/1.1 204 No Content\n\n");
  EXPECT_EQ(withoutBody(Reply::wrapped("body")).data(), "body");
  EXPECT_EQ(withoutBody(Reply::error(paramErr, "x")).kind(), Reply::Kind::error);
}

TEST(RouterTest, RefusesABrokenPattern) {
  for (const std::string pattern : {"items", "/items/<>", "/items/<id", "/items/x<id>", ""}) {
    Router router;
    router.get(pattern, [](const Request&) { return textResponse("x"); });
    EXPECT_NE(router.error(), "") << pattern;
    TestClient client(router);
    const TestResponse r = client.get("/items");
    EXPECT_EQ(r.status, 500) << pattern;
    EXPECT_EQ(r.errorCode, paramErr) << pattern;
    EXPECT_EQ(r.errorMessage, router.error());
  }
}

}  // namespace
}  // namespace trvk::sdk
