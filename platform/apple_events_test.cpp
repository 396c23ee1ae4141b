/*
 * Checks, with GoogleTest, that descriptors and events store copies of what is put into them, give
 * it back in the type asked for, and refuse bad input with a set error code. The parameter tests
 * take a fresh event from makeEvent, fill it through the put calls and read it back through the
 * getters, so storing and reading are checked together. bigEndian builds expected bytes apart from
 * the tested code. The coercion rules sit in one table walked by a single parameterised test, and
 * the last test follows the lifetime of memory files shared out of an event.
 */
#include "platform/apple_events.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/wire_format.h"

namespace trvk {
namespace {

using namespace std::string_literals;

// Three times the letter W, then the byte 0xBD. It lies outside ASCII, so the attribute test,
// which expects "WWW\xBD" back, also covers a byte with its high bit set.
constexpr AEEventClass kWWWClass = 0x575757BD;
constexpr AEEventID kSendDoc = fourCharCode("sdoc");

// The default return id is fixed, so a test draws from the id generator only when it passes
// kAutoGenerateReturnID. The target is null, which the attribute test later sees as an address of
// typeNull. EXPECT is used because the ASSERT macros need a function returning void.
AppleEvent makeEvent(AEReturnID returnID = 1, AETransactionID transactionID = 0) {
  AppleEvent event;
  EXPECT_EQ(AECreateAppleEvent(kWWWClass, kSendDoc, nullptr, returnID, transactionID, &event), noErr);
  return event;
}

// The reference to an array of five makes the compiler reject a keyword literal that isn't four
// characters plus its terminator. The size comes from the view, so no terminator is stored with
// the text.
OSErr putText(AppleEvent* event, const char (&keyword)[5], std::string_view text) {
  return AEPutParamPtr(event, fourCharCode(keyword), typeChar, text.data(), static_cast<Size>(text.size()));
}

// The parameter's keywords in their order, as four-character texts.
std::vector<std::string> keywordsOf(const AppleEvent& event) {
  long count = 0;
  EXPECT_EQ(AECountParams(&event, &count), noErr);
  std::vector<std::string> keywords;
  // Parameter indices run from 1 to count, not from 0.
  for (long i = 1; i <= count; ++i) {
    AEKeyword keyword = 0;
    EXPECT_EQ(AEGetNthParamView(&event, i, &keyword, nullptr, nullptr), noErr);
    // The highest byte comes first, so a keyword made from "envt" reads "envt" again. The array
    // has no terminator, hence the explicit length of 4 below.
    char text[4] = {char(keyword >> 24), char(keyword >> 16), char(keyword >> 8), char(keyword)};
    keywords.emplace_back(text, 4);
  }
  return keywords;
}

// Writes the low size bytes of value, highest first. With 258 and size 4 the shifts are 24, 16, 8
// and 0, giving 00 00 01 02.
std::string bigEndian(std::uint64_t value, int size) {
  std::string bytes;
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) bytes.push_back(char((value >> shift) & 0xFF));
  return bytes;
}

// An error code or a count goes as four big-endian bytes of type 'long',
// and reads back as the same number.
TEST(AEPutParamSInt32Test, PutsFourBigEndianBytesOfTypeLong) {
  // Rows with zero bytes use the s suffix: a plain literal turned into a std::string would end at
  // its first zero. The limits of the 32-bit range and -1 cover the sign bit in both the stored
  // and the text form.
  const struct {
    std::int32_t value;
    std::string bytes;
    std::string text;
  } cases[] = {
      {0, "\0\0\0\0"s, "0"},
      {-1, "\xff\xff\xff\xff", "-1"},
      {errAEEventFailed, bigEndian(std::uint32_t(std::int32_t(errAEEventFailed)), 4),
       std::to_string(errAEEventFailed)},
      {INT32_MAX, "\x7f\xff\xff\xff", "2147483647"},
      {INT32_MIN, "\x80\0\0\0"s, "-2147483648"},
  };
  for (const auto& c : cases) {
    AppleEvent event = makeEvent();
    ASSERT_EQ(AEPutParamSInt32(&event, keyErrorNumber, c.value), noErr);
    // Twice the four bytes expected, so that a value stored too wide shows up as a wrong size
    // instead of being cut to fit.
    char data[8] = {};
    DescType type = typeNull;
    Size size = 0;
    // The wild card asks for the bytes as they are stored, with no coercion, so this reads the
    // big-endian form itself.
    ASSERT_EQ(AEGetParamPtr(&event, keyErrorNumber, typeWildCard, &type, data, sizeof data, &size),
              noErr);
    EXPECT_EQ(type, typeSInt32) << c.value;
    EXPECT_EQ(std::string(data, std::size_t(size)), c.bytes) << c.value;
    // The same parameter read as text goes through the number coercion. The longest result,
    // "-2147483648", has 11 characters and fits.
    char text[16] = {};
    ASSERT_EQ(AEGetParamPtr(&event, keyErrorNumber, typeChar, &type, text, sizeof text, &size),
              noErr);
    EXPECT_EQ(std::string(text, std::size_t(size)), c.text) << c.value;
    AEDisposeDesc(&event);
  }
}

TEST(AEDescTest, CreateDescCopiesTheDataAndDisposeLeavesNull) {
  char data[] = "psn-8byt";
  AEDesc desc;
  // Size 8 leaves out the array's terminator.
  ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, data, 8, &desc), noErr);
  // Changing the source after the call shows that the descriptor holds its own copy; a kept
  // pointer would now read "Xsn-8byt".
  data[0] = 'X';
  std::string_view view;
  ASSERT_EQ(AEGetDescView(&desc, &view), noErr);
  EXPECT_EQ(view, "psn-8byt");
  EXPECT_EQ(desc.descriptorType, typeProcessSerialNumber);

  EXPECT_EQ(AEDisposeDesc(&desc), noErr);
  EXPECT_EQ(desc.descriptorType, typeNull);
  // The same call succeeded above. A disposed descriptor counts as null, so it gives an error and
  // not an empty view.
  EXPECT_EQ(AEGetDescView(&desc, &view), errAENotAEDesc);
  EXPECT_EQ(AEDisposeDesc(&desc), noErr) << "disposing a null descriptor again";
}

