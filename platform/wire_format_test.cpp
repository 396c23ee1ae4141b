/*
 * Tests the encoding and decoding of frames in memory, without a socket. Expected bytes come from
 * outside the encoder: a file of test vectors and the hex dumps in the format's document, both
 * found through paths set at build time. The other tests encode events built by makeEvent, decode
 * them again and compare the text that describe makes of them, or damage frames and look at the
 * result. encodeFrame and encodeFrameSegments must give the same bytes, which joined makes
 * comparable. The frames here are of version 1, apart from one header that must be refused.
 */
#include "platform/wire_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trvk {
namespace {

constexpr AEEventClass kWWWClass = 0x575757BD;
constexpr AEEventID kSendDoc = fourCharCode("sdoc");

// The data is a std::string so that it can hold zero bytes; its length, not a terminator, says
// where it ends.
struct Param {
  AEKeyword keyword;
  DescType type;
  std::string data;
};

// Builds an event without a target, with the parameters in the order given, which is also their
// order in the frame. A failing call is reported but does not stop the test.
AppleEvent makeEvent(AEEventClass eventClass, AEEventID eventID, AEReturnID returnID,
                     AETransactionID transactionID, const std::vector<Param>& params) {
  AppleEvent event;
  EXPECT_EQ(AECreateAppleEvent(eventClass, eventID, nullptr, returnID, transactionID, &event), noErr);
  for (const Param& p : params) {
    EXPECT_EQ(AEPutParamPtr(&event, p.keyword, p.type, p.data.data(), Size(p.data.size())), noErr);
  }
  return event;
}

std::string toHex(std::string_view bytes) {
  std::string hex;
  char digits[3];
  // As unsigned char, 0xFF prints as "ff"; a negative char would be widened to "ffffffff" and cut
  // to fit.
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// Hex digits to bytes; whitespace between byte pairs is allowed.
bool fromHex(std::string_view hex, std::string* bytes) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes->clear();
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // A pair must stand together, so "5 4" and a single digit at the end are both refused. *bytes
    // may then hold the pairs read before.
    if (i + 1 >= hex.size() || nibble(hex[i]) < 0 || nibble(hex[i + 1]) < 0) return false;
    // For example "4b" gives 4 * 16 + 11 = 75, the letter K.
    bytes->push_back(char(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    i += 2;
  }
  return true;
}

// The decoded event written as the vector file describes it.
std::string describe(FrameKind kind, const AppleEvent& event) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  long count = 0;
  if (AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID) != noErr ||
      AECountParams(&event, &count) != noErr) {
    return "(no event)";
  }
  char line[160];
  std::snprintf(line, sizeof line, "kind=%s class=%08x id=%08x return=%d transaction=%d params=%ld",
                kind == FrameKind::event ? "event" : "reply", eventClass, eventID, returnID,
                transactionID, count);
  std::string text = line;
  // Parameters are counted from 1, as the Apple Event Manager does.
  for (long i = 1; i <= count; ++i) {
    AEKeyword keyword = 0;
    DescType type = 0;
    std::string_view data;
    if (AEGetNthParamView(&event, i, &keyword, &type, &data) != noErr) return "(bad param)";
    std::snprintf(line, sizeof line, " param=%08x/%08x/", keyword, type);
    // line holds only the keyword and type; the data is added separately because it can be longer
    // than the buffer.
    text += line + toHex(data);
  }
  return text;
}

std::string encode(const AppleEvent& event, FrameKind kind) {
  std::string frame;
  EXPECT_EQ(encodeFrame(event, kind, &frame), noErr);
  return frame;
}

// Puts the segments together in order, as writev would send them.
std::string joined(const std::vector<std::string_view>& segments) {
  std::string all;
  for (std::string_view s : segments) all += s;
  return all;
}

// For a corrupt vector ok is false and the description is not used.
struct Vector {
  std::string name;
  bool ok = false;
  std::string frame;
  std::string description;
};

