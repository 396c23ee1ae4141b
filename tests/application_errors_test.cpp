// What an application's developer sees of a failure: the dump-log entries
// that say why, the application's own log, and, under the development
// setting, the entries in the error page itself.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app_log.h"

#include "tests/support/cgi_runner.h"
#include "tests/support/files.h"

namespace trvk::e2e {
namespace {

// The tests compare this text with the whole response body, so rewording the message means
// changing it here too. The JSON rows also splice it between quotes unescaped, which works only
// while it holds no quote, backslash or control character.
constexpr char kNoResult[] =
    "There may have been an error in the AppleScript, no result was returned";
// Expected for a file that can't be executed (502) as well as for a path that isn't there (404),
// so only the status tells the two apart.
constexpr char kCouldNotLaunch[] = "Could not launch the script or application";

// GoogleTest builds a new fixture object for each test, so every test starts with its own Site
// member and SetUp fills it again. Runs within one test share that site.
class ApplicationErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.install(TRVK_TESTAPP_BINARY, "Test.acgi");
    // A script without its execute bit.
    site.write("Script.acgi", "#!/bin/sh\nexit 0\n", 0644);
  }
  // Without development the variable is left out of the environment altogether, not set to "0";
  // the values that must not switch the setting on have their own test below.
  CgiResult get(const std::string& path, const std::string& query, bool development) const {
    CgiEnv env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
    if (development) env["TRVK_DEVELOPMENT"] = "1";
    return site.run(path, env);
  }
  Site site;
};

