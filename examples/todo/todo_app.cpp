// todo: a JSON to-do API, kept in memory while the application runs.
//   GET /todos, POST /todos {"title": ...}, GET|PATCH|DELETE /todos/<id>
#include <map>
#include <memory>

#include "sdk/trvk_sdk.h"

using namespace trvk::sdk;
using nlohmann::json;

// The handlers share the map and the counter through copies of the pointers, which keep both alive
// after this function returns. Each call makes a new, empty store.
Router todoApp() {
  auto todos = std::make_shared<std::map<long long, json>>();
  auto nextId = std::make_shared<long long>(1);
  // Returns a reference, not a copy, so that PATCH changes the stored to-do. It holds until that
  // to-do is erased.
  const auto find = [todos](const PathParams& p) -> json& {
    const auto it = todos->find(p.integer("id"));
    if (it == todos->end()) abort(404, "no such to-do");
    return it->second;
  };
  const auto body = [](const Request& request) {
    JsonResult result = jsonBody(request);
    if (!result.ok()) abort(400, result.error);
    // value() throws on anything but an object. The nulls stand in for such a body, so that []
    // fails the handlers' type checks and gets a 422.
    return result.value.is_object() ? result.value : json::object({{"title", nullptr}, {"done", nullptr}});
  };
  Router router;
  router.get("/todos", [todos](const Request&) {
    json list = json::array();
    for (const auto& [id, todo] : *todos) list.push_back(todo);
    return jsonResponse(list);
  });
  router.post("/todos", [=](const Request& request) {
    const json title = body(request).value("title", json());
    if (!title.is_string()) abort(422, "a to-do needs a \"title\" text");
    // Taken only once the title has passed, so a refused request uses up no number. A deleted
    // to-do's number is not given out again.
    const long long id = (*nextId)++;
    const json& todo = (*todos)[id] = {{"id", id}, {"title", title}, {"done", false}};
    return jsonResponse(todo, 201).header("Location", urlFor("get_todo", {{"id", id}}));
  });
  router.get("/todos/<int:id>", [=](const Request&, const PathParams& p) { return jsonResponse(find(p)); },
             "get_todo");
  router.patch("/todos/<int:id>", [=](const Request& request, const PathParams& p) {
    json& todo = find(p);
    // A missing "done" keeps the present value, so {} changes nothing.
    const json done = body(request).value("done", todo["done"]);
    if (!done.is_boolean()) abort(422, "\"done\" is true or false");
    todo["done"] = done;
    return jsonResponse(todo);
  });
  router.del("/todos/<int:id>", [=](const Request&, const PathParams& p) {
    // find answers 404 for an unknown id before anything is erased.
    todos->erase(find(p)["id"].get<long long>());
    return Response::status(204);
  });
  router.errorHandler(0, [](const Request&, const HttpError& e) {
    Response answer = jsonResponse({{"error", e.message()}}, e.status());
    // Keeps headers such as the Allow of a 405.
    for (const auto& [name, value] : e.headers()) answer.header(name, value);
    return answer;
  });
  return router;
}