// Reads lines of four parts: name, "ok" or "corrupt", the frame in hex, and the description. Empty
// lines and lines that begin with '#' are skipped.
std::vector<Vector> readVectors() {
  std::ifstream in(TRVK_WIRE_VECTORS);
  std::vector<Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    std::string result, hex;
    fields >> v.name >> result >> hex;
    // The line is shortened for the message, since the hex can be very long.
    EXPECT_TRUE(result == "ok" || result == "corrupt") << line.substr(0, 80);
    v.ok = result == "ok";
    // A "-" stands for a frame of no bytes, which could not be written as a field between spaces.
    // v.frame is then left empty.
    EXPECT_TRUE(hex == "-" || fromHex(hex, &v.frame)) << v.name;
    // The description is the whole rest of the line, because it has spaces of its own.
    std::getline(fields >> std::ws, v.description);
    vectors.push_back(std::move(v));
  }
  return vectors;
}

TEST(WireVectorsTest, EveryVectorDecodesAsStated) {
  std::vector<Vector> vectors = readVectors();
  // A file that cannot be opened gives no vectors, and without this check the loop would pass
  // having tested nothing.
  ASSERT_FALSE(vectors.empty()) << "no vectors in " << TRVK_WIRE_VECTORS;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    FrameKind kind = FrameKind::event;
    AppleEvent event;
    OSErr err = decodeFrame(v.frame, &kind, &event);
    if (!v.ok) {
      EXPECT_EQ(err, errAECorruptData);
      // A new event is typeNull, and a failed decode must leave it so.
      EXPECT_EQ(event.descriptorType, typeNull);
      continue;
    }
    ASSERT_EQ(err, noErr);
    EXPECT_EQ(describe(kind, event), v.description);
    // Encoding the decoded event again must give the same bytes, so a valid frame can be written
    // in one way only.
    EXPECT_EQ(toHex(encode(event, kind)), toHex(v.frame)) << "a valid vector is canonical";
  }
}

