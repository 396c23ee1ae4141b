// hello: a small page that shows the application stays resident.
//
// Install it in a web folder as Hello.acgi and reload the page: the process
// id stays the same and the count of requests served goes up, because trvk
// keeps sending requests to the running instance. The page goes out as a
// complete response, text/html in UTF-8, and takes the stylesheet style.css
// beside it (the demo site's), also for a request below it (Hello.acgi/x/y).
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/trvk_app.h"
#include "sdk/trvk_http.h"

int main() {
  std::uint64_t served = 0;
  const long pid = long(getpid());
  return trvk::sdk::runApplication([&](const trvk::sdk::Request& request) {
    ++served;
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<title>Hello from trvk</title>\n<link rel=\"stylesheet\" href=\"" +
        trvk::sdk::escapeHtml(trvk::sdk::besideApplication(request, "style.css")) +
        "\"></head><body>\n<main>\n<h1>Hello</h1>\n<p>Process " + std::to_string(pid) + " has served " +
        std::to_string(served) + (served == 1 ? " request" : " requests") + ".</p>\n";
    if (!request.query().empty()) {
      page += "<p>You asked for <code>" + trvk::sdk::escapeHtml(request.query()) + "</code>.</p>\n";
    }
    page += "</main>\n</body></html>\n";
    return trvk::sdk::Reply::page(std::move(page));
  });
}
