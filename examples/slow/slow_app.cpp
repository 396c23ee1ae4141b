// slow: a page that takes its time, answered by eight workers at once.
//   GET /?seconds=N (from 0 to 10, 1 by default)
#include <chrono>
#include <thread>

#include "sdk/trvk_sdk.h"

using namespace trvk::sdk;

Router slowApp() {
  return Router().get("/", [](const Request& request) {
    const std::optional<double> asked = parseNumber<double>(queryArgs(request).value("seconds", "1"));
    if (!asked) abort(400, "seconds is a number");
    const double seconds = *asked > 0 ? std::min(*asked, 10.0) : 0.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return htmlResponse(cat("<p>Answered after ", seconds, " s.</p>"));
  });
}
