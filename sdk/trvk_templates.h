// Pages from templates, every value HTML-escaped unless the template says
// otherwise.
//
//   const Templates templates;                 // the folder templates/ beside the executable
//   router.get("/", [&](const Request& request) {
//     return templates.page("home.html", {{"user", session(request).value("user")}});
//   });
//
// Templates are Mustache (kainjow mustache, Debian's
// libkainjow-mustache-dev, when it was there at build time): {{name}} and
// {{a.b}} escaped (& < > " '), {{{name}}} and {{&name}} as they stand,
// sections {{#list}}...{{/list}}, {{^name}} and the rest of Mustache. Without
// it the same files are read by a plain fallback that knows only the
// substitutions and {{! comments}}; a template that uses more is an error
// naming the library, rather than a page rendered in half. A name not given
// renders as "" in both. The values are JSON: an object's members are the
// names, an array a list, false and null leave a section out.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/trvk_app.h"

namespace trvk::sdk {

// Whether this build renders with kainjow mustache (else the fallback).
bool templatesHaveMustache();

// source with values put in; "" and *error when the template cannot render.
std::string renderTemplate(std::string_view source, const nlohmann::json& values, std::string* error);
// The fallback's reading of source, whichever the build has.
std::string renderPlainTemplate(std::string_view source, const nlohmann::json& values,
                                std::string* error);

class Templates {
 public:
  // A relative folder is taken beside the executable (its folder, as
  // /proc/self/exe names it), where an application's files are installed.
  explicit Templates(std::string folder = "templates");

  // The file name in the folder, rendered; under a Router, values gain
  // "request" with the request's "application_path", "path_below" and
  // "method" ({{request.application_path}}), as the Python SDK's have. A name that leads out of the
  // folder ("..", "/") is refused. Read on every call: a changed template
  // shows on the next request.
  std::string render(std::string_view name, const nlohmann::json& values, std::string* error) const;
  // The same as an HTML page with that status; a template that cannot
  // render gives a refused Response (the error is logged and the client gets
  // a 500).
  Response page(std::string_view name, const nlohmann::json& values = nlohmann::json::object(),
                int status = 200) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace trvk::sdk
