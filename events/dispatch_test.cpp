// The dispatch against a send of the test's own that fills the reply with the
// real Apple Event Manager.
#include "events/dispatch.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dump_entry_check.h"
#include "tests/support/files.h"

#include "diag/dump_log.h"

namespace trvk {
namespace {

using trvk::testing::readFile;

// What the fake application answers: a direct object of this type and data,
// none when hasResult is false.
struct Answer {
  // The defaults describe a good reply with an empty text, so a test that sets no answer of its
  // own still gets a dispatch that succeeds.
  bool hasResult = true;
  DescType type = typeChar;
  std::string data;
  // Parameters put besides the direct object: 'errn', 'errs'.
  std::vector<std::pair<AEKeyword, std::pair<DescType, std::string>>> extra = {};
};
// The fakes are free functions, so their orders and what they recorded live in these globals.
// SetUp puts each of them back, or a value from one test or table row would reach the next.
Answer gAnswer;
OSErr gSendErr = noErr;
AESendMode gSendMode = 0;
long gTimeout = 0;
std::size_t gAllocated = 0;
bool gFailAllocation = false;
// Addresses kept for comparison only. The reply's descriptor may be gone once dispatchEvent
// returns, so these pointers must not be followed.
std::vector<const AEDesc*> gDisposed;
std::vector<DescType> gFetchedAs;

// Mode and timeout are recorded before the error check, so they are known for a failed send too. A
// failed send leaves the reply untouched.
OSErr fakeSend(const AppleEvent*, AppleEvent* reply, AESendMode mode, long timeOutInTicks) {
  gSendMode = mode;
  gTimeout = timeOutInTicks;
  if (gSendErr != noErr) return gSendErr;
  AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, reply);
  // The extra parameters go in before the check for a direct object, so a reply without a result
  // can still carry 'errn' and 'errs'.
  for (const auto& [keyword, value] : gAnswer.extra) {
    AEPutParamPtr(reply, keyword, value.first, value.second.data(), Size(value.second.size()));
  }
  // The send itself succeeds here. The lack of a result shows only when the direct object is
  // looked for in the reply.
  if (!gAnswer.hasResult) return noErr;
  return AEPutParamPtr(reply, keyDirectObject, gAnswer.type, gAnswer.data.data(),
                       Size(gAnswer.data.size()));
}

// The wanted size is recorded even when the allocation is told to fail. An empty ResultBuffer
// stands for that failure.
ResultBuffer recordingAllocate(std::size_t size) {
  gAllocated = size;
  if (gFailAllocation) return ResultBuffer();
  return ResultBuffer::allocate(size);
}

// Notes the type asked for and hands the call to the real manager, so the conversions under test
// are real ones. Size queries go through aeSizeOfParam and leave no trace in this record.
OSErr recordingGetParamPtr(const AppleEvent* event, AEKeyword keyword, DescType desired,
                           DescType* actualType, void* data, Size maximumSize, Size* actualSize) {
  gFetchedAs.push_back(desired);
  return AEGetParamPtr(event, keyword, desired, actualType, data, maximumSize, actualSize);
}

OSErr recordingDispose(AEDesc* desc) {
  gDisposed.push_back(desc);
  return AEDisposeDesc(desc);
}

// Fills from the last byte back to the first, lowest byte first: 1234567 is 0x12D687 and gives 00
// 12 D6 87 in 4 bytes. Bits above the given width are dropped.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out(std::size_t(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[std::size_t(i)] = char(value & 0xFF);
  return out;
}

