/*
 * Checks how an application's reply becomes the HTTP response, mostly by comparing the whole
 * output. relay and relayFirst capture relayReply and relayFirstPart in memory, and tables of
 * RelayCase pair a reply with the bytes expected for it. The cases follow the relay's choices:
 * pass through or wrap, add a Status header or not, add a Content-Length or not. The result buffer
 * argument keeps its null default, so the bytes go out through plain stream writes.
 */
#include "output/reply_relay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace trvk {
namespace {

using namespace std::literals;

// The string is built from text and size after fclose, when both are final, so NUL bytes in a
// reply survive into the comparison.
std::string relay(std::string_view reply) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  relayReply(reply, out);
  std::fclose(out);
  std::string bytes(text, size);
  std::free(text);
  return bytes;
}

// The length is that of the whole reply: when a reply is wrapped, even lines in it that look like
// headers count as body.
std::string wrapped(std::string_view body) {
  return std::string("HTTP/1.0 200 OK\nServer: ") + versionBanner +
         "\nContent-type: ??????\nContent-Length: " + std::to_string(body.size()) + "\n\n" +
         std::string(body);
}

// reply and expected carry their own lengths, so cases written with the sv and s suffixes can hold
// NUL bytes, where a plain literal would be cut at the first one.
struct RelayCase {
  const char* name;
  std::string_view reply;
  std::string expected;
};

// In the first case the header part is 43 bytes, up to and including its last line end, and the
// empty line takes 2 more. Of the reply's 50 bytes that leaves 5 as the Content-Length. Inserted
// lines take the line end of the header end that was found, and Status goes directly behind the
// status line.
TEST(RelayReplyTest, PassThroughAddsStatusAndContentLengthWhenMissing) {
  const RelayCase cases[] = {
      {"CR LF lines", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nHello",
       "HTTP/1.0 200 OK\r\nStatus: 200 OK\r\nContent-Type: text/plain\r\n"
       "Content-Length: 5\r\n\r\nHello"},
      {"LF lines, empty body", "HTTP/1.0 302 Found\nLocation: /x\n\n",
       "HTTP/1.0 302 Found\nStatus: 302 Found\nLocation: /x\nContent-Length: 0\n\n"},
      {"only the status line", "HTTP/1.1 201 Created\n\n",
       "HTTP/1.1 201 Created\nStatus: 201 Created\nContent-Length: 0\n\n"},
      {"code without reason", "HTTP/1.0 202\n\n",
       "HTTP/1.0 202\nStatus: 202\nContent-Length: 0\n\n"},
      // Answers without content get no Content-Length.
      {"204", "HTTP/1.1 204 No Content\n\n", "HTTP/1.1 204 No Content\nStatus: 204 No Content\n\n"},
      {"204 without reason", "HTTP/1.0 204\r\n\r\n", "HTTP/1.0 204\r\nStatus: 204\r\n\r\n"},
      {"304", "HTTP/1.1 304 Not Modified\nETag: \"a\"\n\n",
       "HTTP/1.1 304 Not Modified\nStatus: 304 Not Modified\nETag: \"a\"\n\n"},
      {"1xx", "HTTP/1.1 103 Early Hints\n\n", "HTTP/1.1 103 Early Hints\nStatus: 103 Early Hints\n\n"},
      {"a 2040 is no 204", "HTTP/1.1 2040 x\n\n", "HTTP/1.1 2040 x\nContent-Length: 0\n\n"},
      // CR LF LF is found as LF LF: inserted lines end in LF, and the status
      // line's own CR stays out of the Status value.
      {"CR LF then a bare LF", "HTTP/1.0 200 OK\r\nX: y\r\n\nbody",
       "HTTP/1.0 200 OK\r\nStatus: 200 OK\nX: y\r\nContent-Length: 4\n\nbody"},
      {"Content-Length only in the body", "HTTP/1.0 200 OK\n\nContent-Length: 3",
       "HTTP/1.0 200 OK\nStatus: 200 OK\nContent-Length: 17\n\nContent-Length: 3"},
      {"Status only in the body", "HTTP/1.0 403 Forbidden\nContent-Length: 10\n\nStatus: 200",
       "HTTP/1.0 403 Forbidden\nStatus: 403 Forbidden\nContent-Length: 10\n\nStatus: 200"},
      {"NUL bytes kept and counted", "HTTP/1.0 200 OK\nX: a\0b\n\nbo\0dy"sv,
       "HTTP/1.0 200 OK\nStatus: 200 OK\nX: a\0b\nContent-Length: 5\n\nbo\0dy"s},
      // The header part is searched as a text: a NUL ends the search.
      {"headers hidden behind a NUL",
       "HTTP/1.0 200 OK\nX: \0\nstatus: 1 x\ncontent-length: 3\n\nabc"sv,
       "HTTP/1.0 200 OK\nStatus: 200 OK\nX: \0\nstatus: 1 x\ncontent-length: 3\n"
       "Content-Length: 3\n\nabc"s},
  };
  for (const RelayCase& c : cases) EXPECT_EQ(relay(c.reply), c.expected) << c.name;
}

