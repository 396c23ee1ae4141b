// Every failure a request can meet for real: its status, its message and its
// dump-log entries.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"

namespace trvk::e2e {
namespace {

class FailuresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.install(TRVK_TESTAPP_BINARY, "Test.acgi");
    site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    site.write("connect.trvk", "");
    site.write("notes.txt", "just a text\n");
  }
  Site site;
};

// The error response's exact bytes.
std::string errorResponse(const std::string& status, const std::string& message) {
  return "HTTP/1.1 " + status + "\nStatus: " + status + "\nServer: " + TRVK_VERSION_BANNER_TEXT +
         "\nContent-Length: " + std::to_string(message.size()) +
         "\nContent-Type: text/html\n\n" + message;
}

TEST_F(FailuresTest, EachFailureAnswersWithItsStatusMessageAndDumpEntries) {
  const std::string launch = "Could not launch the script or application";
  const std::string noResult = "There may have been an error in the AppleScript, no result was returned";
  const std::string cantSend =
      "Can't send AppleEvent, the AppleScript or Application may have quit or had an error";
  const std::string missing = site.docs() + "/Missing.acgi";
  const std::string notes = site.docs() + "/notes.txt";
  const std::string marker = site.docs() + "/appName argument not found";
  struct Case {
    const char* name;
    std::string path, query;
    std::string status, message, dump;
  } cases[] = {
      {"path names nothing", "Missing.acgi", "", "404 Not Found", launch,
       "Error: bad application path: " + missing + "\nError: Can not launch: " + missing + "\n"},
      {"endpoint without appName", "connect.trvk", "x=1", "404 Not Found", launch,
       "Error: bad application path: " + marker + "\nError: Can not launch: " + marker + "\n"},
      {"item is no application", "notes.txt", "", "502 Bad Gateway", launch,
       "Error: Can't open application: " + notes + "\nError: Can not launch: " + notes + "\n"},
      {"application exits without replying", "Test.acgi", "mode=exit", "502 Bad Gateway",
       cantSend, "Error: can't send AppleEvent\n\n"},
      {"reply without a result", "Test.acgi", "mode=noresult&noReopen", "502 Bad Gateway",
       noResult, "Error: param size\n"},
      {"handler failed", "Test.acgi", "mode=error&noReopen", "502 Bad Gateway", noResult,
       "Error: param size\n"},
  };
  for (const Case& c : cases) {
    const CgiResult r =
        site.run(c.path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
    EXPECT_EQ(r.exitStatus, 0) << c.name;
    EXPECT_EQ(r.out, errorResponse(c.status, c.message)) << c.name;
    EXPECT_EQ(r.dump, c.dump) << c.name;
  }
}

TEST_F(FailuresTest, PathLeavingTheEndpointFolderIsRefused) {
  const std::string outside = site.docs() + "/../run";
  for (const std::string value : {"..", "../run", "tools/../../run", "a/.."}) {
    const CgiResult r = site.run("connect.trvk", {{"REQUEST_METHOD", "GET"},
                                                  {"QUERY_STRING", "appName=" + value}});
    EXPECT_EQ(r.out, errorResponse("404 Not Found", "Could not launch the script or application"))
        << value;
    const std::string path = site.docs() + "/" + value;
    EXPECT_EQ(r.dump, "Error: refused application path: " + path +
                          "\nError: Can not launch: " + path + "\n")
        << value;
  }
  EXPECT_TRUE(site.applications().empty());
}

TEST_F(FailuresTest, MissingDocumentRootFailsAfterTheLaunch) {
  const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"},
                                             {"QUERY_STRING", "noReopen"},
                                             {"DOCUMENT_ROOT", "/no/such/root"}});
  EXPECT_EQ(r.out, errorResponse("500 Internal Server Error", "Problem with DOCUMENT_ROOT location"));
  EXPECT_EQ(r.dump, "Error converting DOCUMENT_ROOT: /no/such/root\n");
  // The application was launched and keeps running.
  EXPECT_EQ(site.applications().size(), 1u);
}

TEST_F(FailuresTest, NonexistentDummyPathWithoutPathTranslated) {
  std::vector<std::string> env = {"REQUEST_METHOD=GET", "TRVK_RUNTIME_DIR=" + site.runtime()};
  const CgiResult r = runProgram(TRVK_BINARY, env, {}, 20000);
  EXPECT_EQ(r.out, errorResponse("404 Not Found", "Could not launch the script or application"));
  EXPECT_NE(r.dump.find("Error: bad application path: DummyPath\n"), std::string::npos);
}

}  // namespace
}  // namespace trvk::e2e