// The hex dump that follows `marker` in docs/wire-format.md: lines of an
// offset, up to 16 byte pairs and a text column between bars.
std::string documentedFrame(const std::string& marker) {
  std::ifstream in(TRVK_WIRE_FORMAT_DOC);
  std::string line;
  // Stops at the line with the marker. When there is none the file is read to its end and the
  // result is empty, which the callers check for.
  while (std::getline(in, line) && line.find(marker) == std::string::npos) {
  }
  std::string bytes;
  bool inBlock = false;
  while (std::getline(in, line)) {
    // The first fence after the marker opens the block and the second ends it; text between marker
    // and block is passed over.
    if (line.rfind("```", 0) == 0) {
      if (inBlock) break;
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;
    // The bytes lie between the two spaces after the offset and the first bar. As find gives the
    // first bar, a '|' in the text column does no harm.
    std::size_t start = line.find("  ");
    std::size_t bar = line.find('|');
    std::string piece;
    EXPECT_TRUE(start != std::string::npos && bar != std::string::npos &&
                fromHex(line.substr(start, bar - start), &piece))
        << line;
    bytes += piece;
  }
  return bytes;
}

// Keeps the document and the encoder in step: when either changes alone, the comparison fails.
TEST(WireFormatDocTest, ExampleFramesAreWhatTheEncoderWrites) {
  AppleEvent event = makeEvent(kWWWClass, kSendDoc, 1, 0,
                               {{fourCharCode("meth"), typeChar, "GET"}, {fourCharCode("kfor"), typeChar, "a=1"}});
  AppleEvent reply = makeEvent(kCoreEventClass, kAEAnswer, 1, 0, {{keyDirectObject, typeChar, "Hello"}});
  std::string documentedEvent = documentedFrame("<!-- example: event frame -->");
  std::string documentedReply = documentedFrame("<!-- example: reply frame -->");
  ASSERT_FALSE(documentedEvent.empty());
  ASSERT_FALSE(documentedReply.empty());
  EXPECT_EQ(toHex(documentedEvent), toHex(encode(event, FrameKind::event)));
  EXPECT_EQ(toHex(documentedReply), toHex(encode(reply, FrameKind::reply)));
}

TEST(WireFormatDocTest, StreamExampleFramesAreWhatTheEncoderWrites) {
  // A part that is not the last carries the parameter 'more', whose type 'true' says it all, so it
  // has no data. The last part is known by having no such parameter.
  const AEKeyword more = fourCharCode("more");
  const DescType isTrue = fourCharCode("true");
  const AEEventID part = fourCharCode("part");
  const struct {
    const char* marker;
    AppleEvent frame;
  } cases[] = {
      {"<!-- example: first part -->",
       makeEvent(kCoreEventClass, kAEAnswer, 1, 0,
                 {{keyDirectObject, typeChar, "HTTP/1.0 200 OK\r\n\r\n"}, {more, isTrue, ""}})},
      {"<!-- example: part -->",
       makeEvent(kCoreEventClass, part, 1, 0,
                 {{keyDirectObject, typeChar, "tick\n"}, {more, isTrue, ""}})},
      {"<!-- example: last part -->", makeEvent(kCoreEventClass, part, 1, 0, {})},
  };
  for (const auto& c : cases) {
    const std::string documented = documentedFrame(c.marker);
    ASSERT_FALSE(documented.empty()) << c.marker;
    EXPECT_EQ(toHex(documented), toHex(encode(c.frame, FrameKind::reply))) << c.marker;
  }
}

struct RoundTripCase {
  const char* name;
  FrameKind kind;
  AEEventClass eventClass;
  AEEventID eventID;
  AEReturnID returnID;
  AETransactionID transactionID;
  std::vector<Param> params;
};

std::string allByteValues() {
  std::string bytes;
  // Counts in an int, since an unsigned char would wrap to 0 before reaching 256. The result
  // covers zero bytes and bytes above 0x7F.
  for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
  return bytes;
}

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, DecodesToTheSameEventByEitherEncoder) {
  const RoundTripCase& c = GetParam();
  AppleEvent event = makeEvent(c.eventClass, c.eventID, c.returnID, c.transactionID, c.params);
  std::string frame = encode(event, c.kind);

  std::string heads;
  std::vector<std::string_view> segments;
  ASSERT_EQ(encodeFrameSegments(event, c.kind, &heads, &segments), noErr);
  // Both encoders must agree byte for byte, so a receiver cannot tell which one the sender used.
  EXPECT_EQ(toHex(joined(segments)), toHex(frame));
  for (std::string_view s : segments) EXPECT_FALSE(s.empty());

  // Set to event beforehand, so in the reply cases the check below shows that the decoder wrote
  // it.
  FrameKind kind = FrameKind::event;
  AppleEvent decoded;
  ASSERT_EQ(decodeFrame(frame, &kind, &decoded), noErr);
  EXPECT_EQ(kind, c.kind);
  EXPECT_EQ(describe(kind, decoded), describe(c.kind, event));
}

// The signed ids are the smallest their types hold; the transaction id is written as -2147483647 -
// 1 because 2147483648 does not fit an int. The error number is four big-endian bytes: 0xFFFFF954
// is -1708. The empty values stand between filled ones, where a length of 0 read wrongly would
// shift all that follows.
INSTANTIATE_TEST_SUITE_P(
    Frames, RoundTripTest,
    testing::Values(
        RoundTripCase{"NoParams", FrameKind::event, kWWWClass, kSendDoc, 1, 0, {}},
        RoundTripCase{"Quit", FrameKind::event, kCoreEventClass, kAEQuitApplication, 9, 0, {}},
        RoundTripCase{"SignedIds", FrameKind::event, kWWWClass, kSendDoc, -32768, -2147483647 - 1,
                      {{keyDirectObject, typeChar, "x"}}},
        RoundTripCase{"EmptyDataBetween", FrameKind::event, kWWWClass, kSendDoc, 2, 3,
                      {{fourCharCode("meth"), typeChar, "GET"},
                       {fourCharCode("post"), typeChar, ""},
                       {fourCharCode("kfor"), typeChar, ""},
                       {fourCharCode("addr"), typeChar, "::1"}}},
        RoundTripCase{"AllByteValues", FrameKind::reply, kCoreEventClass, kAEAnswer, 4, 0,
                      {{keyDirectObject, typeScript, allByteValues()}}},
        RoundTripCase{"ErrorReply", FrameKind::reply, kCoreEventClass, kAEAnswer, 5, 0,
                      {{keyErrorNumber, typeSInt32, std::string("\xFF\xFF\xF9\x54", 4)},
                       {keyErrorString, typeChar, "no handler"}}}),
    [](const testing::TestParamInfo<RoundTripCase>& c) { return std::string(c.param.name); });

