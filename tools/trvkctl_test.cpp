/*
 * Tests the trvkctl command from two sides: parsing and formatting helpers are called directly in
 * this process, while whole commands run as child processes whose exit status, standard output and
 * standard error are checked. The fixture gives each of its tests a web folder and a runtime
 * folder under /tmp and points TRVK_RUNTIME_DIR at the latter, so that the test process and its
 * children read one registry. A typical test starts an application through send, finds it by
 * walking that registry, runs the command in question and then looks at registry, files or
 * process. The walk in TearDown has to come before the folders are deleted, because the entries
 * there tell which processes to kill. Further tests hold the manuals and the deploy files of the
 * source tree against the code.
 */
#include "tools/trvkctl.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/lock_holder.h"

#include "diag/dump_log.h"
#include "platform/app_log.h"
#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/process_manager.h"
#include "platform/runtime_dir.h"
#include "platform/scratch_dir.h"
#include "platform/site_config.h"
#include "tests/support/files.h"

namespace trvk::ctl {
namespace {

// --- Reading the command line ------------------------------------------------

TEST(ParseQuitTarget, TakesSerialNumbersPidsAndPaths) {
  // Members a form does not use hold what a fresh QuitTarget should still contain: a zero serial
  // number, pid 0 and an empty path. Each row thus also checks that reading one form leaves the
  // other two alone.
  struct Case {
    const char* text;
    QuitTarget::Kind kind;
    ProcessSerialNumber psn;
    pid_t pid;
    const char* path;
  };
  // Both halves of a serial number are unsigned 32-bit values. 4294967295 is UINT32_MAX, the
  // largest each can hold; the refusals below go one past it, once in the high half and once in
  // the low.
  const Case cases[] = {
      {"0.16", QuitTarget::Kind::kSerialNumber, {0, 16}, 0, ""},
      {"4294967295.4294967295", QuitTarget::Kind::kSerialNumber, {UINT32_MAX, UINT32_MAX}, 0, ""},
      {"1234", QuitTarget::Kind::kPid, {}, 1234, ""},
      {"/web/Tool.acgi", QuitTarget::Kind::kBundlePath, {}, 0, "/web/Tool.acgi"},
      // A dot in a path is no serial number.
      {"/web/1.2", QuitTarget::Kind::kBundlePath, {}, 0, "/web/1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop so that no row sees a value left over from the row before.
    QuitTarget target;
    std::string why;
    ASSERT_TRUE(parseQuitTarget(c.text, &target, &why)) << why;
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.psn, c.psn);
    EXPECT_EQ(target.pid, c.pid);
    EXPECT_EQ(target.bundlePath, c.path);
  }
}

TEST(ParseQuitTarget, MakesARelativePathAbsolute) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  QuitTarget target;
  std::string why;
  ASSERT_TRUE(parseQuitTarget("apps/Tool.acgi", &target, &why));
  // The working directory is simply put in front. No apps/Tool.acgi has to exist, so parsing
  // succeeds for a path without looking for the file.
  EXPECT_EQ(target.bundlePath, std::string(cwd) + "/apps/Tool.acgi");
}

// Numbers must be plain digits in range: a sign, a trailing letter, pid 0, a missing half and a
// third part are all refused. 4294967296 is one more than 32 bits hold, and the twenty nines
// exceed even an unsigned 64-bit integer, so an overflowing conversion must not wrap round to some
// valid pid. A bare word without a slash is not taken for a relative path.
TEST(ParseQuitTarget, RefusesWhatIsNoneOfTheForms) {
  for (const char* text : {"", "x", "12a", "-5", "0", "+7", "0.", ".16", "0.16.1", "a.b",
                           "4294967296.0", "0.4294967296", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    QuitTarget target;
    std::string why;
    EXPECT_FALSE(parseQuitTarget(text, &target, &why));
    EXPECT_NE(why.find(text), std::string::npos) << why;
  }
}

TEST(FormatSerialNumber, IsHighDotLowAsQuitReadsIt) {
  // The low half lies above INT32_MAX, so formatting it through a signed 32-bit integer would give
  // a negative number that cannot be parsed back. Two different halves also show up a swapped
  // order.
  const ProcessSerialNumber psn{3, 4000000000u};
  QuitTarget target;
  std::string why;
  ASSERT_TRUE(parseQuitTarget(formatSerialNumber(psn), &target, &why));
  EXPECT_EQ(target.psn, psn);
}

TEST(FormatAge, ShowsTheTwoLargestUnits) {
  // Smaller units are cut off, not rounded: 86399 seconds are 23h59m59s and show as 23h59m. 90061
  // is 86400 + 3600 + 61, so it shows as 1d01h and drops the 1m01s. Days have no larger unit above
  // them, and a negative age, as a clock set back can give, counts as zero.
  const std::pair<long long, const char*> cases[] = {
      {-5, "0s"},       {0, "0s"},        {59, "59s"},      {60, "1m00s"},
      {61, "1m01s"},    {3599, "59m59s"}, {3600, "1h00m"},  {3661, "1h01m"},
      {86399, "23h59m"}, {86400, "1d00h"}, {90061, "1d01h"}, {400LL * 86400, "400d00h"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(formatAge(seconds), text) << seconds;
  }
}

std::vector<std::string_view> views(const std::vector<std::string>& args) {
  // The views borrow the characters of args, so args must outlive the result and stay unchanged.
  // The callers pass named vectors for this reason, not temporaries.
  return std::vector<std::string_view>(args.begin(), args.end());
}

TEST(ParseSendArguments, ReadsEveryOptionInEitherForm) {
  // An option ends at its first equals sign and the rest is value, so --query=a=1&b gives a=1&b. A
  // variable is split the same way: HTTP_COOKIE=x=y has the value x=y, and REMOTE_HOST= has an
  // empty one. The path may stand between the options.
  const std::vector<std::string> args = {"--method", "PUT",   "/web/App.acgi", "--query=a=1&b",
                                         "--body",   "-",     "--var",         "HTTP_COOKIE=x=y",
                                         "--var=REMOTE_HOST="};
  SendRequest request;
  std::string why;
  ASSERT_TRUE(parseSendArguments(views(args), &request, &why)) << why;
  EXPECT_EQ(request.path, "/web/App.acgi");
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.query, "a=1&b");
  // The parser keeps the dash as it is; that it means standard input shows only when send runs, as
  // a process test below checks.
  EXPECT_EQ(request.body, "-");
  ASSERT_EQ(request.variables.size(), 2u);
  EXPECT_EQ(request.variables[0], (std::pair<std::string, std::string>{"HTTP_COOKIE", "x=y"}));
  EXPECT_EQ(request.variables[1], (std::pair<std::string, std::string>{"REMOTE_HOST", ""}));
}

TEST(ParseSendArguments, LeavesUnsetWhatWasNotGiven) {
  const std::vector<std::string> args = {"App.acgi"};
  SendRequest request;
  std::string why;
  ASSERT_TRUE(parseSendArguments(views(args), &request, &why)) << why;
  // Not given is kept apart from given, because the defaults depend on it: the process tests below
  // expect GET when there is neither method nor body, and POST when there is a body alone.
  EXPECT_FALSE(request.method);
  EXPECT_FALSE(request.query);
  EXPECT_FALSE(request.body);
  EXPECT_TRUE(request.variables.empty());
}

TEST(ParseSendArguments, TakesAPathThatLooksLikeAnOptionAfterTheEnd) {
  // After the double dash nothing is read as an option any more. Before it, a word such as --odd
  // would be refused as an unknown option, as --frob is in the next test.
  const std::vector<std::string> args = {"--query", "q", "--", "--odd"};
  SendRequest request;
  std::string why;
  ASSERT_TRUE(parseSendArguments(views(args), &request, &why)) << why;
  EXPECT_EQ(request.path, "--odd");
}

TEST(ParseSendArguments, RefusesWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // A variable that an option or the path already decides may not come through --var too, or the
  // request would have two sources for one value; the reason names the one to use. The two runtime
  // folder variables are refused as well, since trvkctl takes them from its own environment. A
  // repeated option is an error and does not override the first.
  const Case cases[] = {
      {{}, "path of the application is missing"},
      {{"--query", "q"}, "path of the application is missing"},
      {{""}, "path is empty"},
      {{"a", "b"}, "b is a second"},
      {{"a", "--method"}, "--method wants a value"},
      {{"a", "--frob", "1"}, "unknown option --frob"},
      {{"a", "--query", "1", "--query", "2"}, "--query is given twice"},
      {{"a", "--body", ""}, "--body wants a file name"},
      {{"a", "--var", "NOVALUE"}, "--var wants NAME=VALUE"},
      {{"a", "--var", "=v"}, "--var wants NAME=VALUE"},
      {{"a", "--var", "REQUEST_METHOD=GET"}, "REQUEST_METHOD is set by --method"},
      {{"a", "--var", "QUERY_STRING=x"}, "QUERY_STRING is set by --query"},
      {{"a", "--var", "CONTENT_LENGTH=3"}, "CONTENT_LENGTH is set by --body"},
      {{"a", "--var", "PATH_TRANSLATED=/x"}, "PATH_TRANSLATED is set by the path"},
      {{"a", "--var", "TRVK_RUNTIME_DIR=/x"}, "TRVK_RUNTIME_DIR is set by trvkctl's own"},
      {{"a", "--var", "XDG_RUNTIME_DIR=/x"}, "XDG_RUNTIME_DIR is set by trvkctl's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SendRequest request;
    std::string why;
    EXPECT_FALSE(parseSendArguments(views(c.args), &request, &why));
    // Only a part of the message is looked for, so the wording around it can change without
    // touching the table.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// --- trvkctl as a process ----------------------------------------------------------

struct ProcessRun {
  std::string out, err;
  // No process can exit with -1, so a run that was never filled in matches none of the expected
  // codes.
  int status = -1;
};

// Runs program with args and exactly env, input on standard input.
ProcessRun runProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input = "") {
  // The runner also returns the text of the dump file, which is dropped here. A test that wants it
  // calls e2e::runProgram itself.
  const e2e::CgiResult run = e2e::runProgram(program, env, input, 120000, args);
  return ProcessRun{run.out, run.err, run.exitStatus};
}

using e2e::processAlive;

// Polls every 10 ms, up to 500 times, so it gives up after about five seconds. It cannot use
// waitpid, because an application started by send is a child of a trvkctl process and not of this
// one.
bool waitUntilDead(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A web folder and a runtime folder of their own; every application
// registered in it is killed at the end.
class TrvkctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/trvkctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char canonical[PATH_MAX];
    // Paths are compared as text throughout, for example the bundlePath of an entry with the path
    // of the installed file. Where /tmp is itself a symbolic link a file would have two spellings,
    // so the folder is resolved once, here.
    ASSERT_NE(realpath(pattern, canonical), nullptr);
    top_ = canonical;
    // mkdtemp creates the folder with mode 0700. Other users must be able to pass through it,
    // since one test runs trvkctl as another user on files below.
    chmod(top_.c_str(), 0755);
    docs_ = top_ + "/docs";
    runtime_ = top_ + "/run";
    ASSERT_EQ(mkdir(docs_.c_str(), 0755), 0);
    // The mode has to be 0700: a runtime folder open to group or others is refused by every
    // command, as tests further down check.
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    // This process walks the registry the programs it runs use.
    setenv("TRVK_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  void TearDown() override {
    // The walk needs both the folder and TRVK_RUNTIME_DIR, so they go only afterwards. A signal is
    // used and not a quit event, because some tests leave an application stopped, which could not
    // answer one.
    for (const RegisteredProcess& app : applications()) {
      kill(app.pid, SIGKILL);
      kill(app.pid, SIGCONT);
    }
    std::system(("rm -rf '" + top_ + "'").c_str());
    unsetenv("TRVK_RUNTIME_DIR");
  }

  // Copies a built program into the web folder under the given name and returns its full path. The
  // name may contain folders, as for a bundle, but these must exist already. Copying through
  // streams carries the bytes and not the mode, so the file is made executable afterwards.
  std::string install(const std::string& program, const std::string& name) {
    const std::string path = docs_ + "/" + name;
    std::ifstream from(program, std::ios::binary);
    std::ofstream(path, std::ios::binary) << from.rdbuf();
    chmod(path.c_str(), 0755);
    return path;
  }

  std::vector<std::string> baseEnv() const {
    // A child gets exactly this list, so a TRVK_ setting in the shell that runs the tests cannot
    // change a result. Tests that need more variables append them to their own copy.
    return {"TRVK_RUNTIME_DIR=" + runtime_, "PATH=/usr/local/bin:/usr/bin:/bin"};
  }

  ProcessRun trvkctl(const std::vector<std::string>& args, const std::string& input = "") const {
    return runProcess(TRVKCTL_BINARY, args, baseEnv(), input);
  }

  // trvk itself, run as a web server runs it.
  ProcessRun trvk(const std::vector<std::string>& cgi, const std::string& body = "") const {
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), cgi.begin(), cgi.end());
    // There are no arguments, since under CGI the request lies wholly in the variables and on
    // standard input.
    return runProcess(TRVK_BINARY, {}, env, body);
  }

  // Reads the registry named by this process's TRVK_RUNTIME_DIR at the moment of the call. A test
  // whose application lives in another runtime folder has to switch the variable first.
  static std::vector<RegisteredProcess> applications() {
    std::vector<RegisteredProcess> apps;
    // This value stands before the first entry. GetNextProcess then moves psn on from one entry to
    // the next and returns something other than noErr at the end.
    ProcessSerialNumber psn{0, kNoProcess};
    while (GetNextProcess(&psn) == noErr) {
      RegisteredProcess entry;
      // An application can go away between the two calls; an entry that can no longer be looked up
      // is left out instead of failing the walk.
      if (lookupProcess(psn, &entry) == noErr) apps.push_back(entry);
    }
    return apps;
  }

  // Starts the echo application as a resident applet through send.
  RegisteredProcess startEcho(const std::string& name = "Echo.acgi") {
    const std::string path = install(TRVK_ECHO_BINARY, name);
    // A request is what launches the application, so it has already served one when this method
    // returns. Tests of the served count start from 1 for that reason.
    const ProcessRun run = trvkctl({"send", path});
    // This cannot be an ASSERT, which returns without a value and so does not compile in a
    // function that has a result. When the start fails the test records it and goes on with
    // whatever the loop finds.
    EXPECT_EQ(run.status, kExitOk) << run.err;
    // The output of send is the application's answer and says nothing of its process, so the entry
    // is found by the bundle path.
    for (const RegisteredProcess& app : applications()) {
      if (app.bundlePath == path) return app;
    }
    ADD_FAILURE() << "no registration for " << path;
    return {};
  }

  // The folders docs_ and runtime_ lie inside top_, and tests put their other files there too, so
  // that removing top_ clears up everything.
  std::string top_, docs_, runtime_;
};

TEST_F(TrvkctlTest, SendAnswersExactlyAsTrvkDoes) {
  install(TRVK_TESTAPP_BINARY, "Test.acgi");
  struct Case {
    const char* what;
    std::string path;
    std::string query;
    // Whether the application gave a result. trvk's output does not tell, because it prints a page
    // for a failure as well; send adds the distinction through its exit status and a line on
    // standard error.
    bool answered;
  };
  // The endpoint row installs no file called connectNR.trvk: its appName names the application,
  // which lies in the same folder. The last three rows fail in different places, in a handler
  // without a result, in a handler that errs and in the launch.
  const Case cases[] = {
      {"a complete response", "Test.acgi", "mode=status&code=201", true},
      {"a response without a body", "Test.acgi", "mode=redirect", true},
      {"a number for the relay to wrap", "Test.acgi", "mode=long", true},
      {"a script's bytes", "Test.acgi", "mode=scpt", true},
      {"a connect endpoint", "connectNR.trvk", "appName=Test.acgi&mode=redirect", true},
      {"no result", "Test.acgi", "mode=noresult", false},
      {"a failed handler", "Test.acgi", "mode=error", false},
      {"no such application", "Missing.acgi", "mode=redirect", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = docs_ + "/" + c.path;
    const ProcessRun viaTrvk =
        trvk({"REQUEST_METHOD=GET", "QUERY_STRING=" + c.query, "PATH_TRANSLATED=" + path});
    const ProcessRun viaCtl = trvkctl({"send", path, "--query", c.query});
    // Two empty outputs would be equal too, so the comparison below means something only when trvk
    // printed something.
    ASSERT_FALSE(viaTrvk.out.empty());
    EXPECT_EQ(viaCtl.out, viaTrvk.out);
    EXPECT_EQ(viaCtl.status, c.answered ? kExitOk : kExitFailed) << viaCtl.err;
    if (!c.answered) {
      EXPECT_NE(viaCtl.err.find("trvkctl: send: "), std::string::npos);
    }
  }
}

TEST_F(TrvkctlTest, SendCarriesTheGivenRequestAndNothingOfItsOwnEnvironment) {
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  const std::string bodyFile = top_ + "/body";
  // The length is given because a string made from the bare literal would end at the NUL. The
  // three bytes are also why CONTENT_LENGTH=3 is expected below.
  std::ofstream(bodyFile, std::ios::binary) << std::string("a\0b", 3);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  };
  // Both rows deliver the same three bytes, so one set of expectations serves for a file and for
  // standard input.
  const Case cases[] = {
      {"a body file", {"--body", bodyFile}, ""},
      {"standard input", {"--body", "-"}, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"send", path, "--query", "q=1", "--var", "HTTP_COOKIE=c",
                                     "--var", "REMOTE_HOST=h", "--var", "DOCUMENT_ROOT=" + docs_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessRun run = trvkctl(args, c.input);
    ASSERT_EQ(run.status, kExitOk) << run.err;
    // The derived variables come first and those of --var follow in the order given. Here %%
    // stands between two variables and not after the last, while in env0 below a NUL follows every
    // one. The closing quote comes directly after the text, so one more variable at the end, such
    // as trvkctl's own PATH, would break the match.
    const std::string envt = "REQUEST_METHOD=POST%%QUERY_STRING=q=1%%CONTENT_LENGTH=3%%"
                             "PATH_TRANSLATED=" + path + "%%HTTP_COOKIE=c%%REMOTE_HOST=h%%"
                             "DOCUMENT_ROOT=" + docs_;
    const std::string nul = "\\u0000";  // as the echo writes a NUL
    const std::string env0 = "REQUEST_METHOD=POST" + nul + "QUERY_STRING=q=1" + nul +
                             "CONTENT_LENGTH=3" + nul + "PATH_TRANSLATED=" + path + nul +
                             "HTTP_COOKIE=c" + nul + "REMOTE_HOST=h" + nul +
                             "DOCUMENT_ROOT=" + docs_ + nul;
    for (const std::string& param :
         {"[\"envt\", \"TEXT\", \"" + envt + "\"]", "[\"env0\", \"TEXT\", \"" + env0 + "\"]",
          std::string("[\"meth\", \"TEXT\", \"POST\"]"),
          std::string("[\"kfor\", \"TEXT\", \"q=1\"]"),
          std::string("[\"post\", \"TEXT\", \"a\\u0000b\"]"),
          std::string("[\"cook\", \"TEXT\", \"c\"]"), std::string("[\"addr\", \"TEXT\", \"h\"]"),
          "[\"docr\", \"TEXT\", \"" + docs_ + "\"]"}) {
      EXPECT_NE(run.out.find(param), std::string::npos) << param << "\n" << run.out;
    }
  }
}

// A setting trvk reads from its own environment, such as
// TRVK_DOCUMENT_ROOTS, reaches a CGI trvk with the web server's variables;
// --var hands it to send the same way, through the process's environment.
TEST_F(TrvkctlTest, SendTakesTrvksOwnSettingsFromItsVariables) {
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  // The folder really exists, so the first run fails because the application lies outside it and
  // not because the setting names nothing.
  const std::string elsewhere = top_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const ProcessRun confined =
      trvkctl({"send", path, "--var", "TRVK_DOCUMENT_ROOTS=" + elsewhere});
  EXPECT_EQ(confined.status, kExitFailed);
  EXPECT_NE(confined.out.find("Could not launch the script or application"), std::string::npos)
      << confined.out;
  // The same request with a root that does contain the application succeeds, which ties the
  // failure above to the setting alone.
  const ProcessRun inside = trvkctl({"send", path, "--var", "TRVK_DOCUMENT_ROOTS=" + docs_});
  EXPECT_EQ(inside.status, kExitOk) << inside.err << inside.out;
}

TEST_F(TrvkctlTest, SendWritesItsFailuresToTheChosenDumpFolder) {
  const std::string dumps = top_ + "/dumps";
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  std::vector<std::string> env = baseEnv();
  // The name comes from the constant, so the test follows if the variable is ever renamed.
  // Missing.acgi is not installed, and the failed launch supplies the dump text.
  env.push_back(std::string(trvk::kDumpFolderVariable) + "=" + dumps);
  // The runner reads the run's dump file from the folder the environment names.
  const e2e::CgiResult run =
      e2e::runProgram(TRVKCTL_BINARY, env, "", 120000, {"send", docs_ + "/Missing.acgi"});
  EXPECT_EQ(run.exitStatus, kExitFailed) << run.err;
  EXPECT_NE(run.dump.find("Can not launch: " + docs_ + "/Missing.acgi"), std::string::npos)
      << run.dump << run.err;
}

// Run by root, send would start as root an application the web server's
// user may change: it refuses, by the application's file and by the file a
// bundle runs, however the request names it, and says why.
TEST_F(TrvkctlTest, SendAsRootStartsNoApplicationOfAnotherUser) {
  // Only root can give files to another user, and the rule applies to a send run by root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* other = getpwnam("nobody");
  ASSERT_NE(other, nullptr);
  const std::string owner =
      "uid " + std::to_string(other->pw_uid) + " (" + std::string(other->pw_name) + ")";
  const std::string file = install(TRVK_ECHO_BINARY, "Theirs.acgi");
  // A group of -1 tells chown to leave the group as it is, so the owner is the only thing that
  // changes.
  ASSERT_EQ(chown(file.c_str(), other->pw_uid, gid_t(-1)), 0);
  const std::string bundle = docs_ + "/Bundle.acgi";
  ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bundle + "/Contents").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bundle + "/Contents/MacOS").c_str(), 0755), 0);
  const std::string inner = install(TRVK_ECHO_BINARY, "Bundle.acgi/Contents/MacOS/Bundle");
  // The bundle's folders stay root's and only the program inside is nobody's. A check of the path
  // in the request alone would let this one through.
  ASSERT_EQ(chown(inner.c_str(), other->pw_uid, gid_t(-1)), 0);
  std::ofstream(docs_ + "/connectNR.trvk").close();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // What the request would start, and the file whose owner stands in the way. The two differ
    // only for the bundle, where the message has to name both.
    std::string application, owned;
  } cases[] = {
      {"its path", {"send", file}, file, file},
      {"through an endpoint", {"send", docs_ + "/connectNR.trvk", "--query", "appName=Theirs.acgi"},
       file, file},
      {"a bundle whose executable is another's", {"send", bundle}, bundle, inner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessRun run = trvkctl(c.args);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_NE(run.err.find("trvkctl: send: refused to start " + c.application + " as root: " +
                           c.owned + " belongs to " + owner + "; run trvkctl send as that user"),
              std::string::npos)
        << run.err;
    // The refusal must come before the launch: an application started and then complained about
    // would show up in the registry here.
    EXPECT_TRUE(applications().empty());
  }
  // Root's own application starts as ever.
  ASSERT_EQ(chown(file.c_str(), 0, gid_t(-1)), 0);
  const ProcessRun run = trvkctl({"send", file});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  ASSERT_EQ(applications().size(), 1u);
  EXPECT_EQ(applications()[0].bundlePath, file);
}

