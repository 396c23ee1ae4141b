/*
 * Builds requests with fillRequest, resolves them and compares the application path, the launch
 * flags and the refusals with what the tables expect. The first tests use made-up paths and need
 * no files. The two fixtures build real folders in a scratch directory, because splitting a path,
 * following links and finding a bundle's executable all depend on what the file system holds.
 * Entries are checked by reading the whole dump log before and after a resolution. ConfinementTest
 * keeps its Services as a member, so that a test can exchange a function before it resolves.
 */
#include "target/target_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "diag/dump_log.h"
#include "platform/executable.h"
#include "platform/file_manager.h"
#include "platform/file_system.h"
#include "platform/scratch_dir.h"
#include "target/test_request.h"
#include "tests/support/dump_entry_check.h"

namespace trvk {
namespace {

using testing::fillRequest;
using testing::heapServices;

// One request and what its resolution must leave. The query and the body are optional, so that an
// absent one stays distinct from an empty one. In these tables newInstance is false where the
// final appPath holds ".acgi" in any case of letters, and reuseRunning is true where
// connectNR.trvk found an appName or the searched argument text holds noReopen.
struct Case {
  std::string path;
  std::string method;
  std::optional<std::string> query;
  std::optional<std::string> body;  // absent: no CONTENT_LENGTH
  std::string appPath;
  bool newInstance;
  bool reuseRunning;
};

// No settings are passed, so resolveTarget takes siteSettings(), read from the environment of the
// test process. With TRVK_DOCUMENT_ROOTS set there to folders that do not hold these paths, the
// check of pathRefused would fail.
void runCase(const Case& c) {
  RequestState state;
  fillRequest(state, c.path, c.method, c.query, c.body);
  resolveTarget(state, heapServices());
  // The rows of a table share these checks, so the label tells which request failed.
  const std::string label = c.path + " " + c.method + " " + c.query.value_or("(no query)") +
                            " / " + c.body.value_or("(no body)");
  EXPECT_EQ(state.appPathText(), c.appPath) << label;
  EXPECT_EQ(state.newInstance, c.newInstance) << label;
  EXPECT_EQ(state.reuseRunning, c.reuseRunning) << label;
  EXPECT_FALSE(state.pathRefused) << label;
}

// The value is written where the endpoint's name starts. "/web/docs/connect.trvk" has 22
// characters and the name 12, so "Report.app" goes to position 10. With "myconnect.trvk" the
// position is 12, which leaves "my" in front of the value. connectNR.trvk asks for reuse when it
// finds an appName; with the marker in its place the flag stays off.
TEST(ResolveTargetTest, EndpointsTakeTheApplicationFromTheRequest) {
  const std::string marker = std::string("/web/docs/") + kAppNameMissing;
  const Case cases[] = {
      {"/web/docs/connect.trvk", "GET", "appName=Report.app", {}, "/web/docs/Report.app", true,
       false},
      // noReopen asks for reuse; the launcher still starts a new instance.
      {"/web/docs/connect.trvk", "GET", "appName=Report.app&noReopen", {},
       "/web/docs/Report.app", true, true},
      {"/web/docs/connect.trvk", "GET", "appName=Tool.acgi", {}, "/web/docs/Tool.acgi", false,
       false},
      {"/web/docs/connectNR.trvk", "POST", {}, "x=1&appName=Tool.acgi", "/web/docs/Tool.acgi",
       false, true},
      {"/web/docs/connectNR.trvk", "GET", "appName=Report.app", {}, "/web/docs/Report.app", true,
       true},
      // Without appName the marker stands in its place, and only the request's
      // own noReopen decides the reuse.
      {"/web/docs/connectNR.trvk", "GET", "x=1", {}, marker, true, false},
      {"/web/docs/connectNR.trvk", "GET", "x=1&noReopen", {}, marker, true, true},
      {"/web/docs/connect.trvk", "GET", {}, {}, marker, true, false},
      {"/web/docs/connect.trvk", "POST", "appName=Tool.acgi", {}, marker, true, false},
      {"/web/docs/CONNECT.TRVK", "GET", "appName=Report.app", {}, "/web/docs/Report.app", true,
       false},
      {"/web/docs/ConnectNr.Trvk", "GET", "appName=Tool.acgi", {}, "/web/docs/Tool.acgi", false,
       true},
      // Only the final characters are the endpoint's name.
      {"/web/docs/myconnect.trvk", "GET", "appName=Report.app", {}, "/web/docs/myReport.app",
       true, false},
      {"/web/docs/myconnectNR.trvk", "GET", "appName=Report.app", {}, "/web/docs/myReport.app",
       true, true},
      // Nothing is decoded; an empty value leaves the folder.
      {"/web/docs/connect.trvk", "GET", "appName=My%20Tool.app", {}, "/web/docs/My%20Tool.app",
       true, false},
      {"/web/docs/connect.trvk", "GET", "appName=", {}, "/web/docs/", true, false},
      {"/web/docs/connect.trvk", "GET", "appName&x=1", {}, "/web/docs/", true, false},
      // A value with a single dot segment or dots inside a name stays.
      {"/web/docs/connect.trvk", "GET", "appName=./a..b/...", {}, "/web/docs/./a..b/...", true,
       false},
  };
  for (const Case& c : cases) runCase(c);
}

// A bare "connect.trvk" fails the endpoint test, which wants a character in front of the name, and
// then loses its suffix like another path: 12 - 5 leaves the 7 characters of "connect". ".trvk" is
// too short even for that and stays. "/web/x.acgi/tool" stays whole as long as the machine has no
// such file, yet counts as an applet, since ".acgi" is looked for in the whole path.
TEST(ResolveTargetTest, OtherPathsAndTheSuffix) {
  const Case cases[] = {
      {"/web/docs/run.trvk", "GET", "x=1", {}, "/web/docs/run", true, false},
      {"/web/docs/run.TRVK", "GET", "x=1", {}, "/web/docs/run", true, false},
      // A name with nothing in front of it is no endpoint and no suffix.
      {"connect.trvk", "GET", "appName=Report.app", {}, "connect", true, false},
      {"connectNR.trvk", "GET", "appName=Report.app", {}, "connectNR", true, false},
      {".trvk", "GET", {}, {}, ".trvk", true, false},
      {"x.trvk", "GET", {}, {}, "x", true, false},
      {"/web/docs/Applet.acgi", "GET", {}, {}, "/web/docs/Applet.acgi", false, false},
      {"/web/docs/APPLET.ACGI", "GET", "noReopen", {}, "/web/docs/APPLET.ACGI", false, true},
      {"/web/x.acgi/tool", "GET", {}, {}, "/web/x.acgi/tool", false, false},
      {"/web/docs/Report.app", "GET", "appName=Other.app", {}, "/web/docs/Report.app", true,
       false},
      {"", "GET", "noReopen", {}, "", true, true},
      {"", "POST", {}, {}, "", true, false},
  };
  for (const Case& c : cases) runCase(c);
}

// The presence of the name decides, not its value: resolveTarget asks getArgValue for noReopen
// without a place for the value, so "noReopen=0" turns reuse on too. The name must match whole but
// in any case of letters. The applet path is the same in all rows, so that reuseRunning alone
// varies.
TEST(ResolveTargetTest, NoReopenComesFromTheRequestsOwnArgumentText) {
  const char* applet = "/web/docs/Applet.acgi";
  const Case cases[] = {
      {applet, "GET", "noReopen=0", {}, applet, false, true},
      {applet, "GET", "noReopen=", {}, applet, false, true},
      {applet, "GET", "x=1&NOREOPEN=yes", {}, applet, false, true},
      {applet, "GET", "noReopenX", {}, applet, false, false},
      {applet, "GET", "mynoReopen", {}, applet, false, false},
      // GET searches the query alone, every other method the body alone.
      {applet, "GET", "x=1", "noReopen", applet, false, false},
      {applet, "get", "noReopen", "x=1", applet, false, true},
      {applet, "POST", "noReopen", "x=1", applet, false, false},
      {applet, "POST", "x=1", "x=1&noReopen", applet, false, true},
      {applet, "HEAD", {}, {}, applet, false, false},
  };
  for (const Case& c : cases) runCase(c);
}

// Of the 2000 characters 1024 are kept, so the path becomes 3 + 1024 = 1027 long. The limit handed
// to getArgValue makes this cut; the bound in writePathAt would make a further one if the buffer
// had less room.
TEST(ResolveTargetTest, LongAppNameIsCutInsideThePathBuffer) {
  const std::string value(2000, 'a');
  RequestState state;
  fillRequest(state, "/w/connect.trvk", "GET", "appName=" + value + "&x=1", std::nullopt);
  resolveTarget(state, heapServices());
  EXPECT_EQ(state.appPathText(), "/w/" + value.substr(0, kMaxAppNameLength));
  // Strictly less, because the NUL behind the path needs a byte of the buffer as well.
  EXPECT_LT(state.appPathLength(), state.appPathSize);

  // The same from the longer endpoint name.
  RequestState nr;
  // This name also starts at position 3 (17 - 14), so the result is the same. Here the value ends
  // the argument text, while above another argument follows it.
  fillRequest(nr, "/w/connectNR.trvk", "POST", std::nullopt, "appName=" + value);
  resolveTarget(nr, heapServices());
  EXPECT_EQ(nr.appPathText(), "/w/" + value.substr(0, kMaxAppNameLength));
}

TEST(ResolveTargetTest, BodyWithNulBytesIsSearchedUpToItsFirstNul) {
  RequestState state;
  // The length is given because a view made from the literal alone would end at the NUL: 17 bytes
  // for the argument, 1 for the NUL and 8 for noReopen make 26.
  fillRequest(state, "/w/connect.trvk", "POST", std::nullopt,
              std::string_view("appName=Tool.acgi\0noReopen", 26));
  resolveTarget(state, heapServices());
  EXPECT_EQ(state.appPathText(), "/w/Tool.acgi");
  EXPECT_FALSE(state.reuseRunning);
  // The search ends at the NUL, but the body itself keeps its bytes behind it.
  EXPECT_EQ(state.bodyText->size(), 26u);
}

// A ".." counts where it is the whole value, starts it, ends it or stands between two slashes, and
// there are rows for each place. The false rows are near misses: in "a/..b" or "..." the dots are
// part of a longer name. So they are in "..\r", where the carriage return is a third character of
// the name.
TEST(HoldsParentSegmentTest, FindsOnlyWholeDotDotSegments) {
  const struct {
    const char* value;
    bool parent;
  } cases[] = {
      {"..", true},
      {"../run", true},
      {"../", true},
      {"a/..", true},
      {"/..", true},
      {"tools/../../run", true},
      {"a/../b", true},
      {"a//..//b", true},
      {"", false},
      {".", false},
      {"...", false},
      {"..a", false},
      {"a..", false},
      {"a/..b", false},
      {"a/b..", false},
      {"..b/c", false},
      {"a/.../b", false},
      {"./a/./b", false},
      {"%2e%2e/run", false},  // nothing is decoded, so this names a folder "%2e%2e"
      {"..\r", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsParentSegment(c.value), c.parent) << '"' << c.value << '"';
  }
}

// Reads the log anew at each call, so it holds what the resolution before it wrote. A log that
// cannot be opened gives the empty text, which serves as a "before" like another. The tests
// compare whole texts, so nothing else may write to this log between two calls.
std::string dumpText() {
  DumpLog log(dumpFolderPath());
  std::ifstream in(log.filePath(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value is judged by its text, not by where it leads: "a/.." ends in /web/docs itself and is
// refused all the same. The path is rewritten before the refusal, so both appPath and the entry
// name the refused target.
TEST(ResolveTargetTest, RequestPathLeavingItsFolderIsRefusedAndLogged) {
  const struct {
    const char* path;
    const char* query;
    const char* appPath;
  } cases[] = {
      {"/web/docs/connect.trvk", "appName=../run", "/web/docs/../run"},
      {"/web/docs/connect.trvk", "appName=..", "/web/docs/.."},
      {"/web/docs/connectNR.trvk", "x=1&appName=tools/../../etc/Tool.acgi",
       "/web/docs/tools/../../etc/Tool.acgi"},
      {"/web/docs/connectNR.trvk", "appName=a/..", "/web/docs/a/.."},
  };
  for (const auto& c : cases) {
    const std::string before = dumpText();
    RequestState state;
    fillRequest(state, c.path, "GET", c.query, std::nullopt);
    resolveTarget(state, heapServices());
    EXPECT_TRUE(state.pathRefused) << c.query;
    EXPECT_EQ(state.appPathText(), c.appPath) << c.query;
    // Comparing the whole log also catches a second entry. confineToDocumentRoots and
    // refuseOwnProgram return at once when pathRefused is set, so a refused request gets one
    // entry.
    EXPECT_EQ(dumpText(), before + "Error: refused application path: " + c.appPath + "\n")
        << c.query;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dumpText()));
  }
}

// In the last two rows appName is "../run" but the path is no endpoint, so the value is not read.
// The ".." in the third row belongs to the request path, to which holdsParentSegment is not
// applied.
TEST(ResolveTargetTest, PathsThatStayInsideTheirFolderLeaveNoEntry) {
  const struct {
    const char* path;
    const char* query;
  } cases[] = {
      {"/web/docs/connect.trvk", "appName=a..b/Tool.acgi"},
      {"/web/docs/connect.trvk", "x=1"},  // the marker
      // Only the endpoints take a path from the request.
      {"/web/docs/../docs/Applet.acgi", "appName=../run"},
      {"/web/docs/run.trvk", "appName=../run"},
  };
  for (const auto& c : cases) {
    const std::string before = dumpText();
    RequestState state;
    fillRequest(state, c.path, "GET", c.query, std::nullopt);
    resolveTarget(state, heapServices());
    EXPECT_FALSE(state.pathRefused) << c.path << "?" << c.query;
    EXPECT_EQ(dumpText(), before) << c.path << "?" << c.query;
  }
}

// An application followed by a path inside it, in a real folder: a path
// that names nothing is split behind its longest leading part whose last
// segment holds ".acgi" and that names an application; every other path
// resolves as it would without the split.
class ExtraPathTest : public ::testing::Test {
 protected:
  // Builds the tree the tables refer to. Bundle.acgi, Inner.acgi and Deeper.acgi have a
  // Contents/MacOS folder and so count as applications; plain.acgi has none and is just a folder
  // with such a name. Deeper.acgi lies inside Inner.acgi, so that a path can pass through two
  // applications.
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    docs = scratch / "docs";
    // Parents come before what they hold, since mkdir makes one level at a time; the empty name
    // makes docs itself.
    for (const char* folder :
         {"", "/Bundle.acgi", "/Bundle.acgi/Contents", "/Bundle.acgi/Contents/MacOS",
          "/plain.acgi", "/tools", "/tools/Inner.acgi", "/tools/Inner.acgi/Contents",
          "/tools/Inner.acgi/Contents/MacOS", "/tools/Inner.acgi/Deeper.acgi",
          "/tools/Inner.acgi/Deeper.acgi/Contents",
          "/tools/Inner.acgi/Deeper.acgi/Contents/MacOS"}) {
      ASSERT_EQ(mkdir((docs + folder).c_str(), 0700), 0) << folder;
    }
    // The files need no execute permission here: applicationEnd asks whether an item is a regular
    // file, not whether it can run.
    write("/Api.acgi", "#!/bin/sh\n");
    write("/Upper.ACGI", "#!/bin/sh\n");
    write("/Bundle.acgi/Contents/MacOS/Bundle", "#!/bin/sh\n");
    write("/Bundle.acgi/run", "#!/bin/sh\n");
    write("/plain.acgi/page.html", "<p>\n");
    write("/tools/Inner.acgi/Contents/MacOS/Inner", "#!/bin/sh\n");
    write("/tools/Inner.acgi/Deeper.acgi/Contents/MacOS/Deeper", "#!/bin/sh\n");
    write("/notes.txt", "text\n");
    // A config file whose own name holds ".acgi", so that the walk along a longer path finds it as
    // an application.
    write("/report.acgi", "trvk\nappName=Api.acgi&noReopen\nmode=report\n");
    // A pipe is neither a regular file nor a folder, so the walk must stop at it although its name
    // holds ".acgi".
    ASSERT_EQ(mkfifo((docs + "/pipe.acgi").c_str(), 0600), 0);
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before a resolution looks at it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(docs + name) << text;
  }
  RequestState resolve(const std::string& path, const std::string& query = "") {
    RequestState state;
    fillRequest(state, path, "GET", query, std::nullopt);
    resolveTarget(state, heapServices());
    return state;
  }

  testing::ScratchDir scratch;
  std::string docs;
};

// The walk tries the parts that end in front of a '/'. For "/Bundle.acgi/Contents/MacOS/Bundle/x"
// it notes Bundle.acgi, goes on through the folders and stops at the file Bundle, whose name holds
// no ".acgi", so the noted end stands. "/Api.acgi/" names nothing, because a file stands where the
// slash wants a folder, and is split; "/Bundle.acgi/" names a folder and stays.
// "/Bundle.acgi/run.trvk" stays unsplit because the file "run" exists without the suffix.
TEST_F(ExtraPathTest, TheApplicationIsTheLongestLeadingPartThatNamesOne) {
  const struct {
    const char* path;
    const char* appPath;
    bool newInstance;
  } cases[] = {
      {"/Api.acgi/items/3", "/Api.acgi", false},
      {"/Api.acgi/", "/Api.acgi", false},
      {"/Upper.ACGI/x", "/Upper.ACGI", false},  // the .acgi test ignores case
      {"/Bundle.acgi/items/3", "/Bundle.acgi", false},
      {"/Bundle.acgi/Contents/MacOS/Bundle/x", "/Bundle.acgi", false},
      {"/tools/Inner.acgi/a/b", "/tools/Inner.acgi", false},
      {"/tools/Inner.acgi/Deeper.acgi/a", "/tools/Inner.acgi/Deeper.acgi", false},
      {"/Api.acgi/run.trvk", "/Api.acgi", false},
      {"/Api.acgi//x", "/Api.acgi", false},
      // Paths that name something, or whose rewritten form does, stay as
      // they were.
      {"/Api.acgi", "/Api.acgi", false},
      {"/Bundle.acgi/", "/Bundle.acgi/", false},
      {"/Bundle.acgi/run", "/Bundle.acgi/run", false},
      {"/Bundle.acgi/run.trvk", "/Bundle.acgi/run", false},
      {"/plain.acgi/page.html", "/plain.acgi/page.html", false},
      // No leading part names an application: as without the split, and
      // the launch answers 404.
      {"/plain.acgi/gone.html", "/plain.acgi/gone.html", false},
      {"/notes.txt/x", "/notes.txt/x", true},
      {"/Missing.acgi/x", "/Missing.acgi/x", false},
      {"/tools/x", "/tools/x", true},
      {"/pipe.acgi/x", "/pipe.acgi/x", false},
      {"/run.trvk", "/run", true},
  };
  for (const auto& c : cases) {
    const RequestState state = resolve(docs + c.path);
    EXPECT_EQ(state.appPathText(), docs + c.appPath) << c.path;
    EXPECT_EQ(state.newInstance, c.newInstance) << c.path;
    EXPECT_FALSE(state.reuseRunning) << c.path;
    // This holds for "/pipe.acgi/x" too: the request path itself names nothing, and the walk that
    // meets the pipe sets no flag.
    EXPECT_FALSE(state.specialItem) << c.path;
  }
}

// The path is first cut to /report.acgi, and the config file found there then puts Api.acgi in its
// place. Its noReopen gives the reuse, as the request has none, and its mode=report goes in front
// of the request's own query.
TEST_F(ExtraPathTest, AConfigFileInTheApplicationsPlaceCountsAsAskedForDirectly) {
  const RequestState state = resolve(docs + "/report.acgi/items", "page=2");
  EXPECT_EQ(state.appPathText(), docs + "/Api.acgi");
  EXPECT_TRUE(state.reuseRunning);
  EXPECT_EQ(state.queryText, "mode=report&page=2");
}

// The endpoints take the application from the request, whatever the path
// names.
TEST_F(ExtraPathTest, EndpointsAreNeverSplit) {
  // Api.acgi is a file, so this path names nothing and would qualify for a split. resolveTarget
  // tests for endpoints first, and so the value replaces the endpoint's name instead.
  const RequestState state = resolve(docs + "/Api.acgi/connect.trvk", "appName=Other.acgi");
  EXPECT_EQ(state.appPathText(), docs + "/Api.acgi/Other.acgi");
}

// A site confined to its document root, in real folders: docs/ holds the
// applications, outside/ beside it an application no request may reach.
class ConfinementTest : public ::testing::Test {
 protected:
  // Lays out docs/ as the root, with outside/ and store/ beside it and links that lead from docs/
  // to both. The tests make their further bundles and files themselves.
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    // The scratch folder may itself lie behind a link. The expected entries spell out real paths,
    // so top has to be one, or the comparisons would fail on such a machine. realpath allocates
    // the result, hence the free.
    char* real = realpath(scratch.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    top = real;
    free(real);
    docs = top + "/docs";
    for (const char* folder : {"/docs", "/docs/uploads", "/docs/tools", "/outside", "/store"})
      ASSERT_EQ(mkdir((top + folder).c_str(), 0700), 0) << folder;
    write("/outside/Evil.acgi", "#!/bin/sh\n");
    write("/docs/Echo.acgi", "#!/bin/sh\n");
    write("/docs/tools/Tool.acgi", "#!/bin/sh\n");
    // A config file in an uploads folder that climbs out, and one in a
    // folder that is a link to storage outside, whose ".." climbs from there.
    write("/docs/uploads/pic.trvk", "trvk\nappName=../../outside/Evil.acgi\n\n");
    // Reached as docs/shared/pic.trvk, its appName gives docs/shared/../outside/Evil.acgi. The
    // system follows the link to store/ before it takes the "..", so this leads to outside/ beside
    // docs/, not to a folder inside docs/.
    write("/store/pic.trvk", "trvk\nappName=../outside/Evil.acgi\n\n");
    write("/docs/uploads/own.trvk", "trvk\nappName=../Echo.acgi&noReopen\n\n");
    // The targets are relative to the folder that holds the link. New.acgi points at a file that
    // is not made. The first pair is written out so that the braced ones behind it take its type.
    for (const auto& [name, target] : {std::pair{"/docs/shared", "../store"},
                                       {"/docs/link", "../outside"},
                                       {"/docs/Alias.acgi", "../outside/Evil.acgi"},
                                       {"/docs/Inner.acgi", "tools/Tool.acgi"},
                                       {"/docs/New.acgi", "../outside/New.acgi"},
                                       {"/docslink", "docs"}}) {
      ASSERT_EQ(symlink(target, (top + name).c_str()), 0) << name;
    }
    // Confinement needs both functions: without realPath a confined site refuses the application
    // path as unknown, and without findExecutable a bundle's executable is not looked at.
    services = heapServices();
    services.realPath = realPathOf;
    services.findExecutable = locateExecutable;
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(top + name) << text;
  }
  // The settings are passed in, so the environment of the test process has no say here.
  RequestState resolve(const std::string& path, const std::string& query,
                       const SiteSettings& settings) {
    RequestState state;
    fillRequest(state, path, "GET", query, std::nullopt);
    resolveTarget(state, services, settings);
    return state;
  }