// Holds what a caller of dispatchEvent owns: the target, the event and the result with its size.
// The table tests call SetUp again for each row, so it must bring everything back to the start,
// not only fill a new object.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gAnswer = Answer{};
    gSendErr = noErr;
    gSendMode = 0;
    gTimeout = 0;
    gAllocated = 0;
    gFailAllocation = false;
    gDisposed.clear();
    gFetchedAs.clear();
    // Assigning a whole Services also returns the members not named here to their defaults, so a
    // process lookup set by an earlier row is gone.
    services = Services{
        .aeSendMessage = fakeSend,
        .aeSizeOfParam = AESizeOfParam,
        .aeGetParamPtr = recordingGetParamPtr,
        .aeDisposeDesc = recordingDispose,
        .allocateResult = recordingAllocate,
    };
    const ProcessSerialNumber psn{0, 9};
    target = AEAddressDesc{};
    event = AppleEvent{};
    ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, &psn, Size(sizeof psn), &target), noErr);
    ASSERT_EQ(AECreateAppleEvent(0x575757BD, fourCharCode("sdoc"), &target, 1, 0, &event), noErr);
    result = ResultBuffer();
    // No fetched text can have this size, so a success that forgets to set it cannot pass for an
    // empty result.
    resultSize = -1;
    dumpPath = DumpLog(dumpFolderPath()).filePath();
    // Entries left by an earlier row or run would otherwise stand in front of the ones a test
    // compares.
    std::remove(dumpPath.c_str());
  }
  void TearDown() override { std::remove(dumpPath.c_str()); }

  StepResult dispatch() { return dispatchEvent(services, &target, &event, &result, &resultSize); }
  // Goes by the reported size and not by a NUL, so stored scripts compare whole. Call it only
  // after a dispatch that succeeded, as the size starts at -1.
  std::string resultText() const { return std::string(result.get(), std::size_t(resultSize)); }
  std::string dump() const { return readFile(dumpPath); }

  Services services;
  AEAddressDesc target;
  AppleEvent event;
  ResultBuffer result;
  Size resultSize = -1;
  std::string dumpPath;
};

TEST_F(DispatchTest, DirectObjectIsFetchedAsTextOrAsStoredScript) {
  // The length is given because the first byte is a NUL: built from the bare literal, the string
  // would be empty.
  const std::string script("\0\x01scpt\xff", 7);
  struct Case {
    const char* name;
    DescType type;
    std::string data;
    std::string expected;
    DescType fetchedAs;
  } cases[] = {
      {"text", typeChar, "<p>hi</p>", "<p>hi</p>", typeChar},
      {"utf8", typeUTF8Text, "caf\xc3\xa9", "caf\xc3\xa9", typeChar},
      {"empty text", typeChar, "", "", typeChar},
      {"script unconverted", typeScript, script, script, typeWildCard},
      // The text form is longer than the stored 4 bytes and comes whole.
      {"long", typeSInt32, bigEndian(1234567, 4), "1234567", typeChar},
      {"negative short", typeSInt16, bigEndian(0xFFFF, 2), "-1", typeChar},
      // Shorter than the stored 8 bytes: exactly its own length.
      {"double", typeIEEE64BitFloatingPoint, bigEndian(0x3FF8000000000000, 8), "1.5", typeChar},
      {"boolean", typeBoolean, std::string(1, '\1'), "true", typeChar},
  };
  for (const Case& c : cases) {
    SetUp();
    gAnswer = Answer{true, c.type, c.data};
    ASSERT_FALSE(dispatch()) << c.name;
    EXPECT_EQ(resultText(), c.expected) << c.name;
    // The buffer is asked for with ten bytes beyond the final text, not the stored data: "1234567"
    // needs 17 although it is stored in 4 bytes, and an empty text still needs 10.
    EXPECT_EQ(gAllocated, c.expected.size() + 10) << c.name;
    ASSERT_FALSE(gFetchedAs.empty()) << c.name;
    // Only the last fetch is checked, which leaves room for earlier ones where a value has to be
    // converted. The next test pins plain text to a single call.
    EXPECT_EQ(gFetchedAs.back(), c.fetchedAs) << c.name;
    EXPECT_EQ(gSendMode, kAEWaitReply) << c.name;
    // A tick is a sixtieth of a second, so this is a wait of five minutes.
    EXPECT_EQ(gTimeout, 18000) << c.name;
    EXPECT_EQ(dump(), "") << c.name;
  }
}

TEST_F(DispatchTest, TextIsFetchedWithOneCall) {
  gAnswer = Answer{true, typeChar, "hello"};
  ASSERT_FALSE(dispatch());
  EXPECT_EQ(gFetchedAs, std::vector<DescType>{typeChar});
}

TEST_F(DispatchTest, DisposesTargetEventAndReplyInOrderAfterTheFetch) {
  ASSERT_FALSE(dispatch());
  ASSERT_EQ(gDisposed.size(), 3u);
  EXPECT_EQ(gDisposed[0], &target);
  EXPECT_EQ(gDisposed[1], &event);
  // The reply's descriptor is not visible from here, so the third disposal is known only by being
  // neither of the caller's two.
  EXPECT_NE(gDisposed[2], &target);
  EXPECT_NE(gDisposed[2], &event);
  EXPECT_EQ(target.descriptorType, typeNull);
  EXPECT_EQ(event.descriptorType, typeNull);
}

