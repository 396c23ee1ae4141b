// Requests served end to end: the echo and test applications launched by
// trvk, their answers relayed or wrapped, every parameter carried.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"
#include "tests/support/json.h"

namespace trvk::e2e {
namespace {

// Echo.acgi reports back what it was sent; Test.acgi does what the mode parameter of the query
// asks for.
class RepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    site.install(TRVK_TESTAPP_BINARY, "Test.acgi");
  }
  Site site;
};

// 7 shares no factor with 256, so any 256 bytes in a row hold every value once, NUL, CR and LF
// among them: index 36 gives 252, index 37 gives 3.
std::string allBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 % 256);
  return bytes;
}

TEST_F(RepliesTest, CompleteResponseIsRelayedWithStatusAndLength) {
  const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}});
  ASSERT_EQ(r.exitStatus, 0);
  const Response response = parseResponse(r.out);
  ASSERT_FALSE(response.headers.empty()) << r.out;
  EXPECT_EQ(response.headers[0], "HTTP/1.0 200 OK");
  EXPECT_EQ(response.header("Status"), "200 OK");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  // Compared with the bytes that arrived, so a body cut short on the way would show.
  EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
  const Echo echo = readEcho(r);
  ASSERT_TRUE(echo.ok) << r.out;
  EXPECT_EQ(echo.eventClass, "WWW\xbd");
  EXPECT_EQ(echo.eventID, "sdoc");
  EXPECT_EQ(r.dump, "");
}

TEST_F(RepliesTest, WrappedReplyGetsTrvksHeaderBlock) {
  const CgiResult r = site.run("Test.acgi", {{"REQUEST_METHOD", "GET"},
                                             {"QUERY_STRING", "mode=big&n=300&noReopen"}});
  const Response response = parseResponse(r.out);
  ASSERT_GE(response.headers.size(), 4u) << r.out;
  EXPECT_EQ(response.headers[0], "HTTP/1.0 200 OK");
  // By index rather than through header(), which ignores case: this pins the line's place and its
  // exact spelling.
  EXPECT_EQ(response.headers[2], "Content-type: ??????");
  EXPECT_EQ(response.header("Content-Length"), "300");
  EXPECT_EQ(response.body.size(), 300u);
}

TEST_F(RepliesTest, TextReplyIsACompletePageWithItsContentType) {
  struct Case {
    const char* query;
    const char* contentType;
  } cases[] = {
      {"mode=text&noReopen", "text/html; charset=utf-8"},
      {"mode=text&type=text/plain;charset=us-ascii&noReopen", "text/plain;charset=us-ascii"},
  };
  for (const Case& c : cases) {
    const CgiResult r = site.run("Test.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
    const Response response = parseResponse(r.out);
    ASSERT_FALSE(response.headers.empty()) << r.out;
    EXPECT_EQ(response.headers[0], "HTTP/1.0 200 OK") << c.query;
    EXPECT_EQ(response.header("Status"), "200 OK") << c.query;
    EXPECT_EQ(response.header("Content-Type"), c.contentType) << c.query;
    // header() gives an empty string for a missing line, so this rejects a Location lifted out of
    // the page's own text.
    EXPECT_EQ(response.header("Location"), "") << c.query;
    // The page read like a redirect of its own; it arrives whole, as the body.
    EXPECT_EQ(response.body, "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nnot a redirect") << c.query;
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size())) << c.query;
    EXPECT_EQ(r.dump, "") << c.query;
  }
}

