/*
 * Compares the error response with its expected bytes and tries the helpers behind it. The
 * response tests go through deliver, which captures the stream of deliverResult in memory and
 * leaves asJson at its default, so they take the HTML branch. The two escapers and acceptsJson are
 * called directly.
 */
#include "output/error_response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_settings.h"

namespace trvk {
namespace {

// open_memstream brings text and size up to date on a flush or close, so both are read only after
// fclose, and the buffer is then the caller's to free.
std::string deliver(const Failure& failure, std::string_view details = {}) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  deliverResult(failure, out, details);
  std::fclose(out);
  std::string bytes(text, size);
  std::free(text);
  return bytes;
}

// Each case spells out the whole response, so a changed header, order or line end fails it.
// Content-Length is the message's byte count, 42 for the 404 text; an empty message still gets the
// full header block, with a length of 0.
TEST(DeliverResultTest, WritesTheStatusHeadersAndTheMessageAlone) {
  const std::string server = std::string("Server: ") + versionBanner + "\n";
  const struct {
    Failure failure;
    std::string bytes;
  } cases[] = {
      {{kMsgCouldNotLaunch, kStatusNotFound},
       "HTTP/1.1 404 Not Found\nStatus: 404 Not Found\n" + server +
           "Content-Length: 42\nContent-Type: text/html\n\n"
           "Could not launch the script or application"},
      {{kMsgAddingArguments, kStatusInternalError},
       "HTTP/1.1 500 Internal Server Error\nStatus: 500 Internal Server Error\n" + server +
           "Content-Length: 24\nContent-Type: text/html\n\nProblem adding arguments"},
      {{kMsgCantSend, kStatusBadGateway},
       "HTTP/1.1 502 Bad Gateway\nStatus: 502 Bad Gateway\n" + server +
           "Content-Length: 83\nContent-Type: text/html\n\n"
           "Can't send AppleEvent, the AppleScript or Application may have quit or had an error"},
      {{kMsgCantSend, kStatusGatewayTimeout},
       "HTTP/1.1 504 Gateway Timeout\nStatus: 504 Gateway Timeout\n" + server +
           "Content-Length: 83\nContent-Type: text/html\n\n"
           "Can't send AppleEvent, the AppleScript or Application may have quit or had an error"},
      // A percent sign stays a character; the message is no format.
      {{"50% %s%n done", kStatusInternalError},
       "HTTP/1.1 500 Internal Server Error\nStatus: 500 Internal Server Error\n" + server +
           "Content-Length: 13\nContent-Type: text/html\n\n50% %s%n done"},
      {{"", kStatusInternalError},
       "HTTP/1.1 500 Internal Server Error\nStatus: 500 Internal Server Error\n" + server +
           "Content-Length: 0\nContent-Type: text/html\n\n"},
  };
  for (const auto& c : cases) {
    const std::string bytes = deliver(c.failure);
    EXPECT_EQ(bytes, c.bytes) << c.failure.message;
    EXPECT_EQ(bytes.find('\r'), std::string::npos) << c.failure.message;
  }
}

// The development setting's details follow the fixed message, escaped, and
// the length counts them: an entry that quotes a path or an application's
// message must not become markup in the page.
TEST(DeliverResultTest, DetailsFollowTheMessageEscaped) {
  const std::string details =
      "Error: the application reported error -10000: <script>alert('x&y')</script>\n";
  const std::string body =
      "There may have been an error in the AppleScript, no result was returned\n<pre>\n"
      "Error: the application reported error -10000: "
      "&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt;\n</pre>\n";
  const std::string bytes = deliver({kMsgNoResult, kStatusBadGateway}, details);
  // The first empty line ends the headers. end is the index of the first of its two line feeds, so
  // the body starts at end + 2.
  const std::size_t end = bytes.find("\n\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(bytes.substr(end + 2), body);
  // The line feeds on both sides make this match a whole line, so a longer number with the same
  // first digits does not pass.
  EXPECT_NE(bytes.find("\nContent-Length: " + std::to_string(body.size()) + "\n"),
            std::string::npos);
  // The first '<' behind the headers must be the one of the pre element.
  EXPECT_EQ(bytes.find('<', end), bytes.find("<pre>"));
}

TEST(EscapeHtmlTest, WritesEveryMarkupCharacterAsAReference) {
  EXPECT_EQ(escapeHtml("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(escapeHtml("plain /path 50%"), "plain /path 50%");
}

}  // namespace
}  // namespace trvk

namespace trvk {
namespace {

// The NUL case states its length of 10, because a view made from the literal alone would end after
// "nul". In broken input each refused byte costs one replacement: FF cannot start a sequence, and
// C3 starts one whose second byte is missing.
TEST(EscapeJsonTest, GivesTheCharactersOfAJsonString) {
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"a \"quote\" and a \\", "a \\\"quote\\\" and a \\\\"},
      {"line\nbreak\ttab\r", "line\\nbreak\\ttab\\r"},
      {std::string_view("nul\0bell\a\x7f", 10), "nul\\u0000bell\\u0007\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are no UTF-8 never reach the JSON as they are.
      {"\xff\xc3", "\\ufffd\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},          // an overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(escapeJson(c.text), c.expected) << c.text;
}

// A wildcard or an empty header names no JSON type, so neither asks for JSON. In the long list
// text/html decides, although application/json stands there too.
TEST(AcceptsJsonTest, AsksForJsonOnlyWithoutAPage) {
  EXPECT_TRUE(acceptsJson("application/json"));
  EXPECT_TRUE(acceptsJson("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(acceptsJson("application/vnd.api+json"));
  EXPECT_FALSE(acceptsJson("text/html,application/xhtml+xml,application/json;q=0.9"));
  EXPECT_FALSE(acceptsJson("*/*"));
  EXPECT_FALSE(acceptsJson(""));
}

}  // namespace
}  // namespace trvk