TEST_F(DispatchTest, FailuresLogTheirEntryAndDisposeOfNothing) {
  struct Case {
    const char* name;
    void (*arrange)();
    std::string_view message;
    int status;
    std::string dump;
  } cases[] = {
      {"no reply in time", [] { gSendErr = errAETimeout; }, kMsgCantSend, 504,
       "Error: can't send AppleEvent\n\n"},
      {"closed without reply", [] { gSendErr = connectionInvalid; }, kMsgCantSend, 502,
       "Error: can't send AppleEvent\n\n"},
      {"application gone", [] { gSendErr = procNotFound; }, kMsgCantSend, 502,
       "Error: can't send AppleEvent\n\n"},
      {"no direct object", [] { gAnswer.hasResult = false; }, kMsgNoResult, 502,
       "Error: param size\n"},
      {"result buffer", [] { gFailAllocation = true; }, kMsgResultBuffer, 500,
       "Error: malloc error\n"},
      {"not convertible to text", [] { gAnswer = Answer{true, typeFSS, std::string(70, 'x')}; },
       kMsgNoResult, 502, "Error: Can not get keyDirectObject ParamPtr\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    // Must follow SetUp, which would wipe the arranged failure.
    c.arrange();
    const StepResult failed = dispatch();
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->message, c.message) << c.name;
    EXPECT_EQ(failed->status.code, c.status) << c.name;
    EXPECT_EQ(dump(), c.dump) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump())) << c.name;
    EXPECT_TRUE(gDisposed.empty()) << c.name;
    EXPECT_EQ(result, nullptr) << c.name;
  }
}

// The registry's answer about the failed send's target, and the exit status
// a reaping server knows.
bool gRecordLives = false;
// SetUp does not touch the values of this group, so a test that depends on them has to set them
// for each row.
bool gRecordFound = true;
bool gStatusKnown = false;
int gStatus = 0;
ProcessSerialNumber gAskedAbout{};

OSErr fakeRecord(const ProcessSerialNumber& psn, RegisteredProcess* entry, bool* lives) {
  gAskedAbout = psn;
  if (!gRecordFound) return procNotFound;
  entry->psn = psn;
  entry->pid = 4321;
  // The raw escape byte must reach the log as the four characters \x1b, which the expected texts
  // below spell out.
  entry->bundlePath = "/site/Crash\x1b.acgi";
  *lives = gRecordLives;
  return noErr;
}

bool fakeExitStatus(pid_t pid, int* status) {
  // Answers for the pid from fakeRecord alone, so a known status proves that the record's pid was
  // passed on.
  if (!gStatusKnown || pid != 4321) return false;
  *status = gStatus;
  return true;
}

// The statuses are in waitpid's form: an exit code sits in the second byte, so 3 << 8 means exit
// status 3, while a bare signal number in the low bits means death by that signal. In the "still
// runs" row a status is on offer too, but a living process must win over it.
TEST_F(DispatchTest, AFailedSendNamesItsApplicationItsPidAndHowItEnded) {
  struct Case {
    const char* name;
    OSErr sent;
    bool lives, found, known;
    int status;
    std::string dump;  // behind the send's own entry
  } cases[] = {
      {"exited", connectionInvalid, false, true, true, 3 << 8,
       "Error: no answer from /site/Crash\\x1b.acgi, pid 4321: it exited with status 3\n"},
      {"killed", connectionInvalid, false, true, true, SIGSEGV,
       "Error: no answer from /site/Crash\\x1b.acgi, pid 4321: it was ended by signal 11 "
       "(SIGSEGV)\n"},
      {"status not known", procNotFound, false, true, false, 0,
       "Error: no answer from /site/Crash\\x1b.acgi, pid 4321: it has ended\n"},
      {"still runs", errAETimeout, true, true, true, 0,
       "Error: no answer from /site/Crash\\x1b.acgi, pid 4321: it still runs\n"},
      {"no entry", connectionInvalid, false, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    gSendErr = c.sent;
    gRecordLives = c.lives;
    gRecordFound = c.found;
    gStatusKnown = c.known;
    gStatus = c.status;
    // Set after SetUp, which replaces the whole of services.
    services.lookupProcessRecord = fakeRecord;
    services.exitStatusOf = fakeExitStatus;
    // Differs from the 9 in the event's target, so the check on 77 shows that the registry is
    // asked about the process passed in.
    const ProcessSerialNumber psn{0, 77};
    ASSERT_TRUE(dispatchEvent(services, &target, &event, &result, &resultSize, {}, &psn)) << c.name;
    EXPECT_EQ(dump(), "Error: can't send AppleEvent\n\n" + c.dump) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump())) << c.name;
    EXPECT_EQ(gAskedAbout.lowLongOfPSN, 77u) << c.name;
  }
}