TEST(AEDescTest, CreateDescArguments) {
  AEDesc empty;
  EXPECT_EQ(AECreateDesc(typeChar, nullptr, 0, &empty), noErr);
  // Starting from a non-empty view proves that the call really sets it for a descriptor without
  // data.
  std::string_view view = "unset";
  ASSERT_EQ(AEGetDescView(&empty, &view), noErr);
  EXPECT_TRUE(view.empty());

  AEDesc bad;
  EXPECT_EQ(AECreateDesc(typeChar, "x", -1, &bad), paramErr);
  // A null pointer is accepted with size 0, as above, but not with a size that promises bytes. The
  // failed creates must leave the descriptor null.
  EXPECT_EQ(AECreateDesc(typeChar, nullptr, 4, &bad), paramErr);
  EXPECT_EQ(bad.descriptorType, typeNull);
  EXPECT_EQ(AECreateDesc(typeChar, "x", 1, nullptr), paramErr);
}

// Two errors are told apart here: errAEWrongDataType for a descriptor that holds something other
// than an event, and errAENotAEDesc for a null one.
TEST(AEDescTest, PlainDescriptorIsNoEvent) {
  AEDesc desc;
  ASSERT_EQ(AECreateDesc(typeChar, "abc", 3, &desc), noErr);
  long count = 0;
  Size size = 0;
  EXPECT_EQ(AEPutParamPtr(&desc, keyDirectObject, typeChar, "x", 1), errAEWrongDataType);
  EXPECT_EQ(AESizeOfParam(&desc, keyDirectObject, nullptr, &size), errAEWrongDataType);
  EXPECT_EQ(AECountParams(&desc, &count), errAEWrongDataType);
  EXPECT_EQ(AEGetEventIDs(&desc, nullptr, nullptr, nullptr, nullptr), errAEWrongDataType);

  // Even when its type claims otherwise: only AECreateAppleEvent makes events.
  AEDesc fake;
  // The type code alone must not be enough. If the calls trusted descriptorType, they would take
  // these three bytes for an event's contents.
  ASSERT_EQ(AECreateDesc(typeAppleEvent, "abc", 3, &fake), noErr);
  EXPECT_EQ(AEPutParamPtr(&fake, keyDirectObject, typeChar, "x", 1), errAEWrongDataType);

  AEDesc null;
  EXPECT_EQ(AEPutParamPtr(&null, keyDirectObject, typeChar, "x", 1), errAENotAEDesc);
  EXPECT_EQ(AECountParams(&null, &count), errAENotAEDesc);
}