TEST(WireFormatTest, TenMegabytesWithoutCopyingTheData) {
  std::string big(10 * 1024 * 1024, '\0');
  // The pattern repeats only every 2048 bytes, so data that was shifted or partly lost would most
  // likely not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) >> 3);
  AppleEvent event = makeEvent(kWWWClass, kSendDoc, 1, 0,
                               {{fourCharCode("meth"), typeChar, "POST"}, {fourCharCode("post"), typeChar, big}});
  std::string heads;
  std::vector<std::string_view> segments;
  ASSERT_EQ(encodeFrameSegments(event, FrameKind::event, &heads, &segments), noErr);
  std::string_view stored;
  ASSERT_EQ(AEGetNthParamView(&event, 2, nullptr, nullptr, &stored), noErr);
  // The four are the frame, event and first parameter headers together, "POST", the second
  // parameter header, and the large value at index 3.
  ASSERT_EQ(segments.size(), 4u);
  // Comparing addresses, not contents, is what proves that nothing was copied.
  EXPECT_EQ(segments[3].data(), stored.data()) << "the body goes out from where the event holds it";
  EXPECT_EQ(segments[3].size(), big.size());

  std::string frame = joined(segments);
  // Starts as the other kind, so that the check after decoding means something.
  FrameKind kind = FrameKind::reply;
  AppleEvent decoded;
  ASSERT_EQ(decodeFrame(frame, &kind, &decoded), noErr);
  EXPECT_EQ(kind, FrameKind::event);
  std::string_view back;
  ASSERT_EQ(AEGetNthParamView(&decoded, 2, nullptr, nullptr, &back), noErr);
  EXPECT_TRUE(back == big);
}

TEST(WireFormatTest, SegmentsOfEmptyParametersMergeIntoTheHeads) {
  AppleEvent none = makeEvent(kWWWClass, kSendDoc, 1, 0, {});
  std::string heads;
  // The old entry must be gone afterwards, as the encoder replaces the list and does not add to
  // it.
  std::vector<std::string_view> segments{"stale"};
  ASSERT_EQ(encodeFrameSegments(none, FrameKind::event, &heads, &segments), noErr);
  ASSERT_EQ(segments.size(), 1u);
  // 12 + 18 = 30 bytes, with no parameter headers after them.
  EXPECT_EQ(segments[0].size(), kFrameHeaderSize + kEventHeaderSize);

  AppleEvent empties = makeEvent(kWWWClass, kSendDoc, 1, 0,
                                 {{fourCharCode("aaaa"), typeChar, ""},
                                  {fourCharCode("bbbb"), typeChar, "b"},
                                  {fourCharCode("cccc"), typeChar, ""},
                                  {fourCharCode("dddd"), typeChar, ""}});
  ASSERT_EQ(encodeFrameSegments(empties, FrameKind::event, &heads, &segments), noErr);
  // An empty value makes no segment, so the headers around it run together: 30 + 2 * 12 = 54 bytes
  // up to the header of 'bbbb', then "b", then 24 bytes for the headers of 'cccc' and 'dddd'.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].size(), kFrameHeaderSize + kEventHeaderSize + 2 * kParamHeaderSize);
  EXPECT_EQ(segments[1], "b");
  EXPECT_EQ(segments[2].size(), 2 * kParamHeaderSize);
}