TEST_F(TrvkctlTest, SendWithoutABodyIsAGetWithTrvksPlaceholder) {
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  const ProcessRun get = trvkctl({"send", path});
  ASSERT_EQ(get.status, kExitOk) << get.err;
  EXPECT_NE(get.out.find("[\"meth\", \"TEXT\", \"GET\"]"), std::string::npos) << get.out;
  // Choosing POST without a body is allowed. The application then finds a fixed text in the post
  // parameter where the body would be.
  const ProcessRun post = trvkctl({"send", path, "--method", "POST"});
  ASSERT_EQ(post.status, kExitOk) << post.err;
  EXPECT_NE(post.out.find("[\"post\", \"TEXT\", \"no stdin buffer\"]"), std::string::npos)
      << post.out;
}

TEST_F(TrvkctlTest, SendRefusesABodyItCannotRead) {
  // Echo.acgi is not installed in this test either, yet the complaint is about the body, so the
  // body is read before any launch is tried. Nothing goes to standard output, not even the page a
  // failed launch gives.
  const ProcessRun run = trvkctl({"send", docs_ + "/Echo.acgi", "--body", top_ + "/missing"});
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find(top_ + "/missing cannot be read"), std::string::npos) << run.err;
}

// The line list shows for app, with the age and served columns as patterns.
std::regex listLine(const RegisteredProcess& app, const std::string& age,
                    const std::string& served) {
  // BUSY, RSS, VERSION and RETIRING stand between the count and the path.
  return std::regex(formatSerialNumber(app.psn) + " +" + std::to_string(app.pid) + " +" + age +
                    " +" + served + " +(\\S+ +){4}" + app.bundlePath + "\n");
}