  testing::ScratchDir scratch;
  std::string top, docs;
  Services services;
};

// The rows reach outside/ through config files, linked folders, a linked file, a split path and an
// endpoint. "link/Evil.acgi" holds no "..", so the endpoint accepts it and the real path alone
// refuses it. Gone.acgi shows that a missing file in a real folder still has a real path.
// docs-other shares its first letters with the root docs and must not pass for a part of it. An
// empty real stands for an entry without the bracketed real path.
TEST_F(ConfinementTest, ATargetWhoseRealPathLeavesTheRootsIsRefusedWithItsEntry) {
  const SiteSettings confined = readSiteSettings(docs.c_str(), nullptr);
  const std::string evil = top + "/outside/Evil.acgi";
  const struct {
    std::string path, query;
    std::string appPath;  // what the entries name
    std::string real;     // its real path, when it differs
  } cases[] = {
      {docs + "/uploads/pic.trvk", "", docs + "/uploads/../../outside/Evil.acgi", evil},
      {docs + "/shared/pic.trvk", "", docs + "/shared/../outside/Evil.acgi", evil},
      {docs + "/link/Evil.acgi", "", docs + "/link/Evil.acgi", evil},
      {docs + "/Alias.acgi", "", docs + "/Alias.acgi", evil},
      {docs + "/Alias.acgi/x", "", docs + "/Alias.acgi", evil},
      {docs + "/connectNR.trvk", "appName=link/Evil.acgi", docs + "/link/Evil.acgi", evil},
      {docs + "/link/Gone.acgi", "noReopen", docs + "/link/Gone.acgi", top + "/outside/Gone.acgi"},
      {top + "/outside/Evil.acgi", "", evil, ""},
      {top + "/docs-other/Echo.acgi", "", top + "/docs-other/Echo.acgi", ""},
  };
  for (const auto& c : cases) {
    const std::string before = dumpText();
    const RequestState state = resolve(c.path, c.query, confined);
    EXPECT_TRUE(state.pathRefused) << c.path;
    EXPECT_EQ(state.appPathText(), c.appPath) << c.path;
    EXPECT_EQ(dumpText(), before + "Error: outside the document roots: " + c.appPath +
                              (c.real.empty() ? "" : " (real path " + c.real + ")") + "\n")
        << c.path;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dumpText()));
  }
  // A link that leads nowhere yet could lead anywhere once its target is made.
  const std::string before = dumpText();
  // Unlike Gone.acgi, New.acgi exists as a link and its target is missing; no real path is given
  // for it, and an unknown one is refused.
  EXPECT_TRUE(resolve(docs + "/New.acgi", "", confined).pathRefused);
  EXPECT_EQ(dumpText(), before + "Error: outside the document roots: " + docs +
                            "/New.acgi (its real path is unknown)\n");
  EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dumpText()));
}

