// The failures that cannot be made to happen for real, reached through the
// test's own Services: each one's response bytes and dump-log entries.
#include "driver/request_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/dump_entry_check.h"
#include "tests/support/files.h"

#include "build_settings.h"
#include "diag/dump_log.h"

namespace trvk {
namespace {

using trvk::testing::readFile;

// Which allocation fails, by name; none when empty. The result buffer has
// an entry of its own.
std::optional<Allocation> gFailing;
bool gFailResultBuffer = false;
std::unique_ptr<char[]> failingAllocate(Allocation what, std::size_t size) {
  if (what == gFailing) return nullptr;
  return std::unique_ptr<char[]>(new char[size]);
}
ResultBuffer failingAllocateResult(std::size_t size) {
  if (gFailResultBuffer) return ResultBuffer();
  return ResultBuffer::allocate(size);
}

// A launch that always finds the application running.
OSStatus launchFound(const LSApplicationParameters*, ProcessSerialNumber* psn) {
  *psn = ProcessSerialNumber{0, 4242};
  return noErr;
}

// After a deploy whose new version exited before it registered: the
// instance of the version before is handed out.
OSStatus launchKeptTheVersionBefore(const LSApplicationParameters* params, ProcessSerialNumber* psn) {
  *psn = ProcessSerialNumber{0, 4242};
  if (params->outcome != nullptr) *params->outcome = {kLSApplicationExitedErr, false, 4242};
  return noErr;
}
OSErr exitedMomentsAgo(const std::string&, LaunchFailureRecord* record) {
  *record = {1700000000000, kLSApplicationExitedErr, 12, {}};
  return noErr;
}

// A send whose reply carries a text direct object.
OSErr sendAnswered(const AppleEvent*, AppleEvent* reply, AESendMode, long) {
  AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, reply);
  // Nine bytes, the text without its closing NUL; the answered request's Content-Length shows the
  // same 9.
  return AEPutParamPtr(reply, keyDirectObject, typeChar, "<p>hi</p>", 9);
}
// Fails without filling in the reply. The error code alone decides the status: errAETimeout
// becomes a 504, and connectionInvalid from sendClosed a 502.
OSErr sendTimedOut(const AppleEvent*, AppleEvent*, AESendMode, long) { return errAETimeout; }
OSErr sendClosed(const AppleEvent*, AppleEvent*, AESendMode, long) { return connectionInvalid; }

// A search that finds one running instance, and a send that records the
// entry it was handed.
RegisteredProcess gRunning;
OSErr searchFindsRunning(const std::string&, RegisteredProcess* entry) {
  *entry = gRunning;
  return noErr;
}
std::optional<RegisteredProcess> gHandedToSend;
OSErr sendRecordingRoute(const SendRoute& route, const AppleEvent* event, AppleEvent* reply,
                         AESendMode mode, long ticks) {
  if (route.entry != nullptr) gHandedToSend = *route.entry;
  return sendAnswered(event, reply, mode, ticks);
}

OSErr failCreateDesc(DescType, const void*, Size, AEDesc*) { return memFullErr; }
OSErr failCreateEvent(AEEventClass, AEEventID, const AEAddressDesc*, AEReturnID, AETransactionID,
                      AppleEvent*) {
  return memFullErr;
}
OSErr failCatalogInfo(const FSRef*, FSCatalogInfoBitmap, FSSpec*) { return fnfErr; }

// Fails the put of one keyword.
AEKeyword gFailKeyword = 0;
// Other keywords go to the real AEPutParamPtr, so the event is built as usual up to the chosen
// parameter and the failure is reported for that one.
OSErr putFailingOne(AppleEvent* event, AEKeyword keyword, DescType type, const void* data,
                    Size size) {
  if (keyword == gFailKeyword) return errAEWrongDataType;
  return AEPutParamPtr(event, keyword, type, data, size);
}

class RequestDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH", "PATH_TRANSLATED",
                             "DOCUMENT_ROOT", "HTTP_COOKIE", "REMOTE_HOST"}) {
      unsetenv(name);
    }
    // The launch is faked; the application path only has to exist.
    setenv("PATH_TRANSLATED", "/bin/sh", 1);
    setenv("REQUEST_METHOD", "POST", 1);
    services = systemServices();
    services.allocate = failingAllocate;
    services.allocateResult = failingAllocateResult;
    services.lsOpenApplication = launchFound;
    services.aeSendMessage = sendAnswered;
    gFailing.reset();
    gFailResultBuffer = false;
    gFailKeyword = 0;
    DumpLog own(dumpFolderPath());
    dumpPath = own.filePath();
    std::remove(dumpPath.c_str());
  }
  void TearDown() override { std::remove(dumpPath.c_str()); }

  // Runs one request with body on standard input; returns standard output.
  std::string run(const std::string& body = "") {
    // The size takes in the string's closing NUL, because fmemopen may refuse a size of 0 when the
    // body is empty. Mode r never writes, which makes the const_cast harmless.
    std::FILE* in = fmemopen(const_cast<char*>(body.data()), body.size() + 1, "r");
    char* outText = nullptr;
    std::size_t outSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    EXPECT_EQ(runRequest(services, in, out), 0);
    // open_memstream guarantees outText and outSize only after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller and is freed below.
    std::fclose(out);
    std::fclose(in);
    std::string text(outText, outSize);
    std::free(outText);
    return text;
  }

  Services services;
  std::string dumpPath;
};