TEST(AECreateAppleEventTest, KeepsItsIdsAndCopiesTheTarget) {
  ProcessSerialNumber psn{0, 0x1234};
  AEAddressDesc target;
  ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, &psn, sizeof psn, &target), noErr);
  AppleEvent event;
  ASSERT_EQ(AECreateAppleEvent(kWWWClass, kSendDoc, &target, 42, -7, &event), noErr);
  // The target goes before the event is read, so the address found below can only come from the
  // event's own copy.
  ASSERT_EQ(AEDisposeDesc(&target), noErr);
  EXPECT_EQ(event.descriptorType, typeAppleEvent);

  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  ASSERT_EQ(AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID), noErr);
  EXPECT_EQ(eventClass, kWWWClass);
  EXPECT_EQ(eventID, kSendDoc);
  EXPECT_EQ(returnID, 42);
  EXPECT_EQ(transactionID, -7);

  ProcessSerialNumber got;
  DescType type = 0;
  Size size = 0;
  ASSERT_EQ(AEGetAttributePtr(&event, keyAddressAttr, typeWildCard, &type, &got, sizeof got, &size), noErr);
  EXPECT_EQ(type, typeProcessSerialNumber);
  // The whole ProcessSerialNumber comes back, and comparing it with psn shows its bytes are
  // unchanged, since the wild card converts nothing.
  EXPECT_EQ(size, 8);
  EXPECT_EQ(got, psn);

  AppleEvent eventAsTarget;
  // An event is itself a descriptor, but it is refused as the address of another event.
  EXPECT_EQ(AECreateAppleEvent(kWWWClass, kSendDoc, &event, 1, 0, &eventAsTarget), errAEWrongDataType);
}

TEST(AECreateAppleEventTest, GeneratedReturnIdsAreFreshNonzeroAndNeverMinusOne) {
  // More events than a 16-bit id has values, so that the wrap is crossed.
  std::set<AEReturnID> seen;
  // Zero is no valid id, so the first comparison with previous cannot fail by chance.
  AEReturnID previous = 0;
  for (int i = 0; i < 70000; ++i) {
    AppleEvent event = makeEvent(kAutoGenerateReturnID);
    AEReturnID id = 0;
    ASSERT_EQ(AEGetEventIDs(&event, nullptr, nullptr, &id, nullptr), noErr);
    ASSERT_NE(id, 0);
    ASSERT_NE(id, kAutoGenerateReturnID);
    // Ids must repeat at some point, as 70000 events share 65534 values. What is ruled out is a
    // repeat between neighbours, also where the counter wraps.
    ASSERT_NE(id, previous) << "two events in a row share a return id";
    previous = id;
    seen.insert(id);
  }
  // A 16-bit id has 65536 values. Without 0 and -1, 65534 remain, and the loop is long enough to
  // meet each of them wherever the sequence stood before this test.
  EXPECT_EQ(seen.size(), 65536u - 2u) << "every id but 0 and -1 is used";
}