TEST(WireFormatTest, EncodeAppendsAndRefusesWhatIsNoEvent) {
  AppleEvent event = makeEvent(kWWWClass, kSendDoc, 1, 0, {});
  // encodeFrame appends, so several frames can be collected in one string; what was there before
  // must stay.
  std::string out = "kept";
  ASSERT_EQ(encodeFrame(event, FrameKind::event, &out), noErr);
  EXPECT_EQ(out.substr(0, 8), "keptTRVK");

  // plain is a descriptor but no event, null is no descriptor at all, and each has its own error.
  AEDesc plain, null;
  ASSERT_EQ(AECreateDesc(typeChar, "x", 1, &plain), noErr);
  std::string heads;
  std::vector<std::string_view> segments;
  EXPECT_EQ(encodeFrame(plain, FrameKind::event, &out), errAEWrongDataType);
  EXPECT_EQ(encodeFrame(null, FrameKind::event, &out), errAENotAEDesc);
  // 3 and 0 lie just outside the two valid kinds. The enum has a fixed underlying type, so such
  // values can be made by a cast.
  EXPECT_EQ(encodeFrame(event, FrameKind(3), &out), paramErr);
  EXPECT_EQ(encodeFrameSegments(plain, FrameKind::reply, &heads, &segments), errAEWrongDataType);
  EXPECT_EQ(encodeFrameSegments(event, FrameKind(0), &heads, &segments), paramErr);
}

TEST(WireFormatTest, MaxParamsRoundTrip) {
  AppleEvent event = makeEvent(kWWWClass, kSendDoc, 1, 0, {});
  // The index serves as the keyword, so all 1024 differ; putting a keyword a second time would
  // replace the first value and the count would fall short.
  for (std::uint32_t i = 0; i < kMaxParams; ++i) ASSERT_EQ(AEPutParamPtr(&event, i, typeChar, "v", 1), noErr);
  FrameKind kind = FrameKind::event;
  AppleEvent decoded;
  ASSERT_EQ(decodeFrame(encode(event, FrameKind::reply), &kind, &decoded), noErr);
  long count = 0;
  ASSERT_EQ(AECountParams(&decoded, &count), noErr);
  EXPECT_EQ(count, long(kMaxParams));
}

TEST(ParseFrameHeaderTest, NeedsTwelveBytesAndLooksAtNoMore) {
  AppleEvent event = makeEvent(kWWWClass, kSendDoc, 1, 0, {{keyDirectObject, typeChar, "abc"}});
  std::string frame = encode(event, FrameKind::reply);
  // Too few bytes is not an error: the result is noErr for 0 to 11 bytes and needMore tells the
  // caller to read on. It starts as false so that the check shows it was set.
  for (std::size_t n = 0; n < kFrameHeaderSize; ++n) {
    bool needMore = false;
    FrameKind kind = FrameKind::event;
    std::uint32_t length = 0;
    EXPECT_EQ(parseFrameHeader(std::string_view(frame).substr(0, n), &needMore, &kind, &length), noErr);
    EXPECT_TRUE(needMore) << n << " bytes";
  }
  bool needMore = true;
  FrameKind kind = FrameKind::event;
  std::uint32_t length = 0;
  ASSERT_EQ(parseFrameHeader(std::string_view(frame).substr(0, kFrameHeaderSize), &needMore, &kind, &length), noErr);
  EXPECT_FALSE(needMore);
  EXPECT_EQ(kind, FrameKind::reply);
  // Here 18 + 12 + 3 = 33: the event header, one parameter header and "abc".
  EXPECT_EQ(length, frame.size() - kFrameHeaderSize);
  // Bytes of a following frame must not change the length, since a stream reader may already hold
  // some of them.
  ASSERT_EQ(parseFrameHeader(frame + "next frame", &needMore, &kind, &length), noErr);
  EXPECT_EQ(length, frame.size() - kFrameHeaderSize);
}

