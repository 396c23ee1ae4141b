// The sign-in as a browser meets it, through the SDK's test client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sdk/trvk_sdk.h"
#include "sdk/trvk_testing.h"

trvk::sdk::Router signinApp(std::string keyFile);

namespace trvk::sdk {
namespace {

// A key file of its own for each test, written as a site makes one.
class SigninExampleTest : public ::testing::Test {
 protected:
  // mkdtemp writes the folder's real name over the six X, so name has to be a writable array and
  // not a pointer to a literal. When an ASSERT fails here, GoogleTest skips the test body but
  // still runs TearDown.
  void SetUp() override {
    char name[] = "/tmp/trvk-signin-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    ASSERT_EQ(newSessionKeyFile(folder_ + "/signin.key"), "");
    ASSERT_EQ(newSessionKeyFile(folder_ + "/other.key"), "");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Builds a new router on each call. The key argument picks which of the two files from SetUp
  // signs the sessions.
  Router app(const std::string& key = "signin.key") { return signinApp(folder_ + "/" + key); }
  std::string folder_;
};

TEST_F(SigninExampleTest, SignsInAndOutWithASessionCookie) {
  TestClient client(app(), "/signin.acgi");
  const TestResponse first = client.get("/");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("action=\"/signin.acgi/login\""), std::string::npos) << first.body;
  EXPECT_TRUE(first.setCookies().empty());

  // The client keeps the cookie of this reply and sends it with the next get, which is how that
  // page knows ada.
  const TestResponse in = client.postForm("/login", {{"name", "ada"}, {"password", "correct horse"}});
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header("Location"), "/signin.acgi");
  ASSERT_EQ(in.setCookies().size(), 1u);
  EXPECT_TRUE(in.setCookies()[0].starts_with("session=")) << in.setCookies()[0];
  EXPECT_NE(in.setCookies()[0].find("; Path=/signin.acgi"), std::string::npos) << in.setCookies()[0];
  EXPECT_NE(in.setCookies()[0].find("HttpOnly"), std::string::npos);
  EXPECT_NE(client.get("/").body.find("Signed in as <b>ada</b>"), std::string::npos);

  const TestResponse out = client.post("/logout", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(out.status, 303);
  ASSERT_EQ(out.setCookies().size(), 1u);
  // Max-Age=0 makes a browser drop the cookie at once.
  EXPECT_NE(out.setCookies()[0].find("Max-Age=0"), std::string::npos) << out.setCookies()[0];
  EXPECT_EQ(client.get("/").body.find("Signed in"), std::string::npos);
}

TEST_F(SigninExampleTest, RefusesAWrongPasswordAndAForgedCookie) {
  TestClient client(app(), "/signin.acgi");
  // One letter in the wrong case, no password, an unknown name with a valid password, and nothing
  // at all: the replies are alike, so they do not tell which half was wrong.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"ada", "correct horsE"}, {"ada", ""}, {"bob", "correct horse"}, {"", ""}}) {
    const TestResponse r = client.postForm("/login", {{"name", name}, {"password", password}});
    EXPECT_EQ(r.status, 401) << name << " " << password;
    EXPECT_NE(r.body.find("Wrong name or password."), std::string::npos);
    EXPECT_TRUE(r.setCookies().empty());
  }
  client.postForm("/login", {{"name", "ada"}, {"password", "correct horse"}});
  // Copied before the forged value replaces it in this client, since the second client below needs
  // the good one.
  const std::string cookie = client.cookies().value("session").data();
  std::string forged = cookie;
  forged[2] = forged[2] == 'A' ? 'B' : 'A';  // the payload, under the old signature
  client.setCookie("session", forged);
  EXPECT_EQ(client.get("/").body.find("Signed in"), std::string::npos);

  // The cookie is unchanged here and only the key differs, so this checks that a session counts
  // only under the key that signed it.
  TestClient other(app("other.key"), "/signin.acgi");
  other.setCookie("session", cookie);
  EXPECT_EQ(other.get("/").body.find("Signed in"), std::string::npos);
}

}  // namespace
}  // namespace trvk::sdk