TEST(AEPutParamPtrTest, KeepsThePutOrderAndReplacesInPlace) {
  AppleEvent event = makeEvent();
  ASSERT_EQ(putText(&event, "envt", "A=1"), noErr);
  ASSERT_EQ(putText(&event, "copy", "(c)"), noErr);
  ASSERT_EQ(putText(&event, "vers", "1.5"), noErr);
  std::int32_t number = 7;
  // The second put of 'copy' changes both type and data, yet the parameter has to stay between
  // 'envt' and 'vers' and the count has to stay 3.
  ASSERT_EQ(AEPutParamPtr(&event, fourCharCode("copy"), typeSInt32, &number, 4), noErr);
  EXPECT_EQ(keywordsOf(event), (std::vector<std::string>{"envt", "copy", "vers"}));

  DescType type = 0;
  std::string_view data;
  ASSERT_EQ(AEGetNthParamView(&event, 2, nullptr, &type, &data), noErr);
  EXPECT_EQ(type, typeSInt32) << "the replacement's type is the one kept";
  EXPECT_EQ(data.size(), 4u);

  long count = 0;
  EXPECT_EQ(AECountParams(&event, &count), noErr);
  EXPECT_EQ(count, 3);
  // One below and one above the valid indices 1 to 3. Both are reported as a parameter that isn't
  // there, not as a bad argument.
  EXPECT_EQ(AEGetNthParamView(&event, 0, nullptr, nullptr, &data), errAEDescNotFound);
  EXPECT_EQ(AEGetNthParamView(&event, 4, nullptr, nullptr, &data), errAEDescNotFound);
}

TEST(AEPutParamPtrTest, CopiesTheDataEvenFromTheEventItself) {
  AppleEvent event = makeEvent();
  std::string text = "original";
  ASSERT_EQ(putText(&event, "post", text), noErr);
  text[0] = 'X';
  std::string_view stored;
  // The view points into the event's storage, which the next step uses on purpose as the source of
  // a put.
  ASSERT_EQ(AEGetNthParamView(&event, 1, nullptr, nullptr, &stored), noErr);
  EXPECT_EQ(stored, "original");

  // Replacing a parameter with a piece of its own data.
  ASSERT_EQ(AEPutParamPtr(&event, fourCharCode("post"), typeChar, stored.data() + 2, 4), noErr);
  // The view is fetched again because the replacement may have released the data the old one
  // pointed to.
  ASSERT_EQ(AEGetNthParamView(&event, 1, nullptr, nullptr, &stored), noErr);
  EXPECT_EQ(stored, "igin");
}

TEST(AEPutParamPtrTest, RefusesBadArgumentsAndLeavesTheEventAlone) {
  AppleEvent event = makeEvent();
  ASSERT_EQ(putText(&event, "meth", "GET"), noErr);
  // These puts name a parameter that already exists, so a call that cleared the old data before
  // checking its arguments would lose "GET".
  EXPECT_EQ(AEPutParamPtr(&event, fourCharCode("meth"), typeChar, "x", -1), paramErr);
  EXPECT_EQ(AEPutParamPtr(&event, fourCharCode("meth"), typeChar, nullptr, 3), paramErr);
  EXPECT_EQ(AEPutParamPtr(nullptr, fourCharCode("meth"), typeChar, "x", 1), paramErr);
  // Null data with size 0 is a valid put and adds an empty parameter, which is why 'post' appears
  // in the list at the end.
  EXPECT_EQ(AEPutParamPtr(&event, fourCharCode("post"), typeChar, nullptr, 0), noErr) << "empty data";

  std::string_view stored;
  ASSERT_EQ(AEGetNthParamView(&event, 1, nullptr, nullptr, &stored), noErr);
  EXPECT_EQ(stored, "GET");
  EXPECT_EQ(keywordsOf(event), (std::vector<std::string>{"meth", "post"}));
}

TEST(AEPutParamPtrTest, AtMostMaxParams) {
  AppleEvent event = makeEvent();
  // Keywords are plain numbers to the event, so the loop index serves as a distinct one for each
  // parameter, from 0 to kMaxParams - 1.
  for (std::uint32_t i = 0; i < kMaxParams; ++i) ASSERT_EQ(AEPutParamPtr(&event, i, typeChar, "", 0), noErr);
  EXPECT_EQ(AEPutParamPtr(&event, kMaxParams, typeChar, "", 0), paramErr);
  // Keyword 5 was put by the loop. The limit applies to the number of parameters after the put, so
  // a full event still accepts a replacement.
  EXPECT_EQ(AEPutParamPtr(&event, 5, typeChar, "x", 1), noErr) << "a replacement adds no parameter";
  long count = 0;
  ASSERT_EQ(AECountParams(&event, &count), noErr);
  EXPECT_EQ(count, long(kMaxParams));
}