// Each request is resolved without roots first, and that result is what the confined one must
// equal. "docs/" works because the root is resolved before the comparison. The list with an
// absent, an empty and a relative folder in front shows that these do not end the search. "/" has
// its own branch in liesInDocumentRoots, since the test for a '/' behind the prefix would fail for
// it.
TEST_F(ConfinementTest, WhatLiesInTheRootsResolvesAsWithoutThem) {
  const SiteSettings unconfined = readSiteSettings(nullptr, nullptr);
  const SiteSettings settings[] = {
      readSiteSettings(docs.c_str(), nullptr),
      readSiteSettings((docs + "/").c_str(), nullptr),
      readSiteSettings((top + "/docslink").c_str(), nullptr),  // a root behind a link
      readSiteSettings(("/trvk-no-such-root::relative:" + docs).c_str(), nullptr),
      readSiteSettings("/", nullptr),
  };
  const struct {
    std::string path, query;
  } cases[] = {
      {docs + "/Echo.acgi", ""},
      {docs + "/Inner.acgi", ""},  // a link that stays inside
      {docs + "/uploads/own.trvk", ""},
      {docs + "/connectNR.trvk", "appName=tools/Tool.acgi"},
      {docs + "/Echo.acgi/items/3", ""},
      // Gone, or never there: the launch answers for it as without roots.
      {docs + "/Gone.acgi", "noReopen"},
      {docs + "/connect.trvk", "x=1"},
  };
  for (const SiteSettings& s : settings) {
    for (const auto& c : cases) {
      // Taken before both resolutions, so an entry from either one fails the last check.
      const std::string before = dumpText();
      const RequestState expected = resolve(c.path, c.query, unconfined);
      const RequestState state = resolve(c.path, c.query, s);
      EXPECT_FALSE(state.pathRefused) << c.path;
      EXPECT_EQ(state.appPathText(), expected.appPathText()) << c.path;
      EXPECT_EQ(state.newInstance, expected.newInstance) << c.path;
      EXPECT_EQ(state.reuseRunning, expected.reuseRunning) << c.path;
      EXPECT_EQ(dumpText(), before) << c.path;
    }
  }
  // Without roots nothing is confined.
  EXPECT_FALSE(resolve(docs + "/link/Evil.acgi", "", unconfined).pathRefused);
  // Without roots a ".." in a config file's appName does not set pathRefused, unlike one in an
  // endpoint's value.
  EXPECT_FALSE(resolve(docs + "/uploads/pic.trvk", "", unconfined).pathRefused);
}

