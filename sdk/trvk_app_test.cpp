/*
 * Checks the application SDK in two ways: by calling its functions on events built in memory, and
 * by running a real application in a forked child that receives events over its socket. The
 * in-memory tests build an event with makeRequest() and putText(), pass it to Request::parse() or
 * answer(), and read the reply back with paramBytes(). The child tests share the ApplicationRun
 * fixture, where start() forks, registered() waits for the child's serial number, send() delivers
 * events and exitStatus() reaps the child, in that order. Both sides find each other through
 * TRVK_RUNTIME_DIR, which has to be set before the fork.
 */
#include "sdk/trvk_app.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/process_manager.h"
#include "sdk/event_json.h"

namespace trvk::sdk {
namespace {

// ---------------------------------------------------------------- helpers

void putText(AppleEvent* event, AEKeyword keyword, std::string_view text) {
  // The length comes from the view, so text with NUL bytes is stored whole. A failed assertion
  // returns from this helper but does not stop the calling test, which goes on without the
  // parameter.
  ASSERT_EQ(AEPutParamPtr(event, keyword, typeChar, text.data(), Size(text.size())), noErr);
}

// The address decides who receives the event. The default serial number means the calling process,
// which suits tests that hand the event straight to answer(); the tests with a child pass the
// child's own number.
AppleEvent makeEvent(AEEventClass eventClass, AEEventID eventID,
                     const ProcessSerialNumber& psn = {0, kCurrentProcess}) {
  AEAddressDesc target;
  // EXPECT is needed here because the ASSERT macros contain a bare return and do not compile in a
  // function that returns a value.
  EXPECT_EQ(AECreateDesc(typeProcessSerialNumber, &psn, Size(sizeof psn), &target), noErr);
  AppleEvent event;
  EXPECT_EQ(AECreateAppleEvent(eventClass, eventID, &target, kAutoGenerateReturnID,
                               kAnyTransactionID, &event),
            noErr);
  return event;
}

AppleEvent makeRequest(const ProcessSerialNumber& psn = {0, kCurrentProcess}) {
  return makeEvent(kRequestEventClass, kRequestEventID, psn);
}

// The parameter's bytes as stored, or "<absent>".
std::string paramBytes(const AppleEvent& event, AEKeyword keyword, DescType* type = nullptr) {
  // Reads in two steps, first the stored type and size, then the bytes into a string of that size.
  // Asking for typeWildCard takes the parameter in whatever type it has. When the parameter is
  // absent, *type is left as it was, so callers preset it to typeNull and can expect typeNull
  // back.
  DescType stored = typeNull;
  Size size = 0;
  if (AESizeOfParam(&event, keyword, &stored, &size) != noErr) return "<absent>";
  std::string data(std::size_t(size), '\0');
  Size actual = 0;
  EXPECT_EQ(AEGetParamPtr(&event, keyword, typeWildCard, &stored, data.data(), size, &actual),
            noErr);
  if (type != nullptr) *type = stored;
  return data;
}

// Puts the number together from four big-endian bytes. For -42 they are ff ff ff d6, giving
// 0xffffffd6 and so -42 again. The cast to uint8_t keeps a byte such as ff from being
// sign-extended over the bits already collected. An absent parameter reads as "<absent>", which is
// 8 bytes long, so the result is 0, the same as noErr.
std::int32_t errorNumber(const AppleEvent& reply) {
  const std::string bytes = paramBytes(reply, keyErrorNumber);
  if (bytes.size() != 4) return 0;
  std::uint32_t value = 0;
  for (const char c : bytes) value = (value << 8) | std::uint8_t(c);
  return std::int32_t(value);
}

// ---------------------------------------------------------------- environment

// The entries split from list are the expected names and values, as views
// into list, not copies.
void expectEntries(const std::vector<EnvEntry>& entries,
                   const std::vector<std::pair<std::string, std::string>>& expected,
                   std::string_view list, const char* name) {
  // Must be an ASSERT: the loop indexes expected by the position in entries, and a shorter
  // expected list would be read past its end.
  ASSERT_EQ(entries.size(), expected.size()) << name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first) << name;
    EXPECT_EQ(entries[i].value, expected[i].second) << name;
    // Together with the next check this catches an entry that points into a temporary or a copy:
    // the name may not start before the list, and the value may not end behind it.
    EXPECT_GE(entries[i].name.data(), list.data()) << name;
    EXPECT_LE(entries[i].value.data() + entries[i].value.size(), list.data() + list.size())
        << name;
  }
}

// The rows rest on one rule: a piece between separators that has no equals sign belongs to the
// value before it, with its %% put back. A=1%%%%B=2 splits into A=1, an empty piece and B=2, and
// the empty piece turns the first value into 1%%. With no entry before it, such a piece becomes a
// name with an empty value, or is dropped when it is empty.
TEST(SplitEnvironment, EntriesAndPiecesOfValues) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"empty list", "", {}},
      {"one entry without separator", "A=1", {{"A", "1"}}},
      {"entries in order", "A=1%%B=2%%C=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"empty value", "A=%%B=2", {{"A", ""}, {"B", "2"}}},
      {"equals sign in value", "A=b=c", {{"A", "b=c"}}},
      {"value that held %%", "A=50%%off%%B=2", {{"A", "50%%off"}, {"B", "2"}}},
      {"value that ended in %%", "A=1%%%%B=2", {{"A", "1%%"}, {"B", "2"}}},
      {"separator at the end", "A=1%%", {{"A", "1%%"}}},
      {"empty piece first", "%%A=1", {{"A", "1"}}},
      {"name without equals first", "FOO%%A=1", {{"FOO", ""}, {"A", "1"}}},
      {"lone separator", "%%", {}},
      {"single percent signs stay", "A=5%25%B=%", {{"A", "5%25%B=%"}}},
  };
  // c.list serves both as the input and as the bounds for the pointer checks. It lives in the
  // array, so the views stay valid while they are compared.
  for (const Case& c : cases) expectEntries(splitEnvironment(c.list), c.entries, c.list, c.name);
}

