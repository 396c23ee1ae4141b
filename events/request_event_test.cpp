// The request event built with the real Apple Event Manager and File Manager;
// failures come from the test's own Services.
#include "events/request_event.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

#include "build_settings.h"
#include "diag/dump_log.h"

namespace trvk {
namespace {

using trvk::testing::readFile;

// Every variable the event builder reads.
constexpr const char* kReadVariables[] = {
    "SERVER_NAME", "SERVER_ADDR", "HTTP_COOKIE",  "HTTP_HOST",    "HTTP_USER_AGENT",
    "SERVER_PROTOCOL", "SERVER_PORT", "CONTENT_TYPE", "PATH_INFO", "REMOTE_PORT",
    "REMOTE_ADDR", "HTTP_REFERER", "REMOTE_HOST",  "DOCUMENT_ROOT"};

// The order that the builder puts its texts in when DOCUMENT_ROOT is unset. With it set, 'docr'
// and 'DIRE' come in between 'post' and 'env0', so only the first 19 entries here still match by
// index.
constexpr const char* kTextKeywords[] = {"envt", "copy", "vers", "svnm", "sadr", "cook", "HOST",
                                         "Agnt", "prot", "svpt", "ctyp", "meth", "scnm", "rprt",
                                         "Kcip", "kfor", "refr", "addr", "post", "env0"};

// Ignores which allocation is asked for. new throws instead of returning null, so a null result in
// these tests comes only from the two failing variants below, which hand every other allocation on
// to this one.
std::unique_ptr<char[]> heapAllocate(Allocation, std::size_t size) {
  return std::unique_ptr<char[]>(new char[size]);
}
// Fails the allocation of one list.
std::unique_ptr<char[]> listFailsAllocate(Allocation what, std::size_t size) {
  if (what == Allocation::kEnvironmentList) return nullptr;
  return heapAllocate(what, size);
}
// Lets the list's allocation through and fails the one for the entries, so both failure paths of
// building the environment can be reached separately.
std::unique_ptr<char[]> entriesFailAllocate(Allocation what, std::size_t size) {
  if (what == Allocation::kEnvironmentEntries) return nullptr;
  return heapAllocate(what, size);
}

// The keyword whose put is to fail. It is a global because putFailingOne is a plain function and
// has no other way to learn it. SetUp sets it back to 0, which equals no four-character keyword.
AEKeyword gFailKeyword = 0;
// Every other keyword goes to the real Event Manager, so the event really holds what was put
// before the failure and a count of its parameters shows where the builder stopped.
OSErr putFailingOne(AppleEvent* event, AEKeyword keyword, DescType type, const void* data,
                    Size size) {
  if (keyword == gFailKeyword) return errAEWrongDataType;
  return AEPutParamPtr(event, keyword, type, data, size);
}
// Writes nothing to the descriptor; build() has zeroed target beforehand, so it is never left
// uninitialized.
OSErr failCreateDesc(DescType, const void*, Size, AEDesc*) { return memFullErr; }
OSErr failCreateEvent(AEEventClass, AEEventID, const AEAddressDesc*, AEReturnID, AETransactionID,
                      AppleEvent*) {
  return memFullErr;
}
// Used with /tmp, a folder that exists, so that the step turning the path into an FSRef succeeds
// and the failure falls on the catalog call.
OSErr failCatalogInfo(const FSRef*, FSCatalogInfoBitmap, FSSpec*) { return fnfErr; }

Services realServices() {
  return Services{
      .allocate = heapAllocate,
      .fsPathMakeRef = FSPathMakeRef,
      .fsGetCatalogInfo = FSGetCatalogInfo,
      .aeCreateDesc = AECreateDesc,
      .aeCreateAppleEvent = AECreateAppleEvent,
      .aePutParamPtr = AEPutParamPtr,
      .aeDisposeDesc = AEDisposeDesc,
  };
}

// Packs the characters with the first in the highest byte: "meth" becomes 0x6D657468. The cast to
// an unsigned byte matters for characters above 0x7F, which a signed char would extend over the
// bytes already shifted in. It serves the tables below, whose keywords are only known at run time.
AEKeyword keywordOf(std::string_view text) {
  AEKeyword k = 0;
  for (char c : text) k = (k << 8) | std::uint8_t(c);
  return k;
}

// The reverse of keywordOf, highest byte first, so keywords can be compared and printed as text.
std::string keyText(AEKeyword k) {
  return {char(k >> 24), char(k >> 16), char(k >> 8), char(k)};
}

// The event's parameters in the order they were put.
std::vector<std::pair<std::string, std::string>> parameters(const AppleEvent& event) {
  // The checks in this helper are EXPECT and not ASSERT, because ASSERT returns without a value
  // and so compiles only in functions that return void.
  long count = 0;
  EXPECT_EQ(AECountParams(&event, &count), noErr);
  std::vector<std::pair<std::string, std::string>> all;
  // The Event Manager numbers parameters from 1, so the last index is count itself.
  for (long i = 1; i <= count; ++i) {
    AEKeyword keyword = 0;
    DescType type = 0;
    std::string_view data;
    EXPECT_EQ(AEGetNthParamView(&event, i, &keyword, &type, &data), noErr);
    // 'DIRE' holds an FSSpec, the one parameter that is no text; its type is checked in the
    // document root test instead.
    if (keyword != fourCharCode("DIRE")) {
      EXPECT_EQ(type, typeChar) << keyText(keyword);
    }
    // The view is copied into a string with its full length, so NUL bytes inside a value survive
    // and the result does not depend on the event's storage.
    all.emplace_back(keyText(keyword), std::string(data));
  }
  return all;
}

// The array reference of five accepts only literals of four characters and their NUL, so a keyword
// of the wrong length does not compile.
std::string param(const AppleEvent& event, const char (&keyword)[5]) {
  for (const auto& [k, v] : parameters(event)) {
    if (k == keyword) return v;
  }
  // A missing parameter is recorded as a failure here, since the empty text returned below would
  // otherwise pass for a parameter that was put empty.
  ADD_FAILURE() << "no parameter " << keyword;
  return {};
}

// Builds one event per case from state, services and a request environment. A test changes these
// after SetUp, calls build(), then reads event and dump(). Tests that walk a table call SetUp
// again for each row, so whatever a row can change has to be set back there.
class RequestEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the variables from the test process too, so that values inherited from the shell
    // cannot influence a result.
    for (const char* name : kReadVariables) unsetenv(name);
    services = realServices();
    gFailKeyword = 0;
    state = RequestState{};
    entries.clear();
    // This list serves the tests that call addArgument directly; build() replaces it with one that
    // includes the added entries.
    env = {envA, envQ, nullptr};
    state.psn = ProcessSerialNumber{0x01020304, 0x0A0B0C0D};
    state.method = "GET";
    state.queryText = "q=1";
    // The state of a request without a body: the text is the placeholder and bodyBuffer, fresh
    // from RequestState{}, owns nothing.
    state.bodyText = kNoStdinBuffer;
    dumpPath = DumpLog(dumpFolderPath()).filePath();
    // The log of an earlier case is removed, so dump() shows only what the present one wrote.
    std::remove(dumpPath.c_str());
  }
  void TearDown() override {
    for (const char* name : kReadVariables) unsetenv(name);
    std::remove(dumpPath.c_str());
  }