// The looks a resolution makes, by path.
std::map<std::string, int>* gLooks = nullptr;
// Counts a look under the exact text of its path, before the call, so that failed looks count too.
// While gLooks is null it just passes the call on.
int countedStat(const char* path, struct stat* item) {
  if (gLooks != nullptr) ++(*gLooks)[path];
  return statItem(path, item);
}

// A resolution looks at the request path once: whether it names anything
// is what the config-file check's look at it found.
TEST_F(ConfinementTest, AResolutionLooksAtTheRequestPathOnce) {
  services.statItem = countedStat;
  // The first look is made by different functions: applyConfigFile without the setting,
  // refuseConfigFile with it. Both have to fill the PathLook that the later steps use.
  const SiteSettings ways[] = {readSiteSettings(nullptr, nullptr),
                               readSiteSettings(nullptr, "1")};
  // A file, a missing item, a path to be split, a config file and a folder take different ways
  // through resolveTarget. Looks at the leading parts of a split path are counted under their own
  // texts.
  const std::string paths[] = {docs + "/Echo.acgi", docs + "/Gone.acgi",
                               docs + "/Echo.acgi/items/3", docs + "/uploads/own.trvk",
                               docs + "/tools"};
  for (const SiteSettings& way : ways) {
    for (const std::string& path : paths) {
      std::map<std::string, int> looks;
      gLooks = &looks;
      resolve(path, "", way);
      // Reset before looks goes out of scope, so that the global does not keep a pointer to a dead
      // map.
      gLooks = nullptr;
      // A path that was not looked at gives 0 here, so the check asks for exactly one look, not
      // for at most one.
      EXPECT_EQ(looks[path], 1) << path;
    }
  }
}

