// Every failure a request can meet for real: its status, its message and its
// dump-log entries.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"
#include "tools/instance_report.h"

namespace trvk::e2e {
namespace {

// Sends the real trvk program requests that must fail, then checks the response byte for byte and
// the dump-log text beside it. Each test has a fixture object of its own, so it starts from a
// fresh Site with two working applications, an endpoint file and a plain text file, and spoils the
// path, the query, the environment or a folder's mode. errorResponse builds the expected output
// from a status and a message; the dump entries are spelled out in each test.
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
  // The status goes out twice, as the status line and as the Status header, and lines end in a
  // bare newline. Content-Length is the message's byte count: 42 for "Could not launch the script
  // or application".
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
       "Error: Can't open application: " + notes + "\nError: launch result -10826, not "
       "executable: add the execute bit (chmod +x) for trvk's user: " + notes +
           "\nError: Can not launch: " + notes + "\n"},
      {"application exits without replying", "Test.acgi", "mode=exit", "502 Bad Gateway",
       cantSend,
       "Error: can't send AppleEvent\n\nError: no answer from " + site.docs() +
           "/Test.acgi, pid <pid>: it has ended\n"},
      {"reply without a result", "Test.acgi", "mode=noresult&noReopen", "502 Bad Gateway",
       noResult, "Error: param size\n"},
      {"handler failed", "Test.acgi", "mode=error&noReopen", "500 Internal Server Error", noResult,
       "Error: param size\nError: the application reported error -10000: std::runtime_error: trvk_testapp: "
       "mode=error asks for a failure\n"},
  };
  for (const Case& c : cases) {
    const CgiResult r =
        site.run(c.path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
    EXPECT_EQ(r.exitStatus, 0) << c.name;
    EXPECT_EQ(r.out, errorResponse(c.status, c.message)) << c.name;
    // The pid of the application that ended differs from run to run.
    EXPECT_EQ(std::regex_replace(r.dump, std::regex("pid [0-9]+"), "pid <pid>"), c.dump) << c.name;
    // As the status page counts it: one failed request, of its status's class.
    report::FailureReport failures;
    report::countFailureEntries(r.dump, &failures, 1766091005);
    const bool client = c.status.starts_with("4");
    EXPECT_EQ(failures.clientErrorRequests, client ? 1 : 0) << c.name;
    EXPECT_EQ(failures.serverErrorRequests, client ? 0 : 1) << c.name;
    EXPECT_EQ(failures.lastFailureAt, 1766091005) << c.name;
  }
}

TEST_F(FailuresTest, PathLeavingTheEndpointFolderIsRefused) {
  const std::string outside = site.docs() + "/../run";
  // The last value, "a/..", leads back to the endpoint's own folder and is refused all the same,
  // so a path is not judged by where it ends. The client sees the same 404 as for a missing
  // application; only the dump says "refused", with the path as it was given.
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

// lighttpd's CGI files reach trvk through a .trvk-bin link in the document
// root; a request for the program itself through that link (as the FastCGI
// responder may take it) names trvk's own program, which is never launched.
TEST_F(FailuresTest, TrvksOwnProgramIsNeverLaunched) {
  const std::string program = TRVK_BINARY;
  ASSERT_EQ(symlink(program.substr(0, program.rfind('/')).c_str(),
                    (site.docs() + "/.trvk-bin").c_str()),
            0);
  const std::string self = site.docs() + "/.trvk-bin" + program.substr(program.rfind('/'));
  const CgiResult r = site.run(".trvk-bin" + program.substr(program.rfind('/')),
                               {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}});
  EXPECT_EQ(r.out, errorResponse("502 Bad Gateway", "Could not launch the script or application"));
  EXPECT_TRUE(r.dump.starts_with("Error: trvk's own program is no application: " + self +
                                  "\nError: Can't open application: " + self +
                                  "\nError: launch result -10811, "))
      << r.dump;
  EXPECT_TRUE(r.dump.ends_with(": " + self + "\nError: Can not launch: " + self + "\n")) << r.dump;
  EXPECT_TRUE(site.applications().empty());
}