  void setBody(std::string_view body) {
    // The extra byte keeps the buffer from having size zero for an empty body, and make_unique
    // zeroes it. It is not part of the view: a body of 5 bytes gets a buffer of 6 and a bodyText
    // of size 5.
    state.bodyBuffer = std::make_unique<char[]>(body.size() + 1);
    std::memcpy(state.bodyBuffer.get(), body.data(), body.size());
    state.bodyText = std::string_view(state.bodyBuffer.get(), body.size());
  }

  // Adds NAME=value behind the fixture's entries, as the request's own
  // environment holds it.
  void set(const char* name, const std::string& value) {
    // Only the string is kept here. A pointer to its characters could go stale when the vector
    // grows and moves its strings, so build() collects the pointers once all entries are in.
    entries.push_back(std::string(name) + "=" + value);
  }

  // Runs the builder on fresh descriptors. The result is empty on success, which is why tests
  // write ASSERT_FALSE(build()), and holds the failure otherwise.
  StepResult build() {
    target = AEAddressDesc{};
    event = AppleEvent{};
    env = {envA, envQ};
    for (std::string& e : entries) env.push_back(e.data());
    // The list ends with a null pointer, as environ does.
    env.push_back(nullptr);
    return buildRequestEvent(state, services, env.data(), &target, &event);
  }