// Whether docs/errors.md, the table an administrator reads, has a row for
// this failure: its status code, its message, and in its entries column the
// start of every entry the request wrote.
::testing::AssertionResult documented(const std::string& status, std::string_view message,
                                      std::string_view dump) {
  const std::string errors = readFile(std::string(TRVK_SOURCE_DIR) + "/docs/errors.md");
  const std::string row = "| " + status.substr(0, 3) + " | " + std::string(message) + " | ";
  for (std::size_t at = errors.find(row); at != std::string::npos; at = errors.find(row, at + 1)) {
    const std::string_view line =
        std::string_view(errors).substr(at, errors.find('\n', at) - at);
    std::string_view rest = dump;
    bool all = true;
    while (all && !rest.empty()) {
      const std::string_view entry = rest.substr(0, rest.find('\n'));
      for (const DumpEntryKind& kind : kDumpEntryKinds) {
        if (dumpEntryMessage(entry) == kind.message) {
          std::string_view start = kind.start;
          while (!start.empty() && start.back() == ' ') start.remove_suffix(1);
          all = line.find(start) != std::string_view::npos;
        }
      }
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
    if (all) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "docs/errors.md has no row " << row << " naming "
                                       << dump;
}

// The status appears twice, in the first line and in the Status header, and the length counts the
// message alone: 25 for "Error preparing post args".
std::string errorResponse(const std::string& status, std::string_view message) {
  return "HTTP/1.1 " + status + "\nStatus: " + status + "\nServer: " + versionBanner +
         "\nContent-Length: " + std::to_string(message.size()) + "\nContent-Type: text/html\n\n" +
         std::string(message);
}

TEST_F(RequestDriverTest, AnsweredRequestIsWrappedAndLeavesNoDumpEntry) {
  const std::string out = run();
  // A wrapped answer has no Status header, unlike the error responses.
  EXPECT_EQ(out, std::string("HTTP/1.0 200 OK\nServer: ") + versionBanner +
                     "\nContent-type: ??????\nContent-Length: 9\n\n<p>hi</p>");
  EXPECT_EQ(readFile(dumpPath), "");
}

// A request the version before a deploy answers, since the new version did
// not start, is answered as any other and says why in the dump log, as
// docs/errors.md gives it.
TEST_F(RequestDriverTest, AnAnswerOfTheVersionBeforeADeployHasItsDocumentedEntry) {
  services.lsOpenApplication = launchKeptTheVersionBefore;
  services.lastLaunchFailure = exitedMomentsAgo;
  const std::string out = run();
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\n", 0), 0u) << out;
  const std::string dump = readFile(dumpPath);
  EXPECT_EQ(dump,
            "Error: the new version exited 12 ms after it started, before it registered (not "
            "launched again for 5 s); the instance of the version before (pid 4242) serves on: "
            "/bin/sh\n");
  EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump));
  EXPECT_TRUE(documented("200 OK", "(the application's own answer)", dump));
}

