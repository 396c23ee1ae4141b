/*
 * Builds a router whose handlers share one map of items and one id counter, so an item added by
 * one request is found by those that follow. A posted body passes two checks before it is stored:
 * it has to be readable as JSON, then have the right shape. Each call of makeApi() starts with an
 * empty map and a counter at 1.
 */
#include "examples/api/api_app.h"

#include <map>
#include <memory>
#include <string>

#include "sdk/trvk_http.h"

namespace trvk::examples {

using nlohmann::json;
using sdk::jsonResponse;
using sdk::PathParams;
using sdk::Request;

sdk::Router makeApi() {
  // Shared by the routes' copies of the router: the items live as long as
  // the application.
  auto items = std::make_shared<std::map<long, json>>();
  auto nextId = std::make_shared<long>(1);
  const auto problem = [](const std::string& why, int status) { return jsonResponse({{"error", why}}, status); };
  // atol gives 0 for text without leading digits, such as "x", and ids start at 1, so such a path
  // ends as not found. The pointer leads into the map and holds only until that item is erased.
  const auto find = [items](const PathParams& p) -> json* {
    const auto it = items->find(std::atol(std::string(p.get("id")).c_str()));
    return it == items->end() ? nullptr : &it->second;
  };

  sdk::Router router;
  router.get("/items", [items](const Request&) {
    json list = json::array();
    // The map is ordered by id, so the items come in the order they were added.
    for (const auto& [id, item] : *items) list.push_back(item);
    return jsonResponse(list);
  });
  router.post("/items", [=](const Request& request) {
    const sdk::JsonResult body = sdk::jsonBody(request);
    if (!body.ok()) return problem(body.error, 400);
    // The order matters: body is const, and nlohmann's const operator[] has undefined behaviour
    // for a key that is missing, so contains() has to come first.
    if (!body.value.is_object() || !body.value.contains("name") || !body.value["name"].is_string()) {
      return problem("an item needs a \"name\" text", 422);
    }
    // The counter is read here and raised only as the item is stored, so the id inside the item
    // equals its key: the first item gets 1 and leaves the counter at 2.
    json item = {{"id", *nextId}, {"name", body.value["name"]}};
    (*items)[(*nextId)++] = item;
    // The reference is relative: after a POST to /Api.acgi/items a client resolves items/1 to
    // /Api.acgi/items/1, wherever the application is installed.
    return jsonResponse(item, 201).header("Location", "items/" + std::to_string(item["id"].get<long>()));
  });
  router.get("/items/<id>", [=](const Request&, const PathParams& p) {
    const json* item = find(p);
    return item ? jsonResponse(*item) : problem("no such item", 404);
  });
  router.del("/items/<id>", [=](const Request&, const PathParams& p) {
    if (find(p) == nullptr) return problem("no such item", 404);
    items->erase(std::atol(std::string(p.get("id")).c_str()));
    return sdk::Response::status(204);
  });
  return router;
}

}  // namespace trvk::examples