// In this form the NUL is the one boundary, so %% is ordinary text in a value and a piece without
// an equals sign is an entry of its own. An empty entry is dropped, but =x is kept as an entry
// with an empty name.
TEST(SplitEnvironmentEntries, EachEntryEndsAtItsNul) {
  using namespace std::string_literals;
  // The lists need the s suffix: a string built from a bare literal would stop at its first NUL
  // and hold one entry.
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"empty list", "", {}},
      {"entries in order", "A=1\0B=2\0C=3\0"s, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"empty value", "A=\0B=2\0"s, {{"A", ""}, {"B", "2"}}},
      {"equals sign in value", "A=b=c\0"s, {{"A", "b=c"}}},
      {"separator in a value is no boundary", "A=50%%off\0B=2\0"s, {{"A", "50%%off"}, {"B", "2"}}},
      {"forged entries stay in their value",
       "HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on\0REMOTE_USER=alice\0"s,
       {{"HTTP_X_FOO", "x%%REMOTE_USER=admin%%HTTPS=on"}, {"REMOTE_USER", "alice"}}},
      {"name without equals", "FOO\0A=1\0"s, {{"FOO", ""}, {"A", "1"}}},
      {"empty entries name nothing", "\0A=1\0\0"s, {{"A", "1"}}},
      {"empty name", "=x\0"s, {{"", "x"}}},
      {"no NUL after the last entry", "A=1\0B=2"s, {{"A", "1"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    expectEntries(splitEnvironmentEntries(c.list), c.entries, c.list, c.name);
  }
}

// ---------------------------------------------------------------- request

TEST(RequestParse, EveryFieldFromItsKeyword) {
  AppleEvent event = makeRequest();
  // Each row pairs a keyword with the accessor that should read it, held as a pointer to a const
  // member function. The same table fills the event and checks the request, so a new text field
  // needs one new row.
  struct Field {
    AEKeyword keyword;
    std::string_view (Request::*read)() const;
    const char* value;
  } fields[] = {
      {keyMethod, &Request::method, "POST"},
      {keySearchText, &Request::query, "a=1&b=2"},
      {keyRemoteAddress, &Request::remoteAddress, "10.0.0.1"},
      {keyClientAddress, &Request::clientAddress, "client.test"},
      {keyRemotePort, &Request::remotePort, "5555"},
      {keyUserAgent, &Request::userAgent, "tester/1"},
      {keyReferer, &Request::referer, "http://example.test/"},
      {keyCookie, &Request::cookie, "s=1"},
      {keyHost, &Request::host, "example.test:8080"},
      {keyServerName, &Request::serverName, "example.test"},
      {keyServerAddress, &Request::serverAddress, "127.0.0.1"},
      {keyServerPort, &Request::serverPort, "8080"},
      {keyProtocol, &Request::protocol, "HTTP/1.1"},
      {keyContentType, &Request::contentType, "text/plain"},
      {keyPathInfo, &Request::pathInfo, "/extra"},
      {keyVersion, &Request::version, "Trevisk 1.5"},
      {keyCopyright, &Request::copyright, "(c) us"},
  };
  for (const Field& f : fields) putText(&event, f.keyword, f.value);
  // Kept out of the table because documentRoot() returns an optional and does not fit the accessor
  // type of the rows.
  putText(&event, keyDocumentRoot, "/srv/www");

  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  for (const Field& f : fields) {
    EXPECT_EQ((request.*f.read)(), f.value) << fourCharText(f.keyword);
  }
  ASSERT_TRUE(request.documentRoot().has_value());
  EXPECT_EQ(*request.documentRoot(), "/srv/www");
  // The extra one is the document root added behind the table. params() lists the parameters in
  // the order they were put, so the first is the method.
  EXPECT_EQ(request.params().size(), std::size(fields) + 1);
  EXPECT_EQ(request.params().front().keyword, keyMethod);
  // The request refers to the event it was parsed from and holds no copy, so the event has to
  // outlive the request.
  EXPECT_EQ(&request.event(), &event);
}

// Two ways of reporting absence: the plain text accessors return an empty view, while env(),
// param() and documentRoot() return no value, so that a caller can tell missing from empty.
TEST(RequestParse, MissingParametersReadEmpty) {
  AppleEvent event = makeRequest();
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  EXPECT_EQ(request.method(), "");
  EXPECT_EQ(request.query(), "");
  EXPECT_EQ(request.body(), "");
  EXPECT_TRUE(request.environment().empty());
  EXPECT_FALSE(request.env("PATH").has_value());
  EXPECT_FALSE(request.documentRoot().has_value());
  EXPECT_FALSE(request.param(keyPostText).has_value());
  EXPECT_TRUE(request.params().empty());
}

// The counterpart of the missing case: a parameter that was sent with no bytes gives an optional
// that holds an empty string.
TEST(RequestParse, EmptyDocumentRootIsPresent) {
  AppleEvent event = makeRequest();
  putText(&event, keyDocumentRoot, "");
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  ASSERT_TRUE(request.documentRoot().has_value());
  EXPECT_EQ(*request.documentRoot(), "");
}

TEST(RequestParse, BinaryBodyIsAViewOfTheWholeParameter) {
  // The explicit length of 12 is needed since the literal has NUL bytes inside; without it the
  // string would end after the a.
  const std::string body("a\0b\xff\x00\r\n\x7f end", 12);
  AppleEvent event = makeRequest();
  putText(&event, keyPostText, body);
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  EXPECT_EQ(request.body(), body);

  // Comparing addresses shows that body() points into the event's own storage. The index is 1
  // because parameters are counted from one and this event has a single one.
  AEKeyword keyword = 0;
  DescType type = typeNull;
  std::string_view stored;
  ASSERT_EQ(AEGetNthParamView(&event, 1, &keyword, &type, &stored), noErr);
  EXPECT_EQ(request.body().data(), stored.data());
}

TEST(RequestParse, EnvironmentLookup) {
  AppleEvent event = makeRequest();
  // Six pieces make five entries: off has no equals sign and joins the value of NOTE before it.
  // PATH stands in the list twice to show which of the two env() returns.
  putText(&event, keyEnvironment,
          "PATH=/bin%%QUERY_STRING=x=1%%EMPTY=%%NOTE=50%%off%%PATH=/second");
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  EXPECT_EQ(request.environment().size(), 5u);
  EXPECT_EQ(request.env("PATH"), "/bin");  // the first of a name
  EXPECT_EQ(request.env("QUERY_STRING"), "x=1");
  EXPECT_EQ(request.env("EMPTY"), "");
  EXPECT_EQ(request.env("NOTE"), "50%%off");
  EXPECT_FALSE(request.env("path").has_value());  // names compare exactly
  EXPECT_FALSE(request.env("MISSING").has_value());
}

// 'env0' wherever it stands decides the environment; 'envt' only without it.
TEST(RequestParse, EnvironmentComesFromEnv0WhenPresent) {
  using namespace std::string_literals;
  const std::string forgedList =
      "HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1%%"
      "REMOTE_USER=alice%%REMOTE_ADDR=192.0.2.7";
  const std::string entries =
      "HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1\0"
      "REMOTE_USER=alice\0REMOTE_ADDR=192.0.2.7\0"s;
  AppleEvent event = makeRequest();
  // 'envt' goes in first and 'env0' last, with another parameter between them, so a parser that
  // took whichever came first would fail here.
  putText(&event, keyEnvironment, forgedList);
  putText(&event, keyMethod, "GET");
  putText(&event, keyEnvironmentEntries, entries);
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  // In 'env0' the header's value ends at its NUL, which leaves three entries. HTTPS is then part
  // of that value and no entry, which is why looking it up finds nothing.
  ASSERT_EQ(request.environment().size(), 3u);
  EXPECT_EQ(request.environment()[0].name, "HTTP_X_FOO");
  EXPECT_EQ(request.environment()[0].value, "x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1");
  EXPECT_EQ(request.env("REMOTE_USER"), "alice");
  EXPECT_EQ(request.env("REMOTE_ADDR"), "192.0.2.7");
  EXPECT_FALSE(request.env("HTTPS").has_value());
  EXPECT_EQ(request.environmentText(), forgedList);  // 'envt' itself is untouched

  // An older sender's event: the fallback, which such a header does forge.
  AppleEvent old = makeRequest();
  // Split at %% this list gives six entries, with REMOTE_USER=admin ahead of REMOTE_USER=alice,
  // and env() returns the first of a name.
  putText(&old, keyEnvironment, forgedList);
  Request oldRequest;
  ASSERT_EQ(Request::parse(old, &oldRequest), noErr);
  EXPECT_EQ(oldRequest.env("REMOTE_USER"), "admin");

  // An empty 'env0' is an empty environment, not a reason to read 'envt'.
  AppleEvent empty = makeRequest();
  putText(&empty, keyEnvironment, forgedList);
  putText(&empty, keyEnvironmentEntries, "");
  Request emptyRequest;
  ASSERT_EQ(Request::parse(empty, &emptyRequest), noErr);
  EXPECT_TRUE(emptyRequest.environment().empty());
}

TEST(RequestParse, TypedParameterKeepsItsType) {
  AppleEvent event = makeRequest();
  // The zero byte in the middle shows that the data is taken by its length and not as a C string.
  const unsigned char location[4] = {1, 2, 0, 4};
  ASSERT_EQ(AEPutParamPtr(&event, keyDocumentRootSpec, typeFSS, location, 4), noErr);
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  const std::optional<Param> p = request.param(keyDocumentRootSpec);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, typeFSS);
  EXPECT_EQ(p->data, std::string_view(reinterpret_cast<const char*>(location), 4));
}

// An Apple event and a plain descriptor have the same C++ type here, so the compiler accepts both
// calls and parse() has to refuse them at run time. The second descriptor is one that was never
// filled.
TEST(RequestParse, PlainDescriptorIsRefused) {
  AEDesc desc;
  ASSERT_EQ(AECreateDesc(typeChar, "x", 1, &desc), noErr);
  Request request;
  EXPECT_NE(Request::parse(desc, &request), noErr);
  const AEDesc empty;
  EXPECT_NE(Request::parse(empty, &request), noErr);
}

// ---------------------------------------------------------------- response