TEST_F(RepliesTest, ApplicationStatusReachesTheClient) {
  struct Case {
    const char* query;
    const char* statusLine;
    const char* status;
    const char* location;
  } cases[] = {
      {"mode=status&code=404&noReopen", "HTTP/1.0 404", "404", ""},
      {"mode=redirect&noReopen", "HTTP/1.0 302", "302", "/x"},
  };
  for (const Case& c : cases) {
    const CgiResult r = site.run("Test.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
    const Response response = parseResponse(r.out);
    ASSERT_FALSE(response.headers.empty()) << r.out;
    // rfind with position 0 matches only at the start, so "HTTP/1.0 404" passes with or without a
    // reason phrase after it.
    EXPECT_EQ(response.headers[0].rfind(c.statusLine, 0), 0u) << response.headers[0];
    // Just the three digits count. With no Status line, substr(0, 3) of the empty string is empty,
    // and the comparison fails without throwing.
    EXPECT_EQ(response.header("Status").substr(0, 3), c.status);
    EXPECT_EQ(response.header("Location"), c.location);
  }
}

TEST_F(RepliesTest, ParametersArriveInOrderWithTheirSources) {
  const std::string body = "x=1&y=2";
  // The lower-case method must come back as it was sent: meth is expected to be "post".
  const CgiResult r = site.run(
      "Echo.acgi", {{"REQUEST_METHOD", "post"},
                    {"QUERY_STRING", "q=1"},
                    {"CONTENT_LENGTH", std::to_string(body.size())},
                    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"SERVER_NAME", "example.test"},
                    {"SERVER_ADDR", "127.0.0.1"},
                    {"HTTP_COOKIE", "session=secret"},
                    {"HTTP_HOST", "example.test:8080"},
                    {"HTTP_USER_AGENT", "tester/1"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"},
                    {"SERVER_PORT", "8080"},
                    {"PATH_INFO", "/extra"},
                    {"REMOTE_PORT", "5555"},
                    {"REMOTE_ADDR", "10.1.2.3"},
                    {"HTTP_REFERER", "http://example.test/"},
                    {"DOCUMENT_ROOT", site.docs()}},
      body);
  const Echo echo = readEcho(r);
  ASSERT_TRUE(echo.ok) << r.out << r.dump;
  // The order is part of what is checked: parameter i must carry keyword i. DIRE is the one entry
  // that is not of type TEXT.
  const std::vector<std::string> order = {"envt", "copy", "vers", "svnm", "sadr", "cook", "HOST",
                                          "Agnt", "prot", "svpt", "ctyp", "meth", "scnm", "rprt",
                                          "Kcip", "kfor", "refr", "addr", "post", "docr", "DIRE",
                                          "env0"};
  ASSERT_EQ(echo.params.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(echo.params[i].keyword, order[i]);
    EXPECT_EQ(echo.params[i].type, order[i] == "DIRE" ? "fss " : "TEXT") << order[i];
  }
  EXPECT_EQ(echo.value("vers").rfind("Trevisk 1.5 08/26/2010, ", 0), 0u);
  EXPECT_EQ(echo.value("svnm"), "example.test");
  EXPECT_EQ(echo.value("cook"), "session=secret");
  EXPECT_EQ(echo.value("meth"), "post");
  // scnm carries PATH_INFO here, and Kcip and addr both carry REMOTE_ADDR.
  EXPECT_EQ(echo.value("scnm"), "/extra");
  EXPECT_EQ(echo.value("Kcip"), "10.1.2.3");
  EXPECT_EQ(echo.value("addr"), "10.1.2.3");  // no REMOTE_HOST
  EXPECT_EQ(echo.value("kfor"), "q=1");
  EXPECT_EQ(echo.value("post"), body);
  EXPECT_EQ(echo.value("docr"), site.docs());
  EXPECT_EQ(echo.value("DIRE").size(), 70u);
  const std::string envt = echo.value("envt");
  EXPECT_NE(envt.find("QUERY_STRING=q=1"), std::string::npos);
  EXPECT_NE(envt.find("%%"), std::string::npos);
  EXPECT_NE(envt.find("REMOTE_ADDR=10.1.2.3"), std::string::npos);
  // No value here holds "%%", so 'env0' is 'envt' with a NUL after each
  // entry in place of the separators.
  std::string entries = echo.value("env0");
  // back() and pop_back() need at least one byte, so an empty value stops the test here.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), '\0');
  // envt has no separator after its last entry, so the closing NUL goes before the others are
  // turned into "%%": A=1 NUL B=2 NUL becomes "A=1%%B=2".
  entries.pop_back();
  std::string joined;
  for (const char c : entries) c == '\0' ? joined.append("%%") : joined.append(1, c);
  EXPECT_EQ(joined, envt);
}

// A request header is the client's to write: one that holds "%%" and what
// look like entries must neither add a variable nor shadow the server's own.
// Sent through the C++ SDK's own reading of the environment.
TEST_F(RepliesTest, HeaderHoldingSeparatorsForgesNoVariable) {
  // Split at "%%", this one value would yield x and three entries: REMOTE_USER and REMOTE_ADDR,
  // which the request also sets for real, and HTTPS, which it does not set.
  const std::string forged = "x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1";
  const CgiResult r = site.run("Test.acgi", {{"REQUEST_METHOD", "GET"},
                                             {"QUERY_STRING", "mode=env"},
                                             {"AUTH_TYPE", "Basic"},
                                             {"HTTP_X_FOO", forged},
                                             {"REMOTE_USER", "alice"},
                                             {"REMOTE_ADDR", "192.0.2.7"}});
  ASSERT_EQ(r.exitStatus, 0);
  const Response response = parseResponse(r.out);
  Json json;
  ASSERT_TRUE(parseJson(response.body, &json)) << r.out << r.dump;
  // The array keeps the order and any repeats of the entries, each with its name first; the object
  // holds one value per name. The test needs both views.
  const std::vector<Json>& environment = json["environment"].array;
  const std::map<std::string, Json>& env = json["env"].object;

  // The forgery only works when the header stands ahead of the real entries,
  // as it does here (the runner passes the variables in name order).
  std::size_t header = environment.size(), user = environment.size(), users = 0;
  // Both positions start at the array's size, meaning not found, and min keeps the first match. If
  // the header is missing, header stays at that size and ASSERT_LT fails, as user can never be
  // larger.
  for (std::size_t i = 0; i < environment.size(); ++i) {
    if (environment[i][0].string == "HTTP_X_FOO") header = std::min(header, i);
    if (environment[i][0].string == "REMOTE_USER") {
      user = std::min(user, i);
      ++users;
    }
  }
  ASSERT_LT(header, user) << response.body;

  EXPECT_EQ(users, 1u) << response.body;
  ASSERT_EQ(env.count("REMOTE_USER"), 1u) << response.body;
  EXPECT_EQ(env.at("REMOTE_USER").string, "alice");
  // The request sets no HTTPS, so one found here would point to the header's text.
  EXPECT_EQ(env.count("HTTPS"), 0u) << response.body;
  ASSERT_EQ(env.count("REMOTE_ADDR"), 1u);
  EXPECT_EQ(env.at("REMOTE_ADDR").string, "192.0.2.7");
  ASSERT_EQ(env.count("HTTP_X_FOO"), 1u);
  // The header's value has to survive whole, its "%%" included.
  EXPECT_EQ(env.at("HTTP_X_FOO").string, forged);
}

TEST_F(RepliesTest, AddrPostAndKforRules) {
  // The first case sets REMOTE_HOST to an empty string, and addr stays empty rather than falling
  // back to REMOTE_ADDR as it does when the variable is absent. The last sends no CONTENT_LENGTH,
  // and post then holds the fixed text "no stdin buffer".
  struct Case {
    CgiEnv env;
    std::string body;
    std::string addr, post, kfor;
  } cases[] = {
      {{{"REQUEST_METHOD", "POST"}, {"REMOTE_HOST", ""}, {"REMOTE_ADDR", "1.2.3.4"},
        {"CONTENT_LENGTH", "3"}},
       "a=b", "", "a=b", ""},
      // A body sent with any method reaches the application, a GET's too.
      {{{"REQUEST_METHOD", "GET"}, {"REMOTE_HOST", "client.test"}, {"QUERY_STRING", "z=9"},
        {"CONTENT_LENGTH", "3"}},
       "a=b", "client.test", "a=b", "z=9"},
      {{{"REQUEST_METHOD", "POST"}}, "", "", "no stdin buffer", ""},
  };
  for (const Case& c : cases) {
    const CgiResult r = site.run("Echo.acgi", c.env, c.body);
    const Echo echo = readEcho(r);
    ASSERT_TRUE(echo.ok) << r.out << r.dump;
    EXPECT_EQ(echo.value("addr"), c.addr);
    EXPECT_EQ(echo.value("post"), c.post);
    EXPECT_EQ(echo.value("kfor"), c.kfor);
    // No DOCUMENT_ROOT was sent, so the parameter must be absent, not present and empty.
    EXPECT_EQ(echo.find("docr"), nullptr);
  }
}

TEST_F(RepliesTest, BinaryBodyOfTenMegabytesArrivesWhole) {
  // 10 << 20 is 10,485,760 bytes, far more than a pipe holds by default, so the body has to travel
  // in many pieces.
  const std::string body = allBytes(10 << 20);
  const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "POST"},
                                             {"CONTENT_LENGTH", std::to_string(body.size())}},
                               body);
  const Echo echo = readEcho(r);
  ASSERT_TRUE(echo.ok) << r.out.substr(0, 300) << r.dump;
  // EXPECT_TRUE on a comparison instead of EXPECT_EQ, which would print both ten-megabyte strings
  // on a failure.
  EXPECT_TRUE(echo.value("post") == body);
}

