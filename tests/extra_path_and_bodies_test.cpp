// Routing inside an application and the bodies of every method, through the
// real trvk program and the echo application: a path below the application
// reaches it whole, a PUT's body arrives as a POST's does, and a body cut
// short never reaches the handler.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"

namespace trvk::e2e {
namespace {

class ExtraPathAndBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.install(TRVK_ECHO_BINARY, "Api.acgi");
    site.installBundle(TRVK_ECHO_BINARY, "Bundle.acgi", "Bundle");
  }
  // A request the way a web server sends it: PATH_INFO is the URL's path,
  // PATH_TRANSLATED its place in the web folder.
  CgiResult request(const std::string& urlPath, const std::string& method,
                    const std::string& body = {}, bool withLength = true) const {
    CgiEnv env = {{"REQUEST_METHOD", method},
                  {"QUERY_STRING", "a=1"},
                  {"PATH_INFO", urlPath},
                  {"PATH_TRANSLATED", site.docs() + urlPath}};
    if (withLength) env["CONTENT_LENGTH"] = std::to_string(body.size());
    return site.run("", env, body);
  }
  Site site;
};

TEST_F(ExtraPathAndBodiesTest, APathBelowTheApplicationReachesItsRunningInstance) {
  const Echo first = readEcho(request("/Api.acgi/items/3", "GET"));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value("scnm"), "/Api.acgi/items/3");
  const std::string translated = "PATH_TRANSLATED=" + site.docs() + "/Api.acgi/items/3";
  EXPECT_NE(first.value("env0").find(translated + '\0'), std::string::npos);
  // Another path below it, and the application's own path, reach the same
  // resident process.
  const Echo second = readEcho(request("/Api.acgi/users", "GET"));
  const Echo own = readEcho(request("/Api.acgi", "GET"));
  EXPECT_EQ(second.pid, first.pid);
  EXPECT_EQ(own.pid, first.pid);
  EXPECT_EQ(own.value("scnm"), "/Api.acgi");

  const Echo bundled = readEcho(request("/Bundle.acgi/a/b", "GET"));
  ASSERT_TRUE(bundled.ok);
  EXPECT_EQ(bundled.value("scnm"), "/Bundle.acgi/a/b");
  EXPECT_NE(bundled.pid, first.pid);
}

TEST_F(ExtraPathAndBodiesTest, APathNoApplicationLeadsIsStillNotFound) {
  for (const std::string path : {"/Missing.acgi/items/3", "/docs/items.acgi"}) {
    const CgiResult r = request(path, "GET");
    const Response response = parseResponse(r.out);
    EXPECT_EQ(response.header("Status"), "404 Not Found") << path;
    EXPECT_EQ(r.dump, "Error: bad application path: " + site.docs() + path +
                          "\nError: Can not launch: " + site.docs() + path + "\n")
        << path;
  }
}

TEST_F(ExtraPathAndBodiesTest, EveryMethodThatSendsABodyHasItInPost) {
  const std::string binary("x\0y\xff", 4);
  const struct {
    const char* method;
    std::string body;
    bool withLength;
    std::string post;
  } cases[] = {
      {"PUT", "{\"n\":7}", true, "{\"n\":7}"},
      {"PATCH", binary, true, binary},
      {"DELETE", "id=3", true, "id=3"},
      {"POST", "a=2", true, "a=2"},
      {"PUT", "", true, ""},
      // Without CONTENT_LENGTH nothing is read; only a POST carries the
      // placeholder then.
      {"PUT", "unread", false, ""},
      {"POST", "unread", false, "no stdin buffer"},
  };
  for (const auto& c : cases) {
    const Echo echo = readEcho(request("/Api.acgi/items/3", c.method, c.body, c.withLength));
    ASSERT_TRUE(echo.ok) << c.method;
    EXPECT_EQ(echo.value("meth"), c.method);
    EXPECT_EQ(echo.value("post"), c.post) << c.method << " " << c.withLength;
  }
}

TEST_F(ExtraPathAndBodiesTest, ABodyCutShortIsRefusedBeforeTheHandler) {
  // The client left at 100 000 of the 200 000 bytes it announced: trvk
  // passes on what came, and the SDK answers for the handler.
  const CgiEnv env = {{"REQUEST_METHOD", "POST"},
                      {"PATH_INFO", "/Api.acgi"},
                      {"PATH_TRANSLATED", site.docs() + "/Api.acgi"},
                      {"CONTENT_TYPE", "application/octet-stream"},
                      {"CONTENT_LENGTH", "200000"}};
  const CgiResult cut = site.run("", env, std::string(100000, 'u'));
  const Response response = parseResponse(cut.out);
  EXPECT_EQ(response.header("Status"), "400 Bad Request") << cut.out.substr(0, 300);
  EXPECT_EQ(response.body, "The request's body is shorter than its Content-Length.\n");
  // The whole body still reaches it.
  const Echo whole = readEcho(request("/Api.acgi", "POST", std::string(200000, 'w')));
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(whole.value("post").size(), 200000u);
}

}  // namespace
}  // namespace trvk::e2e