TEST_F(TrvkctlTest, ListShowsTheRequestsTheApplicationServed) {
  const RegisteredProcess echo = startEcho();  // its first request
  ProcessRun run = trvkctl({"list"});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // output begins with the heading.
  EXPECT_EQ(run.out.rfind("PSN", 0), 0u) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, listLine(echo, "[0-9]+s", "1"))) << run.out;

  // One request from startEcho and two from here make the 3 expected below.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(trvkctl({"send", echo.bundlePath}).status, kExitOk);
  // Asking is no request: a second list counts the same.
  for (int i = 0; i < 2; ++i) {
    run = trvkctl({"list"});
    EXPECT_TRUE(std::regex_search(run.out, listLine(echo, "[0-9]+s", "3"))) << run.out;
  }
}

// BUSY, RSS, VERSION and RETIRING of an application of this SDK, before and
// after it is asked to retire.
TEST_F(TrvkctlTest, ListShowsWhatTheApplicationAndTheRegistrySay) {
  const RegisteredProcess echo = startEcho();
  ASSERT_FALSE(echo.executablePath.empty());
  struct stat file {};
  ASSERT_EQ(stat(echo.executablePath.c_str(), &file), 0);
  // An application's version is the modification time of its executable in nanoseconds, seconds
  // times 1000000000 plus the rest. The cast comes before the multiplication, which would overflow
  // in 32 bits.
  const std::string version =
      formatVersion(std::int64_t(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec);
  ASSERT_NE(version, "-");
  // Everything but RETIRING is fixed between the two lists: one request served, none in progress,
  // the same version. The memory column varies from run to run, so only its shape is matched, a
  // number with K, M or G.
  const auto line = [&](const std::string& retiring) {
    return std::regex(formatSerialNumber(echo.psn) + " +" + std::to_string(echo.pid) +
                      " +[0-9]+s +1 +0 +[0-9.]+[KMG] +" + version + " +" + retiring + " +" +
                      echo.bundlePath + "\n");
  };
  ProcessRun run = trvkctl({"list"});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, line("no"))) << run.out;

  // Asking an application to retire is no request either, since the second pattern still wants a
  // served count of 1.
  run = trvkctl({"reload", echo.bundlePath});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // It answers for a grace period yet.
  run = trvkctl({"list"});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, line("yes"))) << run.out;
}

