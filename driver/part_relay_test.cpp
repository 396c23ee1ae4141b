/*
 * Plays the application on one end of a socket pair while relayParts reads the other end through a
 * ReplyStream. Each test sends its frames before the relay starts, all on one thread, so they must
 * fit in the socket's buffer.
 */
#include "driver/part_relay.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/wire_format.h"

namespace trvk {
namespace {

// The return ID 5 is the number SetUp gives the stream. A part without keyMoreFollows is the last
// one.
std::string partFrame(std::string_view text, bool more, bool failed = false) {
  AppleEvent part;
  EXPECT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswerPart, nullptr, 5, 0, &part), noErr);
  if (!text.empty()) {
    EXPECT_EQ(AEPutParamPtr(&part, keyDirectObject, typeChar, text.data(), Size(text.size())),
              noErr);
  }
  if (more) {
    EXPECT_EQ(AEPutParamPtr(&part, keyMoreFollows, typeTrue, nullptr, 0), noErr);
  }
  if (failed) {
    EXPECT_EQ(AEPutParamSInt32(&part, keyErrorNumber, -10000), noErr);
  }
  std::string frame;
  EXPECT_EQ(encodeFrame(part, FrameKind::reply, &frame), noErr);
  return frame;
}

class PartRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    application_ = Fd(ends[0]);
    stream_.begin(Fd(ends[1]), 5, false);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(application_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              ssize_t(bytes.size()));
  }
  // What relayParts writes to a memory stream.
  std::string relayed() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    relayParts(services_, &stream_, out, -1);
    // The text and size of a memory stream are settled only by a flush or close, and the buffer is
    // the caller's to free.
    std::fclose(out);
    std::string bytes(text, size);
    std::free(text);
    return bytes;
  }

  Services services_ = systemServices();
  Fd application_;
  ReplyStream stream_;
};

TEST_F(PartRelayTest, WritesEachPartsBytesInOrderUpToTheLast) {
  // The empty part writes nothing yet does not end the answer; the frame behind the last part is
  // already in the socket and must stay out of the output.
  send(partFrame("one ", true) + partFrame("", true) + partFrame("two", false) +
       partFrame("after the last", false));
  EXPECT_EQ(relayed(), "one two");
  EXPECT_FALSE(stream_.open());
}

TEST_F(PartRelayTest, AFailureHalfWayEndsTheAnswerWhereItStands) {
  // The failed part says that more follows, so it is the error that ends the relay, and its own
  // text is dropped.
  send(partFrame("one ", true) + partFrame("never written", true, true) + partFrame("two", false));
  EXPECT_EQ(relayed(), "one ");
  EXPECT_FALSE(stream_.open());
}

TEST_F(PartRelayTest, AnApplicationThatLeavesHalfWayEndsTheAnswer) {
  send(partFrame("one ", true));
  // Bytes sent before the close can still be read, so the first part goes out before the stream
  // ends.
  application_.reset();
  EXPECT_EQ(relayed(), "one ");
}

TEST_F(PartRelayTest, AReaderThatIsGoneClosesTheStreamSoTheApplicationsNextWriteFails) {
  ::signal(SIGPIPE, SIG_IGN);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[0]);  // the web server has gone
  std::FILE* out = ::fdopen(pipeEnds[1], "w");
  ASSERT_NE(out, nullptr);
  // More is announced, so only the failed write can close the stream. Stdio buffers these few
  // bytes, and the error shows at the flush.
  send(partFrame("one", true));
  relayParts(services_, &stream_, out, -1);
  std::fclose(out);
  EXPECT_FALSE(stream_.open());
  const std::string next = partFrame("two", true);
  EXPECT_LT(::send(application_.get(), next.data(), next.size(), MSG_NOSIGNAL), 0);
}

}  // namespace
}  // namespace trvk