TEST_F(DispatchTest, ASendTheWebServerCancelledNamesNoApplication) {
  gSendErr = errAEWaitCanceled;
  services.lookupProcessRecord = fakeRecord;
  const ProcessSerialNumber psn{0, 77};
  // Lookup and process number are both supplied, so the empty log comes from the cancelled status
  // and not from missing information.
  ASSERT_TRUE(dispatchEvent(services, &target, &event, &result, &resultSize, {}, &psn));
  EXPECT_EQ(dump(), "");
}

TEST(DescribeEndingTest, SaysACoreDump) {
  // As waitpid gives a SIGABRT that dumped core.
  const int status = SIGABRT | 0x80;
  // With the core flag the status is 6 + 128 = 134, so the flag has to be masked off before the
  // signal is named.
  EXPECT_EQ(describeEnding(false, &status), "it was ended by signal 6 (SIGABRT), core dumped");
}


// A reply that says why the application failed leaves that in the dump log,
// behind the entry of the failure itself; a peer's line breaks and control
// bytes cannot start entries of their own, and a long message is cut.
TEST_F(DispatchTest, TheApplicationsErrorNumberAndMessageAreLogged) {
  // The cast keeps the two's complement bits: -50 becomes 0xFFFFFFCE and is stored as FF FF FF CE.
  const auto errn = [](std::int32_t n) {
    return std::make_pair(keyErrorNumber, std::make_pair(typeSInt32, bigEndian(std::uint32_t(n), 4)));
  };
  const auto errs = [](std::string text) {
    return std::make_pair(keyErrorString, std::make_pair(typeChar, std::move(text)));
  };
  // Well above the 1024 bytes that the log keeps of a message before it adds the cut mark.
  const std::string longMessage(3000, 'm');
  struct Case {
    const char* name;
    Answer answer;
    std::string dump;
  } cases[] = {
      {"number and message", {false, typeChar, "", {errn(-10000), errs("ZeroDivisionError: boom")}},
       "Error: param size\nError: the application reported error -10000: ZeroDivisionError: boom\n"},
      {"number alone", {false, typeChar, "", {errn(-50)}},
       "Error: param size\nError: the application reported error -50\n"},
      {"line breaks and control bytes",
       {false, typeChar, "", {errn(-1), errs("one\nError: Can not launch: /x\r\x01\t.")}},
       "Error: param size\nError: the application reported error -1: "
       "one\\nError: Can not launch: /x\\r\\x01\\t.\n"},
      {"long message", {false, typeChar, "", {errn(-2), errs(longMessage)}},
       "Error: param size\nError: the application reported error -2: " + longMessage.substr(0, 1024) +
           " [cut]\n"},
      {"a message without a number", {false, typeChar, "", {errs("ignored")}},
       "Error: param size\n"},
      {"a direct object it cannot fetch",
       {true, typeFSS, std::string(70, 'x'), {errn(-1708), errs("not mine")}},
       "Error: Can not get keyDirectObject ParamPtr\n"
       "Error: the application reported error -1708: not mine\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    gAnswer = c.answer;
    const StepResult failed = dispatch();
    ASSERT_TRUE(failed) << c.name;
    // The application's own words go to the log alone; the failure returned is the same in each
    // row.
    EXPECT_EQ(failed->message, kMsgNoResult) << c.name;
    EXPECT_EQ(dump(), c.dump) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump())) << c.name;
  }
  // An answer that succeeds writes nothing, whatever else the reply holds.
  SetUp();
  gAnswer = Answer{true, typeChar, "fine", {errn(-3), errs("noise")}};
  ASSERT_FALSE(dispatch());
  EXPECT_EQ(dump(), "");
}

}  // namespace
}  // namespace trvk
