/*
 * Turns template text and JSON values into a page. Templates::page calls render, which checks the
 * name, reads the file, adds the request's paths to the values and passes both to renderTemplate;
 * that uses kainjow mustache if the build has it and the plain fallback otherwise. A failure
 * travels as a message in *error beside an empty result, and page turns it into a refused
 * Response.
 */
#include "sdk/trvk_templates.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "sdk/trvk_http.h"
#include "sdk/trvk_router.h"
#include "sdk/trvk_text.h"

// TRVK_NO_MUSTACHE builds the fallback alone, as a machine without the
// library does.
#if __has_include(<kainjow/mustache.hpp>) && !defined(TRVK_NO_MUSTACHE)
#include <kainjow/mustache.hpp>
// The one switch for all code below that differs between the two builds.
#define TRVK_HAVE_MUSTACHE 1
#endif

namespace trvk::sdk {
namespace {

// A value as the page shows it: text as it stands, numbers and true as JSON
// writes them, null and false as nothing.
std::string shown(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return {};
  // The replace handler matters for arrays and objects, whose texts are dumped here: bytes that
  // are not UTF-8 become a replacement character, where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Follows a dotted name one object at a time: "user.city" finds "user", then "city" in it. Null
// means that a step is missing or that something other than an object stands in the way, so
// "items.0" finds nothing in an array. The pointer leads into values and lasts no longer than they
// do.
const nlohmann::json* lookUp(const nlohmann::json& values, std::string_view dotted) {
  const nlohmann::json* at = &values;
  while (true) {
    const std::size_t dot = dotted.find('.');
    const std::string_view part = dotted.substr(0, dot);
    if (!at->is_object()) return nullptr;
    const auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    dotted.remove_prefix(dot + 1);
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

#ifdef TRVK_HAVE_MUSTACHE
// Rebuilds the JSON value as the library's own tree, calling itself for members and items.
kainjow::mustache::data toData(const nlohmann::json& value) {
  using kainjow::mustache::data;
  if (value.is_object()) {
    data out = data::type::object;
    for (const auto& [name, member] : value.items()) out.set(name, toData(member));
    return out;
  }
  if (value.is_array()) {
    data out = data::type::list;
    for (const nlohmann::json& item : value) out.push_back(toData(item));
    return out;
  }
  // Booleans keep their own kind, since sections are chosen by them; as text, false would not
  // leave a section out. Null is passed as false for the same reason.
  if (value.is_boolean()) return value.get<bool>() ? data::type::bool_true : data::type::bool_false;
  if (value.is_null()) return data::type::bool_false;
  return data(shown(value));
}
#endif

std::string executableFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no ending zero and cuts a long path without an error. A result that fills the
  // buffer may be such a cut path, so it is treated like a failure.
  if (n <= 0 || std::size_t(n) >= path.size()) return ".";
  path.resize(std::size_t(n));
  // For example "/opt/shop/app" gives "/opt/shop".
  return path.substr(0, path.rfind('/'));
}

// Under a Router, the request's own paths as "request" (the names the Python
// SDK's templates use), so that one template file serves both.
nlohmann::json withRequest(const nlohmann::json& values) {
  const Request* request = currentRequest();
  // Values that already have a "request" keep it, and values that are no object have no place for
  // the name.
  if (request == nullptr || !values.is_object() || values.contains("request")) return values;
  nlohmann::json out = values;
  out["request"] = {{"application_path", applicationPath(*request)},
                    {"path_below", pathBelow(*request)},
                    {"method", request->method()}};
  return out;
}

}  // namespace

bool templatesHaveMustache() {
#ifdef TRVK_HAVE_MUSTACHE
  return true;
#else
  return false;
#endif
}

std::string renderPlainTemplate(std::string_view source, const nlohmann::json& values,
                                std::string* error) {
  std::string out;
  // source shrinks from the front: each round copies the text before the next "{{" and then uses
  // up one tag, until no "{{" is left.
  while (true) {
    const std::size_t open = source.find("{{");
    out.append(source.substr(0, open));
    if (open == std::string_view::npos) return out;
    source.remove_prefix(open + 2);
    const bool triple = source.starts_with('{');
    // The third brace is still in source here, hence the offset of 1 below. For "{{{name}}}|"
    // source is "{name}}}|", close is 5, the tag is the 4 characters from 1, and removing 5 + 3
    // leaves "|".
    const std::size_t close = source.find(triple ? "}}}" : "}}");
    if (close == std::string_view::npos) {
      *error = "a template has a \"{{\" without its \"}}\"";
      return {};
    }
    std::string_view tag = trimmed(source.substr(triple ? 1 : 0, close - (triple ? 1 : 0)));
    source.remove_prefix(close + (triple ? 3 : 2));
    bool raw = triple;
    // Has to come before the check for blanks and marks, which a comment may contain.
    if (tag.starts_with('!')) continue;
    if (tag.starts_with('&')) {
      raw = true;
      tag = trimmed(tag.substr(1));
    }
    // Sections, partials, changed delimiters and names with blanks end here. The text gathered so
    // far is dropped, so no page comes out with a part missing.
    if (tag.empty() || tag.find_first_of("#^/>=<{}& \t\n") != std::string_view::npos) {
      *error = cat("the template tag {{", tag,
                   "}} needs kainjow mustache (libkainjow-mustache-dev) at build time");
      return {};
    }
    const nlohmann::json* value = lookUp(values, tag);
    if (value == nullptr) continue;
    out += raw ? shown(*value) : escapeHtml(shown(*value));
  }
}

std::string renderTemplate(std::string_view source, const nlohmann::json& values, std::string* error) {
#ifdef TRVK_HAVE_MUSTACHE
  kainjow::mustache::mustache compiled{std::string(source)};
  if (!compiled.is_valid()) {
    *error = compiled.error_message();
    return {};
  }
  // The SDK's own escaping, the fallback's too: one page reads the same
  // whichever renders it.
  compiled.set_custom_escape([](const std::string& text) { return escapeHtml(text); });
  std::string out = compiled.render(toData(values));
  // Asked a second time because rendering can fail where parsing did not.
  if (!compiled.is_valid()) {
    *error = compiled.error_message();
    return {};
  }
  return out;
#else
  return renderPlainTemplate(source, values, error);
#endif
}

Templates::Templates(std::string folder)
    : folder_(folder.starts_with('/') ? std::move(folder) : cat(executableFolder(), '/', folder)) {}

std::string Templates::render(std::string_view name, const nlohmann::json& values,
                              std::string* error) const {
  // Judged from the text alone, at slash boundaries: "a..b.html" passes, while "a/../b.html" is
  // refused even though it would stay inside the folder.
  if (name.empty() || name.starts_with('/') || name == ".." || name.starts_with("../") ||
      name.find("/../") != std::string_view::npos || name.ends_with("/..")) {
    *error = cat("the template name \"", name, "\" leads out of its folder");
    return {};
  }
  std::ifstream in(cat(folder_, '/', name), std::ios::binary);
  if (!in) {
    *error = cat("the template ", folder_, '/', name, " cannot be read");
    return {};
  }
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A message of its own, empty at the start, so that text already in *error is not taken for a
  // failure of this rendering.
  std::string why;
  std::string out = renderTemplate(source, withRequest(values), &why);
  if (!why.empty()) *error = cat("the template ", name, ": ", why);
  return out;
}

Response Templates::page(std::string_view name, const nlohmann::json& values, int status) const {
  std::string error;
  const std::string body = render(name, values, &error);
  // The message decides, not an empty body: a template may rightly render to nothing.
  if (!error.empty()) return Response::refused(error);
  return htmlResponse(body, status);
}

}  // namespace trvk::sdk
