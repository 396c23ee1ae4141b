// The JSON API as a client meets it, through the SDK's test client.
#include <gtest/gtest.h>

#include "examples/api/api_app.h"
#include "sdk/trvk_testing.h"

namespace trvk::examples {
namespace {

using sdk::TestClient;
using sdk::TestResponse;

// One client keeps the same router through the whole test, so each step builds on the items the
// earlier ones left.
TEST(ApiExampleTest, AddsListsFindsAndRemovesItems) {
  TestClient client(makeApi(), "/Api.acgi");
  // An empty list is [] and not null because the handler starts from json::array().
  EXPECT_EQ(client.get("/items").body, "[]");

  const TestResponse added = client.postJson("/items", {{"name", "pen"}});
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(added.header("Content-Type"), "application/json");
  EXPECT_EQ(added.header("Location"), "items/1");
  EXPECT_EQ(added.json().value, (nlohmann::json{{"id", 1}, {"name", "pen"}}));
  client.postJson("/items", {{"name", "ink"}});

  EXPECT_EQ(client.get("/items").json().value.size(), 2u);
  EXPECT_EQ(client.get("/items/2").json().value["name"], "ink");
  // Ids are keys, not positions: once item 1 is gone, item 2 keeps its id and the list holds it
  // alone.
  EXPECT_EQ(client.request({"DELETE", "/items/1", {}, {}, {}, {}}).status, 204);
  EXPECT_EQ(client.get("/items/1").status, 404);
  EXPECT_EQ(client.get("/items/1").json().value["error"], "no such item");
  EXPECT_EQ(client.get("/items").json().value, nlohmann::json::parse(R"([{"id":2,"name":"ink"}])"));
}

TEST(ApiExampleTest, RefusesWhatIsNoItem) {
  TestClient client(makeApi(), "/Api.acgi");
  // 400 stands for a body that is cut off or not declared as JSON, 422 for JSON that parses but
  // has no text under "name".
  EXPECT_EQ(client.post("/items", "{\"name\": ", "application/json").status, 400);
  EXPECT_EQ(client.post("/items", "{\"name\": \"x\"}", "text/plain").status, 400);
  EXPECT_EQ(client.postJson("/items", {{"name", 3}}).status, 422);
  EXPECT_EQ(client.postJson("/items", nlohmann::json::array()).status, 422);
  // This path matches the item route, where "x" turns into id 0 and finds nothing; /other matches
  // no route at all.
  EXPECT_EQ(client.get("/items/x").status, 404);
  EXPECT_EQ(client.get("/other").status, 404);
  // The path is known but has no PUT, hence 405 and not 404. HEAD is in the Allow list although
  // makeApi() registers no route for it.
  const TestResponse wrong = client.request({"PUT", "/items", {}, {}, {}, {}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, POST, HEAD");
  // None of the refused requests left an item behind.
  EXPECT_EQ(client.get("/items").body, "[]");
}

}  // namespace
}  // namespace trvk::examples