  std::string dump() const { return readFile(dumpPath); }

  char envA[4] = "A=1";
  // The value x appears in no expected result: the builder replaces it with state.queryText, so
  // 'envt' shows QUERY_STRING=q=1. A result with x would mean that the entry was copied unchanged.
  char envQ[15] = "QUERY_STRING=x";
  std::vector<std::string> entries;
  std::vector<char*> env;
  Services services;
  RequestState state;
  AEAddressDesc target;
  AppleEvent event;
  std::string dumpPath;
};

TEST_F(RequestEventTest, WithoutForwardedVariablesTheTwentyTextsComeInOrder) {
  ASSERT_FALSE(build());
  // The 'env0' text needs its length spelled out, because a string made from a plain literal would
  // end at the first NUL. "A=1" and its NUL take 4 bytes, "QUERY_STRING=q=1" and its NUL 17,
  // together 21.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"envt", "A=1%%QUERY_STRING=q=1"},
      {"copy", copyrightNotice},
      {"vers", versionBanner},
      {"svnm", ""}, {"sadr", ""}, {"cook", ""}, {"HOST", ""}, {"Agnt", ""}, {"prot", ""},
      {"svpt", ""}, {"ctyp", ""},
      {"meth", "GET"},
      {"scnm", ""}, {"rprt", ""}, {"Kcip", ""},
      {"kfor", "q=1"},
      {"refr", ""}, {"addr", ""}, {"post", ""},
      {"env0", std::string("A=1\0QUERY_STRING=q=1\0", 21)}};
  EXPECT_EQ(parameters(event), expected);
  // A successful build leaves no entry in the dump log.
  EXPECT_EQ(dump(), "");
}

TEST_F(RequestEventTest, EventIsAnSdocAddressedToTheProcess) {
  ASSERT_FALSE(build());
  EXPECT_EQ(target.descriptorType, typeProcessSerialNumber);
  std::string_view targetData;
  ASSERT_EQ(AEGetDescView(&target, &targetData), noErr);
  ProcessSerialNumber inTarget;
  ASSERT_EQ(targetData.size(), sizeof inTarget);
  // Copied out byte by byte, since the view gives no promise that its data is aligned for a
  // ProcessSerialNumber.
  std::memcpy(&inTarget, targetData.data(), sizeof inTarget);
  EXPECT_EQ(inTarget, state.psn);

  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  // Starts at a value other than the expected one, so the check below cannot pass on a variable
  // that was never written.
  AETransactionID transactionID = -1;
  ASSERT_EQ(AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID), noErr);
  EXPECT_EQ(eventClass, 0x575757BDu);
  EXPECT_EQ(eventID, 0x73646F63u);
  EXPECT_EQ(transactionID, kAnyTransactionID);

  DescType addressType = 0;
  ProcessSerialNumber addressed;
  Size size = 0;
  // The address is read back from the event as well, because checking target alone would not show
  // that the event was created with it.
  ASSERT_EQ(AEGetAttributePtr(&event, keyAddressAttr, typeWildCard, &addressType, &addressed,
                              Size(sizeof addressed), &size),
            noErr);
  EXPECT_EQ(addressType, typeProcessSerialNumber);
  EXPECT_EQ(addressed, state.psn);
}