// The site counts as confined as soon as the setting is not empty. "docs" and ":" leave no folder
// in the list, and with nothing to lie in, each application is refused.
TEST_F(ConfinementTest, ASettingWithoutAUsableRootOrARealPathLaunchesNothing) {
  const std::string echo = docs + "/Echo.acgi";
  for (const char* roots : {"docs", ":", "/trvk-no-such-root"}) {
    EXPECT_TRUE(resolve(echo, "", readSiteSettings(roots, nullptr)).pathRefused) << roots;
  }
  // A copy, so that the fixture's own services stay whole. The root is a good one here, so the
  // refusal comes from the failing realPath alone.
  Services failing = services;
  failing.realPath = [](const char*, std::string*) -> OSErr { return ioErr; };
  RequestState state;
  fillRequest(state, echo, "GET", "", std::nullopt);
  const std::string before = dumpText();
  resolveTarget(state, failing, readSiteSettings(docs.c_str(), nullptr));
  EXPECT_TRUE(state.pathRefused);
  EXPECT_EQ(dumpText(), before + "Error: outside the document roots: " + echo +
                            " (its real path is unknown)\n");
  EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dumpText()));
}

// A bundle runs the file in its Contents/MacOS: one that is a link out of
// the roots is refused like a link in the application's place.
TEST_F(ConfinementTest, ABundleWhoseExecutableLeadsOutIsRefused) {
  // Two bundles of the same shape: Linked.acgi gets a link as its executable, Own.acgi a file of
  // its own. The second shows that the link causes the refusal, not the bundle.
  for (const char* bundle : {"/docs/Linked.acgi", "/docs/Own.acgi"}) {
    for (const char* folder : {"", "/Contents", "/Contents/MacOS"})
      ASSERT_EQ(mkdir((top + bundle + folder).c_str(), 0700), 0);
  }
  // Files made by write have no execute permission; it is set on the two that serve as a bundle's
  // executable.
  ASSERT_EQ(chmod((top + "/outside/Evil.acgi").c_str(), 0755), 0);
  // The four ".." lead from MacOS through Contents, Linked.acgi and docs up to top, where outside/
  // lies.
  ASSERT_EQ(symlink("../../../../outside/Evil.acgi",
                    (docs + "/Linked.acgi/Contents/MacOS/Linked").c_str()),
            0);
  write("/docs/Own.acgi/Contents/MacOS/Own", "#!/bin/sh\n");
  ASSERT_EQ(chmod((docs + "/Own.acgi/Contents/MacOS/Own").c_str(), 0755), 0);
  const SiteSettings confined = readSiteSettings(docs.c_str(), nullptr);

  const std::string before = dumpText();
  // The bundle's folder lies in the root and passes the first check. The refusal comes from the
  // second one, on the real path of its executable, which is why the entry names both.
  EXPECT_TRUE(resolve(docs + "/Linked.acgi", "", confined).pathRefused);
  EXPECT_EQ(dumpText(), before + "Error: outside the document roots: " + docs +
                            "/Linked.acgi (its executable " + docs +
                            "/Linked.acgi/Contents/MacOS/Linked, real path " + top +
                            "/outside/Evil.acgi)\n");
  EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dumpText()));
  EXPECT_FALSE(resolve(docs + "/Own.acgi", "", confined).pathRefused);
  EXPECT_FALSE(resolve(docs + "/Linked.acgi", "", SiteSettings{}).pathRefused);
}