// Whoever may write the web folder names the file; its ESC and BEL must not
// reach the terminal of the operator who lists or ends the application.
TEST_F(TrvkctlTest, ListMetricsAndQuitShowTheControlBytesOfABundleNameAsEscapes) {
  // ESC followed by [2J clears a terminal and \x07 rings its bell. A hexadecimal escape takes in
  // every hex digit that follows, so the bracket and the backslash after the two escapes matter: a
  // letter from a to f there would become part of the number.
  const RegisteredProcess echo = startEcho("Echo\x1b[2J\x07\t.acgi");
  ASSERT_GT(echo.pid, 0);
  // This text has real backslashes followed by ordinary letters and digits, which is how the
  // commands must print the name. quit is still given the raw name, so escaping concerns output
  // only.
  const std::string shown = docs_ + "/Echo\\x1b[2J\\x07\\t.acgi";
  const ProcessRun list = trvkctl({"list"});
  ASSERT_EQ(list.status, kExitOk) << list.err;
  const ProcessRun metrics = trvkctl({"metrics"});
  ASSERT_EQ(metrics.status, kExitOk) << metrics.err;
  const ProcessRun quit = trvkctl({"quit", echo.bundlePath});
  ASSERT_EQ(quit.status, kExitOk) << quit.err;
  EXPECT_NE(list.out.find(" " + shown + "\n"), std::string::npos) << list.out;
  // In a label the escape's backslash is escaped as the format wants.
  EXPECT_NE(metrics.out.find("{app=\"" + docs_ + "/Echo\\\\x1b[2J\\\\x07\\\\t.acgi\",pid=\"" +
                             std::to_string(echo.pid) + "\"}"),
            std::string::npos)
      << metrics.out;
  EXPECT_NE(quit.out.find(std::to_string(echo.pid) + ", " + shown + "): quit"), std::string::npos)
      << quit.out;
  // No raw control byte may remain anywhere in the three outputs. The newline is not in the set,
  // because it ends their lines.
  for (const ProcessRun* run : {&list, &metrics, &quit}) {
    EXPECT_EQ(run->out.find_first_of("\x1b\x07\t"), std::string::npos) << run->out;
  }
}

TEST_F(TrvkctlTest, ListShowsTheAgeTheRegistryHolds) {
  // No application has run yet in this runtime folder, so the folder for the entries is made by
  // hand.
  ASSERT_EQ(mkdir((runtime_ + "/apps").c_str(), 0700), 0);
  const std::string bundle = install(TRVK_ECHO_BINARY, "Old.acgi");
  // The lambda below captures nothing and can therefore use this string only because it has static
  // storage.
  static std::string entryText;
  // File names hold the serial number as two halves of eight hexadecimal digits: 0.40 is 00000000
  // and 00000028, as 0x28 is 40. The psn line in the entry has to agree with it.
  entryText = "bundle " + bundle + "\nsocket " + runtime_ +
              "/apps/0000000000000028.sock\nstarted " +
              std::to_string(std::time(nullptr) - (2 * 3600 + 5 * 60)) + "\n";
  // An entry held as a registered application holds it, as old as the test
  // wants, of a process that never listens.
  const testing::LockHolder old(runtime_ + "/apps/0000000000000028.reg", [](pid_t pid) {
    return "trvk-registration 1\npsn 0 40\npid " + std::to_string(pid) + "\n" + entryText;
  });
  ASSERT_TRUE(old.locked());
  const std::vector<RegisteredProcess> apps = applications();
  ASSERT_EQ(apps.size(), 1u);
  // The entry began 7500 seconds ago, which shows as 2h05m. The pattern also takes 2h06m, so a
  // slow run that crosses a minute does not fail.
  const ProcessRun run = trvkctl({"list"});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // It never listens, so it reports no count.
  EXPECT_TRUE(std::regex_search(run.out, listLine(apps[0], "2h0[56]m", "-"))) << run.out;
}

TEST_F(TrvkctlTest, ListShowsNoCountForAnApplicationThatGivesNone) {
  const RegisteredProcess stopped = startEcho("Stopped.acgi");
  // A stopped process stays alive and registered but cannot answer, so list has to go on without
  // its count.
  ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
  // An application of its own make, which knows no 'info'.
  const std::string bundle = install(TRVK_ECHO_BINARY, "Other.acgi");
  // The child becomes an application that answers every event with errAEEventNotHandled. It leaves
  // through _exit on both ways out, so that it never returns into the test and runs the rest of
  // it, TearDown included, a second time.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    EventListener listener;
    if (listener.open(bundle) != noErr) _exit(1);
    _exit(listener.run([](const AppleEvent&, AppleEvent*) { return OSErr(errAEEventNotHandled); },
                       EventLoopOptions{}) == noErr
              ? 0
              : 1);
  }
  RegisteredProcess otherEntry;
  // The child registers in its own time, so the parent looks for its entry for up to about five
  // seconds. If it never appears the loop just ends, and the comparison of pids below reports it.
  for (int i = 0; i < 500 && findProcessByPID(other, &otherEntry) != noErr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ProcessRun run = trvkctl({"list"});
  // The child is ended and reaped before the first assertion that follows, because a failing
  // ASSERT returns at once and would leave it behind. waitpid works here since this process forked
  // it.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, listLine(stopped, "[0-9]+s", "-"))) << run.out;
  ASSERT_EQ(otherEntry.pid, other);
  EXPECT_TRUE(std::regex_search(run.out, listLine(otherEntry, "[0-9]+s", "-"))) << run.out;
}

