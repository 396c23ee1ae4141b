/*
 * Plays both sides of a streamed answer inside one process: the test writes frames into one end of
 * a Unix socket pair as the application would, and a ReplyStream reads them from the other.
 * partFrame builds the frames and textOf reads their text back. The fixture's stream answers
 * returnID 7, so a frame with another number belongs to another event. Most checks look at two
 * things together, the code next() returns and whether the stream is still open behind it.
 */
#include "platform/reply_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/wire_format.h"

namespace trvk {
namespace {

using namespace std::chrono_literals;

// A part as an application writes it: a reply frame of class 'aevt' and
// id eventID that answers returnID, with its text, 'more' unless it is the
// last, and an 'errn' when given.
std::string partFrame(AEReturnID returnID, std::string_view text, bool more,
                      AEEventID eventID = kAEAnswerPart, const long* errn = nullptr) {
  AppleEvent part;
  AEAddressDesc none;
  EXPECT_EQ(AECreateAppleEvent(kCoreEventClass, eventID, &none, returnID, kAnyTransactionID, &part),
            noErr);
  // An empty text leaves the direct object out altogether; textOf then gets an error for it and
  // returns "" all the same.
  if (!text.empty()) {
    EXPECT_EQ(AEPutParamPtr(&part, keyDirectObject, typeChar, text.data(), Size(text.size())),
              noErr);
  }
  if (more) {
    EXPECT_EQ(AEPutParamPtr(&part, keyMoreFollows, typeTrue, nullptr, 0), noErr);
  }
  if (errn != nullptr) {
    // Four bytes, most significant first, whatever the machine's own order: -10000 is 0xFFFFD8F0
    // and goes out as FF FF D8 F0.
    const std::int32_t code = std::int32_t(*errn);
    unsigned char bytes[4] = {static_cast<unsigned char>(code >> 24),
                              static_cast<unsigned char>(code >> 16),
                              static_cast<unsigned char>(code >> 8),
                              static_cast<unsigned char>(code)};
    EXPECT_EQ(AEPutParamPtr(&part, keyErrorNumber, typeSInt32, bytes, 4), noErr);
  }
  std::string frame;
  EXPECT_EQ(encodeFrame(part, FrameKind::reply, &frame), noErr);
  return frame;
}

std::string textOf(const AppleEvent& part) {
  char buffer[256];
  DescType type = typeNull;
  Size size = 0;
  if (AEGetParamPtr(&part, keyDirectObject, typeChar, &type, buffer, sizeof buffer, &size) != noErr)
    return "";
  return std::string(buffer, std::size_t(size));
}

class ReplyStreamTest : public ::testing::Test {
 protected:
  // Both ends are non-blocking, so a read that finds nothing returns at once and the waiting is
  // left to waitFor, which knows the deadline.
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    application_ = Fd(ends[0]);
    stream_.begin(Fd(ends[1]), 7, false);
  }
  void send(const std::string& bytes) {
    // One write has to take everything: a short count on the non-blocking socket fails the test
    // here rather than later as a stream cut off.
    ASSERT_EQ(::write(application_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  SteadyClock::time_point soon() const { return SteadyClock::now() + 2s; }

  Fd application_;
  ReplyStream stream_;
};

TEST_F(ReplyStreamTest, ReadsThePartsInOrderAndEndsWithTheLast) {
  // Sent at once: the reader takes one part a call, never part of the next.
  send(partFrame(7, "one ", true) + partFrame(7, "", true) + partFrame(7, "two", false));
  // The empty part in the middle still says that more follows, so it must not end the stream.
  const char* expected[] = {"one ", "", "two"};
  for (const char* text : expected) {
    ASSERT_TRUE(stream_.open());
    AppleEvent part;
    ASSERT_EQ(stream_.next(&part, soon()), noErr);
    EXPECT_EQ(textOf(part), text);
  }
  EXPECT_FALSE(stream_.open());
  AppleEvent after;
  // The last part closed the descriptor, so next() fails on its open() check without reading or
  // waiting.
  EXPECT_EQ(stream_.next(&after, soon()), connectionInvalid);
}

TEST_F(ReplyStreamTest, EndsOnAnythingButAPartOfItsOwn) {
  const long failed = -10000;
  const struct {
    const char* what;
    // The malformed frame is built with its length, 13, since a plain C string would end at its
    // first zero byte.
    std::string frame;
    OSErr expected;
  } cases[] = {
      {"another event's part", partFrame(8, "x", true), errAEReplyNotValid},
      {"a plain reply for a part", partFrame(7, "x", true, kAEAnswer), errAEReplyNotValid},
      {"a malformed frame", std::string("TRVK\0\1\0\2\0\0\0\1x", 13), errAECorruptData},
      {"a failure half-way", partFrame(7, "", true, kAEAnswerPart, &failed), noErr},
  };
  // The three well-formed frames all say that more follows, so what closes the stream is the
  // refusal or the 'errn', not a missing keyMoreFollows. The failure comes back as noErr because
  // its frame is a valid part; moreFollows then finds the 'errn'.
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Fd application(ends[0]);
    ReplyStream stream;
    stream.begin(Fd(ends[1]), 7, false);
    ASSERT_EQ(::write(application.get(), c.frame.data(), c.frame.size()), ssize_t(c.frame.size()));
    AppleEvent part;
    EXPECT_EQ(stream.next(&part, soon()), c.expected) << c.what;
    EXPECT_FALSE(stream.open()) << c.what;
  }
}

TEST_F(ReplyStreamTest, WaitsOutASilenceAndTellsAnEndHalfWay) {
  AppleEvent part;
  // A timeout closes the stream like any other error, so a part that came later could not be read.
  EXPECT_EQ(stream_.next(&part, SteadyClock::now() + 50ms), errAETimeout);
  EXPECT_FALSE(stream_.open());

  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  ReplyStream cut;
  cut.begin(Fd(ends[1]), 7, false);
  const std::string whole = partFrame(7, "a longer part", true);
  // Half a frame and then the close: the reader meets the end of the connection while its frame is
  // still incomplete.
  ASSERT_EQ(::write(ends[0], whole.data(), whole.size() / 2), ssize_t(whole.size() / 2));
  ::close(ends[0]);
  EXPECT_EQ(cut.next(&part, soon()), connectionInvalid);
  EXPECT_FALSE(cut.open());
}

TEST_F(ReplyStreamTest, ClosingItMakesTheApplicationsNextWriteFail) {
  stream_.close();
  const std::string frame = partFrame(7, "late", true);
  // MSG_NOSIGNAL turns the broken connection into EPIPE; without it SIGPIPE would end the test
  // program.
  EXPECT_LT(::send(application_.get(), frame.data(), frame.size(), MSG_NOSIGNAL), 0);
  EXPECT_EQ(errno, EPIPE);
}

TEST(MoreFollows, OnlyAPartWithMoreAndWithoutAFailure) {
  AppleEvent answer;
  AEAddressDesc none;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, &none, 1, 0, &answer), noErr);
  EXPECT_FALSE(moreFollows(answer));
  ASSERT_EQ(AEPutParamPtr(&answer, keyMoreFollows, typeBoolean, "\1", 1), noErr);
  EXPECT_FALSE(moreFollows(answer)) << "only type 'true' says so";
  ASSERT_EQ(AEPutParamPtr(&answer, keyMoreFollows, typeTrue, nullptr, 0), noErr);
  EXPECT_TRUE(moreFollows(answer));
  // The presence of an 'errn' decides, not its value: moreFollows asks only for its size, so even
  // 0 would end the stream.
  ASSERT_EQ(AEPutParamPtr(&answer, keyErrorNumber, typeSInt32, "\0\0\0\1", 4), noErr);
  EXPECT_FALSE(moreFollows(answer));
}

}  // namespace
}  // namespace trvk