// Apache's trvk.conf asks for CGI's document form: the same answers without
// their status line, whose status the Status header carries. Unasked, the
// response is complete, status line first.
TEST_F(FailuresTest, TheDocumentFormDropsOnlyTheStatusLine) {
  const CgiEnv failing = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}};
  const CgiResult complete = site.run("Missing.acgi", failing);
  CgiEnv asked = failing;
  asked["TRVK_RESPONSE"] = "document";
  const CgiResult document = site.run("Missing.acgi", asked);
  const std::string error =
      errorResponse("404 Not Found", "Could not launch the script or application");
  EXPECT_EQ(complete.out, error);
  EXPECT_EQ(document.out, error.substr(error.find('\n') + 1));
  EXPECT_EQ(document.dump, complete.dump);
  const CgiResult answered = site.run("Echo.acgi", asked);
  EXPECT_TRUE(answered.out.starts_with("Status: 200 OK\r\n")) << answered.out.substr(0, 200);
  EXPECT_EQ(answered.out.find("HTTP/"), std::string::npos) << answered.out.substr(0, 200);
}

// The application's path is good and only DOCUMENT_ROOT is wrong, hence a 500 and a dump without a
// "Can not launch" entry.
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
  // runProgram gets exactly these two variables, so PATH_TRANSLATED is absent rather than empty.
  std::vector<std::string> env = {"REQUEST_METHOD=GET", "TRVK_RUNTIME_DIR=" + site.runtime()};
  const CgiResult r = runProgram(TRVK_BINARY, env, {}, 20000);
  EXPECT_EQ(r.out, errorResponse("404 Not Found", "Could not launch the script or application"));
  EXPECT_NE(r.dump.find("Error: bad application path: DummyPath\n"), std::string::npos);
}