TEST_F(TrvkctlTest, ListSaysWhenNothingIsRegistered) {
  const ProcessRun run = trvkctl({"list"});
  EXPECT_EQ(run.status, kExitOk);
  // The whole output is compared, so the column heading must be absent when there is nothing to
  // list.
  EXPECT_EQ(run.out, "no registered applications\n");
}

TEST_F(TrvkctlTest, QuitEndsTheApplicationByEachName) {
  struct Case {
    const char* what;
    // The name can be made only once the application runs, as pid and serial number are new each
    // round; hence a function of the entry and not a text.
    std::string (*name)(const RegisteredProcess&);
  };
  const Case cases[] = {
      {"serial number", [](const RegisteredProcess& a) { return formatSerialNumber(a.psn); }},
      {"pid", [](const RegisteredProcess& a) { return std::to_string(a.pid); }},
      {"bundle path", [](const RegisteredProcess& a) { return a.bundlePath; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round installs the same file again. Linux does not open a running program for writing,
    // so the wait for the old process at the end of the round is needed before the next one.
    const RegisteredProcess echo = startEcho();
    const ProcessRun run = trvkctl({"quit", c.name(echo)});
    EXPECT_EQ(run.status, kExitOk) << run.err;
    EXPECT_NE(run.out.find(std::to_string(echo.pid) + ", " + echo.bundlePath + "): quit"),
              std::string::npos)
        << run.out;
    // The answer to a quit can arrive before the process has ended, so its end is waited for and
    // not checked at once.
    EXPECT_TRUE(waitUntilDead(echo.pid));
    EXPECT_TRUE(applications().empty());
  }
}

TEST_F(TrvkctlTest, QuitAllEndsEveryApplication) {
  const RegisteredProcess first = startEcho("One.acgi");
  const RegisteredProcess second = startEcho("Two.acgi");
  const ProcessRun run = trvkctl({"quit", "--all"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  // Both must be gone before the list below, or one still shutting down could appear in it.
  EXPECT_TRUE(waitUntilDead(first.pid));
  EXPECT_TRUE(waitUntilDead(second.pid));
  EXPECT_EQ(trvkctl({"list"}).out, "no registered applications\n");
}

TEST_F(TrvkctlTest, QuitNamesTheApplicationThatDoesNotAnswer) {
  const RegisteredProcess stopped = startEcho("Stopped.acgi");
  const RegisteredProcess idle = startEcho("Idle.acgi");
  ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
  const ProcessRun run = trvkctl({"quit", "--all"});
  // One application that does not answer makes the whole command fail, but it must not keep the
  // others from being asked.
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_NE(run.err.find(stopped.bundlePath + "): did not answer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(idle.bundlePath), std::string::npos) << run.err;
  EXPECT_TRUE(waitUntilDead(idle.pid));
  // quit asks and does not force: the stopped application is left alive, and TearDown kills it.
  EXPECT_TRUE(processAlive(stopped.pid));
}

TEST_F(TrvkctlTest, QuitNamesWhatMatchesNoApplication) {
  const RegisteredProcess echo = startEcho();
  const std::string missingPath = docs_ + "/Missing.acgi";
  // The first three are well formed but match nothing, which is a failure and not a usage error,
  // and each gets a line of its own. The real pid stands last to show that the misses before it do
  // not end the command.
  const ProcessRun run = trvkctl({"quit", "0.99", "999999", missingPath, std::to_string(echo.pid)});
  EXPECT_EQ(run.status, kExitFailed);
  for (const std::string& name : {std::string("0.99"), std::string("999999"), missingPath}) {
    EXPECT_NE(run.err.find("no such application: " + name + "\n"), std::string::npos) << run.err;
  }
  // The one that exists is still asked.
  EXPECT_TRUE(waitUntilDead(echo.pid));
}

TEST_F(TrvkctlTest, CleanRemovesTheEntryOfAKilledApplication) {
  const RegisteredProcess echo = startEcho();
  // The first application in a fresh registry gets serial number 0.16, and 16 is 10 in
  // hexadecimal. The access check makes a change of that numbering fail here and not further down.
  const std::string entryFile = runtime_ + "/apps/0000000000000010.reg";
  ASSERT_EQ(access(entryFile.c_str(), F_OK), 0);
  // SIGKILL gives the application no chance to remove its own entry, which is how a stale one
  // comes about.
  ASSERT_EQ(kill(echo.pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntilDead(echo.pid));

  ProcessRun run = trvkctl({"clean"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  // One registration is singular in the text while zero takes the plural, as the second run shows.
  EXPECT_EQ(run.out, "removed 1 stale registration\nremoved 0 old dump files\nremoved 0 old logs\n");
  EXPECT_NE(access(entryFile.c_str(), F_OK), 0);
  run = trvkctl({"clean"});
  EXPECT_EQ(run.out, "removed 0 stale registrations\nremoved 0 old dump files\nremoved 0 old logs\n");
}

// Sets a file's (or a link's own) modification time days back from now.
void ageBy(const std::string& path, int days) {
  // utimensat takes the access time first and the modification time second; both are set to the
  // same moment.
  const timespec when[2] = {{std::time(nullptr) - days * 24 * 3600, 0},
                            {std::time(nullptr) - days * 24 * 3600, 0}};
  // A failing ASSERT leaves only this helper. The test that called it goes on with the failure
  // recorded.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeFile(const std::string& path, int ageDays) {
  std::ofstream(path) << "Error: x\n";
  // Writing sets the modification time to now, so the age is set afterwards. The stream is a
  // temporary that is closed at the end of its statement, so no late write can undo it.
  ageBy(path, ageDays);
}

TEST_F(TrvkctlTest, CleanRemovesOnlyThisUsersDumpFilesOlderThanAWeek) {
  const std::string dumps = top_ + "/dumps";
  const std::string outside = top_ + "/outside";
  ASSERT_EQ(mkdir(dumps.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  // The limit is seven days: files of 8 and 30 days must go, those of 6 and 0 days must stay.
  makeFile(dumps + "/dump_100.txt", 8);
  makeFile(dumps + "/dump_4194304.txt", 30);
  makeFile(dumps + "/dump_101.txt", 6);  // younger than a week
  makeFile(dumps + "/dump_102.txt", 0);
  // All of these are old enough, so only their names protect them. Each misses the form dump_,
  // digits, .txt by one thing: no digits, a letter among them, something before or after, or
  // another ending.
  for (const char* name : {"notes.txt", "dump_.txt", "dump_1a.txt", "dump_103.txt.bak",
                           "xdump_104.txt", "dump_105.log"}) {
    makeFile(dumps + "/" + name, 8);
  }
  // A link named like a dump file, old itself, to an old file elsewhere.
  makeFile(outside + "/dump_106.txt", 8);
  ASSERT_EQ(symlink((outside + "/dump_106.txt").c_str(), (dumps + "/dump_106.txt").c_str()), 0);
  ageBy(dumps + "/dump_106.txt", 8);
  // A folder with a fitting name and age must stay as well, since only regular files are dump
  // files.
  ASSERT_EQ(mkdir((dumps + "/dump_107.txt").c_str(), 0755), 0);
  ageBy(dumps + "/dump_107.txt", 8);
  std::vector<std::string> removed = {"dump_100.txt", "dump_4194304.txt"};
  std::vector<std::string> kept = {"dump_101.txt", "dump_102.txt", "notes.txt", "dump_.txt",
                                   "dump_1a.txt", "dump_103.txt.bak", "xdump_104.txt",
                                   "dump_105.log", "dump_106.txt", "dump_107.txt"};
  // Only root can give a file to another user, so the case of someone else's dump file joins the
  // kept list just when the test runs as root.
  if (geteuid() == 0) {
    makeFile(dumps + "/dump_108.txt", 8);
    ASSERT_EQ(chown((dumps + "/dump_108.txt").c_str(), 65534, 65534), 0);
    ageBy(dumps + "/dump_108.txt", 8);
    kept.push_back("dump_108.txt");
  }

  std::vector<std::string> env = baseEnv();
  env.push_back("TRVK_DUMP_DIR=" + dumps);
  ProcessRun run = runProcess(TRVKCTL_BINARY, {"clean"}, env);
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "removed 0 stale registrations\nremoved 2 old dump files\nremoved 0 old logs\n");
  EXPECT_EQ(run.err, "");
  for (const std::string& name : removed) {
    EXPECT_NE(access((dumps + "/" + name).c_str(), F_OK), 0) << name;
  }
  // lstat looks at the entry itself. For the link dump_106.txt, access would report on the target
  // and not notice that the link was gone.
  struct stat info {};
  for (const std::string& name : kept) {
    EXPECT_EQ(lstat((dumps + "/" + name).c_str(), &info), 0) << name;
  }
  EXPECT_EQ(access((outside + "/dump_106.txt").c_str(), F_OK), 0);

  run = runProcess(TRVKCTL_BINARY, {"clean"}, env);
  EXPECT_EQ(run.out, "removed 0 stale registrations\nremoved 0 old dump files\nremoved 0 old logs\n");
}

// Logs not written for 30 days go, with their rotated copies; a running
// application's log stays however old, and nothing but this user's
// regular log files is touched.
TEST_F(TrvkctlTest, CleanRemovesLogsUnwrittenForAMonthButARunningApplicationsLog) {
  const std::string logs = top_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0750), 0);
  std::vector<std::string> env = baseEnv();
  env.push_back("TRVK_LOG_DIR=" + logs);
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  ProcessRun run = runProcess(TRVKCTL_BINARY, {"send", path}, env);
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // The application writes its log under a name derived from its path. Should that derivation and
  // applicationLogName ever differ, the check below stops the test before it ages the wrong file.
  const std::string running = logs + "/" + applicationLogName(path);
  ASSERT_EQ(access(running.c_str(), F_OK), 0);
  // Forty days is past the limit of thirty, so what keeps this log is that its application is
  // still running. It is aged only after the request has been served, as any write would make it
  // new again.
  ageBy(running, 40);
  // These three are the ones counted below: a log and two rotated copies, one of them compressed,
  // aged 31, 40 and 50 days. The next log, at 29 days, lies just inside the limit, and the files
  // after it are old but have other names.
  makeFile(logs + "/web-Gone.acgi.log", 31);
  makeFile(logs + "/web-Gone.acgi.log.1", 40);
  makeFile(logs + "/web-Gone.acgi.log.2.gz", 50);
  makeFile(logs + "/web-Young.acgi.log", 29);
  makeFile(logs + "/notes.txt", 60);
  makeFile(logs + "/web-x.log.old", 60);
  makeFile(top_ + "/outside.log", 60);
  ASSERT_EQ(symlink((top_ + "/outside.log").c_str(), (logs + "/link.log").c_str()), 0);
  ageBy(logs + "/link.log", 60);

  run = runProcess(TRVKCTL_BINARY, {"clean"}, env);
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "removed 0 stale registrations\nremoved 0 old dump files\nremoved 3 old logs\n");
  for (const char* gone : {"web-Gone.acgi.log", "web-Gone.acgi.log.1", "web-Gone.acgi.log.2.gz"}) {
    EXPECT_NE(access((logs + "/" + gone).c_str(), F_OK), 0) << gone;
  }
  struct stat info {};
  for (const std::string& kept : {running, logs + "/web-Young.acgi.log", logs + "/notes.txt",
                                  logs + "/web-x.log.old", logs + "/link.log", top_ + "/outside.log"}) {
    EXPECT_EQ(lstat(kept.c_str(), &info), 0) << kept;
  }
}

TEST_F(TrvkctlTest, CleanLeavesTheDumpFilesOfAFolderItCannotTrust) {
  const std::string real = top_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  // Each folder holds a file that would be removed from an ordinary dump folder at this age, so
  // its survival shows that the folder was refused as a whole.
  makeFile(real + "/dump_100.txt", 8);
  const std::string link = top_ + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string open = top_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // The mode given to mkdir is cut down by the umask; chmod sets the full 0777.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  makeFile(open + "/dump_100.txt", 8);
  struct Case {
    std::string folder;
    const char* reason;
  };
  const Case cases[] = {
      {link, "is not a real directory"},
      {open, "is not a real directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<std::string> env = baseEnv();
    env.push_back("TRVK_DUMP_DIR=" + c.folder);
    const ProcessRun run = runProcess(TRVKCTL_BINARY, {"clean"}, env);
    EXPECT_EQ(run.status, kExitFailed);
    // The other two parts of clean still run and report, although the refused dump folder makes
    // the exit status a failure.
    EXPECT_EQ(run.out, "removed 0 stale registrations\nremoved 0 old dump files\nremoved 0 old logs\n");
    EXPECT_NE(run.err.find("trvkctl: clean: the dump folder " + c.folder + " " + c.reason),
              std::string::npos)
        << run.err;
    EXPECT_EQ(access((c.folder + "/dump_100.txt").c_str(), F_OK), 0);
  }
  // An absent folder holds no dump files, and that is no failure.
  std::vector<std::string> env = baseEnv();
  env.push_back("TRVK_DUMP_DIR=" + top_ + "/absent");
  const ProcessRun run = runProcess(TRVKCTL_BINARY, {"clean"}, env);
  EXPECT_EQ(run.status, kExitOk) << run.err;
}

TEST_F(TrvkctlTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{}, kExitUsage, "usage: trvkctl list"},
      {{"frob"}, kExitUsage, "unknown command 'frob'"},
      {{"list", "x"}, kExitUsage, "list takes no arguments"},
      {{"clean", "x"}, kExitUsage, "clean takes no arguments"},
      {{"quit"}, kExitUsage, "quit wants"},
      {{"quit", "--all", "0.16"}, kExitUsage, "quit wants"},
      {{"quit", "Tool"}, kExitUsage, "not a serial number, pid or bundle path: Tool"},
      {{"send"}, kExitUsage, "path of the application is missing"},
      {{"send", "x", "--var", "PATH_TRANSLATED=/y"}, kExitUsage, "set by the path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessRun run = trvkctl(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Complaints about the command line go to standard error alone, so a script that reads the
    // output gets nothing. Help that was asked for goes to standard output instead, with kExitOk.
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// --- The manual, written three times ------------------------------------------

// A synopsis entry as all three manuals can say it: one space between words,
// and the <> of a placeholder gone (the man page sets it in italics).
std::string plainSynopsis(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '<' || c == '>') continue;
    if (c == ' ' || c == '\t' || c == '\n') {
      // A run of blanks becomes one space, and blanks at the start are dropped because out is
      // still empty then. Placeholder brackets vanish without leaving a space: "  trvkctl  send
      // <path> " becomes "trvkctl send path", the last blank being removed after the loop.
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The lines of text from the one that starts with from up to the next that
// starts with to.
std::vector<std::string> section(const std::string& text, std::string_view from,
                                 std::string_view to) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // The order of the three checks matters. The heading is left out because inside turns true
    // only after the push. It is also not taken for the end, although in the man page the end mark
    // ".SH " matches the line .SH SYNOPSIS itself, because inside is still false there. Without a
    // starting line the result is empty.
    if (inside && line.rfind(to, 0) == 0) break;
    if (inside) lines.push_back(line);
    if (line.rfind(from, 0) == 0) inside = true;
  }
  return lines;
}

// The SYNOPSIS of the help text or of docs/trvkctl.md: an entry a line that
// begins "    trvkctl", its continuation lines indented further.
std::vector<std::string> indentedSynopsis(const std::string& text, std::string_view heading,
                                          std::string_view next) {
  std::vector<std::string> entries;
  for (const std::string& line : section(text, heading, next)) {
    if (line.rfind("    trvkctl", 0) == 0) {
      entries.push_back(line);
    } else if (!entries.empty() && line.rfind("     ", 0) == 0) {
      entries.back() += " " + line;
    }
  }
  // Done once the continuation lines are joined, so that their indentation shrinks to one space
  // along with everything else.
  for (std::string& entry : entries) entry = plainSynopsis(entry);
  return entries;
}

// The SYNOPSIS of the man page: entries separated by .br, each a run of
// font macros (.B, .I: words; .RB, .IR, ...: alternating fonts, no space
// between) and plain text.
std::vector<std::string> manSynopsis(const std::string& page) {
  // There is one entry from the start and each .br opens another, so a page with three .br lines
  // gives four entries.
  std::vector<std::string> entries(1);
  for (std::string line : section(page, ".SH SYNOPSIS", ".SH ")) {
    // The man page writes a literal minus as \- and the other texts have a bare dash. Every turn
    // removes one backslash, so the loop ends when none is left before a dash.
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    if (line == ".br") {
      entries.emplace_back();
      continue;
    }
    std::string words = line;
    if (line.rfind(".B ", 0) == 0 || line.rfind(".I ", 0) == 0) {
      words = line.substr(3);
    } else if (line.size() > 4 && line[0] == '.' && line[3] == ' ') {
      // The words after a two-letter macro are printed without spaces between them, so they are
      // joined directly: a line ".RB [ --json ]" gives "[--json]". Lines without a macro are taken
      // whole.
      words.clear();
      std::istringstream parts(line.substr(4));
      for (std::string part; parts >> part;) words += part;
    }
    entries.back() += " " + words;
  }
  for (std::string& entry : entries) entry = plainSynopsis(entry);
  return entries;
}

std::string readSourceFile(const std::string& name) {
  std::ifstream in(std::string(TRVK_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  // A file that cannot be read gives an empty text and no error. Callers have to notice that by
  // what they expect to find in it.
  text << in.rdbuf();
  return text.str();
}

// The help text, docs/trvkctl.md and docs/man/trvkctl.1 give the same
// synopsis, and it is the command table's: every command with a line of the
// usage text has its entries there with the same arguments (a command with
// several entries, such as quit, says them as alternatives in one line),
// and every entry names a command of the table.
TEST_F(TrvkctlTest, TheManualsGiveTheCommandTablesSynopsis) {
  const std::vector<std::string> markdown =
      indentedSynopsis(readSourceFile("docs/trvkctl.md"), "## SYNOPSIS", "## ");
  const std::vector<std::string> page = manSynopsis(readSourceFile("docs/man/trvkctl.1"));
  // An empty list would compare equal to another empty one and leave the checks below nothing to
  // look at, so the test stops here if the section was not found.
  ASSERT_FALSE(markdown.empty());
  for (const char* flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    const ProcessRun run = trvkctl({flag});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out.rfind("TRVKCTL(1)\n", 0), 0u) << run.out;
    EXPECT_EQ(indentedSynopsis(run.out, "SYNOPSIS", "DESCRIPTION"), markdown);
  }
  EXPECT_EQ(page, markdown);

  std::vector<std::string> named;
  for (const Command& command : commands()) {
    // A command without usage text is not meant to be in the manuals. If it has an entry there all
    // the same, the last loop reports it, since its prefix is not added to named.
    if (command.usage.empty()) continue;
    SCOPED_TRACE(std::string(command.name));
    const std::string prefix = "trvkctl " + std::string(command.name);
    std::string said;
    for (const std::string& entry : markdown) {
      // The space after the prefix keeps a command from claiming the entries of a longer name that
      // begins with its own.
      if (entry != prefix && entry.rfind(prefix + " ", 0) != 0) continue;
      // The first entry is taken whole, later ones only from behind the command name, so "trvkctl
      // quit A" and "trvkctl quit B" become "trvkctl quit A | B". An entry that is the bare
      // command is one shorter than the offset, and substr would throw without the min.
      said += said.empty() ? entry : " | " + entry.substr(std::min(entry.size(), prefix.size() + 1));
    }
    EXPECT_EQ(said, plainSynopsis("trvkctl " + std::string(command.usage)));
    named.push_back(prefix);
  }
  // The other direction: the loop above starts from the table and would not notice an entry in the
  // manual for a command that does not exist.
  for (const std::string& entry : markdown) {
    EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const std::string& prefix) {
      return entry == prefix || entry.rfind(prefix + " ", 0) == 0;
    })) << entry << " names no command of the table";
  }
}

// Without TRVK_RUNTIME_DIR every command takes the folder inside the user's
// private session folder, send too, which clears the rest of its own
// environment before it launches.
TEST_F(TrvkctlTest, EveryCommandMeetsInTheSessionFolder) {
  const std::string session = top_ + "/session";
  ASSERT_EQ(mkdir(session.c_str(), 0700), 0);
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  // The site file of the machine, if it has one, would come before the session's folder.
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + session, "PATH=/usr/bin:/bin",
                                        "TRVK_CONFIG=" + top_ + "/absent.conf"};
  ProcessRun run = runProcess(TRVKCTL_BINARY, {"send", path}, env);
  std::vector<RegisteredProcess> apps;
  {
    // This process's own variable still points at runtime_, so it is set to the session's folder
    // for the walk in this block.
    testing::ScopedEnv runtime(kRuntimeDirVariable, session + "/trvk");
    apps = applications();
  }
  ASSERT_EQ(apps.size(), 1u) << run.err;
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(apps[0].bundlePath, path);
  run = runProcess(TRVKCTL_BINARY, {"list"}, env);
  EXPECT_TRUE(std::regex_search(run.out, listLine(apps[0], "[0-9]+s", "1"))) << run.out;
  run = runProcess(TRVKCTL_BINARY, {"quit", "--all"}, env);
  EXPECT_EQ(run.status, kExitOk) << run.err;
  // TearDown looks in runtime_, where this application is not registered, so one that did not quit
  // has to be killed here.
  if (!waitUntilDead(apps[0].pid)) {
    kill(apps[0].pid, SIGKILL);
    ADD_FAILURE() << "the application did not quit";
  }
}

// The folders below top, each with its owner, mode and what it holds.
std::vector<std::string> treeOf(const std::string& top) {
  std::vector<std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(top)) {
    struct stat info {};
    lstat(item.path().c_str(), &info);
    // The mode holds the file type as well as the permissions, so a file replaced by a link would
    // show. Contents and times are left out, since a running application may write.
    tree.push_back(item.path().string() + " " + std::to_string(info.st_uid) + " " +
                   std::to_string(info.st_mode));
  }
  // A directory is read in no fixed order; sorting makes two snapshots comparable.
  std::sort(tree.begin(), tree.end());
  return tree;
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link that leads nowhere still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

// A site set up as the package sets it up: the site file names a runtime
// folder of the web server's user (here nobody), who runs the application.
// Root's trvkctl and that user's find it from the site file alone, with no
// runtime folder in their environment, and make no folder anywhere.
TEST_F(TrvkctlTest, RootAndTheSiteUserFindTheSiteFromTheSiteFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  constexpr uid_t kNobody = 65534;
  const std::string site = top_ + "/site-run";
  ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
  ASSERT_EQ(chown(site.c_str(), kNobody, kNobody), 0);
  const std::string config = top_ + "/trvk.conf";
  std::ofstream(config) << "# the site\nTRVK_RUNTIME_DIR=" << site
                        << "\nTRVK_DUMP_DIR=" << top_ << "/site-dump\n";
  ASSERT_EQ(chmod(config.c_str(), 0644), 0);
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  // setpriv gives up root's user, group and supplementary groups and then runs trvkctl. Without
  // --clear-groups the process would keep root's groups and pass checks that the real user would
  // not.
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             TRVKCTL_BINARY};
  const auto nobody = [&](std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), asNobody.begin(), asNobody.end());
    return runProcess("/usr/bin/setpriv", args, env);
  };
  // The web server's side: the application starts as nobody in the site's folder.
  ProcessRun run = nobody({"send", path}, {"TRVK_RUNTIME_DIR=" + site, "PATH=/usr/bin:/bin"});
  ASSERT_EQ(run.status, kExitOk) << run.err;

  const std::vector<std::string> siteEnv = {"TRVK_CONFIG=" + config, "PATH=/usr/bin:/bin"};
  // Taken after the application has started, so that the files it made are part of the picture and
  // only changes by the list commands count.
  const std::vector<std::string> before = treeOf(top_);
  // These are the folders used when nothing else names one. They may already exist on the machine,
  // so the test asks whether their presence changed and not whether they are absent.
  const bool rootFolder = exists("/tmp/trvk-0"), nobodyFolder = exists("/tmp/trvk-65534");
  const ProcessRun byRoot = runProcess(TRVKCTL_BINARY, {"list"}, siteEnv);
  const ProcessRun byNobody = nobody({"list"}, siteEnv);
  const ProcessRun json = runProcess(TRVKCTL_BINARY, {"list", "--json"}, siteEnv);
  for (const ProcessRun* r : {&byRoot, &byNobody, &json}) {
    EXPECT_EQ(r->status, kExitOk) << r->err;
    EXPECT_NE(r->out.find(path), std::string::npos) << r->out << r->err;
  }
  EXPECT_EQ(treeOf(top_), before);
  EXPECT_EQ(exists("/tmp/trvk-0"), rootFolder);
  EXPECT_EQ(exists("/tmp/trvk-65534"), nobodyFolder);

  // Root ends it as its owner would.
  run = runProcess(TRVKCTL_BINARY, {"quit", "--all"}, siteEnv);
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_NE(run.out.find(path + "): quit"), std::string::npos) << run.out;
}

TEST_F(TrvkctlTest, ListMakesNoFolderWhereTheSiteHasNoneYet) {
  const std::string site = top_ + "/not-yet";
  const std::string config = top_ + "/trvk.conf";
  std::ofstream(config) << "TRVK_RUNTIME_DIR=" << site << "\n";
  ASSERT_EQ(chmod(config.c_str(), 0644), 0);
  const std::vector<std::string> before = treeOf(top_);
  const bool ownFolder = exists("/tmp/trvk-" + std::to_string(geteuid()));
  // Even the commands that change things, quit and clean, count a missing runtime folder as an
  // empty registry: they succeed and leave the tree as it was.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"list", "--json"}, {"metrics"}, {"quit", "--all"},
        {"clean"}}) {
    SCOPED_TRACE(command[0]);
    const ProcessRun run =
        runProcess(TRVKCTL_BINARY, command, {"TRVK_CONFIG=" + config, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.status, kExitOk) << run.err;
  }
  EXPECT_EQ(runProcess(TRVKCTL_BINARY, {"list"}, {"TRVK_CONFIG=" + config}).out,
            "no registered applications\n");
  EXPECT_EQ(treeOf(top_), before);
  EXPECT_EQ(exists("/tmp/trvk-" + std::to_string(geteuid())), ownFolder);
  // Root makes no site folder: it would be root's, and the site's trvk
  // would refuse it.
  if (geteuid() == 0) {
    const ProcessRun send = runProcess(TRVKCTL_BINARY, {"send", top_ + "/docs/Echo.acgi"},
                                       {"TRVK_CONFIG=" + config, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(send.status, kExitFailed);
    EXPECT_NE(send.err.find("the site's runtime folder " + site + " does not exist"),
              std::string::npos)
        << send.err;
  }
  // The variable still comes first.
  EXPECT_EQ(runProcess(TRVKCTL_BINARY, {"list"},
                       {"TRVK_CONFIG=" + config, "TRVK_RUNTIME_DIR=" + top_ + "/given"})
                .status,
            kExitOk);
  // Checked last so that it covers every run above, the refused send included.
  EXPECT_FALSE(exists(site));
}

TEST_F(TrvkctlTest, ASiteFileOthersMayWriteIsNotUsed) {
  const std::string config = top_ + "/trvk.conf";
  std::ofstream(config) << "TRVK_RUNTIME_DIR=" << top_ << "/elsewhere\n";
  // The content is well formed and would be followed if the file were accepted. The umask would
  // take write bits from a new file, so the mode is set outright.
  ASSERT_EQ(chmod(config.c_str(), 0666), 0);
  const ProcessRun run = runProcess(
      TRVKCTL_BINARY, {"list"},
      {"TRVK_CONFIG=" + config, "XDG_RUNTIME_DIR=" + top_, "PATH=/usr/bin:/bin"});
  EXPECT_NE(run.err.find("the site file " + config + " is no regular file of root's"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(exists(top_ + "/elsewhere"));
}

// The site file the package installs names the folders the snippets and
// the units give trvk, so that trvkctl finds what the web server's trvk
// made; the units load it.
TEST(SiteFileTest, TheShippedFileNamesTheFoldersTheDeployFilesGiveTrvk) {
  const std::string deploy = std::string(TRVK_SOURCE_DIR) + "/deploy";
  SiteConfig site;
  std::string why;
  ASSERT_TRUE(parseSiteConfig(trvk::testing::readFile(deploy + "/trvk/trvk.conf"), &site, &why))
      << why;
  EXPECT_EQ(site.runtimeDir, "/run/trvk-www-data");
  EXPECT_EQ(site.dumpDir, std::string(kDumpFolder));
  // The log folder is found as trvk finds it, the same for every way in.
  EXPECT_EQ(site.logDir, "");
  // Counts the lines that name one of the variables. Without a minimum, a deploy folder that had
  // moved or been emptied would pass the loop with nothing compared.
  int named = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(deploy)) {
    if (!item.is_regular_file()) continue;
    std::istringstream text(trvk::testing::readFile(item.path().string()));
    for (std::string line; std::getline(text, line);) {
      if (line.empty() || line.front() == '#') continue;
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"TRVK_RUNTIME_DIR", site.runtimeDir},
            {"TRVK_DUMP_DIR", site.dumpDir}, {"TRVK_LOG_DIR", site.logDir}}) {
        if (line.find(name) == std::string::npos) continue;
        ++named;
        EXPECT_NE(line.find(value), std::string::npos) << item.path() << ": " << line;
      }
    }
  }
  EXPECT_GT(named, 4);
  // The newlines at both ends make this a match of the whole line. In systemd the minus before the
  // path lets the unit start even when the file is absent.
  for (const char* unit : {"trvk-fastcgi.service", "trvk-clean.service"}) {
    EXPECT_NE(trvk::testing::readFile(deploy + "/systemd/" + unit)
                  .find("\nEnvironmentFile=-/etc/trvk/trvk.conf\n"),
              std::string::npos)
        << unit;
  }
}

TEST_F(TrvkctlTest, TheRefusalNamesTheOwnerAndTheWayOut) {
  ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
  const ProcessRun run = trvkctl({"list"});
  // Put back before any check, so that the folder is acceptable again when TearDown walks the
  // registry.
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
  EXPECT_EQ(run.status, kExitFailed);
  const std::string me = "uid " + std::to_string(geteuid()) + " (" + userNameOf(geteuid()) + ")";
  // The entire error text is compared, so a change to its wording or to the order in which the
  // folders are tried has to be made here as well.
  EXPECT_EQ(run.err, "trvkctl: runtime folder " + runtime_ +
                         " is open to group or others (mode 0755); owner " + me +
                         "; set TRVK_RUNTIME_DIR to a folder of " + me +
                         " outside /tmp, mode 0700\n"
                         "trvkctl: the runtime folder is $TRVK_RUNTIME_DIR; when that is unset, "
                         "the one the site file /etc/trvk/trvk.conf names, else "
                         "$XDG_RUNTIME_DIR/trvk when that is a private folder of this user, else "
                         "/tmp/trvk-<uid>\n");
}

TEST_F(TrvkctlTest, EveryCommandRefusesAnUntrustedRuntimeFolder) {
  const std::string path = install(TRVK_ECHO_BINARY, "Echo.acgi");
  const std::string link = top_ + "/link";
  ASSERT_EQ(symlink(runtime_.c_str(), link.c_str()), 0);
  struct Folder {
    std::string value;
    mode_t mode;
    const char* reason;
  };
  // The mode is always set on runtime_, whichever path the row uses. In the second row the target
  // of the link is therefore in order and the link alone is the reason; in the third the value is
  // refused by its form.
  const Folder folders[] = {
      {runtime_, 0755, "is open to group or others"},
      {link, 0700, "is a symbolic link"},
      {"relative/run", 0700, "is not an absolute path"},
  };
  const std::vector<std::string> commands[] = {
      {"list"}, {"clean"}, {"quit", "--all"}, {"send", path}};
  for (const Folder& folder : folders) {
    ASSERT_EQ(chmod(runtime_.c_str(), folder.mode), 0);
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(folder.reason + (" " + command[0]));
      const ProcessRun run =
          runProcess(TRVKCTL_BINARY, command,
                     {"TRVK_RUNTIME_DIR=" + folder.value, "PATH=/usr/bin:/bin"});
      EXPECT_EQ(run.status, kExitFailed);
      EXPECT_NE(run.err.find(folder.reason), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;
    }
  }
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
  // The refused sends must not have launched anything. The mode is restored first, because this
  // walk goes through the same folder.
  EXPECT_TRUE(applications().empty());
}

}  // namespace
}  // namespace trvk::ctl
