/*
 * Keeps a table of names and web addresses in memory and serves it through three routes. The list
 * page shows the table with a form, a post of that form checks and stores an entry, and a request
 * for a name redirects to its address. All three handlers share one map, so an added name works
 * from the next request on. Each router from makeGo has its own map, which starts with one entry
 * and is gone when the router is.
 */
#include "examples/go/go_app.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/trvk_http.h"

namespace trvk::examples {

using sdk::Request;

namespace {

// A whole page, in the look of the site: the stylesheet beside the
// application, found from any path below it.
sdk::Response page(const Request& r, std::string_view title, const std::string& content) {
  // The title is escaped here, but content goes in as it is, so callers must escape any text they
  // put into it.
  return sdk::htmlResponse(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
      sdk::escapeHtml(title) + "</title>\n<link rel=\"stylesheet\" href=\"" +
      sdk::escapeHtml(sdk::besideApplication(r, "style.css")) + "\"></head><body>\n<main>\n<h1>" +
      sdk::escapeHtml(title) + "</h1>\n" + content + "</main>\n</body></html>\n");
}

}  // namespace

sdk::Router makeGo() {
  // Held by shared_ptr because the handlers outlive this function; each captures a copy of the
  // pointer, not of the map.
  auto links = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"docs", "https://www.debian.org/doc/"}});

  sdk::Router router;
  router.get("/", [links](const Request& r) {
    std::string list = "<ul>\n";
    for (const auto& [name, url] : *links) {
      list += "<li><a href=\"" + sdk::escapeHtml(sdk::applicationPath(r)) + "/" + sdk::escapeHtml(name) +
              "\">" + sdk::escapeHtml(name) + "</a>: " + sdk::escapeHtml(url) + "</li>\n";
    }
    return page(r, "Short names", list + "</ul>\n<form method=\"post\"><input name=\"name\"> "
                                          "<input name=\"url\"> <button>Add</button></form>\n");
  });
  router.post("/", [links](const Request& r) {
    const sdk::FormResult form = sdk::form(r);
    const std::string name(form.data.fields.value("name"));
    const std::string url(form.data.fields.value("url"));
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    // Posting an existing name replaces its address.
    if (!form.ok() || name.empty() || name.find('/') != std::string::npos || !web) {
      return sdk::textResponse("A name without '/' and an http or https address, please.\n", 400);
    }
    (*links)[name] = url;
    return sdk::redirect(sdk::applicationPath(r));
  });
  router.get("/<name>", [links](const Request&, const sdk::PathParams& p) {
    // Uses find, as operator[] would add an empty entry for each unknown name.
    const auto it = links->find(std::string(p.get("name")));
    if (it == links->end()) return sdk::textResponse("No such name.\n", 404);
    // The addresses were checked as http or https when they were added.
    return sdk::redirect(it->second, 302, sdk::RedirectScope::allowOtherHost);
  });
  return router;
}

}  // namespace trvk::examples