// A status needs three digits behind the first blank, then a blank or the line's end, so "2000"
// fails at its fourth character. Without a status the reply is not taken for one without content
// either, and Content-Length is still added.
TEST(RelayReplyTest, PassThroughWithoutAStatusCodeAddsNoStatus) {
  const RelayCase cases[] = {
      {"no blank", "HTTP/1.0\nX: y\n\n", "HTTP/1.0\nX: y\nContent-Length: 0\n\n"},
      {"nothing behind the blank", "HTTP/1.0 \n\n", "HTTP/1.0 \nContent-Length: 0\n\n"},
      {"a reason but no code", "HTTP/1.0 OK\n\nb", "HTTP/1.0 OK\nContent-Length: 1\n\nb"},
      {"four digits", "HTTP/1.0 2000 OK\n\n", "HTTP/1.0 2000 OK\nContent-Length: 0\n\n"},
  };
  for (const RelayCase& c : cases) EXPECT_EQ(relay(c.reply), c.expected) << c.name;
}

TEST(RelayReplyTest, HeadersAlreadyThereInAnyCaseAreNotAdded) {
  // Values that disagree are left alone: the second reply says 404 under a 200 status line and
  // gives a length of 12 for a body of 10 bytes.
  const std::string_view unchanged[] = {
      "HTTP/1.1 201 Created\nSTATUS: 201 Created\nContent-Length: 2\n\nok",
      "HTTP/1.1 200 OK\r\nstatus: 404 Not Found\r\ncontent-LENGTH: 12\r\n\r\nnot twelve",
  };
  for (std::string_view reply : unchanged) EXPECT_EQ(relay(reply), std::string(reply)) << reply;

  // Content-Length counts wherever it stands in the header part, even inside
  // another header's value; Status only as a line's own name.
  EXPECT_EQ(relay("HTTP/1.1 200 OK\nX-Note: Status: and Content-Length: both\n\nbody"),
            "HTTP/1.1 200 OK\nStatus: 200 OK\nX-Note: Status: and Content-Length: both\n\nbody");

  // The two headers are decided separately: here Status is added while the application's length of
  // 12 stands over a body of 3 bytes.
  EXPECT_EQ(relay("HTTP/1.1 404 Not Found\ncontent-length: 12\n\nabc"),
            "HTTP/1.1 404 Not Found\nStatus: 404 Not Found\ncontent-length: 12\n\nabc");
  // The reverse: the application's 410 stands under a 404 status line, and only the length is
  // added.
  EXPECT_EQ(relay("HTTP/1.1 404 Not Found\nStatus: 410 Gone\n\nabc"),
            "HTTP/1.1 404 Not Found\nStatus: 410 Gone\nContent-Length: 3\n\nabc");
}

// The name is compared right behind each line feed, colon included. So the status line itself is
// never a candidate, a name or value with the word further along does not match, and StatusX
// differs where the colon should be.
TEST(RelayReplyTest, OnlyAHeaderNamedStatusHoldsTheStatusBack) {
  const RelayCase cases[] = {
      {"a name that ends in Status",
       "HTTP/1.0 404 Not Found\r\nX-Upstream-Status: ok\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nStatus: 404 Not Found\r\nX-Upstream-Status: ok\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"X-Status", "HTTP/1.0 403 Forbidden\nX-Status: 200 OK\nContent-Length: 0\n\n",
       "HTTP/1.0 403 Forbidden\nStatus: 403 Forbidden\nX-Status: 200 OK\nContent-Length: 0\n\n"},
      {"a value that holds status:", "HTTP/1.0 500 Oops\nX-Why: status: bad\nContent-Length: 0\n\n",
       "HTTP/1.0 500 Oops\nStatus: 500 Oops\nX-Why: status: bad\nContent-Length: 0\n\n"},
      {"the status line itself", "HTTP/1.0 404 Status: odd\nContent-Length: 0\n\n",
       "HTTP/1.0 404 Status: odd\nStatus: 404 Status: odd\nContent-Length: 0\n\n"},
      {"Status as a later line, any case",
       "HTTP/1.0 404 Not Found\nX-A: 1\nsTaTuS: 410 Gone\nContent-Length: 0\n\n",
       "HTTP/1.0 404 Not Found\nX-A: 1\nsTaTuS: 410 Gone\nContent-Length: 0\n\n"},
      {"Status without its colon is another name",
       "HTTP/1.0 404 Not Found\nStatusX: 1\nContent-Length: 0\n\n",
       "HTTP/1.0 404 Not Found\nStatus: 404 Not Found\nStatusX: 1\nContent-Length: 0\n\n"},
  };
  for (const RelayCase& c : cases) EXPECT_EQ(relay(c.reply), c.expected) << c.name;
}