TEST_F(RequestEventTest, ForwardedVariablesGoUnderTheirKeywords) {
  // REMOTE_HOST and DOCUMENT_ROOT are left out: the first competes with REMOTE_ADDR for 'addr' and
  // the second adds parameters, so each has a test of its own.
  const std::pair<const char*, const char*> forwarded[] = {
      {"SERVER_NAME", "svnm"}, {"SERVER_ADDR", "sadr"},     {"HTTP_COOKIE", "cook"},
      {"HTTP_HOST", "HOST"},   {"HTTP_USER_AGENT", "Agnt"}, {"SERVER_PROTOCOL", "prot"},
      {"SERVER_PORT", "svpt"}, {"CONTENT_TYPE", "ctyp"},    {"PATH_INFO", "scnm"},
      {"REMOTE_PORT", "rprt"}, {"REMOTE_ADDR", "Kcip"},     {"HTTP_REFERER", "refr"}};
  for (const auto& [name, keyword] : forwarded) {
    set(name, (std::string("value of ") + name).c_str());
  }
  ASSERT_FALSE(build());
  const auto all = parameters(event);
  ASSERT_EQ(all.size(), std::size(kTextKeywords));
  for (const auto& [name, keyword] : forwarded) {
    // Without this flag a keyword missing from the event would go unnoticed, as the inner loop
    // would simply compare nothing.
    bool seen = false;
    for (const auto& [k, v] : all) {
      if (k != keyword) continue;
      EXPECT_EQ(v, std::string("value of ") + name) << keyword;
      seen = true;
    }
    EXPECT_TRUE(seen) << keyword;
  }
  // Filled variables must leave the order the same as empty ones do.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].first, kTextKeywords[i]);
}

// A resident server runs requests side by side in one process: each event
// takes its variables from its own request, never from the process.
TEST_F(RequestEventTest, VariablesComeFromTheRequestsEnvironmentNotTheProcess) {
  // Each value set in the process would show if it were read: the name and cookie in their
  // parameters, REMOTE_HOST in 'addr' ahead of the request's REMOTE_ADDR, and the missing folder
  // as a failed build. TearDown removes them again.
  setenv("SERVER_NAME", "process.example", 1);
  setenv("HTTP_COOKIE", "process=cookie", 1);
  setenv("REMOTE_HOST", "process-host", 1);
  setenv("DOCUMENT_ROOT", "/nonexistent-process-root", 1);
  set("SERVER_NAME", "request.example");
  set("REMOTE_ADDR", "10.1.2.3");
  ASSERT_FALSE(build());
  EXPECT_EQ(param(event, "svnm"), "request.example");
  // The request has no HTTP_COOKIE, so the text is empty and does not fall back on the process's
  // cookie.
  EXPECT_EQ(param(event, "cook"), "");
  EXPECT_EQ(param(event, "addr"), "10.1.2.3");
  long count = -1;
  ASSERT_EQ(AECountParams(&event, &count), noErr);
  EXPECT_EQ(count, 20);  // no 'docr' nor 'DIRE'
}