// Each row runs twice on the same site, and both runs must yield exactly c.dump, so the dump of a
// result has to cover that run alone. The dump column holds the raw entries and the shown column
// the same entries escaped for HTML; they differ only where an entry contains an apostrophe, an
// angle bracket or an ampersand.
TEST_F(ApplicationErrorsTest, TheDumpLogSaysWhyAndTheDevelopmentPageShowsIt) {
  const std::string script = site.docs() + "/Script.acgi";
  // SetUp creates no file of this name, hence the 404. The name puts <, > and & into the entries;
  // the directory in front of it goes into the shown column unescaped, so it must hold no such
  // characters itself.
  const std::string odd = site.docs() + "/<b>Odd&.acgi";
  const struct {
    const char* name;
    std::string path, query, status, message, dump, shown;
  } cases[] = {
      {"handler failed", "Test.acgi", "mode=error&noReopen", "500 Internal Server Error", kNoResult,
       "Error: param size\nError: the application reported error -10000: std::runtime_error: "
       "trvk_testapp: mode=error asks for a failure\n",
       "Error: param size\nError: the application reported error -10000: std::runtime_error: "
       "trvk_testapp: mode=error asks for a failure\n"},
      {"refused argument", "Test.acgi", "mode=nosuch&noReopen", "500 Internal Server Error", kNoResult,
       "Error: param size\nError: the application reported error -50: trvk_testapp: unknown mode nosuch\n",
       "Error: param size\nError: the application reported error -50: trvk_testapp: unknown mode nosuch\n"},
      {"not executable", "Script.acgi", "", "502 Bad Gateway", kCouldNotLaunch,
       "Error: Can't open application: " + script +
           "\nError: launch result -10826, not executable: add the execute bit (chmod +x) for "
           "trvk's user: " + script + "\nError: Can not launch: " + script + "\n",
       "Error: Can&#39;t open application: " + script +
           "\nError: launch result -10826, not executable: add the execute bit (chmod +x) for "
           "trvk&#39;s user: " + script + "\nError: Can not launch: " + script + "\n"},
      {"markup in the path", "<b>Odd&.acgi", "", "404 Not Found", kCouldNotLaunch,
       "Error: bad application path: " + odd + "\nError: Can not launch: " + odd + "\n",
       "Error: bad application path: " + site.docs() + "/&lt;b&gt;Odd&amp;.acgi\n"
       "Error: Can not launch: " + site.docs() + "/&lt;b&gt;Odd&amp;.acgi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiResult plain = get(c.path, c.query, false);
    EXPECT_EQ(parseResponse(plain.out).header("Status"), c.status);
    EXPECT_EQ(parseResponse(plain.out).body, c.message);
    EXPECT_EQ(plain.dump, c.dump);

    const CgiResult shown = get(c.path, c.query, true);
    const Response page = parseResponse(shown.out);
    EXPECT_EQ(page.header("Status"), c.status);
    // Every entry ends in its own newline, so the closing tag follows c.shown directly.
    const std::string body = c.message + std::string("\n<pre>\n") + c.shown + "</pre>\n";
    EXPECT_EQ(page.body, body);
    // The length counts the escaped bytes: in the "not executable" row two apostrophes become
    // &#39;, five bytes for one, which makes the body 8 bytes longer than the raw entries would.
    EXPECT_EQ(page.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(shown.dump, c.dump) << "the dump log is written as ever";
  }
}

// A failure of the application's own handler answers a request that asks for
// JSON in JSON; every other failure, and a request that takes a page, keeps
// the page.
TEST_F(ApplicationErrorsTest, AHandlersFailureIsAnsweredInTheFormTheRequestAskedFor) {
  // The +json row expects plain application/json back, not the type it asked for. In the browser
  // row text/html has the default weight 1 and beats JSON at 0.9. The noresult row gives the same
  // message as a failed handler, yet stays a page even though JSON was asked for. In the details,
  // "\\n" stands for the two characters of a JSON escape, while the final "\n" is a real newline
  // ending the body.
  const struct {
    const char* name;
    std::string path, query, accept;
    bool development;
    std::string type, body;
  } cases[] = {
      {"JSON", "Test.acgi", "mode=error&noReopen", "application/json", false, "application/json",
       std::string("{\"error\": \"") + kNoResult + "\", \"status\": 500}\n"},
      {"a +json type", "Test.acgi", "mode=error&noReopen", "application/problem+json", false,
       "application/json", std::string("{\"error\": \"") + kNoResult + "\", \"status\": 500}\n"},
      {"JSON, development", "Test.acgi", "mode=error&noReopen", "application/json", true,
       "application/json",
       std::string("{\"error\": \"") + kNoResult +
           "\", \"status\": 500, \"details\": \"Error: param size\\nError: the application reported "
           "error -10000: std::runtime_error: trvk_testapp: mode=error asks for a failure\\n\"}\n"},
      {"a browser", "Test.acgi", "mode=error&noReopen", "text/html,application/json;q=0.9", false,
       "text/html", kNoResult},
      {"no result is no fault of the handler's", "Test.acgi", "mode=noresult&noReopen",
       "application/json", false, "text/html", kNoResult},
      {"a launch failure", "Missing.acgi", "", "application/json", false, "text/html",
       kCouldNotLaunch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CGI hands over the request's Accept header as HTTP_ACCEPT. The fixture's get() has no place
    // for it, so the environment is built here.
    CgiEnv env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}, {"HTTP_ACCEPT", c.accept}};
    if (c.development) env["TRVK_DEVELOPMENT"] = "1";
    const Response r = parseResponse(site.run(c.path, env).out);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(ApplicationErrorsTest, OnlyTheValueOneTurnsTheSettingOn) {
  // The empty string covers a variable that is set but has no value, and "1 " a comparison that
  // would ignore trailing space or read a leading number.
  for (const char* value : {"0", "", "yes", "1 "}) {
    const CgiResult r = site.run("Missing.acgi", {{"REQUEST_METHOD", "GET"},
                                                  {"TRVK_DEVELOPMENT", value}});
    // A body equal to the bare message shows the setting is off, since a launch failure would
    // otherwise carry its entries in a <pre> block. The quotes in the output keep "" and "1 "
    // recognizable when a case fails.
    EXPECT_EQ(parseResponse(r.out).body, kCouldNotLaunch) << '"' << value << '"';
  }
  // A client's header arrives as HTTP_TRVK_DEVELOPMENT, which is no setting.
  const CgiResult fromClient = site.run("Missing.acgi", {{"REQUEST_METHOD", "GET"},
                                                         {"HTTP_TRVK_DEVELOPMENT", "1"}});
  EXPECT_EQ(parseResponse(fromClient.out).body, kCouldNotLaunch);
}

// The failing request comes first and a successful echo second; as the log must then hold one line
// only, this also checks that a success adds nothing.
TEST_F(ApplicationErrorsTest, TheApplicationLogsTheExceptionWithItsTime) {
  ASSERT_FALSE(get("Test.acgi", "mode=error&noReopen", false).out.empty());
  ASSERT_FALSE(get("Test.acgi", "mode=echo&noReopen", false).out.empty());
  // The log's name is derived from the application's full path by the platform's own function, so
  // the test follows any change in naming.
  const std::string log = trvk::testing::readFile(
      site.runtime() + "/logs/" + applicationLogName(site.docs() + "/Test.acgi"));
  // The two raw literals join into one pattern, in which \n is the regex escape for a newline.
  // Seconds need exactly three decimals: 05.678 matches, 05.67 does not.
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC trvk application: the handler failed: )"
      R"(std::runtime_error: trvk_testapp: mode=error asks for a failure\n)");
  // regex_match has to consume the whole file, so a second line or any stray text before or after
  // the entry fails the test.
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

}  // namespace
}  // namespace trvk::e2e