TEST(AEPutParamPtrTest, RefusesAnEventLargerThanAFrame) {
  // Readable zero pages without committing memory: the put must refuse on the
  // size alone, and nothing may be copied if it does.
  const std::size_t mapped = std::size_t(kMaxFrameBody);
  // The mapping spans a whole frame body, which covers both sizes tried below. A put that started
  // to copy would therefore read zeros rather than fault, and the test would fail by its result
  // and not by a crash.
  void* zeros = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  AppleEvent event = makeEvent();
  ASSERT_EQ(putText(&event, "meth", "GET"), noErr);
  // The body already holds the event header and 'meth' (12 + 3 bytes).
  const Size room = Size(kMaxFrameBody - kEventHeaderSize - (kParamHeaderSize + 3) - kParamHeaderSize);
  EXPECT_EQ(AEPutParamPtr(&event, fourCharCode("post"), typeChar, zeros, room + 1), paramErr);
  // Replacing 'meth' frees its 3 bytes, but not its header.
  EXPECT_EQ(AEPutParamPtr(&event, fourCharCode("meth"), typeChar, zeros, room + Size(kParamHeaderSize) + 3 + 1),
            paramErr);
  EXPECT_EQ(keywordsOf(event), std::vector<std::string>{"meth"});
  munmap(zeros, mapped);
}

TEST(AESizeOfParamTest, StoredTypeAndSize) {
  AppleEvent event = makeEvent();
  ASSERT_EQ(putText(&event, "----", "Hello"), noErr);
  DescType type = 0;
  // Starts at -1 so that a size left unset cannot pass for a result.
  Size size = -1;
  // The text was put under "----", which is the same keyword as keyDirectObject.
  ASSERT_EQ(AESizeOfParam(&event, keyDirectObject, &type, &size), noErr);
  EXPECT_EQ(type, typeChar);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(AESizeOfParam(&event, keyErrorNumber, &type, &size), errAEDescNotFound);
  AppleEvent null;
  EXPECT_EQ(AESizeOfParam(&null, keyDirectObject, &type, &size), errAENotAEDesc);
}

// One row of the coercion table: the stored parameter, the type asked for and the expected
// outcome. When result is an error, given and givenType are not looked at, and the rows hold ""
// and 0 there.
struct CoercionCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits, as GoogleTest requires.
  const char* name;
  DescType stored;
  std::string bytes;
  DescType desired;
  OSErr result;
  std::string given;    // the bytes handed out, on noErr
  DescType givenType;   // *actualType, on noErr
};

// The bits of the double are taken unchanged as a 64-bit integer and then written highest byte
// first, the order in which events store numbers.
std::string doubleBytes(double value) { return bigEndian(std::bit_cast<std::uint64_t>(value), 8); }

class CoercionTest : public testing::TestWithParam<CoercionCase> {};

TEST_P(CoercionTest, GivesTheDataInTheDesiredType) {
  const CoercionCase& c = GetParam();
  AppleEvent event = makeEvent();
  ASSERT_EQ(AEPutParamPtr(&event, keyDirectObject, c.stored, c.bytes.data(), Size(c.bytes.size())), noErr);
  char buffer[64];
  // The filler makes a write past the reported size visible. The check at the end needs at least
  // one spare byte, so given must stay shorter than the buffer.
  std::memset(buffer, '#', sizeof buffer);
  DescType type = 0;
  Size size = -1;
  ASSERT_EQ(AEGetParamPtr(&event, keyDirectObject, c.desired, &type, buffer, sizeof buffer, &size), c.result);
  // An expected failure ends here, since there is no data to compare.
  if (c.result != noErr) return;
  EXPECT_EQ(std::string(buffer, std::size_t(size)), c.given);
  EXPECT_EQ(type, c.givenType);
  EXPECT_EQ(buffer[size], '#') << "nothing written behind the data";
}

