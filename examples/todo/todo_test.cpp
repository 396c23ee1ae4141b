// The to-do API as a client meets it, through the SDK's test client.
#include <gtest/gtest.h>

#include "sdk/trvk_router.h"
#include "sdk/trvk_testing.h"

trvk::sdk::Router todoApp();

namespace trvk::sdk {
namespace {

using nlohmann::json;

TEST(TodoExampleTest, AddsListsChangesAndRemovesToDos) {
  // The second argument is the application's own path, which the Location below must begin with.
  TestClient client(todoApp(), "/todo.acgi");
  EXPECT_EQ(client.get("/todos").body, "[]");
  const TestResponse added = client.postJson("/todos", {{"title", "write the report"}});
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(added.header("Location"), "/todo.acgi/todos/1");
  EXPECT_EQ(added.json().value, (json{{"id", 1}, {"title", "write the report"}, {"done", false}}));
  client.postJson("/todos", {{"title", "send it"}});

  EXPECT_EQ(client.patchJson("/todos/1", {{"done", true}}).json().value["done"], true);
  EXPECT_EQ(client.get("/todos/1").json().value["done"], true);
  // A PATCH without "done" leaves the earlier true in place.
  EXPECT_EQ(client.patchJson("/todos/1", json::object()).json().value["done"], true);
  const TestResponse removed = client.del("/todos/1");
  EXPECT_EQ(removed.status, 204);
  // A 204 has no body, and HTTP forbids a Content-Length with it.
  EXPECT_FALSE(removed.header("Content-Length").has_value());
  EXPECT_EQ(client.get("/todos").json().value.size(), 1u);
  // The second to-do keeps its number after the first is gone.
  EXPECT_EQ(client.get("/todos/2").json().value["title"], "send it");
}

TEST(TodoExampleTest, AnswersEveryErrorInJson) {
  TestClient client(todoApp(), "/todo.acgi");
  client.postJson("/todos", {{"title", "one"}});
  // The requests run in this order while the list is built, before the first check, and only to-do
  // 1 exists. The id x does not fit the int route, so the router's own Not Found answers, not the
  // application's message. The empty text for the broken JSON means that its message is not
  // compared.
  const std::vector<std::tuple<TestResponse, int, std::string>> cases = {
      {client.get("/todos/9"), 404, "no such to-do"},
      {client.get("/todos/x"), 404, "Not Found"},
      {client.del("/todos/9"), 404, "no such to-do"},
      {client.postJson("/todos", {{"title", 3}}), 422, "a to-do needs a \"title\" text"},
      {client.postJson("/todos", json::array()), 422, "a to-do needs a \"title\" text"},
      {client.post("/todos", "{\"title\": ", "application/json"), 400, ""},
      {client.patchJson("/todos/1", {{"done", "yes"}}), 422, "\"done\" is true or false"},
      {client.putJson("/todos/1", {{"done", true}}), 405, "Method Not Allowed"},
  };
  for (const auto& [r, status, error] : cases) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.raw;
    if (!error.empty()) {
      EXPECT_EQ(r.json().value["error"], error) << r.raw;
    }
  }
  // The PUT has to stay the last case, as its Allow header is read here. HEAD is listed although
  // the application adds no route for it.
  EXPECT_EQ(std::get<0>(cases.back()).header("Allow"), "GET, PATCH, DELETE, HEAD");
  // Neither the refused "yes" nor the PUT changed the to-do.
  EXPECT_EQ(client.get("/todos/1").json().value["done"], false);
}

}  // namespace
}  // namespace trvk::sdk
