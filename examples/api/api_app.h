// api: a JSON API over a list of items, kept in memory for as long as the
// application runs.
//
//   GET    /Api.acgi/items          every item
//   POST   /Api.acgi/items          {"name": "..."} adds one: 201 and the item
//   GET    /Api.acgi/items/<id>     one item, 404 when there is none
//   DELETE /Api.acgi/items/<id>     removes it: 204
#pragma once

#include "sdk/trvk_router.h"

namespace trvk::examples {

sdk::Router makeApi();

}  // namespace trvk::examples