// Text types convert into each other with their bytes unchanged, and a wild card or the stored
// type itself does the same for any type listed. Numbers become decimal text: FF FE as a
// big-endian short is -2, and 00 00 01 02 as a long is 258. Doubles take the shortest text that
// reads back equal, so 0.1 stays "0.1". The last rows must fail: a stored size that doesn't fit
// its type, text to a number, one integer width to another, and opaque types to text.
INSTANTIATE_TEST_SUITE_P(
    AEGetParamPtr, CoercionTest,
    testing::Values(
        CoercionCase{"TextAsText", typeChar, "a\0b"s, typeChar, noErr, "a\0b"s, typeChar},
        CoercionCase{"Utf8AsText", typeUTF8Text, "\xC3\xA9", typeChar, noErr, "\xC3\xA9", typeChar},
        CoercionCase{"TextAsUtf8", typeChar, "x", typeUTF8Text, noErr, "x", typeUTF8Text},
        CoercionCase{"EmptyText", typeChar, "", typeChar, noErr, "", typeChar},
        CoercionCase{"ShortNegative", typeSInt16, "\xFF\xFE", typeChar, noErr, "-2", typeChar},
        CoercionCase{"ShortMax", typeSInt16, "\x7F\xFF", typeUTF8Text, noErr, "32767", typeUTF8Text},
        CoercionCase{"LongMin", typeSInt32, std::string("\x80\0\0\0", 4), typeChar, noErr, "-2147483648", typeChar},
        CoercionCase{"LongBigEndian", typeSInt32, std::string("\0\0\x01\x02", 4), typeChar, noErr, "258", typeChar},
        CoercionCase{"CompMinusOne", typeSInt64, std::string(8, '\xFF'), typeChar, noErr, "-1", typeChar},
        CoercionCase{"CompMax", typeSInt64, "\x7F" + std::string(7, '\xFF'), typeChar, noErr,
                     "9223372036854775807", typeChar},
        CoercionCase{"DoubleShortest", typeIEEE64BitFloatingPoint, doubleBytes(0.1), typeChar, noErr, "0.1", typeChar},
        CoercionCase{"DoubleWhole", typeIEEE64BitFloatingPoint, doubleBytes(-3.0), typeChar, noErr, "-3", typeChar},
        CoercionCase{"DoubleLarge", typeIEEE64BitFloatingPoint, doubleBytes(1e300), typeChar, noErr, "1e+300", typeChar},
        CoercionCase{"DoubleRoundTrip", typeIEEE64BitFloatingPoint, doubleBytes(1.0 / 3), typeChar, noErr,
                     "0.3333333333333333", typeChar},
        CoercionCase{"BoolOne", typeBoolean, "\x01", typeChar, noErr, "true", typeChar},
        CoercionCase{"BoolZero", typeBoolean, std::string(1, '\0'), typeChar, noErr, "false", typeChar},
        CoercionCase{"True", typeTrue, "", typeChar, noErr, "true", typeChar},
        CoercionCase{"False", typeFalse, "", typeChar, noErr, "false", typeChar},
        CoercionCase{"ScriptAsWildCard", typeScript, "\x00\xFFscript"s, typeWildCard, noErr, "\x00\xFFscript"s, typeScript},
        CoercionCase{"LongAsWildCard", typeSInt32, std::string("\0\0\0\x05", 4), typeWildCard, noErr,
                     std::string("\0\0\0\x05", 4), typeSInt32},
        CoercionCase{"TextAsScript", typeChar, "abc", typeScript, noErr, "abc", typeScript},
        CoercionCase{"SameType", typeFSS, "fsspec", typeFSS, noErr, "fsspec", typeFSS},
        CoercionCase{"ShortWrongSize", typeSInt16, "\x01\x02\x03", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"LongWrongSize", typeSInt32, "\x01\x02", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"CompWrongSize", typeSInt64, "\x01", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"DoubleWrongSize", typeIEEE64BitFloatingPoint, "1234", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"BoolWrongSize", typeBoolean, "", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"ScriptAsText", typeScript, "abc", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"FssAsText", typeFSS, "fsspec", typeChar, errAECoercionFail, "", 0},
        CoercionCase{"TextAsLong", typeChar, "12", typeSInt32, errAECoercionFail, "", 0},
        CoercionCase{"LongAsShort", typeSInt32, std::string(4, '\0'), typeSInt16, errAECoercionFail, "", 0}),
    [](const testing::TestParamInfo<CoercionCase>& c) { return std::string(c.param.name); });