// What decides is whether REMOTE_HOST exists, not whether it has text: set but empty, it still
// wins and 'addr' is empty. Only when it is unset does 'addr' take REMOTE_ADDR. 'Kcip' follows
// REMOTE_ADDR in every row.
TEST_F(RequestEventTest, AddrTakesRemoteHostWhenSetEvenEmpty) {
  struct Case {
    const char* remoteHost;  // nullptr: unset
    const char* remoteAddr;
    std::string addr;
    std::string kcip;
  } cases[] = {
      {"client.example", "10.0.0.1", "client.example", "10.0.0.1"},
      {"", "10.0.0.1", "", "10.0.0.1"},
      {nullptr, "10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    // Drops the entries of the row before, which would otherwise stay in the environment.
    SetUp();
    if (c.remoteHost) set("REMOTE_HOST", c.remoteHost);
    if (c.remoteAddr) set("REMOTE_ADDR", c.remoteAddr);
    ASSERT_FALSE(build());
    EXPECT_EQ(param(event, "addr"), c.addr) << (c.remoteHost ? c.remoteHost : "unset");
    EXPECT_EQ(param(event, "Kcip"), c.kcip);
  }
}

// 'post' carries a POST's body, and the body of any method that sent one
// (CONTENT_LENGTH above 0); a method that sent none has an empty 'post'.
TEST_F(RequestEventTest, PostCarriesTheBodyOfAPostAndOfAnyMethodThatSentOne) {
  using Text = std::optional<std::string_view>;
  // The length is given because the literal contains NULs; the bytes are a, 0, b, 0 and 0xFF.
  const std::string binary("a\0b\0\xff", 5);
  // The placeholder reaches 'post' only for a POST. With any other method and nothing sent, 'post'
  // is empty although state.bodyText still holds the placeholder, as in the row for PUT without
  // CONTENT_LENGTH. The method itself is passed on in the case it arrived in.
  struct Case {
    const char* name;
    Text method;
    Text body;  // nullopt: the placeholder
    bool sent;  // CONTENT_LENGTH was above 0
    std::string meth;
    std::string post;
  } cases[] = {
      {"POST", "POST", "a=1&b=2", true, "POST", "a=1&b=2"},
      {"any case", "pOsT", "a=1", true, "pOsT", "a=1"},
      {"binary body with NULs", "POST", binary, true, "POST", binary},
      {"placeholder", "POST", std::nullopt, false, "POST", "no stdin buffer"},
      {"POST with CONTENT_LENGTH=0", "POST", "", false, "POST", ""},
      {"PUT", "PUT", "{\"a\":1}", true, "PUT", "{\"a\":1}"},
      {"PATCH with NULs", "PATCH", binary, true, "PATCH", binary},
      {"DELETE", "DELETE", "id=7", true, "DELETE", "id=7"},
      {"GET that sent a body", "GET", "a=1", true, "GET", "a=1"},
      {"PUT without CONTENT_LENGTH", "PUT", std::nullopt, false, "PUT", ""},
      {"PUT with CONTENT_LENGTH=0", "PUT", "", false, "PUT", ""},
      {"POSTX without a body", "POSTX", std::nullopt, false, "POSTX", ""},
      {"no method", std::nullopt, "a=1", true, "", "a=1"},
      {"no method, no body", std::nullopt, std::nullopt, false, "", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    state.method = c.method;
    // An empty body differs from none: "" gives a buffer with an empty view over it, nullopt
    // leaves the placeholder from SetUp.
    if (c.body) setBody(*c.body);
    state.bodySent = c.sent;
    ASSERT_FALSE(build()) << c.name;
    EXPECT_EQ(param(event, "meth"), c.meth) << c.name;
    EXPECT_EQ(param(event, "post"), c.post) << c.name;
    // Released after the put, whatever the method; the placeholder stays.
    EXPECT_EQ(state.bodyBuffer, nullptr) << c.name;
    // The view of a real body would point into freed memory once its buffer is gone, so it has to
    // be reset along with the buffer. The placeholder does not lie in that buffer and can stay.
    if (c.body) {
      EXPECT_FALSE(state.bodyText) << c.name;
    } else {
      EXPECT_EQ(state.bodyText, kNoStdinBuffer) << c.name;
    }
  }
}

// The QUERY_STRING entry keeps its name and loses its value, rather than disappearing or showing
// the x from envQ. In 'env0' that makes 4 bytes for "A=1" and 14 for "QUERY_STRING=", each with
// its NUL, so 18.
TEST_F(RequestEventTest, AbsentQueryTextGivesEmptyKfor) {
  state.queryText.reset();
  ASSERT_FALSE(build());
  EXPECT_EQ(param(event, "kfor"), "");
  EXPECT_EQ(param(event, "envt"), "A=1%%QUERY_STRING=");
  EXPECT_EQ(param(event, "env0"), std::string("A=1\0QUERY_STRING=\0", 18));
}

TEST_F(RequestEventTest, DocumentRootAddsItsPathAndItsFSSpec) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/trvk_docroot_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  set("DOCUMENT_ROOT", folder);
  ASSERT_FALSE(build());
  const auto all = parameters(event);
  // The nineteen texts, the document root's two, and 'env0' behind them all.
  ASSERT_EQ(all.size(), 22u);
  for (std::size_t i = 0; i < 19; ++i) EXPECT_EQ(all[i].first, kTextKeywords[i]);
  EXPECT_EQ(all[19], (std::pair<std::string, std::string>{"docr", folder}));
  EXPECT_EQ(all[20].first, "DIRE");
  const std::string listed =
      std::string("A=1\0QUERY_STRING=q=1\0", 21) + "DOCUMENT_ROOT=" + folder + '\0';
  EXPECT_EQ(all[21], (std::pair<std::string, std::string>{"env0", listed}));

  DescType type = 0;
  // Read with a wildcard type, so the Event Manager converts nothing and reports the type that was
  // really put.
  FSSpec sent{};
  Size size = 0;
  ASSERT_EQ(AEGetParamPtr(&event, fourCharCode("DIRE"), typeWildCard, &type, sent.data(),
                          Size(sent.size()), &size),
            noErr);
  EXPECT_EQ(type, typeFSS);
  EXPECT_EQ(size, 70);
  FSRef ref;
  // The expected FSSpec is made by the same two File Manager calls on the same folder, so the test
  // need not know its volume or directory numbers.
  FSSpec expected{};
  ASSERT_EQ(FSPathMakeRef(folder, &ref, nullptr), noErr);
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &expected), noErr);
  EXPECT_EQ(sent, expected);
  rmdir(folder);
}

