#include "examples/go/go_app.h"

#include <map>
#include <memory>
#include <string>

#include "sdk/trvk_http.h"

namespace trvk::examples {

using sdk::Request;

sdk::Router makeGo() {
  auto links = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"docs", "https://www.debian.org/doc/"}});

  sdk::Router router;
  router.get("/", [links](const Request& r) {
    std::string page = "<ul>\n";
    for (const auto& [name, url] : *links) {
      page += "<li><a href=\"" + sdk::escapeHtml(sdk::applicationPath(r)) + "/" + sdk::escapeHtml(name) +
              "\">" + sdk::escapeHtml(name) + "</a>: " + sdk::escapeHtml(url) + "</li>\n";
    }
    return sdk::htmlResponse(page + "</ul>\n<form method=\"post\"><input name=\"name\"> "
                                    "<input name=\"url\"> <button>Add</button></form>\n");
  });
  router.post("/", [links](const Request& r) {
    const sdk::FormResult form = sdk::form(r);
    const std::string name(form.data.fields.value("name"));
    const std::string url(form.data.fields.value("url"));
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    if (!form.ok() || name.empty() || name.find('/') != std::string::npos || !web) {
      return sdk::textResponse("A name without '/' and an http or https address, please.\n", 400);
    }
    (*links)[name] = url;
    return sdk::redirect(sdk::applicationPath(r));
  });
  router.get("/<name>", [links](const Request&, const sdk::PathParams& p) {
    const auto it = links->find(std::string(p.get("name")));
    if (it == links->end()) return sdk::textResponse("No such name.\n", 404);
    return sdk::redirect(it->second, 302);
  });
  return router;
}

}  // namespace trvk::examples
