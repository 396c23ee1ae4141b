/*
 * Tests streamed answers at three levels: the text of single events, whole exchanges through
 * TestClient, and putStream called directly with events made by hand. The exchanges show which
 * parts a body's flushes produce and which header the stream adds; the direct call shows the
 * joined form for a caller that takes no parts.
 */
#include "sdk/trvk_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/trvk_testing.h"

namespace trvk::sdk {
namespace {

TEST(ServerSentEvents, FieldsAndLines) {
  const struct {
    std::string data, event, id, expected;
  } cases[] = {
      {"x", "", "", "data: x\n\n"},
      {"x", "tick", "3", "event: tick\nid: 3\ndata: x\n\n"},
      {"two\nlines", "", "", "data: two\ndata: lines\n\n"},
      {"a\r\nb\rc", "", "", "data: a\ndata: b\ndata: c\n\n"},
      {"", "", "", "data: \n\n"},
      // A line break would start a field of its own: it is dropped.
      {"x", "a\nid: 9", "1\r\n2", "event: aid: 9\nid: 12\ndata: x\n\n"},
  };
  // Covers LF, CR LF and a lone CR as line breaks in data, and breaks inside event and id, which
  // vanish instead of opening a new line.
  for (const auto& c : cases) EXPECT_EQ(sseEvent(c.data, c.event, c.id), c.expected) << c.data;
  EXPECT_EQ(sseComment(), ":\n\n");
  EXPECT_EQ(sseComment("ping\n"), ": ping\n\n");
}

TEST(StreamedReply, TheTestClientCollectsThePartsAsFlushed) {
  TestClient client([](const Request&) -> Reply {
    return Reply::stream(eventStreamHead(), [](PartWriter& out) {
      for (int i = 0; i < 3; ++i) {
        out.write(sseEvent(std::to_string(i), "tick"));
        out.flush();
      }
      // Two writes with no flush after them: they must still arrive, together, as the fourth part.
      out.write("unflushed ");
      out.write("tail");
    });
  });
  AppOptions streams;
  // With this set the test client marks its event as taking parts; otherwise the stream would come
  // back joined and r.parts would be empty.
  streams.streams = true;
  client.setOptions(streams);
  const TestResponse r = client.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // eventStreamHead does not name this header, so Reply::stream has added it.
  EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(r.parts, (std::vector<std::string>{"event: tick\ndata: 0\n\n", "event: tick\ndata: 1\n\n",
                                               "event: tick\ndata: 2\n\n", "unflushed tail"}));
  std::string joined;
  for (const std::string& part : r.parts) joined += part;
  EXPECT_EQ(r.body, joined);
}

TEST(StreamedReply, AnOwnBufferingHeaderStandsAndOneReplyHasNoParts) {
  TestClient client([](const Request& request) -> Reply {
    // pathInfo begins with the application's own path, so a request for "/plain" arrives as
    // "/App.acgi/plain".
    if (request.pathInfo() == "/App.acgi/plain") return Reply::page("page");
    // Written in small letters on purpose: the search for an existing header must find it in any
    // case and leave "yes" standing.
    return Reply::stream(Response::status(200).header("x-accel-buffering", "yes"),
                         [](PartWriter& out) { out.write("body"); });
  });
  AppOptions streams;
  streams.streams = true;
  client.setOptions(streams);
  const TestResponse streamed = client.get("/");
  EXPECT_EQ(streamed.header("X-Accel-Buffering"), "yes");
  EXPECT_EQ(streamed.body, "body");
  const TestResponse plain = client.get("/plain");
  EXPECT_TRUE(plain.parts.empty());
  EXPECT_EQ(plain.body, "page");
}

TEST(StreamedReply, ACallerThatTakesNoPartsGetsTheAnswerWhole) {
  const Reply streamed = Reply::stream(Response::status(200).header("Content-Type", "text/plain"),
                                       [](PartWriter& out) {
                                         out.write("a");
                                         out.flush();
                                         out.write("b");
                                       });
  ASSERT_NE(streamed.streamBody(), nullptr);
  // The event gets no mark that it takes parts, so putStream must choose the joined form.
  AppleEvent event, reply;
  ASSERT_EQ(AECreateAppleEvent(kRequestEventClass, kRequestEventID, nullptr, 1, 0, &event), noErr);
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
  ASSERT_EQ(putStream(streamed, *streamed.streamBody(), event, &reply), noErr);
  std::string whole(256, '\0');
  DescType type = typeNull;
  Size size = 0;
  ASSERT_EQ(AEGetParamPtr(&reply, keyDirectObject, typeChar, &type, whole.data(), 256, &size),
            noErr);
  // Cuts the buffer to the size reported, or the comparison below would look at the zero bytes
  // behind the reply.
  whole.resize(std::size_t(size));
  // Six bytes: the CR LF pairs that end the header block, then "a" and "b" joined although a flush
  // lay between them.
  EXPECT_EQ(whole.substr(whole.size() - 6), "\r\n\r\nab");
  EXPECT_EQ(takeStreamBody(), nullptr) << "nothing is left for a stream";
  // Nor does the reply announce that more follows.
  EXPECT_EQ(AESizeOfParam(&reply, keyMoreFollows, &type, &size), errAEDescNotFound);
}

}  // namespace
}  // namespace trvk::sdk