TEST_F(RepliesTest, BinaryReplyOfTenMegabytesArrivesWhole) {
  const std::size_t size = 10 << 20;
  const CgiResult r = site.run(
      "Test.acgi", {{"REQUEST_METHOD", "GET"},
                    {"QUERY_STRING", "mode=big&n=" + std::to_string(size) + "&noReopen"}});
  const Response response = parseResponse(r.out);
  ASSERT_EQ(response.body.size(), size) << r.out.substr(0, 300);
  std::string expected(size, '\0');
  // The pattern mode=big must send: byte i holds i modulo 256, so offset 255 holds 0xFF and offset
  // 256 starts again at 0.
  for (std::size_t i = 0; i < size; ++i) expected[i] = char(i % 256);
  EXPECT_TRUE(response.body == expected);
}

TEST_F(RepliesTest, ConfigFilePresetsArgumentsAndTexts) {
  site.write("report.cfg", "trvk preset for the echo\nappName=Echo.acgi&noReopen\nmode=summary\nline 1\n");
  const CgiResult r = site.run("report.cfg", {{"REQUEST_METHOD", "POST"},
                                              {"QUERY_STRING", "page=2"},
                                              {"CONTENT_LENGTH", "3"}},
                               "b=2");
  const Echo echo = readEcho(r);
  ASSERT_TRUE(echo.ok) << r.out << r.dump;
  EXPECT_EQ(echo.value("kfor"), "mode=summary&page=2");
  EXPECT_EQ(echo.value("post"), "line 1\n\nb=2");
}

}  // namespace
}  // namespace trvk::e2e
