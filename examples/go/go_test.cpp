// Following and adding short names, through the SDK's test client.
#include <string>

#include <gtest/gtest.h>

#include "examples/go/go_app.h"
#include "sdk/trvk_testing.h"

namespace trvk::examples {
namespace {

using sdk::TestClient;
using sdk::TestResponse;

TEST(GoExampleTest, RedirectsANameToItsAddress) {
  TestClient client(makeGo(), "/Go.acgi");
  const TestResponse docs = client.get("/docs");
  EXPECT_EQ(docs.status, 302);
  EXPECT_EQ(docs.reason, "Found");
  EXPECT_EQ(docs.header("Location"), "https://www.debian.org/doc/");
  EXPECT_EQ(client.get("/nothing").status, 404);

  // The address contains & and =, which also separate form fields, so it comes back whole only if
  // the form's encoding and decoding agree.
  const TestResponse added = client.postForm("/", {{"name", "q"}, {"url", "https://example.org/?a=1&b=2"}});
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(added.header("Location"), "/Go.acgi");
  // The same client, and so the same router, is used throughout; a new one would not know the
  // added name.
  EXPECT_EQ(client.get("/q").header("Location"), "https://example.org/?a=1&b=2");
  EXPECT_NE(client.get("/").body.find("<a href=\"/Go.acgi/q\">q</a>"), std::string::npos);
}

TEST(GoExampleTest, TheListTakesTheStylesheetBesideTheApplication) {
  // The stylesheet lies in the application's folder. The last case begins with two slashes, which
  // a browser would read as a host name, so the link must come out with one.
  for (const std::string application : {"/Go.acgi", "/demo/Go.acgi", "//demo/Go.acgi"}) {
    TestClient client(makeGo(), application);
    const TestResponse page = client.get("/");
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n", 0), 0u) << page.body;
    const std::string link = application == "/Go.acgi" ? "/style.css" : "/demo/style.css";
    EXPECT_NE(page.body.find("<link rel=\"stylesheet\" href=\"" + link + "\">"), std::string::npos)
        << application << page.body;
  }
}

TEST(GoExampleTest, RefusesAnAddressThatIsNoWebPage) {
  TestClient client(makeGo(), "/Go.acgi");
  for (const std::string url : {"javascript:alert(1)", "", "ftp://x", "https://x\r\nSet-Cookie: a=1"}) {
    const TestResponse r = client.postForm("/", {{"name", "bad"}, {"url", url}});
    if (r.status == 303) {
      // Taken; following it must never split the header block.
      const TestResponse followed = client.get("/bad");
      EXPECT_FALSE(followed.header("Set-Cookie")) << url;
      // The redirect must fail as a whole, not send a shortened address.
      EXPECT_EQ(followed.status, 500) << url;
    } else {
      EXPECT_EQ(r.status, 400) << url;
    }
  }
  // The address is fine here, so the slash in the name alone causes the refusal.
  EXPECT_EQ(client.postForm("/", {{"name", "a/b"}, {"url", "https://x"}}).status, 400);
}

}  // namespace
}  // namespace trvk::examples
