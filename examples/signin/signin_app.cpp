// signin: a sign-in kept in a signed cookie session (a real site keeps password hashes).
//   GET / (who is signed in, or the form), POST /login name=&password=, POST /logout
#include <map>

#include "sdk/trvk_sdk.h"

using namespace trvk::sdk;

static const std::map<std::string, std::string, std::less<>> kUsers = {{"ada", "correct horse"}};

Router signinApp(std::string keyFile) {
  static const Templates templates;
  Router router;
  router.options().secretKeyFile = std::move(keyFile);
  router.get("/", [](const Request& request) {
    const std::string user = session(request).value("user");
    return user.empty() ? templates.page("signin.html") : templates.page("welcome.html", {{"user", user}});
  }, "home");
  router.post("/login", [](const Request& request) {
    const Fields fields = form(request).data.fields;
    const auto user = kUsers.find(fields.value("name"));
    if (user == kUsers.end() || !sameSecret(user->second, fields.value("password"))) {
      return templates.page("signin.html", {{"error", "Wrong name or password."}}, 401);
    }
    session(request).set("user", user->first);
    return redirect(urlFor("home"));
  });
  router.post("/logout", [](const Request& request) {
    session(request).remove("user");
    return redirect(urlFor("home"));
  });
  return router;
}