TEST(ResponseBuilder, Bytes) {
  // The builder writes the status line, the headers in the order given, a blank line and the body,
  // and it adds no header by itself. In the binary row the length is 26: 19 bytes up to the end of
  // the blank line and 7 of body.
  struct Case {
    const char* name;
    Response response;
    std::string bytes;
  } cases[] = {
      {"headers and body",
       Response::status(200, "OK").header("Content-Type", "text/html").header("X-A", "1").body("<p>"),
       "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-A: 1\r\n\r\n<p>"},
      {"status line only", Response::status(204, "No Content"), "HTTP/1.0 204 No Content\r\n\r\n"},
      {"empty header value", Response::status(302, "Found").header("Location", ""),
       "HTTP/1.0 302 Found\r\nLocation: \r\n\r\n"},
      {"binary body", Response::status(200, "OK").body(std::string_view("a\0\r\n\r\nb", 7)),
       std::string("HTTP/1.0 200 OK\r\n\r\na\0\r\n\r\nb", 26)},
      {"last body counts", Response::status(200, "OK").body("first").body("second"),
       "HTTP/1.0 200 OK\r\n\r\nsecond"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.error(), "") << c.name;
    EXPECT_EQ(c.response.bytes(), c.bytes) << c.name;
  }
}

// A refused part does not throw. The builder keeps an error text and its bytes stay empty, so half
// a header block can never be sent. The error survives later valid calls, as the last row shows,
// so it is enough to look at it once at the end of a chain.
TEST(ResponseBuilder, RefusesWhatWouldBreakTheHeaderBlock) {
  struct Case {
    const char* name;
    Response response;
  } cases[] = {
      {"line feed in a value", Response::status(200, "OK").header("Location", "/x\nSet-Cookie: a=1")},
      {"carriage return in a value", Response::status(200, "OK").header("X", "a\rb")},
      {"colon in a name", Response::status(200, "OK").header("X:Y", "1")},
      {"blank in a name", Response::status(200, "OK").header("X Y", "1")},
      {"empty name", Response::status(200, "OK").header("", "1")},
      {"control byte in a name", Response::status(200, "OK").header("X\x01", "1")},
      {"line break in the reason", Response::status(200, "OK\r\nX: 1")},
      {"code too small", Response::status(42, "Odd")},
      {"code too large", Response::status(1000, "Odd")},
      {"refusal sticks", Response::status(200, "OK").header("X", "\n").header("Y", "2")},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.response.error(), "") << c.name;
    EXPECT_EQ(c.response.bytes(), "") << c.name;
    // Converting to Reply is what happens when a handler returns a Response. The refusal is
    // carried along as an error reply with paramErr.
    const Reply reply = c.response;
    EXPECT_EQ(reply.kind(), Reply::Kind::error) << c.name;
    EXPECT_EQ(reply.errorCode(), paramErr) << c.name;
  }
}

// A reply made with error() must never look like success, so noErr is replaced by
// errAEEventFailed. Other codes pass through unchanged.
TEST(ReplyKinds, ZeroErrorCodeStillFails) {
  EXPECT_EQ(Reply::error(noErr, "x").errorCode(), errAEEventFailed);
  EXPECT_EQ(Reply::error(-42, "x").errorCode(), -42);
}

// ---------------------------------------------------------------- events

struct Handled {
  // What one call of answer() produced: its return value, the two flags that tell the caller's
  // loop what happened, and the reply it filled.
  OSErr result = noErr;
  bool served = false, quit = false;
  AppleEvent reply;
};

// Runs the handler in this process through the short form of answer(), which takes the count of
// requests as a plain number and uses default options. The reply event has to exist before the
// call, as answer() puts its parameters into it. Tests that need options or a bundle path call the
// long form themselves.
Handled handle(const Handler& handler, const AppleEvent& event, std::uint64_t requestsServed = 0) {
  Handled h;
  EXPECT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &h.reply), noErr);
  h.result = answer(handler, event, requestsServed, &h.reply, &h.served, &h.quit);
  return h;
}

// The names of the last release answer as the new ones do, for one more
// release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(DeprecatedNames, AnswerAsTheNewOnes) {
  // The two replies must agree in data and type, since a renamed function that changed either
  // would alter the answers of applications not yet moved to the new name.
  const Reply old = Reply::text("a < b", "text/plain");
  const Reply now = Reply::page("a < b", "text/plain");
  EXPECT_EQ(old.data(), now.data());
  EXPECT_EQ(old.type(), now.type());

  const Handler handler = [](const Request& r) { return Reply::page("got " + std::string(r.query())); };
  AppleEvent event = makeRequest();
  putText(&event, keySearchText, "q=1");
  Handled viaOld;
  // The reply is made by hand here because handle() calls the new name, and this half has to go
  // through the old one. Apart from that it is set up as in handle().
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &viaOld.reply), noErr);
  viaOld.result = handleEvent(handler, event, 0, &viaOld.reply, &viaOld.served, &viaOld.quit);
  const Handled viaNew = handle(handler, event);
  EXPECT_EQ(viaOld.result, viaNew.result);
  EXPECT_EQ(viaOld.served, viaNew.served);
  EXPECT_EQ(paramBytes(viaOld.reply, keyDirectObject), paramBytes(viaNew.reply, keyDirectObject));
}
#pragma GCC diagnostic pop

TEST(HandleEvent, RequestAnswers) {
  // page() puts a status line and a Content-Type header in front of the text, while wrapped() and
  // typed() pass their bytes on as they are. A failure returns its code and leaves a message in
  // 'errs' with no direct object. The lambdas that only throw need the written return type, as
  // they would otherwise return void and not convert to Handler. In the binary row 61 is 59 bytes
  // of headers and 2 of body.
  struct Case {
    const char* name;
    Handler handler;
    OSErr result;
    DescType type;        // of the direct object
    std::string direct;   // "<absent>" when none
    std::string message;  // 'errs', "<absent>" when none
  } cases[] = {
      {"text", [](const Request& r) { return Reply::page("got " + std::string(r.query())); },
       noErr, typeChar, "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\ngot q=1",
       "<absent>"},
      {"text of a type of its own",
       [](const Request&) { return Reply::page("a < b", "text/plain; charset=us-ascii"); }, noErr,
       typeChar, "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\na < b",
       "<absent>"},
      // Behind the response's own header block, text that reads like a
      // response is body, whatever trvk would have made of it alone.
      {"text that reads like a response",
       [](const Request&) { return Reply::page("HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n"); },
       noErr, typeChar,
       "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n",
       "<absent>"},
      {"empty text", [](const Request&) { return Reply::page(""); }, noErr, typeChar,
       "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", "<absent>"},
      {"binary text", [](const Request&) { return Reply::page(std::string_view("\0\xff", 2)); },
       noErr, typeChar,
       std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n\0\xff", 61),
       "<absent>"},
      {"text of a type that would break the header block",
       [](const Request&) { return Reply::page("x", "text/plain\r\nSet-Cookie: a=1"); }, paramErr,
       typeNull, "<absent>", "refused response: value of header Content-Type holds a line break"},
      {"wrapped", [](const Request& r) { return Reply::wrapped("got " + std::string(r.query())); },
       noErr, typeChar, "got q=1", "<absent>"},
      {"empty wrapped", [](const Request&) { return Reply::wrapped(""); }, noErr, typeChar, "",
       "<absent>"},
      {"response", [](const Request&) -> Reply { return Response::status(404, "Not Found"); },
       noErr, typeChar, "HTTP/1.0 404 Not Found\r\n\r\n", "<absent>"},
      {"typed", [](const Request&) { return Reply::typed(typeScript, std::string("\0s", 2)); },
       noErr, typeScript, std::string("\0s", 2), "<absent>"},
      {"no result", [](const Request&) { return Reply::none(); }, noErr, typeNull, "<absent>",
       "<absent>"},
      {"error", [](const Request&) { return Reply::error(-42, "broken"); }, -42, typeNull,
       "<absent>", "broken"},
      {"refused response",
       [](const Request&) -> Reply { return Response::status(200, "OK").header("A", "\n"); },
       paramErr, typeNull, "<absent>", "refused response: value of header A holds a line break"},
      {"throws", [](const Request&) -> Reply { throw std::runtime_error("boom"); },
       errAEEventFailed, typeNull, "<absent>", "std::runtime_error: boom"},
      {"throws something else", [](const Request&) -> Reply { throw 7; }, errAEEventFailed,
       typeNull, "<absent>", "the handler failed"},
  };
  for (const Case& c : cases) {
    AppleEvent event = makeRequest();
    putText(&event, keySearchText, "q=1");
    Handled h = handle(c.handler, event);
    EXPECT_EQ(h.result, c.result) << c.name;
    // A request counts as served even when the handler threw or its reply was refused, so this
    // holds for each row of the table.
    EXPECT_TRUE(h.served) << c.name;
    EXPECT_FALSE(h.quit) << c.name;
    // paramBytes() leaves this untouched when there is no direct object, which is why the rows
    // without one expect typeNull.
    DescType type = typeNull;
    EXPECT_EQ(paramBytes(h.reply, keyDirectObject, &type), c.direct) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(paramBytes(h.reply, keyErrorString), c.message) << c.name;
  }
}