// A runtime folder made by someone else (another user may make
// /tmp/trvk-<uid> first) fails every request: the dump log and standard
// error say which folder, whose it is and what to do.
TEST_F(FailuresTest, AnUntrustedRuntimeFolderIsNamedWithItsOwnerAndTheWayOut) {
  const std::string launch = "Could not launch the script or application";
  const std::string app = site.docs() + "/Echo.acgi";
  // Gives "uid N (name)", or just "uid N" when the user database has no entry for it.
  const auto user = [](uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return "uid " + std::to_string(uid) + (entry != nullptr ? " (" + std::string(entry->pw_name) + ")" : "");
  };
  const std::string advice =
      "; set TRVK_RUNTIME_DIR to a folder of " + user(geteuid()) + " outside /tmp, mode 0700";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"open to others", 0755, geteuid(), "is open to group or others (mode 0755)"},
      {"open to its group", 0770, geteuid(), "is open to group or others (mode 0770)"},
  };
  // getpwnam's entry may be overwritten by the next getpwuid, so this call comes after advice is
  // built, and the uid is copied into the case before the loop calls user() again.
  const passwd* nobody = getpwnam("nobody");
  // Only root can give a folder away, so other users skip this case. Its mode is the right 0700,
  // which leaves the owner as the sole reason.
  if (geteuid() == 0 && nobody != nullptr) {
    cases.push_back({"another user's", 0700, nobody->pw_uid,
                     "belongs to uid " + std::to_string(nobody->pw_uid) + ", not to uid 0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(site.runtime().c_str(), c.mode), 0);
    // Mode and owner are both set for every case, so nothing carries over from the one before;
    // gid_t(-1) leaves the group alone.
    ASSERT_EQ(chown(site.runtime().c_str(), c.owner, gid_t(-1)), 0);
    const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"}});
    const std::string entry = "Error: runtime folder " + site.runtime() + " " + c.reason +
                              "; owner " + user(c.owner) + advice + "\n";
    EXPECT_EQ(r.out, errorResponse("502 Bad Gateway", launch));
    EXPECT_EQ(r.dump, entry + "Error: Can't open application: " + app +
                          "\nError: Can not launch: " + app + "\n");
    // Standard error carries the folder's entry alone, without the two launch entries that follow
    // it in the dump.
    EXPECT_EQ(r.err, entry);
  }
  ASSERT_EQ(chown(site.runtime().c_str(), geteuid(), gid_t(-1)), 0);
  ASSERT_EQ(chmod(site.runtime().c_str(), 0700), 0);
  EXPECT_TRUE(site.applications().empty());
}

// A folder inside it that cannot be trusted shows at the launch only as an
// application that never registered; the entry names the folder all the same.
TEST_F(FailuresTest, AnUntrustedFolderInsideTheRuntimeFolderIsNamed) {
  const std::string app = site.docs() + "/Echo.acgi";
  // mkdir fails on an existing folder, so this must run before anything else makes it. The umask
  // must leave 0755 intact, as 022 does, because the entry below quotes that mode.
  ASSERT_EQ(mkdir((site.runtime() + "/apps").c_str(), 0755), 0);
  const CgiResult r = site.run("Echo.acgi", {{"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(r.out, errorResponse("502 Bad Gateway", "Could not launch the script or application"));
  const std::string entry = "Error: runtime folder " + site.runtime() +
                            "/apps is open to group or others (mode 0755); owner uid " +
                            std::to_string(geteuid());
  // rfind from position 0 tests for a prefix: the entry must come first, and what follows the
  // owner's uid is left open.
  EXPECT_EQ(r.dump.rfind(entry, 0), 0u) << r.dump;
  EXPECT_NE(r.dump.find("\nError: Can not launch: " + app + "\n"), std::string::npos) << r.dump;
  EXPECT_EQ(r.err.rfind(entry, 0), 0u) << r.err;
  ASSERT_EQ(chmod((site.runtime() + "/apps").c_str(), 0700), 0);
}

// A path, an appName or a DOCUMENT_ROOT that holds a line feed would write a
// line of its own that reads as trvk's entry, and ESC or BEL would reach the
// terminal of whoever reads the log: each control byte is written as an
// escape, and what counts the entries sees only the entries trvk wrote.
TEST_F(FailuresTest, ControlBytesFromTheRequestAreEscapedInTheDumpLog) {
  const std::string forged = "\nError: runtime folder /run/x belongs to uid 1\x1b[2J\x07\r\x7f";
  const std::string shown = "\\nError: runtime folder /run/x belongs to uid 1\\x1b[2J\\x07\\r\\x7f";
  const std::string missing = site.docs() + "/Missing" + forged + ".acgi";
  const std::string missingShown = site.docs() + "/Missing" + shown + ".acgi";
  const std::string refusedShown = site.docs() + "/../Evil" + shown + ".acgi";
  struct Case {
    const char* name;
    std::string path;
    CgiEnv env;
    std::string dump;
    std::vector<report::FailureCount> counts;
  } cases[] = {
      {"request path", missing.substr(site.docs().size() + 1), {},
       "Error: bad application path: " + missingShown + "\nError: Can not launch: " +
           missingShown + "\n",
       {{"bad application path", 1}, {"Can not launch", 1}}},
      {"appName", "connect.trvk",
       {{"QUERY_STRING", "appName=../Evil" + forged + ".acgi"}},
       "Error: refused application path: " + refusedShown + "\nError: Can not launch: " +
           refusedShown + "\n",
       {{"refused application path", 1}, {"Can not launch", 1}}},
      {"DOCUMENT_ROOT", "Echo.acgi",
       {{"QUERY_STRING", "noReopen"}, {"DOCUMENT_ROOT", "/no/such" + forged}},
       "Error converting DOCUMENT_ROOT: /no/such" + shown + "\n",
       {{"Error converting DOCUMENT_ROOT", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CgiEnv env = c.env;
    env["REQUEST_METHOD"] = "GET";
    const CgiResult r = site.run(c.path, env);
    EXPECT_EQ(r.dump, c.dump);
    // As trvkctl metrics and the status page count a dump file.
    report::FailureReport failures;
    report::countFailureEntries(r.dump, &failures);
    ASSERT_EQ(failures.counts.size(), c.counts.size());
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      EXPECT_EQ(failures.counts[i].message, c.counts[i].message);
      EXPECT_EQ(failures.counts[i].entries, c.counts[i].entries);
    }

    // Where the dump folder cannot be used, the web server's error log gets
    // the same escaped entries.
    env["TRVK_DUMP_DIR"] = site.docs() + "/notes.txt";
    const CgiResult logged = site.run(c.path, env);
    std::string notices;
    for (std::size_t start = 0; start < c.dump.size();) {
      const std::size_t end = c.dump.find('\n', start);
      notices += "Can't open dump file: " + c.dump.substr(start, end + 1 - start);
      start = end + 1;
    }
    EXPECT_EQ(logged.err, notices);
  }
}

}  // namespace
}  // namespace trvk::e2e