// trvk's own program, reached through a link in the web space (lighttpd's
// .trvk-bin) or as a bundle's executable, is never launched, whether or not
// the site is confined to roots that hold it. This test's program stands in
// for trvk's: it is the process's own executable.
TEST_F(ConfinementTest, TheOwnProgramIsRefusedAsASpecialItemWithItsEntry) {
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  ASSERT_GT(length, 0);
  // readlink writes no NUL, so the string takes the length it returned.
  const std::string program(own, std::size_t(length));
  const std::string folder = program.substr(0, program.rfind('/'));
  const std::string name = program.substr(program.rfind('/') + 1);
  // The link leads to the program's folder, so the program gets a second path that differs from
  // its own. refuseOwnProgram compares device and inode, and the spelling of the path does not
  // matter.
  ASSERT_EQ(symlink(folder.c_str(), (docs + "/.trvk-bin").c_str()), 0);
  for (const char* part : {"/Self.acgi", "/Self.acgi/Contents", "/Self.acgi/Contents/MacOS"})
    ASSERT_EQ(mkdir((docs + part).c_str(), 0700), 0);
  ASSERT_EQ(symlink(program.c_str(), (docs + "/Self.acgi/Contents/MacOS/Self").c_str()), 0);
  // The program's folder has to be a root as well. Otherwise confineToDocumentRoots, which runs
  // first, would set pathRefused and the check for the own program would be skipped.
  const std::string rootsWithIt = docs + ":" + folder;
  const SiteSettings settings[] = {readSiteSettings(nullptr, nullptr),
                                   readSiteSettings(rootsWithIt.c_str(), nullptr)};
  const struct {
    std::string path, entry;
  } cases[] = {
      {docs + "/.trvk-bin/" + name, docs + "/.trvk-bin/" + name},
      {docs + "/Self.acgi", docs + "/Self.acgi (its executable " + docs +
                                "/Self.acgi/Contents/MacOS/Self)"},
  };
  for (const SiteSettings& site : settings) {
    for (const auto& c : cases) {
      const std::string before = dumpText();
      const RequestState state = resolve(c.path, "", site);
      // The two flags stay apart: the own program sets specialItem, while pathRefused belongs to
      // refused routes and paths.
      EXPECT_TRUE(state.specialItem) << c.path;
      EXPECT_FALSE(state.pathRefused) << c.path;
      EXPECT_EQ(dumpText(), before + "Error: trvk's own program is no application: " + c.entry +
                                "\n")
          << c.path;
      EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dumpText()));
    }
  }
  // Another program in the same place is no special item.
  EXPECT_FALSE(resolve(docs + "/Echo.acgi", "", settings[0]).specialItem);
}