// What the calling process writes to standard error while it lives.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so text is caught whether it is written through stdio or
  // directly. The flush comes first, as text still buffered from before would otherwise land in
  // the capture. A duplicate of the old descriptor is kept to put back later.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  // Standard error has to be put back before the file is closed. After a call of text() that has
  // already happened and restore() does nothing.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture: what is written to standard error afterwards goes to its old place again.
  // Restoring first also flushes what is still buffered into the file. The rewind is needed
  // because the writes left the shared file position at the end.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(char(c));
    return out;
  }

 private:
  void restore() {
    // A saved_ of -1 means the old descriptor is back in place, which lets text() and the
    // destructor both call this. The flush has to run while descriptor 2 still leads to the file,
    // or the last lines would escape to the real standard error.
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Each line as "<date> <time>.<ms> UTC <text>": the texts, or a mark for a
// line without a timestamp.
std::vector<std::string> loggedLines(const std::string& log) {
  // The group after UTC and one blank may be empty, so a stamped line without text still counts as
  // a line.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC (.*))");
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (start < log.size()) {
    // A last line without a newline gives npos, which the minimum turns into the end of the log.
    // For x and y on two ended lines, 4 bytes, the ends are 1 and 3 and the next start is 4, so
    // the final newline adds no empty text.
    const std::size_t end = std::min(log.find('\n', start), log.size());
    std::smatch m;
    const std::string one = log.substr(start, end - start);
    texts.push_back(std::regex_match(one, m, line) ? m[1].str() : "no timestamp: " + one);
    start = end + 1;
  }
  return texts;
}

// A handler's exception and a refused reply reach the application's log,
// each line behind its time; an answer, and an error the handler chose to
// give, do not.
// A request as trvk sends it: the path in 'scnm', the environment in
// 'env0', the body in 'post'.
AppleEvent requestWith(std::string_view pathInfo, std::string_view env0, std::string_view body,
                       const ProcessSerialNumber& psn = {0, kCurrentProcess}) {
  // The three parameters are put even when they are empty. 'env0' is therefore present in each of
  // these events, and the environment comes from it.
  AppleEvent event = makeRequest(psn);
  putText(&event, keyPathInfo, pathInfo);
  putText(&event, keyPostText, body);
  putText(&event, keyEnvironmentEntries, env0);
  return event;
}

// What answered: "handler", or the status line the SDK answered with.
std::string answeredBy(const AppleEvent& reply) {
  // Works with handlers that return Reply::wrapped("handler"), since page() would put headers in
  // front of the word. Without a line break the whole text is returned, so a missing direct object
  // shows up as "<absent>" in a failure message.
  const std::string direct = paramBytes(reply, keyDirectObject);
  if (direct == "handler") return direct;
  return direct.substr(0, direct.find("\r\n"));
}

// A body shorter than CONTENT_LENGTH gets a 400 from the SDK without the handler being run. The
// number is read leniently: a blank, a plus sign and trailing text around 4 still mean 4, so 3
// bytes are too few, and a number too large to hold still exceeds the body. Negative, empty and
// non-numeric values ask for nothing. Of two CONTENT_LENGTH entries the first counts, and the name
// inside another value does not.
TEST(HandleEvent, ShortBodyIsRefusedBeforeTheHandler) {
  using namespace std::string_literals;
  const struct Case {
    std::string env0;
    std::string body;
    bool acceptShortBody;
    std::string answer;
  } cases[] = {
      {"CONTENT_LENGTH=10\0"s, "0123456789", false, "handler"},
      {"CONTENT_LENGTH=10\0"s, "012", false, "HTTP/1.0 400 Bad Request"},
      {"CONTENT_LENGTH=10\0"s, "", false, "HTTP/1.0 400 Bad Request"},
      {"CONTENT_LENGTH=10\0"s, "012", true, "handler"},
      // Read as trvk reads it.
      {"CONTENT_LENGTH= +4x\0"s, "012", false, "HTTP/1.0 400 Bad Request"},
      {"CONTENT_LENGTH=99999999999999999999\0"s, "012", false, "HTTP/1.0 400 Bad Request"},
      {"CONTENT_LENGTH=-5\0"s, "", false, "handler"},
      {"CONTENT_LENGTH=\0"s, "", false, "handler"},
      {"CONTENT_LENGTH=abc\0"s, "", false, "handler"},
      {"CONTENT_LENGTH=0\0"s, "", false, "handler"},
      // A config file's body text in front, or more than announced.
      {"CONTENT_LENGTH=3\0"s, "0123456789", false, "handler"},
      {"REQUEST_METHOD=GET\0"s, "", false, "handler"},
      {"REQUEST_METHOD=POST\0CONTENT_LENGTH=10\0X=1\0"s, "012", false,
       "HTTP/1.0 400 Bad Request"},
      {"HTTP_X=CONTENT_LENGTH=10\0"s, "012", false, "handler"},
      {"CONTENT_LENGTH=3\0CONTENT_LENGTH=10\0"s, "012", false, "handler"},
  };
  for (const Case& c : cases) {
    AppOptions options;
    options.acceptShortBody = c.acceptShortBody;
    const AppleEvent event = requestWith("/App.acgi", c.env0, c.body);
    AppleEvent reply;
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
    bool served = false, quit = false, retire = false, ran = false;
    // The long form of answer() takes a callable for the application's status in place of a count,
    // and also the options, the bundle path and a flag for retiring.
    const OSErr result = answer(
        [&](const Request& r) {
          ran = true;
          // A handler that runs as expected should find the body short only in the row that
          // accepts short bodies. If it ran although a refusal was expected, the first half of the
          // condition applies, and the check on ran below fails as well.
          EXPECT_EQ(bodyIsShort(r), c.answer != "handler" || c.acceptShortBody) << c.env0;
          return Reply::wrapped("handler");
        },
        event, [] { return AppStatus{}; }, &reply, &served, &quit, &retire, options,
        "/var/www/App.acgi");
    // A refusal by the SDK is an ordinary answer: the call succeeds and the request counts as
    // served, though the handler never saw it.
    EXPECT_EQ(result, noErr);
    EXPECT_TRUE(served);
    EXPECT_EQ(answeredBy(reply), c.answer) << c.env0 << " with " << c.body.size() << " bytes";
    EXPECT_EQ(ran, c.answer == "handler") << c.env0;
  }
  // The test client's requests are checked the same way, by default.
  AppleEvent event = requestWith("/App.acgi", "CONTENT_LENGTH=10\0"s, "012");
  Handled h = handle([](const Request&) { return Reply::wrapped("handler"); }, event);
  EXPECT_EQ(answeredBy(h.reply), "HTTP/1.0 400 Bad Request");
}

TEST(HandleEvent, OwnPathOnlyRefusesOtherWaysIn) {
  using namespace std::string_literals;
  // In each row marked own, a leading run of whole path components equals the end of the bundle
  // path. /ops/Status.acgi fits /var/www/ops/Status.acgi, while /other/Status.acgi does not.
  // Doubled slashes and a slash at the end make no difference, but case does, and Status.acgi.trvk
  // is a different component from Status.acgi. With an empty bundle path nothing matches.
  const struct Case {
    std::string pathInfo;
    std::string env0;
    std::string bundle;
    bool own;
  } cases[] = {
      {"/Status.acgi", "", "/var/www/Status.acgi", true},
      {"/Status.acgi/", "", "/var/www/Status.acgi", true},
      {"/Status.acgi/items/3", "", "/var/www/Status.acgi", true},
      {"/ops/Status.acgi", "", "/var/www/ops/Status.acgi", true},
      {"//ops//Status.acgi/x", "", "/var/www/ops/Status.acgi", true},
      {"/Status.acgi", "", "/srv/site/Status.acgi/", true},
      // The endpoints and config files name files of their own.
      {"/connect.trvk", "QUERY_STRING=appName=Status.acgi\0"s, "/var/www/Status.acgi", false},
      {"/connectNR.trvk", "QUERY_STRING=appName=Status.acgi\0"s, "/var/www/Status.acgi", false},
      {"/ops/connect.trvk", "", "/var/www/ops/Status.acgi", false},
      {"/uploads/pic.trvk", "", "/var/www/Status.acgi", false},
      {"/Status.acgi.trvk", "", "/var/www/Status.acgi", false},
      {"/Other.acgi/Status.acgi", "", "/var/www/Status.acgi", false},
      {"/Alias.acgi", "", "/var/www/Status.acgi", false},
      {"/status.acgi", "", "/var/www/Status.acgi", false},
      {"/other/Status.acgi", "", "/var/www/ops/Status.acgi", false},
      {"/Status.acgi", "", "", false},
      // Without PATH_INFO of its own: SCRIPT_NAME and PATH_INFO.
      {"", "SCRIPT_NAME=/Status.acgi\0PATH_INFO=\0"s, "/var/www/Status.acgi", true},
      {"", "SCRIPT_NAME=/connect.trvk\0"s, "/var/www/Status.acgi", false},
      {"", "", "/var/www/Status.acgi", false},
  };
  for (const Case& c : cases) {
    // Each row also runs with the option off, where the handler has to answer whatever the path
    // is. This shows that the 404 comes from the option alone.
    for (const bool ownPathOnly : {false, true}) {
      AppOptions options;
      options.ownPathOnly = ownPathOnly;
      // The body is empty and no row announces a length, so the check for short bodies cannot
      // interfere with the result.
      const AppleEvent event = requestWith(c.pathInfo, c.env0, "");
      AppleEvent reply;
      ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
      bool served = false, quit = false, retire = false;
      answer([](const Request&) { return Reply::wrapped("handler"); }, event,
                  [] { return AppStatus{}; }, &reply, &served, &quit, &retire, options, c.bundle);
      // The conditional applies to the whole or-expression: the handler answers if the path is the
      // application's own or if the option is off.
      EXPECT_EQ(answeredBy(reply), c.own || !ownPathOnly ? "handler" : "HTTP/1.0 404 Not Found")
          << c.pathInfo << " to " << c.bundle << (ownPathOnly ? " (own path only)" : "");
    }
  }
}

TEST(HandleEvent, ExceptionsAndRefusedRepliesAreLoggedWithTheirTime) {
  // The lines are compared after loggedLines() has removed the time. An exception text of two
  // lines must give two stamped lines, with the prefix on the first alone. The last two rows
  // expect an empty log.
  const struct {
    const char* name;
    Handler handler;
    std::vector<std::string> lines;
  } cases[] = {
      {"throws", [](const Request&) -> Reply { throw std::runtime_error("boom\nsecond line"); },
       {"trvk application: the handler failed: std::runtime_error: boom", "second line"}},
      {"throws something else", [](const Request&) -> Reply { throw 7; },
       {"trvk application: the handler failed"}},
      {"refused response",
       [](const Request&) -> Reply { return Response::status(200, "OK").header("A:", "x"); },
       {"trvk application: refused response: header name \"A:\" is not a token"}},
      {"refused content type", [](const Request&) { return Reply::page("x", "a\nb"); },
       {"trvk application: refused response: value of header Content-Type holds a line break"}},
      {"an answer", [](const Request&) { return Reply::page("fine"); }, {}},
      {"an error of its own", [](const Request&) { return Reply::error(-42, "broken"); }, {}},
  };
  for (const auto& c : cases) {
    AppleEvent event = makeRequest();
    // Created after the event and directly before the call, so the capture holds what answering
    // wrote. text() puts standard error back before the comparison reports anything.
    StderrCapture capture;
    handle(c.handler, event);
    EXPECT_EQ(loggedLines(capture.text()), c.lines) << c.name;
  }
}

TEST(WriteLog, EveryLineGetsTheTime) {
  // The newline at the end of a text closes its last line and does not open a third one. An empty
  // text still writes one line, made of the time alone.
  StderrCapture capture;
  writeLog("one\ntwo\n");
  writeLog("");
  EXPECT_EQ(loggedLines(capture.text()), (std::vector<std::string>{"one", "two", ""}));
}

TEST(HandleEvent, QuitAndOtherEvents) {
  // Counts the runs of the handler, so that the zero at the end shows none of these events reached
  // it.
  int calls = 0;
  const Handler handler = [&](const Request&) {
    ++calls;
    return Reply::page("x");
  };
  Handled quit = handle(handler, makeEvent(kCoreEventClass, kAEQuitApplication));
  EXPECT_EQ(quit.result, noErr);
  EXPECT_TRUE(quit.quit);
  EXPECT_FALSE(quit.served);
  EXPECT_EQ(paramBytes(quit.reply, keyDirectObject), "<absent>");

  // Each event misses the request in a different way: a core event with another ID, the request
  // class with a wrong ID, and the request ID under a wrong class. Class and ID must therefore
  // both match before an event counts as a request.
  for (const AppleEvent& other : {makeEvent(kCoreEventClass, fourCharCode("odoc")),
                                  makeEvent(kRequestEventClass, fourCharCode("sdox")),
                                  makeEvent(fourCharCode("WWW?"), kRequestEventID)}) {
    Handled h = handle(handler, other);
    EXPECT_EQ(h.result, errAEEventNotHandled);
    EXPECT_FALSE(h.served);
    EXPECT_FALSE(h.quit);
  }
  EXPECT_EQ(calls, 0);
}

TEST(HandleEvent, InfoAnswersTheCountAsABigEndianLong) {
  int calls = 0;
  const Handler handler = [&](const Request&) {
    ++calls;
    return Reply::page("x");
  };
  // The answer is a signed 32-bit number with its highest byte first. The last two rows guard the
  // limit: 0x80000000 would read as negative, and 0x100000005 cut to 32 bits would read as 5.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, std::string("\0\0\0\0", 4)},
      {0x01020304, "\x01\x02\x03\x04"},
      {0x7FFFFFFF, "\x7f\xff\xff\xff"},
      // Past 32 bits the count stops at the largest, never turns negative.
      {0x80000000, "\x7f\xff\xff\xff"},
      {0x100000005, "\x7f\xff\xff\xff"},
  };
  for (const auto& [count, bytes] : cases) {
    SCOPED_TRACE(count);
    Handled h = handle(handler, makeEvent(kCoreEventClass, kAEApplicationInfo), count);
    EXPECT_EQ(h.result, noErr);
    EXPECT_FALSE(h.served);
    EXPECT_FALSE(h.quit);
    DescType type = typeNull;
    EXPECT_EQ(paramBytes(h.reply, keyDirectObject, &type), bytes);
    EXPECT_EQ(type, typeSInt32);
  }
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------- bundle path

TEST(BundlePath, FromTheExecutable) {
  // A bundle is recognised by the shape Name.ext/Contents/MacOS/file around the executable, and
  // the result is the path up to Name.ext. The file need not be named like the bundle. If a part
  // is missing, such as the extension, the name before the dot or the file itself, the
  // executable's own path is returned unchanged.
  struct Case {
    const char* exe;
    const char* bundle;
  } cases[] = {
      {"/web/Tool.acgi/Contents/MacOS/Tool", "/web/Tool.acgi"},
      {"/web/Tool.app/Contents/MacOS/other", "/web/Tool.app"},
      {"/web/Echo.acgi", "/web/Echo.acgi"},
      {"/usr/bin/echo", "/usr/bin/echo"},
      {"/web/Tool/Contents/MacOS/Tool", "/web/Tool/Contents/MacOS/Tool"},  // no Name.ext
      {"/web/.acgi/Contents/MacOS/x", "/web/.acgi/Contents/MacOS/x"},
      {"/web/Tool.acgi/Contents/Resources/Tool", "/web/Tool.acgi/Contents/Resources/Tool"},
      {"/web/Tool.acgi/Contents/MacOS/", "/web/Tool.acgi/Contents/MacOS/"},
      {"Contents/MacOS/x", "Contents/MacOS/x"},
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(bundlePathForExecutable(c.exe), c.bundle) << c.exe;
}

TEST(BundlePath, OptionThenLauncherThenExecutable) {
  const char* saved = std::getenv(kBundlePathVariable);
  // A copy is kept because the pointer from getenv() may no longer be valid once the variable is
  // changed.
  const std::string keep = saved ? saved : "";
  // The variable is removed so that the first check reaches the last choice, the executable. The
  // checks then go upward, each adding a source that outranks those before it.
  unsetenv(kBundlePathVariable);
  char exe[4096] = {};
  // readlink() writes no terminating NUL. The array is zeroed and one byte is held back, so the
  // path ends properly even when it fills the rest.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(chooseBundlePath({}), bundlePathForExecutable(exe));
  setenv(kBundlePathVariable, "/from/launcher", 1);
  EXPECT_EQ(chooseBundlePath({}), "/from/launcher");
  AppOptions options;
  options.bundlePath = "/from/option";
  EXPECT_EQ(chooseBundlePath(options), "/from/option");
  // Tells a variable that was not set from one set to an empty string. The environment belongs to
  // the whole process, so later tests would see what is left here.
  if (saved) {
    setenv(kBundlePathVariable, keep.c_str(), 1);
  } else {
    unsetenv(kBundlePathVariable);
  }
}

// ---------------------------------------------------------------- application

// An application run in a child process, registered in a runtime folder of
// its own, and the parent sending it events for real.
class ApplicationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, as mkdtemp() replaces the X characters in place. It creates the
    // folder with access for its owner alone, which registration requires; a folder open to others
    // is refused.
    char dir[] = "/tmp/trvk-sdk-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runtime_ = dir;
    bundle_ = runtime_ + "/Tool.acgi";
    const int fd = ::open(bundle_.c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Set in the parent before any fork: the child inherits it and registers there, and the
    // parent's own lookups search the same folder.
    setenv("TRVK_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    // The check must stay: child_ is -1 when nothing runs, and kill() with -1 signals every
    // process the user may reach. The waitpid() after the signal keeps the killed child from
    // remaining as a zombie.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    unsetenv("TRVK_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }

  // Starts the application; stderr goes to a file read by errors(). A
  // handler given as withApp also reaches the Application it runs in.
  using AppHandler = std::function<Reply(Application*, const Request&)>;
  void start(Handler handler, AppOptions options, bool newInstance, AppHandler withApp = {}) {
    // Set here for each test, so a bundlePath in the options passed in is overwritten.
    options.bundlePath = bundle_;
    const std::string log = runtime_ + "/app.log";
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // Truncating gives each start its own log, which matters to a test that starts more than one
      // application in turn.
      const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 2);
      // Set in the child alone, so the parent's environment stays clean for the next start.
      if (newInstance) setenv(kNewInstanceVariable, "1", 1);
      Application* self = nullptr;
      // Replaces the handler with one that also passes the Application. Both references stay valid
      // because the child never leaves this block. self is filled in before run() is called, so
      // the handler does not see it null.
      if (withApp) handler = [&](const Request& r) { return withApp(self, r); };
      Application app(std::move(handler), std::move(options));
      self = &app;
      // Ends the child with the status from run(). A normal return would let the child go on with
      // the test body and the test framework as a second copy of the parent. Destructors do not
      // run here, so what must be undone has to happen within run().
      _exit(app.run());
    }
  }

  // Waits until the child has registered; its serial number.
  ProcessSerialNumber registered() {
    RegisteredProcess entry;
    // Polls for up to 4 s, 400 times 10 ms. On failure it reports and returns an empty serial
    // number, because an ASSERT cannot be used in a function that returns a value.
    for (int i = 0; i < 400; ++i) {
      if (findProcessByPID(child_, &entry) == noErr) return entry.psn;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the application did not register";
    return {};
  }

  // The child's exit status once it ended by itself, -1 when it did not end
  // within 10 s.
  int exitStatus() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) {
        // The child is reaped now and its pid may be given to another process, so it is forgotten
        // here and TearDown() will not signal it.
        child_ = -1;
        // A death by signal gives 128 plus the signal's number, as in a shell: 137 for SIGKILL. A
        // test that expects 0 or 1 thus fails on a crash.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // With WNOHANG, waitpid() returns 0 as long as the child has not ended. It does not wait, so the
  // answer holds for this moment only.
  bool running() { return waitpid(child_, nullptr, WNOHANG) == 0; }

  // Returns the log as written, with the times in front, so tests search it for a part of a
  // message. A log that cannot be opened reads as empty.
  std::string errors() const {
    std::string text;
    if (FILE* f = std::fopen((runtime_ + "/app.log").c_str(), "r")) {
      char buffer[512];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

  static OSErr send(const AppleEvent& event, AppleEvent* reply) {
    // The timeout is given in ticks and comes to 10 s. The result tells whether an answer came
    // back; a failure in the application is still noErr here and has to be read from the reply
    // with errorNumber().
    return AESendMessage(&event, reply, kAEWaitReply, 10 * kTicksPerSecond);
  }

  std::string runtime_, bundle_;
  pid_t child_ = -1;
};

Reply echoQuery(const Request& request) {
  // Lets a test choose a failing request by its query, so one running application can show both a
  // failure and a good answer after it.
  if (request.query() == "throw") throw std::runtime_error("asked to fail");
  return Reply::wrapped("query " + std::string(request.query()) + " body " +
                        std::string(request.body()));
}

TEST_F(ApplicationRun, AnswersRequestsAndQuitsWhenAsked) {
  start(echoQuery, {}, false);
  const ProcessSerialNumber psn = registered();

  AppleEvent request = makeRequest(psn);
  putText(&request, keySearchText, "a=1");
  putText(&request, keyPostText, std::string_view("x\0y", 3));
  AppleEvent reply;
  ASSERT_EQ(send(request, &reply), noErr);
  // The length is 18: 15 bytes up to the blank behind body and 3 of the body, whose NUL has to
  // survive the way there and back.
  EXPECT_EQ(paramBytes(reply, keyDirectObject), std::string("query a=1 body x\0y", 18));

  // A thrown handler answers with errn and errs, and the application serves on.
  AppleEvent failing = makeRequest(psn);
  putText(&failing, keySearchText, "throw");
  AppleEvent failed;
  ASSERT_EQ(send(failing, &failed), noErr);
  EXPECT_EQ(errorNumber(failed), errAEEventFailed);
  EXPECT_EQ(paramBytes(failed, keyErrorString), "std::runtime_error: asked to fail");
  EXPECT_EQ(paramBytes(failed, keyDirectObject), "<absent>");
  EXPECT_NE(errors().find("asked to fail"), std::string::npos);

  AppleEvent unknown = makeEvent(kCoreEventClass, fourCharCode("odoc"), psn);
  AppleEvent notHandled;
  ASSERT_EQ(send(unknown, &notHandled), noErr);
  EXPECT_EQ(errorNumber(notHandled), errAEEventNotHandled);

  // The same request is sent once more after a failure and an unknown event, to show that neither
  // has harmed the serving loop.
  AppleEvent again;
  ASSERT_EQ(send(request, &again), noErr);
  EXPECT_EQ(paramBytes(again, keyDirectObject), std::string("query a=1 body x\0y", 18));
  EXPECT_TRUE(running());

  // The failed request counts, the unknown event and 'info' itself do not.
  for (int i = 0; i < 2; ++i) {
    // Three requests have been served by now: the first, the failing one and the repeat. Asking
    // twice must give 3 both times, which shows that the question does not count itself.
    AppleEvent info = makeEvent(kCoreEventClass, kAEApplicationInfo, psn);
    AppleEvent infoReply;
    ASSERT_EQ(send(info, &infoReply), noErr);
    EXPECT_EQ(paramBytes(infoReply, keyDirectObject), std::string("\0\0\0\3", 4)) << i;
  }

  AppleEvent quit = makeEvent(kCoreEventClass, kAEQuitApplication, psn);
  AppleEvent quitReply;
  ASSERT_EQ(send(quit, &quitReply), noErr);
  EXPECT_EQ(errorNumber(quitReply), 0);
  EXPECT_EQ(exitStatus(), 0);
  // Its registration went with it.
  RegisteredProcess entry;
  // The lookup comes after exitStatus(), when the process has surely ended, so an entry found here
  // would be one that was left behind.
  EXPECT_NE(lookupProcess(psn, &entry), noErr);
}

TEST_F(ApplicationRun, ChecksRequestsAgainstItsOwnBundleBeforeTheHandler) {
  AppOptions options;
  options.ownPathOnly = true;
  start([](const Request&) { return Reply::wrapped("handler"); }, options, false);
  const ProcessSerialNumber psn = registered();
  using namespace std::string_literals;
  // The events carry the child's serial number as their address, so they can be built only after
  // registered(). The first row passes both checks, the second fails on the path, and the third
  // has the right path but 3 of 200000 announced bytes.
  const std::pair<AppleEvent, std::string> cases[] = {
      {requestWith("/Tool.acgi/x", "CONTENT_LENGTH=3\0"s, "abc", psn), "handler"},
      {requestWith("/connect.trvk", "QUERY_STRING=appName=Tool.acgi\0"s, "", psn),
       "HTTP/1.0 404 Not Found"},
      {requestWith("/Tool.acgi", "CONTENT_LENGTH=200000\0"s, "abc", psn),
       "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& [event, answer] : cases) {
    AppleEvent reply;
    ASSERT_EQ(send(event, &reply), noErr);
    EXPECT_EQ(answeredBy(reply), answer);
  }
}

// With the new-instance variable set, the application ends by itself after one request, and the
// reply still reaches the caller first.
TEST_F(ApplicationRun, NewInstanceQuitsAfterItsFirstRequest) {
  start(echoQuery, {}, true);
  const ProcessSerialNumber psn = registered();
  AppleEvent request = makeRequest(psn);
  putText(&request, keySearchText, "only");
  AppleEvent reply;
  ASSERT_EQ(send(request, &reply), noErr);
  EXPECT_EQ(paramBytes(reply, keyDirectObject), "query only body ");
  EXPECT_EQ(exitStatus(), 0);
}

TEST_F(ApplicationRun, NewInstanceThatNeverGetsItsRequestQuits) {
  AppOptions options;
  // Kept short so that the exit falls well within the 10 s that exitStatus() waits. No request is
  // sent at all, and ending without one is still a normal end with status 0.
  options.newInstanceWaitMs = 300;
  start(echoQuery, options, true);
  const ProcessSerialNumber psn = registered();
  EXPECT_EQ(exitStatus(), 0);
  RegisteredProcess entry;
  EXPECT_NE(lookupProcess(psn, &entry), noErr);
}

// A request whose handler throws uses up the single request of a new instance. Otherwise the
// process would stay on after an error.
TEST_F(ApplicationRun, NewInstanceQuitsAfterAFailedRequestToo) {
  start(echoQuery, {}, true);
  const ProcessSerialNumber psn = registered();
  AppleEvent request = makeRequest(psn);
  putText(&request, keySearchText, "throw");
  AppleEvent reply;
  ASSERT_EQ(send(request, &reply), noErr);
  EXPECT_EQ(errorNumber(reply), errAEEventFailed);
  EXPECT_EQ(exitStatus(), 0);
}

TEST_F(ApplicationRun, NewInstanceMayChooseToStay) {
  AppOptions options;
  options.stayAsNewInstance = true;
  start(echoQuery, options, true);
  const ProcessSerialNumber psn = registered();
  // Two rounds are needed, as the second answer is what shows that the instance outlived its first
  // request. The two blanks in the expected text stand around an empty query.
  for (int i = 0; i < 2; ++i) {
    AppleEvent request = makeRequest(psn);
    AppleEvent reply;
    ASSERT_EQ(send(request, &reply), noErr) << i;
    EXPECT_EQ(paramBytes(reply, keyDirectObject), "query  body ") << i;
  }
  EXPECT_TRUE(running());
}

TEST_F(ApplicationRun, HandlerChoosesToStayAndToQuit) {
  // The handler is null because start() replaces it with a wrapper around the last argument.
  // Staying is chosen during the first request, before the new instance would quit, and
  // quitAfterReply() still lets the current answer out.
  start(nullptr, {}, true, [](Application* app, const Request& request) {
    if (request.query() == "stay") app->stayResident();
    if (request.query() == "quit") app->quitAfterReply();
    return Reply::wrapped(std::to_string(app->requestsServed()));
  });
  const ProcessSerialNumber psn = registered();
  // Each answer counts the requests served before it.
  const std::pair<const char*, const char*> steps[] = {{"stay", "0"}, {"more", "1"}, {"quit", "2"}};
  for (const auto& [query, served] : steps) {
    AppleEvent request = makeRequest(psn);
    putText(&request, keySearchText, query);
    AppleEvent reply;
    ASSERT_EQ(send(request, &reply), noErr) << query;
    EXPECT_EQ(paramBytes(reply, keyDirectObject), served) << query;
  }
  EXPECT_EQ(exitStatus(), 0);
}

// A new instance ends after its first request, so an event that was wrongly counted would end it
// early. The unknown event and 'info' both leave the count at 0 and the process running; the real
// request then ends it.
TEST_F(ApplicationRun, NonEventsDoNotCountAsTheFirstRequest) {
  start(echoQuery, {}, true);
  const ProcessSerialNumber psn = registered();
  AppleEvent unknown = makeEvent(kCoreEventClass, fourCharCode("odoc"), psn);
  AppleEvent notHandled;
  ASSERT_EQ(send(unknown, &notHandled), noErr);
  EXPECT_EQ(errorNumber(notHandled), errAEEventNotHandled);
  AppleEvent info = makeEvent(kCoreEventClass, kAEApplicationInfo, psn);
  AppleEvent infoReply;
  ASSERT_EQ(send(info, &infoReply), noErr);
  EXPECT_EQ(paramBytes(infoReply, keyDirectObject), std::string("\0\0\0\0", 4));
  EXPECT_TRUE(running());
  AppleEvent request = makeRequest(psn);
  AppleEvent reply;
  ASSERT_EQ(send(request, &reply), noErr);
  EXPECT_EQ(exitStatus(), 0);
}

// A connection to the application's socket that sends nothing.
int connectSilently(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because one byte is needed for the closing NUL.
  // The zeroed address supplies that NUL behind the copied path.
  if (socketPath.size() >= sizeof address.sun_path) return ::close(fd), -1;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the application closed fd within ms.
bool closedWithin(int fd, int ms) {
  // A closed connection makes the socket readable and recv() returns 0. A timeout, received data
  // or an error each give false.
  pollfd watch{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&watch, 1, ms) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(ApplicationRun, DropsACallerThatSendsNothingWithinItsFrameTimeout) {
  AppOptions options;
  options.frameTimeoutMs = 200;  // the default, 10 s, would outlast the wait below
  start(echoQuery, options, false);
  RegisteredProcess entry;
  ASSERT_EQ(lookupProcess(registered(), &entry), noErr);
  const int fd = connectSilently(entry.socketPath);
  ASSERT_GE(fd, 0);
  // The wait of 5 s lies between the 200 ms set above and the default, so it passes only if the
  // option took effect.
  EXPECT_TRUE(closedWithin(fd, 5000)) << "the silent caller was not dropped";
  ::close(fd);
  EXPECT_TRUE(running());
}

TEST_F(ApplicationRun, ASilentCallerGivesWayWhenItsConnectionLimitIsReached) {
  AppOptions options;
  options.maxConnections = 1;  // the default, 64, would leave the silent caller its slot
  start(echoQuery, options, false);
  const ProcessSerialNumber psn = registered();
  RegisteredProcess entry;
  ASSERT_EQ(lookupProcess(psn, &entry), noErr);
  // Connected before the request is sent, so the silent caller is ahead of it for the single slot.
  // The request can be answered only if that slot is given up.
  const int fd = connectSilently(entry.socketPath);
  ASSERT_GE(fd, 0);
  AppleEvent request = makeRequest(psn);
  putText(&request, keySearchText, "a=1");
  AppleEvent reply;
  ASSERT_EQ(send(request, &reply), noErr);
  EXPECT_EQ(paramBytes(reply, keyDirectObject), std::string("query a=1 body ", 15));
  EXPECT_TRUE(closedWithin(fd, 2000)) << "the silent caller kept the only slot";
  ::close(fd);
}

TEST_F(ApplicationRun, QuitsAfterItsIdleTime) {
  AppOptions options;
  // This is not a new instance, so a served request does not end it and the exit below comes from
  // the idle time. A timeout here would show as -1 from exitStatus().
  options.idleTimeoutMs = 300;
  start(echoQuery, options, false);
  const ProcessSerialNumber psn = registered();
  AppleEvent request = makeRequest(psn);
  AppleEvent reply;
  ASSERT_EQ(send(request, &reply), noErr);
  EXPECT_EQ(exitStatus(), 0);
}

// Two requests at once, each answered after a pause by the pid of the
// process that took it.
std::vector<std::string> pidsOfTwoAtOnce(const ProcessSerialNumber& psn) {
  // Sized before the threads start: each thread writes to its own element by reference, and
  // growing the vector would move the elements. An element left empty means that the send failed.
  // The threads are joined before the vector is returned.
  std::vector<std::string> pids(2);
  std::vector<std::thread> threads;
  for (std::string& pid : pids) {
    threads.emplace_back([&psn, &pid] {
      AppleEvent request = makeRequest(psn);
      AppleEvent reply;
      if (AESendMessage(&request, &reply, kAEWaitReply, 10 * kTicksPerSecond) == noErr)
        pid = paramBytes(reply, keyDirectObject);
    });
  }
  for (std::thread& t : threads) t.join();
  return pids;
}

Reply pidAfterAPause(const Request&) {
  // Keeps one member busy for 100 ms, so that the other request of the pair has a reason to go to
  // another member.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return Reply::wrapped(std::to_string(getpid()));
}

TEST_F(ApplicationRun, AGroupServesFromItsMembersAndCountsTheirRequestsTogether) {
  AppOptions options;
  options.processes = 2;
  start(pidAfterAPause, options, false);
  const ProcessSerialNumber psn = registered();
  RegisteredProcess entry;
  ASSERT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_EQ(entry.processes, 2);
  // The caller's peer check takes each member's connection for the
  // registered process's: every send below is answered.
  // Which member accepts a connection is the kernel's choice: on a loaded
  // machine one may take several rounds in a row, so the rounds go on
  // (five at least) until both have answered.
  std::set<std::string> seen;
  std::uint32_t sent = 0;
  // With the upper limit of 50 rounds, at most 100 requests are sent, and the test then fails on
  // the size of seen instead of running on. sent counts each answered request for the comparison
  // with 'info' below.
  for (int round = 0; round < 5 || (seen.size() < 2 && round < 50); ++round) {
    for (const std::string& pid : pidsOfTwoAtOnce(psn)) {
      ASSERT_FALSE(pid.empty()) << errors();
      seen.insert(pid);
      ++sent;
    }
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.count(std::to_string(child_)), 0u) << "the registered process serves nothing";
  AppleEvent info = makeEvent(kCoreEventClass, kAEApplicationInfo, psn);
  AppleEvent infoReply;
  ASSERT_EQ(send(info, &infoReply), noErr);
  // Written out as the big-endian bytes that 'info' returns. After the minimum of five rounds sent
  // is 10, giving 00 00 00 0a.
  const std::string count{char(sent >> 24), char(sent >> 16), char(sent >> 8), char(sent)};
  EXPECT_EQ(paramBytes(infoReply, keyDirectObject), count) << "both members' requests, counted together";
  // A quit ends the whole group, and its registration with it.
  AppleEvent quit = makeEvent(kCoreEventClass, kAEQuitApplication, psn);
  AppleEvent quitReply;
  ASSERT_EQ(send(quit, &quitReply), noErr);
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_NE(lookupProcess(psn, &entry), noErr);
}

TEST_F(ApplicationRun, AGroupKeepsItsIdleTimeAsOne) {
  // A member that the others outpace has no event for a while; the group
  // serves on while any member has them, and retires once none has.
  AppOptions options;
  options.processes = 3;
  // Ten requests spaced 200 ms apart take at least 2 s, over three times this idle time, while no
  // gap between them comes near it. With three members one of them may well see nothing for 600
  // ms, and that alone must not end the group.
  options.idleTimeoutMs = 600;
  options.retireGraceMs = 100;
  start(echoQuery, options, false);
  const ProcessSerialNumber psn = registered();
  for (int i = 0; i < 10; ++i) {
    AppleEvent request = makeRequest(psn);
    AppleEvent reply;
    ASSERT_EQ(send(request, &reply), noErr) << i;
    EXPECT_EQ(paramBytes(reply, keyDirectObject), "query  body ") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_TRUE(running());
  // No more events are sent from here on, so the group as a whole becomes idle and has to end with
  // status 0.
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_NE(lookupProcess(psn, &entry), noErr);
}

TEST_F(ApplicationRun, ProcessesOutOfRangeAreRefused) {
  // The two values lie just outside the range at either end. A second start within one test works
  // because exitStatus() has reaped the first child and cleared child_.
  for (const int processes : {0, kMaxGroupProcesses + 1}) {
    AppOptions options;
    options.processes = processes;
    start(echoQuery, options, false);
    EXPECT_EQ(exitStatus(), 1) << processes;
    EXPECT_NE(errors().find("processes must be 1 to"), std::string::npos) << errors();
  }
}

TEST_F(ApplicationRun, FailureToRegisterIsReported) {
  // A runtime folder open to others is not trusted.
  ASSERT_EQ(chmod(runtime_.c_str(), 0777), 0);
  start(echoQuery, {}, false);
  EXPECT_EQ(exitStatus(), 1);
  // The log names the bundle, so a failure can be traced to its application when several write to
  // one place.
  EXPECT_NE(errors().find("cannot register " + bundle_), std::string::npos) << errors();
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
}

// ---------------------------------------------------------------- event json

TEST(EventJson, BytesStandForCharacters) {
  struct Case {
    std::string bytes;
    const char* json;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\0\x1f\x20\x7e\x7f\xbd\xff", 7), "\"\\u0000\\u001f ~\\u007f\\u00bd\\u00ff\""},
      {"\r\n\t", "\"\\u000d\\u000a\\u0009\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonBytes(&out, c.bytes);
    EXPECT_EQ(out, c.json);
  }
}

TEST(EventJson, DescribesClassIdPidAndParamsInOrder) {
  AppleEvent event = makeRequest();
  putText(&event, keyMethod, "GET");
  // Two bytes that are not text show that typed data goes through the same escaping as strings.
  const unsigned char location[2] = {0, 0xBD};
  ASSERT_EQ(AEPutParamPtr(&event, keyDocumentRootSpec, typeFSS, location, 2), noErr);
  putText(&event, keyEnvironment, "A=\"1\"");
  Request request;
  ASSERT_EQ(Request::parse(event, &request), noErr);
  EXPECT_EQ(describeEvent(request, 4242),
            "{\"class\": \"WWW\\u00bd\", \"id\": \"sdoc\", \"pid\": 4242, \"params\": ["
            "[\"meth\", \"TEXT\", \"GET\"], [\"DIRE\", \"fss \", \"\\u0000\\u00bd\"], "
            "[\"envt\", \"TEXT\", \"A=\\\"1\\\"\"]]}");
}

TEST(EscapeHtml, MarkupCharactersBecomeReferences) {
  struct Case {
    std::string_view text, html;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>", "&lt;script&gt;"},
      {"a & b", "a &amp; b"},
      {"\"quoted\" and 'single'", "&quot;quoted&quot; and &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)},
  };
  // The text is escaped byte by byte without looking for references already in it, so &amp;
  // becomes &amp;amp; and escaping twice changes the text again. A NUL passes through, and the
  // views with explicit lengths compare what follows it.
  for (const Case& c : cases) EXPECT_EQ(escapeHtml(c.text), c.html) << c.text;
}

}  // namespace
}  // namespace trvk::sdk