TEST(AEGetParamPtrTest, CopiesAtMostMaximumAndReportsTheFullSize) {
  AppleEvent event = makeEvent();
  ASSERT_EQ(putText(&event, "----", "Hello, world"), noErr);
  std::int32_t number = -123456;
  // The put call stores bytes as given, so the number has to be brought into big-endian order
  // first.
  std::string numberBytes = bigEndian(std::uint32_t(number), 4);
  ASSERT_EQ(AEPutParamPtr(&event, fourCharCode("numb"), typeSInt32, numberBytes.data(), 4), noErr);

  char buffer[8] = "#######";
  DescType type = 0;
  Size size = 0;
  ASSERT_EQ(AEGetParamPtr(&event, keyDirectObject, typeChar, &type, buffer, 5, &size), noErr);
  // Five bytes are copied and the filler after them stays, with no terminator added. The reported
  // size is still the full 12, which tells a caller that the data was cut.
  EXPECT_EQ(std::string(buffer, 7), "Hello##");
  EXPECT_EQ(size, 12);

  // The size of the text form, not of the stored four bytes.
  ASSERT_EQ(AEGetParamPtr(&event, fourCharCode("numb"), typeChar, &type, buffer, 3, &size), noErr);
  // The text form is "-123456", seven characters, of which the first three fit.
  EXPECT_EQ(std::string(buffer, 3), "-12");
  EXPECT_EQ(size, 7);

  // Asking for the size only.
  size = 0;
  // A null buffer is fine with a maximum of 0, so a caller can learn the size first and then fetch
  // the data. With a positive maximum, as below, it is a bad argument.
  ASSERT_EQ(AEGetParamPtr(&event, keyDirectObject, typeChar, &type, nullptr, 0, &size), noErr);
  EXPECT_EQ(size, 12);

  EXPECT_EQ(AEGetParamPtr(&event, keyDirectObject, typeChar, &type, buffer, -1, &size), paramErr);
  EXPECT_EQ(AEGetParamPtr(&event, keyDirectObject, typeChar, &type, nullptr, 4, &size), paramErr);
  EXPECT_EQ(AEGetParamPtr(&event, keyErrorString, typeChar, &type, buffer, 8, &size), errAEDescNotFound);
}

TEST(AEGetAttributePtrTest, GivesTheEventsAttributes) {
  // The transaction id 70000 doesn't fit in 16 bits, so a narrower field would show. The return id
  // -300 is 0xFED4 in 16 bits, the two bytes expected below.
  AppleEvent event = makeEvent(-300, 70000);
  struct Case {
    AEKeyword keyword;
    DescType desired;
    DescType givenType;
    std::string given;
  };
  const Case cases[] = {
      {keyEventClassAttr, typeWildCard, typeType, "WWW\xBD"},
      {keyEventIDAttr, typeType, typeType, "sdoc"},
      {keyReturnIDAttr, typeWildCard, typeSInt16, "\xFE\xD4"},
      {keyReturnIDAttr, typeChar, typeChar, "-300"},
      {keyTransactionIDAttr, typeChar, typeChar, "70000"},
      {keyAddressAttr, typeWildCard, typeNull, ""},
  };
  for (const Case& c : cases) {
    char buffer[16] = {};
    DescType type = 0;
    Size size = -1;
    ASSERT_EQ(AEGetAttributePtr(&event, c.keyword, c.desired, &type, buffer, sizeof buffer, &size), noErr)
        << c.keyword;
    EXPECT_EQ(type, c.givenType) << c.keyword;
    EXPECT_EQ(std::string(buffer, std::size_t(size)), c.given) << c.keyword;
  }
  char buffer[4];
  // An id of typeType has four characters but is not text, so the coercion is refused. An unknown
  // attribute keyword is a different error, even with the wild card.
  EXPECT_EQ(AEGetAttributePtr(&event, keyEventClassAttr, typeChar, nullptr, buffer, 4, nullptr),
            errAECoercionFail);
  EXPECT_EQ(AEGetAttributePtr(&event, fourCharCode("what"), typeWildCard, nullptr, buffer, 4, nullptr),
            errAEDescNotFound);
}