// The rows follow the order of the builder's steps, and paramsPut pins where each one stopped. It
// is 0 when an allocation for 'envt' fails, as the event exists but nothing is in it yet. It is 20
// for the document root failures: the 19 texts and 'docr', which is put before the path is
// converted.
TEST_F(RequestEventTest, EachFailureEndsTheStepWithItsMessageAndEntry) {
  const std::string missing = "/tmp/trvk_no_such_folder_for_docroot";
  struct Case {
    const char* name;
    void (*arrange)(Services&);
    const char* documentRoot;
    std::string_view message;
    std::string dump;
    long paramsPut;  // -1: no event was made
  } cases[] = {
      {"target descriptor", [](Services& s) { s.aeCreateDesc = failCreateDesc; }, nullptr,
       kMsgDescriptor, "error: Error creating destination descriptor\n", -1},
      {"request event", [](Services& s) { s.aeCreateAppleEvent = failCreateEvent; }, nullptr,
       kMsgCreateEvent, "Error: Error creating event\n", -1},
      {"environment list", [](Services& s) { s.allocate = listFailsAllocate; }, nullptr,
       kMsgEnvList, "error: Malloc Error\n\n", 0},
      {"environment entries", [](Services& s) { s.allocate = entriesFailAllocate; }, nullptr,
       kMsgEnvList, "error: Malloc Error\n\n", 0},
      {"missing document root", [](Services&) {}, "/tmp/trvk_no_such_folder_for_docroot",
       kMsgDocumentRoot,
       "Error converting DOCUMENT_ROOT: /tmp/trvk_no_such_folder_for_docroot\n", 20},
      {"catalog information", [](Services& s) { s.fsGetCatalogInfo = failCatalogInfo; }, "/tmp",
       kMsgDocumentRoot2, "Error from GetCatalogInfo: /tmp\n", 20},
      {"DIRE", [](Services& s) {
         gFailKeyword = fourCharCode("DIRE");
         s.aePutParamPtr = putFailingOne;
       },
       "/tmp", kMsgDocumentRoot3, "Error setting DIRE param: /tmp\n", 20},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.documentRoot) set("DOCUMENT_ROOT", c.documentRoot);
    // Comes after SetUp, which restores the real services and would undo the arranged failure.
    c.arrange(services);
    const StepResult failed = build();
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->message, c.message) << c.name;
    EXPECT_EQ(failed->status.code, 500) << c.name;
    EXPECT_EQ(dump(), c.dump) << c.name;
    // Where the target or the event could not be created there is nothing to count, so rows with
    // -1 skip this.
    if (c.paramsPut >= 0) {
      long count = -1;
      ASSERT_EQ(AECountParams(&event, &count), noErr) << c.name;
      EXPECT_EQ(count, c.paramsPut) << c.name;
    }
  }
}