// The four pieces of the setting are an absolute folder, a relative one, an empty one and another
// absolute one. The two absolute ones are kept in their order and as written, with the final
// slash, since they are resolved at the check.
TEST(SiteSettingsTest, ReadsTheRootsAndTheDirectPathsSetting) {
  const SiteSettings none = readSiteSettings(nullptr, nullptr);
  EXPECT_FALSE(none.confined);
  EXPECT_FALSE(none.directPathsOnly);
  // An empty value counts as not set, so it confines nothing; ":" in the test above does.
  EXPECT_FALSE(readSiteSettings("", "").confined);
  const SiteSettings some = readSiteSettings("/var/www/html:relative::/srv/site/", "1");
  EXPECT_TRUE(some.confined);
  EXPECT_EQ(some.documentRoots, (std::vector<std::string>{"/var/www/html", "/srv/site/"}));
  EXPECT_TRUE(some.directPathsOnly);
  // The value must be exactly "1": a space behind it or another word leaves the setting off.
  for (const char* off : {"0", "", "yes", "1 "}) {
    EXPECT_FALSE(readSiteSettings(nullptr, off).directPathsOnly) << off;
  }
}

// A site that serves direct paths only: the endpoints and config files,
// which take the application's name from the query or a file, are refused
// under the request's own path; every other path resolves as before.
TEST_F(ConfinementTest, DirectPathsOnlyRefusesTheEndpointsAndConfigFiles) {
  // The name does not end in ".trvk", yet the file is refused as a config file: its content makes
  // it one.
  write("/docs/report.cfg", "trvk\nappName=Echo.acgi\n\n");
  const SiteSettings direct = readSiteSettings(nullptr, "1");
  const struct {
    std::string path, query;
    std::string refused;  // the path the entries name; empty: not refused
  } cases[] = {
      {docs + "/connect.trvk", "appName=Echo.acgi", docs + "/connect.trvk"},
      {docs + "/connectNR.trvk", "appName=Echo.acgi", docs + "/connectNR.trvk"},
      {docs + "/CONNECT.TRVK", "", docs + "/CONNECT.TRVK"},
      {docs + "/uploads/own.trvk", "", docs + "/uploads/own.trvk"},
      {docs + "/report.cfg", "", docs + "/report.cfg"},
      {docs + "/report.cfg/x", "", ""},  // no ".acgi" in it: no split, nothing named
      {docs + "/Echo.acgi", "noReopen", ""},
      {docs + "/Echo.acgi/items", "", ""},
      {docs + "/run.trvk", "", ""},
  };
  // Refused rows keep the request's own path, without a value or the marker written into it,
  // because the route is refused before the query is read. The other rows must match a resolution
  // without the setting; "/run.trvk" still loses its suffix, as that takes no name from elsewhere.
  for (const auto& c : cases) {
    const std::string before = dumpText();
    const RequestState state = resolve(c.path, c.query, direct);
    EXPECT_EQ(state.pathRefused, !c.refused.empty()) << c.path;
    if (c.refused.empty()) {
      const RequestState expected = resolve(c.path, c.query, SiteSettings{});
      EXPECT_EQ(state.appPathText(), expected.appPathText()) << c.path;
      EXPECT_EQ(dumpText(), before) << c.path;
    } else {
      EXPECT_EQ(state.appPathText(), c.refused) << c.path;
      EXPECT_EQ(state.queryText, c.query) << c.path;  // nothing merged
      EXPECT_EQ(dumpText(),
                before + "Error: endpoints and config files are turned off: " + c.refused + "\n")
          << c.path;
    }
  }
  // A config file in an application's place, behind an extra path.
  write("/docs/cfg.acgi", "trvk\nappName=Echo.acgi\n\n");
  // The path names nothing and is split at cfg.acgi first; splitExtraPath then finds a config file
  // there and refuses it. So the path left behind is the file's, without "/items".
  const RequestState split = resolve(docs + "/cfg.acgi/items", "", direct);
  EXPECT_TRUE(split.pathRefused);
  EXPECT_EQ(split.appPathText(), docs + "/cfg.acgi");
}

}  // namespace
}  // namespace trvk