// The entry the launch step's search read goes to the send as an argument,
// so a search replaced through Services reaches the send as the real one.
TEST_F(RequestDriverTest, TheEntryTheSearchFoundIsHandedToTheSend) {
  char folder[] = "/tmp/trvk-found-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string app = std::string(folder) + "/Running.acgi";
  std::ofstream(app) << "#!/bin/sh\n";
  setenv("PATH_TRANSLATED", app.c_str(), 1);
  // Served by a running instance where one is found.
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("QUERY_STRING", "noReopen=1", 1);
  gRunning = RegisteredProcess{};
  gRunning.psn = ProcessSerialNumber{0, 4343};
  gRunning.pid = 4343;
  gRunning.socketPath = "/nowhere/running.sock";
  gHandedToSend.reset();
  services.findProcessByBundlePath = searchFindsRunning;
  services.lsOpenApplication = nullptr;  // a running instance is not launched
  services.sendEventVia = sendRecordingRoute;
  services.aeSendMessage = sendTimedOut;  // the entry is not looked up again

  const std::string out = run();
  std::remove(app.c_str());
  rmdir(folder);
  EXPECT_EQ(out.substr(0, 16), "HTTP/1.0 200 OK\n");
  ASSERT_TRUE(gHandedToSend.has_value()) << "the send looked the entry up";
  EXPECT_EQ(gHandedToSend->psn, gRunning.psn);
  EXPECT_EQ(gHandedToSend->socketPath, gRunning.socketPath);
}

// What the journal's copy of an entry would name while the launch runs.
std::optional<std::pair<std::string, std::string>> gNamedAtLaunch;
OSStatus launchRecordingScope(const LSApplicationParameters*, ProcessSerialNumber*) {
  if (const DumpRequestScope* scope = currentDumpRequest())
    gNamedAtLaunch.emplace(scope->request(), scope->application());
  return kLSApplicationExitedErr;
}

// The steps name the request, and the application resolution chose for
// it, for the journal's copies of their entries, and only while it runs.
TEST_F(RequestDriverTest, TheJournalsFieldsNameTheRequestAndTheChosenApplication) {
  char folder[] = "/tmp/trvk-named-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string endpoint = std::string(folder) + "/connectNR.trvk";
  const std::string app = std::string(folder) + "/Tool.acgi";
  std::ofstream(app) << "#!/bin/sh\n";
  setenv("PATH_TRANSLATED", endpoint.c_str(), 1);
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("QUERY_STRING", "appName=Tool.acgi", 1);
  gNamedAtLaunch.reset();
  services.lsOpenApplication = launchRecordingScope;
  run();
  std::remove(app.c_str());
  rmdir(folder);
  ASSERT_TRUE(gNamedAtLaunch.has_value()) << "no scope while the launch ran";
  EXPECT_EQ(gNamedAtLaunch->first, endpoint);
  EXPECT_EQ(gNamedAtLaunch->second, app);
  EXPECT_EQ(currentDumpRequest(), nullptr);
}