// Makes one put fail per row, with secrets in the cookie, the host and the body. Values handed in
// directly are logged by length, variables by name. The 89 bytes of 'envt' are five entries of 3,
// 16, 26, 18 and 18 bytes, 81 in all, and four separators of 2; 'env0' has five NULs instead, so
// 86.
TEST_F(RequestEventTest, FailedPutLogsVariableNamesAndValueLengthsNeverValues) {
  const std::string banner = versionBanner;
  struct Case {
    const char* keyword;
    std::string logged;
    long paramsBefore;
  } cases[] = {
      // A=1%%QUERY_STRING=q=1%%HTTP_COOKIE=session=secret%%REMOTE_HOST=secret%%DOCUMENT_ROOT=/tmp
      {"envt", "(value of 89 bytes)", 0},
      {"copy", "(value of " + std::to_string(std::strlen(copyrightNotice)) + " bytes)", 1},
      {"cook", "HTTP_COOKIE", 5},
      {"meth", "(value of 4 bytes)", 11},
      {"kfor", "(value of 3 bytes)", 15},
      {"addr", "(value of 6 bytes)", 17},  // REMOTE_HOST secret
      {"post", "(value of 9 bytes)", 18},
      {"docr", "(value of 4 bytes)", 19},
      {"env0", "(value of 86 bytes)", 21},  // the same five entries, each NUL-ended
  };
  for (const Case& c : cases) {
    SetUp();
    set("HTTP_COOKIE", "session=secret");
    set("REMOTE_HOST", "secret");
    set("DOCUMENT_ROOT", "/tmp");
    state.method = "POST";
    setBody("pw=secret");
    gFailKeyword = keywordOf(c.keyword);
    services.aePutParamPtr = putFailingOne;
    const StepResult failed = build();
    ASSERT_TRUE(failed) << c.keyword;
    EXPECT_EQ(failed->message, kMsgAddingArguments);
    EXPECT_EQ(failed->status.code, 500);
    // The log's own "Error: " comes first and the final newline last; the banner, the message and
    // its newline lie between them.
    EXPECT_EQ(dump(), "Error: " + banner + "\nError setting event parameter, key:" + c.keyword +
                          ", value or param:" + c.logged + "\n\n");
    // Holds for every row, since the word is in the cookie, the host and the body alike.
    EXPECT_EQ(dump().find("secret"), std::string::npos) << c.keyword;
    long count = -1;
    ASSERT_EQ(AECountParams(&event, &count), noErr);
    EXPECT_EQ(count, c.paramsBefore) << c.keyword;  // no later parameter was put
  }
}

