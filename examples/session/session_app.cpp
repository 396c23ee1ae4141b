/*
 * Signs a visitor in by storing the given name under a new random id and sending that id back as
 * the cookie "sid"; later requests are matched by looking the cookie up in the shared map. The
 * cookie carries only the id, so the name stays on the server. A successful /login and /logout
 * change the map first and then redirect to the main page, which shows the form that fits the new
 * state.
 */
#include "examples/session/session_app.h"

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "sdk/trvk_http.h"

namespace trvk::examples {

using sdk::Request;

namespace {

// 128 random bits as hex: no one guesses another's session.
std::string newSessionId() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    // Eight hex digits and the closing NUL. The zero padding keeps each part at eight, so 0x2a
    // becomes 0000002a and the id has 32 characters in every case.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    id += part;
  }
  return id;
}

// A whole page, in the look of the site: the stylesheet beside the
// application, found from any path below it.
sdk::Response page(const Request& r, std::string_view title, const std::string& content) {
  return sdk::htmlResponse(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
      sdk::escapeHtml(title) + "</title>\n<link rel=\"stylesheet\" href=\"" +
      sdk::escapeHtml(sdk::besideApplication(r, "style.css")) + "\"></head><body>\n<main>\n<h1>" +
      sdk::escapeHtml(title) + "</h1>\n" + content + "</main>\n</body></html>\n");
}

// Sent back to this application only, not to the site's others.
sdk::CookieOptions sessionCookie(const Request& r) {
  // Signing in and signing out both start from these options, because a browser replaces or
  // removes a cookie only when its path matches the one it was set with.
  sdk::CookieOptions options;
  options.path = std::string(sdk::applicationPath(r));
  return options;
}

}  // namespace

sdk::Router makeSession() {
  auto sessions = std::make_shared<std::map<std::string, std::string>>();  // id -> name
  // Back to the application's own page.
  const auto home = [](const Request& r) { return sdk::redirect(sdk::applicationPath(r)); };
  // An id that is not in the map gives null, which the page shows as not signed in. The pointer
  // leads into the map and holds only while that session exists.
  const auto signedIn = [sessions](const Request& r) -> const std::string* {
    const auto it = sessions->find(std::string(sdk::cookies(r).value("sid")));
    return it == sessions->end() ? nullptr : &it->second;
  };

  sdk::Router router;
  router.get("/", [=](const Request& r) {
    if (const std::string* name = signedIn(r)) {
      // The name is stored as it was typed and escaped only here, where it enters the markup.
      return page(r, "Session", "<p>Signed in as <b>" + sdk::escapeHtml(*name) +
                                    "</b>.</p><form method=\"post\" action=\"" +
                                    sdk::escapeHtml(sdk::applicationPath(r)) +
                                    "/logout\"><button>Sign out</button></form>\n");
    }
    return page(r, "Session", "<p>Not signed in.</p><form method=\"post\" action=\"" +
                                  sdk::escapeHtml(sdk::applicationPath(r)) +
                                  "/login\"><input name=\"name\"> <button>Sign in</button></form>\n");
  });
  router.post("/login", [=](const Request& r) {
    const sdk::FormResult form = sdk::form(r);
    // A view and not a copy: it is used only while form is alive, and the map gets a string of its
    // own.
    const std::string_view name = form.data.fields.value("name");
    if (!form.ok() || name.empty()) return sdk::textResponse("Give a name to sign in.\n", 400);
    // Each sign-in makes a new id; one that the browser sent along is not taken over.
    const std::string id = newSessionId();
    (*sessions)[id] = std::string(name);
    return home(r).cookie("sid", id, sessionCookie(r));
  });
  router.post("/logout", [=](const Request& r) {
    // This is what ends the session, since the id finds nothing afterwards. Erasing an unknown id
    // does nothing, so signing out twice gives the same redirect.
    sessions->erase(std::string(sdk::cookies(r).value("sid")));
    sdk::CookieOptions gone = sessionCookie(r);
    // A maximum age of 0 tells the browser to drop the cookie at once.
    gone.maxAge = 0;
    return home(r).cookie("sid", "", gone);
  });
  return router;
}

}  // namespace trvk::examples