TEST_F(RequestDriverTest, FailuresThatOnlyTheSeamCanCause) {
  const std::string banner = versionBanner;
  struct Case {
    const char* name;
    void (*arrange)(Services&);
    const char* contentLength;
    std::string status;
    std::string_view message;
    std::string dump;
  } cases[] = {
      {"body buffer", [](Services&) { gFailing = Allocation::kRequestBody; }, "4", "500 Internal Server Error",
       "Error preparing post args", "Error: malloc error for input buffer\n"},
      {"path buffer", [](Services&) { gFailing = Allocation::kTranslatedPath; }, nullptr, "500 Internal Server Error",
       "Error preparing PATH_TRANSLATED", "error: Malloc Error\n\n"},
      {"target descriptor", [](Services& s) { s.aeCreateDesc = failCreateDesc; }, nullptr,
       "500 Internal Server Error", "Can't create descriptor for process serial number",
       "error: Error creating destination descriptor\n"},
      {"request event", [](Services& s) { s.aeCreateAppleEvent = failCreateEvent; }, nullptr,
       "500 Internal Server Error", "Can't create an AppleEvent", "Error: Error creating event\n"},
      {"environment list", [](Services&) { gFailing = Allocation::kEnvironmentList; }, nullptr,
       "500 Internal Server Error", "Error preparing environment list", "error: Malloc Error\n\n"},
      {"environment entries", [](Services&) { gFailing = Allocation::kEnvironmentEntries; }, nullptr,
       "500 Internal Server Error", "Error preparing environment list", "error: Malloc Error\n\n"},
      {"a variable's parameter",
       [](Services& s) {
         gFailKeyword = fourCharCode("cook");
         s.aePutParamPtr = putFailingOne;
       },
       nullptr, "500 Internal Server Error", "Problem adding arguments",
       "Error: " + banner +
           "\nError setting event parameter, key:cook, value or param:HTTP_COOKIE\n\n"},
      {"the body's parameter logs its length, not the body",
       [](Services& s) {
         gFailKeyword = fourCharCode("post");
         s.aePutParamPtr = putFailingOne;
       },
       "4", "500 Internal Server Error", "Problem adding arguments",
       "Error: " + banner +
           "\nError setting event parameter, key:post, value or param:(value of 4 bytes)\n\n"},
      {"DOCUMENT_ROOT catalog information",
       [](Services& s) {
         setenv("DOCUMENT_ROOT", "/tmp", 1);
         s.fsGetCatalogInfo = failCatalogInfo;
       },
       nullptr, "500 Internal Server Error", "Problem with DOCUMENT_ROOT location (2)",
       "Error from GetCatalogInfo: /tmp\n"},
      {"DIRE parameter",
       [](Services& s) {
         setenv("DOCUMENT_ROOT", "/tmp", 1);
         gFailKeyword = fourCharCode("DIRE");
         s.aePutParamPtr = putFailingOne;
       },
       nullptr, "500 Internal Server Error", "Problem with DOCUMENT_ROOT location (3)",
       "Error setting DIRE param: /tmp\n"},
      {"no reply in time", [](Services& s) { s.aeSendMessage = sendTimedOut; }, nullptr,
       "504 Gateway Timeout",
       "Can't send AppleEvent, the AppleScript or Application may have quit or had an error",
       "Error: can't send AppleEvent\n\n"},
      {"closed without a reply", [](Services& s) { s.aeSendMessage = sendClosed; }, nullptr,
       "502 Bad Gateway",
       "Can't send AppleEvent, the AppleScript or Application may have quit or had an error",
       "Error: can't send AppleEvent\n\n"},
      {"result buffer", [](Services&) { gFailResultBuffer = true; }, nullptr,
       "500 Internal Server Error", "Error preparing result buffer", "Error: malloc error\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.contentLength) setenv("CONTENT_LENGTH", c.contentLength, 1);
    c.arrange(services);
    EXPECT_EQ(run("a=bc"), errorResponse(c.status, c.message)) << c.name;
    EXPECT_EQ(readFile(dumpPath), c.dump) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(readFile(dumpPath))) << c.name;
    EXPECT_TRUE(documented(c.status, c.message, readFile(dumpPath))) << c.name;
  }
}

}  // namespace
}  // namespace trvk