// The two other forms of the logged source. An absent method is a value that does not exist,
// logged as NULL. With REMOTE_HOST unset, 'addr' is put by the name REMOTE_ADDR, so the log shows
// that name and not a length, even though the variable is unset too.
TEST_F(RequestEventTest, FailedPutOfAbsentMethodAndOfRemoteAddrName) {
  struct Case {
    const char* keyword;
    std::string logged;
  } cases[] = {{"meth", "NULL"}, {"addr", "REMOTE_ADDR"}};
  for (const Case& c : cases) {
    SetUp();
    state.method.reset();
    gFailKeyword = keywordOf(c.keyword);
    services.aePutParamPtr = putFailingOne;
    ASSERT_TRUE(build());
    EXPECT_EQ(dump(), std::string("Error: ") + versionBanner +
                          "\nError setting event parameter, key:" + c.keyword +
                          ", value or param:" + c.logged + "\n\n");
  }
}

// Covers absent values given by name and directly, each with putEmpty off and on. Leaving a
// parameter out counts as success and returns 0, so only the list of parameters tells the two
// outcomes apart: 'aaaa' and 'bbbb' must be missing from it, 'cccc' and 'dddd' be there and empty.
TEST_F(RequestEventTest, AddArgumentPutsEmptyOrNothingForAbsentValues) {
  AppleEvent own;
  ASSERT_EQ(AECreateAppleEvent(kRequestEventClass, kRequestEventID, nullptr, 1, 0, &own), noErr);
  EXPECT_EQ(addArgument(services, env.data(), &own, fourCharCode("aaaa"), typeChar, "SERVER_NAME", false,
                        false),
            0);
  EXPECT_EQ(addArgument(services, env.data(), &own, fourCharCode("bbbb"), typeChar, std::nullopt, true, false),
            0);
  EXPECT_EQ(addArgument(services, env.data(), &own, fourCharCode("cccc"), typeChar, "SERVER_NAME", false,
                        true),
            0);
  EXPECT_EQ(addArgument(services, env.data(), &own, fourCharCode("dddd"), typeChar, std::nullopt, true, true),
            0);
  const std::vector<std::pair<std::string, std::string>> expected = {{"cccc", ""}, {"dddd", ""}};
  EXPECT_EQ(parameters(own), expected);

  gFailKeyword = fourCharCode("eeee");
  services.aePutParamPtr = putFailingOne;
  // The error of the put comes back unchanged, not turned into a general failure code.
  EXPECT_EQ(addArgument(services, env.data(), &own, gFailKeyword, typeChar, "v", true, true),
            errAEWrongDataType);
}

TEST_F(RequestEventTest, FailedPutLogIsCutToItsBuffer) {
  gFailKeyword = fourCharCode("long");
  services.aePutParamPtr = putFailingOne;
  AppleEvent own;
  ASSERT_EQ(AECreateAppleEvent(kRequestEventClass, kRequestEventID, nullptr, 1, 0, &own), noErr);
  const std::string name(3000, 'N');
  // The long text is passed as a variable name, since names are logged in full and values only by
  // length. No such variable exists, so putEmpty must be true: otherwise nothing would be put, and
  // nothing would fail or be logged.
  EXPECT_NE(addArgument(services, env.data(), &own, gFailKeyword, typeChar, name, false, true), 0);
  const std::string head = std::string("Error: ") + versionBanner +
                           "\nError setting event parameter, key:long, value or param:";
  const std::string logged = dump();
  // The message is cut to 1023 characters, between the 7 of "Error: " and one closing newline:
  // 1031 in all.
  ASSERT_EQ(logged.size(), std::strlen("Error: ") + 1023 + 1);
  EXPECT_EQ(logged.substr(0, head.size()), head);
  // The cut takes the message's own newline with it, so the entry ends in one newline where an
  // uncut one ends in two.
  EXPECT_EQ(logged.substr(head.size()), std::string(logged.size() - head.size() - 1, 'N') + "\n");
}

}  // namespace
}  // namespace trvk