// The Status line comes to 8 + 1004 + 2 = 1014 bytes, more than the 256 of the line buffer, so
// this takes the path that writes name, value and line end separately.
TEST(RelayReplyTest, LongStatusLineIsCopiedWhole) {
  const std::string reason(1000, 'r');
  const std::string reply = "HTTP/1.0 299 " + reason + "\r\n\r\n";
  EXPECT_EQ(relay(reply), "HTTP/1.0 299 " + reason + "\r\nStatus: 299 " + reason +
                              "\r\nContent-Length: 0\r\n\r\n");
}

// "HTTP" alone passes the prefix test but has no header end, and "HTT" is too short for the test.
// The empty reply is wrapped too, with a length of 0.
TEST(RelayReplyTest, OtherRepliesAreWrapped) {
  const std::string_view cases[] = {
      "<p>Hello!!!</p>",
      "HTTP/1.0 200 OK",                  // no header end
      "HTTP/1.0 200 OK\nX: y\n\r\nbody",  // LF CR LF is no header end
      "http/1.0 200 OK\n\nbody",          // the test is case-sensitive
      "",
      "HTT",
      "HTTP",
      "a\0b\n\nc"sv,
  };
  for (std::string_view reply : cases) EXPECT_EQ(relay(reply), wrapped(reply)) << reply;
}

TEST(RelayReplyTest, HeaderEndMustLieWithinTheReply) {
  // The bytes that would close the header block lie just past the reply.
  const std::string_view buffers[] = {"HTTP/1.0 200 OK\r\n\r\nX", "HTTP/1.0 200 OK\n\nX"};
  for (std::string_view buffer : buffers) {
    // Cutting two bytes removes the final line feed and the X, but both stay in memory behind the
    // view. A search that ran past the view's end would find a header end there and pass the reply
    // through.
    const std::string_view reply = buffer.substr(0, buffer.size() - 2);
    EXPECT_EQ(relay(reply), wrapped(reply)) << buffer;
  }
}

}  // namespace
}  // namespace trvk

namespace trvk {
namespace {

// The same capture as relay, for the entry point that adds no Content-Length.
std::string relayFirst(std::string_view part) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  relayFirstPart(part, out);
  std::fclose(out);
  std::string bytes(text, size);
  std::free(text);
  return bytes;
}

// The length of 500 stands although this part holds no body byte, since the rest may come in later
// parts. A header block cut off by the part's end is sent as body behind the wrapping block, which
// here has no Content-Length line.
TEST(RelayFirstPartTest, AStreamsHeaderGetsItsStatusButNoLength) {
  const RelayCase cases[] = {
      {"a complete header block", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst",
       "HTTP/1.0 200 OK\r\nStatus: 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst"},
      {"the application's own length stands",
       "HTTP/1.1 206 Partial\nContent-Length: 500\n\n",
       "HTTP/1.1 206 Partial\nStatus: 206 Partial\nContent-Length: 500\n\n"},
      {"a Status header of its own", "HTTP/1.0 200 OK\nStatus: 201 Made\n\nx",
       "HTTP/1.0 200 OK\nStatus: 201 Made\n\nx"},
      {"a body alone is wrapped, without a length", "tick\n",
       "HTTP/1.0 200 OK\nServer: "s + versionBanner + "\nContent-type: ??????\n\ntick\n"},
      {"a header block that ends in a later part is wrapped", "HTTP/1.0 200 OK\r\nX: y",
       "HTTP/1.0 200 OK\nServer: "s + versionBanner + "\nContent-type: ??????\n\nHTTP/1.0 200 OK\r\nX: y"},
  };
  for (const RelayCase& c : cases) EXPECT_EQ(relayFirst(c.reply), c.expected) << c.name;
  // The one reply of the same bytes still gets its length.
  EXPECT_NE(relay("HTTP/1.0 200 OK\r\n\r\nfirst").find("Content-Length: 5"), std::string::npos);
}

}  // namespace
}  // namespace trvk