TEST(ParseFrameHeaderTest, RefusesBadHeadersOnTheirOwn) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Each header has one wrong field and is otherwise valid. 0x40000001 is one over the limit of 1
  // << 30, and 0x11 is 17, one short of the event header. Version 2 is refused because the call
  // passes no version pointer.
  const Case cases[] = {
      {"magic", "5452564c 0001 0001 00000012"},
      {"version", "5452564b 0002 0001 00000012"},
      {"kind", "5452564b 0001 0003 00000012"},
      {"over kMaxFrameBody", "5452564b 0001 0001 40000001"},
      {"under the event header", "5452564b 0001 0001 00000011"},
  };
  for (const Case& c : cases) {
    std::string header;
    ASSERT_TRUE(fromHex(c.hex, &header));
    bool needMore = true;
    FrameKind kind = FrameKind::event;
    std::uint32_t length = 0;
    EXPECT_EQ(parseFrameHeader(header, &needMore, &kind, &length), errAECorruptData) << c.name;
    // A bad header must not ask for more bytes, or a reader would wait on a stream that can never
    // become valid.
    EXPECT_FALSE(needMore) << c.name;
  }
  // Exactly kMaxFrameBody is still allowed. Only the header is parsed, so no body of that size is
  // needed.
  std::string largest;
  ASSERT_TRUE(fromHex("5452564b 0001 0002 40000000", &largest));
  bool needMore = true;
  FrameKind kind = FrameKind::event;
  std::uint32_t length = 0;
  EXPECT_EQ(parseFrameHeader(largest, &needMore, &kind, &length), noErr);
  EXPECT_EQ(length, kMaxFrameBody);
}

// Every cut and every changed byte of a valid frame: the decoder answers with
// a result, never reads outside the frame (built with -fsanitize=address, this
// shows it), and a cut frame is never taken for a whole one.
TEST(DecodeFrameTest, DamagedFramesGiveCorruptDataOrAnEvent) {
  // One short, one empty and one longer value, 139 bytes in all: 30 of headers, 3 * 12 for the
  // parameters and 73 of data.
  AppleEvent event = makeEvent(kWWWClass, kSendDoc, 3, 4,
                               {{fourCharCode("meth"), typeChar, "GET"},
                                {fourCharCode("post"), typeChar, ""},
                                {fourCharCode("DIRE"), typeFSS, std::string(70, '\x01')}});
  const std::string frame = encode(event, FrameKind::event);
  for (std::size_t n = 0; n < frame.size(); ++n) {
    FrameKind kind = FrameKind::event;
    AppleEvent decoded;
    EXPECT_EQ(decodeFrame(std::string_view(frame).substr(0, n), &kind, &decoded), errAECorruptData) << n;
  }
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // The smallest and largest byte values and those around the sign bit. In a length field they
    // give sizes from zero to far more than the frame holds.
    for (int value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string damaged = frame;
      damaged[i] = static_cast<char>(value);
      FrameKind kind = FrameKind::event;
      AppleEvent decoded;
      OSErr err = decodeFrame(damaged, &kind, &decoded);
      // Changed data or a changed keyword can still be a valid frame, so noErr is allowed.
      // memFullErr is not: a damaged length has to be refused before memory is reserved for it.
      EXPECT_TRUE(err == noErr || err == errAECorruptData) << "byte " << i << " = " << value;
    }
  }
}

TEST(DecodeFrameTest, FailureLeavesTheEventAsItWas) {
  AppleEvent held = makeEvent(kWWWClass, kSendDoc, 1, 0, {{keyDirectObject, typeChar, "kept"}});
  std::string frame = encode(held, FrameKind::reply);
  // The value in the frame becomes "kepX", so a decoder that wrote to the event too early would
  // show. The byte added after it makes the frame longer than its header says, which is why it is
  // refused.
  frame.back() = 'X';
  frame.push_back('!');
  FrameKind kind = FrameKind::event;
  EXPECT_EQ(decodeFrame(frame, &kind, &held), errAECorruptData);
  std::string_view data;
  ASSERT_EQ(AEGetNthParamView(&held, 1, nullptr, nullptr, &data), noErr);
  EXPECT_EQ(data, "kept");
  // The frame is a reply, so kind still being event shows that it was not written either.
  EXPECT_EQ(kind, FrameKind::event);
}

}  // namespace
}  // namespace trvk