TEST(AEDisposeDescTest, DisposedEventHoldsNothing) {
  AppleEvent event = makeEvent();
  ASSERT_EQ(putText(&event, "----", "x"), noErr);
  ASSERT_EQ(AEDisposeDesc(&event), noErr);
  EXPECT_EQ(event.descriptorType, typeNull);
  long count = 0;
  EXPECT_EQ(AECountParams(&event, &count), errAENotAEDesc);
  // After disposal the getter reports a null descriptor, not a missing parameter. Disposing once
  // more is harmless, while a null pointer is a bad argument.
  EXPECT_EQ(AEGetParamPtr(&event, keyDirectObject, typeChar, nullptr, nullptr, 0, nullptr), errAENotAEDesc);
  EXPECT_EQ(AEDisposeDesc(&event), noErr);
  EXPECT_EQ(AEDisposeDesc(nullptr), paramErr);
}

}  // namespace
}  // namespace trvk

namespace trvk {
namespace {

// Whether fd is an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(AETieToMemoryFilesTest, TheCompanionGoesAfterTheLastFileWhereverItWasShared) {
  // The companion records, as it goes, whether the files' descriptors were
  // already closed.
  struct Companion {
    // Plain numbers and not shared pointers, because a companion that owned the files would keep
    // them alive and could never see them closed.
    std::vector<int> fds;
    bool* released = nullptr;
    bool* filesClosedFirst = nullptr;
    static std::shared_ptr<Companion> make(std::vector<int> fds, bool* released, bool* closed) {
      // The object is made in place and filled afterwards, so no temporary copy exists whose
      // destructor would report a release too early.
      auto companion = std::make_shared<Companion>();
      companion->fds = std::move(fds);
      companion->released = released;
      companion->filesClosedFirst = closed;
      return companion;
    }
    ~Companion() {
      if (released == nullptr) return;
      *released = true;
      bool closed = true;
      // Stays true only if every descriptor is closed. For an empty list it is true as well.
      for (const int fd : fds) closed = closed && !isOpen(fd);
      *filesClosedFirst = closed;
    }
  };
  bool released = false;
  bool filesClosedFirst = false;
  AppleEvent event = makeEvent();
  std::shared_ptr<const MemoryFile> first, second;
  ASSERT_EQ(MemoryFile::copyOf(std::string(100, 'a'), &first), noErr);
  ASSERT_EQ(MemoryFile::copyOf(std::string(200, 'b'), &second), noErr);
  // Read before the pointers are moved into the event, which leaves first and second empty.
  const std::vector<int> fds = {first->fd(), second->fd()};
  ASSERT_EQ(AEPutParamMemory(&event, fourCharCode("----"), typeChar, std::move(first)), noErr);
  ASSERT_EQ(putText(&event, "errs", "in the frame"), noErr);
  ASSERT_EQ(AEPutParamMemory(&event, fourCharCode("post"), typeChar, std::move(second)), noErr);
  // The test keeps no pointer to the companion, so from here on its life depends on what the
  // event's files hold.
  ASSERT_EQ(AETieToMemoryFiles(&event, Companion::make(fds, &released, &filesClosedFirst)), noErr);

  // A file shared out of the event outlives it, and holds the companion.
  std::shared_ptr<const MemoryFile> kept;
  ASSERT_EQ(AEGetParamMemory(&event, fourCharCode("post"), &kept), noErr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size(), 200u);
  AEDisposeDesc(&event);
  // The event is gone, but kept still holds the second file and with it the companion. Releasing
  // kept is then what closes the last descriptor, and the companion must go after that.
  EXPECT_FALSE(released);
  EXPECT_TRUE(isOpen(fds[1]));
  kept.reset();
  EXPECT_TRUE(released);
  EXPECT_TRUE(filesClosedFirst);

  // An event without memory files lets the companion go at once.
  bool alone = false;
  bool unused = false;
  AppleEvent plain = makeEvent();
  ASSERT_EQ(AETieToMemoryFiles(&plain, Companion::make({}, &alone, &unused)), noErr);
  // Checked before plain is disposed: with no file to tie it to, the event itself must not hold
  // the companion.
  EXPECT_TRUE(alone);
  AEDisposeDesc(&plain);
}

}  // namespace
}  // namespace trvk
