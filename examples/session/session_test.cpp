// Signing in and out as a browser does it, through the SDK's test client.
#include <string>

#include <gtest/gtest.h>

#include "examples/session/session_app.h"
#include "sdk/trvk_testing.h"

namespace trvk::examples {
namespace {

using sdk::TestClient;
using sdk::TestResponse;

// The client keeps cookies between requests as a browser does, so the sign-in carries over without
// the test passing the id on.
TEST(SessionExampleTest, SignsInAndOutWithACookieAndRedirects) {
  TestClient client(makeSession(), "/Session.acgi");
  EXPECT_NE(client.get("/").body.find("Not signed in"), std::string::npos);

  const TestResponse in = client.postForm("/login", {{"name", "<Ada>"}});
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header("Location"), "/Session.acgi");
  // ASSERT stops the test here if there is no cookie, because the next line reads the first one.
  ASSERT_EQ(in.setCookies().size(), 1u);
  EXPECT_NE(in.setCookies()[0].find("; Path=/Session.acgi; HttpOnly; SameSite=Lax"), std::string::npos);
  // Copied into a string, since signing out clears the client's cookie and the id is needed once
  // more at the end.
  const std::string sid(client.cookies().value("sid"));
  // Four parts of eight hex digits each.
  EXPECT_EQ(sid.size(), 32u);

  const TestResponse page = client.get("/");
  EXPECT_NE(page.body.find("Signed in as <b>&lt;Ada&gt;</b>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("action=\"/Session.acgi/logout\""), std::string::npos);

  // Another browser, or a guessed id, is no one.
  TestClient other(makeSession(), "/Session.acgi");
  // It has the length and the digits of a real id, so only the lookup in the map can tell that it
  // was not issued.
  other.setCookie("sid", "0123456789abcdef0123456789abcdef");
  EXPECT_NE(other.get("/").body.find("Not signed in"), std::string::npos);

  const TestResponse out = client.post("/logout", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(out.status, 303);
  // This shows only that the cookie is gone; putting the id back by hand then shows that the
  // session has ended too.
  EXPECT_FALSE(client.cookies().has("sid"));
  // The old id no longer signs anyone in, even sent again.
  client.setCookie("sid", sid);
  EXPECT_NE(client.get("/").body.find("Not signed in"), std::string::npos);
}

// The handler builds the signed-out and the signed-in page in separate returns, so the link is
// checked in both.
TEST(SessionExampleTest, EachPageTakesTheStylesheetBesideTheApplication) {
  TestClient client(makeSession(), "/demo/Session.acgi");
  const std::string link = "<link rel=\"stylesheet\" href=\"/demo/style.css\">";
  TestResponse page = client.get("/");
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n", 0), 0u) << page.body;
  EXPECT_NE(page.body.find(link), std::string::npos) << page.body;
  // Without a session the rest would only check the signed-out page again, so a failed sign-in
  // ends the test.
  ASSERT_EQ(client.postForm("/login", {{"name", "Ada"}}).status, 303);
  page = client.get("/");
  EXPECT_NE(page.body.find("Signed in as"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(link), std::string::npos) << page.body;
}

TEST(SessionExampleTest, RefusesASignInWithoutName) {
  TestClient client(makeSession(), "/Session.acgi");
  // An empty name in a readable form and a filled name in a body of another type fail different
  // parts of the same condition.
  EXPECT_EQ(client.postForm("/login", {{"name", ""}}).status, 400);
  EXPECT_EQ(client.post("/login", "name=x", "text/plain").status, 400);
  // The refusal comes before an id is made, so no cookie is set.
  EXPECT_FALSE(client.cookies().has("sid"));
  // /login is registered for POST alone, so a GET finds the path but not the method and gets 405,
  // not 404.
  EXPECT_EQ(client.get("/login").status, 405);
}

}  // namespace
}  // namespace trvk::examples
