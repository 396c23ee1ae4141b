// go: short names for long addresses.
//
//   GET  /Go.acgi            the names and where they lead, and a form to add one
//   GET  /Go.acgi/<name>     302 Found to the name's address, 404 for an unknown name
//   POST /Go.acgi            name=...&url=... adds one (http or https only) and
//                            redirects back to the list (303 See Other)
#pragma once

#include "sdk/trvk_router.h"

namespace trvk::examples {

sdk::Router makeGo();

}  // namespace trvk::examples
