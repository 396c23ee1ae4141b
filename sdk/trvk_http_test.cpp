/*
 * Drives the request readers and the answer builders of the SDK against an in-process test client
 * and compares the results with literal expectations. For reading, a request passes through a
 * small wrapper whose handler runs a check on the parsed request and copies what it found into
 * locals, which are compared once the call is back. Functions that need only text are called
 * directly over tables of cases. For answering, the handler returns the reply under test and the
 * assertions look at the status, headers and body the client got. Several tests do both for one
 * input, so that a helper and the answer built on it can't drift apart.
 */
#include "sdk/trvk_http.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/trvk_testing.h"

namespace trvk::sdk {
namespace {

using namespace std::string_view_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies into plain pairs so that one comparison covers names, values, order and repeats; a lookup
// by name would hide a swapped or doubled field.
Pairs pairsOf(const Fields& fields) {
  Pairs out;
  for (const FormField& f : fields) out.emplace_back(f.name, f.value);
  return out;
}

// Runs check inside a handler, on a request built as trvk builds it.
template <class Check>
TestResponse withRequest(const TestRequest& request, Check check) {
  // Both check and the caller's locals are captured by reference. That holds because the request
  // is answered before this function returns, so callers may read what check stored right after
  // the call.
  TestClient client([&](const Request& r) {
    check(r);
    return Reply::page("checked");
  });
  return client.request(request);
}

// ---------------------------------------------------------------- reading

TEST(QueryArgsTest, DecodesEveryFieldInOrder) {
  // Splitting comes before decoding: "k%3Dv=1%3D2" is cut at its one raw '=' and only then turns
  // into "k=v" and "1=2". A '%' without two hex digits behind it stays as text, so "%4" and "100%"
  // survive unchanged while "%41%42" gives "AB".
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=fish+%26+chips&x=%2B", {{"q", "fish & chips"}, {"x", "+"}}},
      {"k%3Dv=1%3D2", {{"k=v", "1=2"}}},
      {"bare&empty=&=novalue", {{"bare", ""}, {"empty", ""}, {"", "novalue"}}},
      {"a=%&b=%4&c=%zz&d=%41%42&e=100%", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "AB"}, {"e", "100%"}}},
      {"u=J%C3%BCrgen&lower=%c3%bc", {{"u", "J\xC3\xBCrgen"}, {"lower", "\xC3\xBC"}}},
      {"&&a=1&", {{"a", "1"}}},
  };
  for (const auto& [query, expected] : cases) {
    Pairs seen;
    // The braces fill TestRequest in order: method, target, headers, cookies, content type, body.
    withRequest({"GET", "/?" + query, {}, {}, {}, {}}, [&](const Request& r) { seen = pairsOf(queryArgs(r)); });
    EXPECT_EQ(seen, expected) << query;
  }
}

TEST(QueryArgsTest, KeepsTheFieldsThatFitTheLimit) {
  std::string query;
  // Counting up to and including kMaxFields makes one field too many. The '&' after the last one
  // adds only an empty item, which yields no field.
  for (std::size_t i = 0; i <= kMaxFields; ++i) query += "f=" + std::to_string(i) + "&";
  Fields seen;
  withRequest({"GET", "/?" + query, {}, {}, {}, {}}, [&](const Request& r) { seen = queryArgs(r); });
  EXPECT_EQ(seen.size(), kMaxFields);
  // Values are numbered from 0, so the last one kept being kMaxFields - 1 shows that the surplus
  // was cut from the end and not from the front.
  EXPECT_EQ(seen.all("f").back(), std::to_string(kMaxFields - 1));
}

TEST(FieldsTest, LooksUpTheFirstOrEveryValue) {
  FormResult parsed = parseUrlEncoded("t=a&x=1&t=b&t=");
  const Fields& f = parsed.data.fields;
  EXPECT_EQ(f.get("t"), "a");
  // The empty value of the last "t=" counts as a value; only a name that does not occur gives
  // nothing.
  EXPECT_EQ(f.all("t"), (std::vector<std::string_view>{"a", "b", ""}));
  // Field names are compared with their letter case, unlike header names.
  EXPECT_EQ(f.get("T"), std::nullopt);
  EXPECT_EQ(f.value("none", "fallback"), "fallback");
  EXPECT_TRUE(f.has("x"));
  EXPECT_FALSE(f.has("none"));
}

TEST(FormTest, ReadsTheBodyOrTheQueryOfAGetForm) {
  FormResult fromQuery, fromBody, refused;
  withRequest({"GET", "/?a=1+2", {}, {}, {}, {}}, [&](const Request& r) { fromQuery = form(r); });
  EXPECT_EQ(pairsOf(fromQuery.data.fields), (Pairs{{"a", "1 2"}}));
  // The query holds a field as well, and the expected result lacks it: a body replaces the query
  // and is not merged with it.
  withRequest({"POST", "/?ignored=1", {}, {}, "application/x-www-form-urlencoded", "b=%7E"},
              [&](const Request& r) { fromBody = form(r); });
  EXPECT_EQ(pairsOf(fromBody.data.fields), (Pairs{{"b", "~"}}));
  // "b=1" would parse as urlencoded, so the refusal rests on the content type alone.
  withRequest({"POST", "/", {}, {}, "text/plain", "b=1"}, [&](const Request& r) { refused = form(r); });
  EXPECT_FALSE(refused.ok());
}

TEST(FormTest, ReadsMultipartWithAnOddBoundaryAndBinaryFiles) {
  // A quoted boundary holding blanks and characters that mean something
  // elsewhere; a file with NUL, CR LF and a near-boundary line.
  const std::string boundary = "a b'()+_,-./:=?";
  // The explicit length is needed because the text starts with NUL, where a plain C string would
  // end: 3 bytes before the dashes, 16 for the near-boundary, 3 after it make 22. That line lacks
  // only the final '?' of the real boundary, so a parser that compares a prefix would cut the file
  // here.
  const std::string file = std::string("\0\r\n--a b'()+_,-./:=\r\n\xFF", 22);
  // In part "t" the first two line breaks end the headers and the third belongs to the next
  // delimiter, which leaves an empty value. The closing delimiter has no line break behind it and
  // must still be recognised.
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n\r\n--" + boundary + "--";
  FormResult seen;
  std::string content;
  withRequest({"POST", "/", {}, {}, "multipart/form-data; boundary=\"" + boundary + "\"", body},
              [&](const Request& r) {
                seen = form(r);
                // The content is a view into the request's body, so it is copied while the handler
                // still has the request.
                if (const FormFile* f = seen.data.file("f")) content = std::string(f->content);
              });
  // This must stop the test on failure, since the lines below dereference the result of file("f"),
  // which is null when the part was not found.
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(content, file);
  EXPECT_EQ(seen.data.file("f")->fileName, "a.bin");
  EXPECT_EQ(pairsOf(seen.data.fields), (Pairs{{"t", ""}}));
  // A part without a filename is a field, even when its value is empty, and is not found among the
  // files.
  EXPECT_EQ(seen.data.file("t"), nullptr);
}

TEST(CookiesTest, SplitsTheHeaderIntoPairs) {
  // The first '=' ends the name, so "eq=a=b" has the value "a=b". Quotes are dropped only as a
  // pair: half keeps its single opening quote. Repeated names stay as separate entries, leaving
  // the choice to the caller.
  const std::vector<std::pair<std::string_view, Pairs>> cases = {
      {"", {}},
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a = 1 ;b=2;;", {{"a", "1"}, {"b", "2"}}},
      {"q=\"quoted value\"; e=\"\"; half=\"x", {{"q", "quoted value"}, {"e", ""}, {"half", "\"x"}}},
      {"dup=1; dup=2", {{"dup", "1"}, {"dup", "2"}}},
      {"eq=a=b; enc=%41", {{"eq", "a=b"}, {"enc", "%41"}}},
      {"flag; =anon; ok=1", {{"ok", "1"}}},
      {"empty=", {{"empty", ""}}},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(pairsOf(parseCookies(header)), expected) << header;

  Fields seen;
  withRequest({"GET", "/", {}, {{"sid", "\"abc\""}}, {}, {}}, [&](const Request& r) { seen = cookies(r); });
  EXPECT_EQ(seen.get("sid"), "abc");
}

TEST(HeaderTest, FindsARequestHeaderInAnyCase) {
  // Content-Length and Host are not given here; the test client supplies them, the length from the
  // 5 bytes of the body.
  const TestRequest request{"POST", "/", {{"X-Trace-Id", "t1"}, {"Accept", "text/html"}}, {}, "text/plain", "12345"};
  withRequest(request, [](const Request& r) {
    EXPECT_EQ(header(r, "x-trace-id"), "t1");
    EXPECT_EQ(header(r, "X-TRACE-ID"), "t1");
    EXPECT_EQ(header(r, "x_trace_id"), "t1");
    EXPECT_EQ(header(r, "accept"), "text/html");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "content-length"), "5");
    EXPECT_EQ(header(r, "Host"), "localhost");
    EXPECT_EQ(header(r, "X-Missing"), std::nullopt);
    // No header name: never a lookup of some other variable.
    EXPECT_EQ(header(r, ""), std::nullopt);
    EXPECT_EQ(header(r, "Trace Id"), std::nullopt);
    EXPECT_EQ(header(r, "X=1"), std::nullopt);
    const Fields all = headers(r);
    EXPECT_EQ(all.get("X-Trace-Id"), "t1");
    EXPECT_EQ(all.get("Content-Length"), "5");
    // REQUEST_METHOD is a server variable without the HTTP_ prefix, so it must not show up as if
    // the client had sent it.
    EXPECT_FALSE(all.has("Request-Method"));
  });
}

TEST(JsonTest, ReadsAJsonBodyOnlyWhenSentAsJson) {
  struct Case {
    std::string contentType;
    std::string body;
    bool ok;
  };
  // The depth rows sit on both sides of the limit: kMaxJsonDepth open brackets are still accepted,
  // and 100000 must come back as an error instead of exhausting the stack. The rows with another
  // type or none carry valid JSON, so only the type can be what refuses them.
  const std::vector<Case> cases = {
      {"application/json", R"({"a": [1, "x\u00e9"], "b": null})", true},
      {"Application/JSON; charset=utf-8", "[]", true},
      {"application/merge-patch+json", "{}", true},
      {"application/json", "{\"a\": 1,}", false},
      {"application/json", "{\"a\": 1} trailing", false},
      {"application/json", "", false},
      {"application/json", "// a comment\n1", false},
      {"text/plain", "{\"a\": 1}", false},
      {"application/x-www-form-urlencoded", "{\"a\": 1}", false},
      {"", "{}", false},
      {"application/json", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true},
      {"application/json", std::string(100000, '[') + std::string(100000, ']'), false},
  };
  for (const Case& c : cases) {
    JsonResult seen;
    withRequest({"POST", "/", {}, {}, c.contentType, c.body}, [&](const Request& r) { seen = jsonBody(r); });
    // Only the first 40 characters go into the failure message, as one body is 200000 characters
    // long.
    EXPECT_EQ(seen.ok(), c.ok) << c.contentType << " " << c.body.substr(0, 40) << ": " << seen.error;
    if (!c.ok) {
      // A refused document leaves null behind, so a caller can't pick up a half-built value.
      EXPECT_TRUE(seen.value.is_null());
    }
  }
  const JsonResult good = parseJson(R"({"a": [1, "x\u00e9"]})");
  EXPECT_EQ(good.value["a"][1], "x\xC3\xA9");
}

TEST(PathBelowTest, SplitsOffTheApplicationsOwnPath) {
  struct Case {
    std::string_view requestPath;
    std::string_view bundlePath;
    std::string_view below;
  };
  // For "/App.acgi/App.acgi/x" the part "/App.acgi" ends the bundle path, but "/App.acgi/App.acgi"
  // does not, because the segment before the bundle's name is "www". The shorter part is therefore
  // the application and the second segment stays below it. With the bundle in a folder
  // "tools.acgi", the two-segment part matches and wins as the longer one. Doubled slashes below
  // the application are kept as they came.
  const std::vector<Case> cases = {
      {"/App.acgi", "/var/www/App.acgi", ""},
      {"/App.acgi/", "/var/www/App.acgi", "/"},
      {"/App.acgi/items/3", "/var/www/App.acgi", "/items/3"},
      {"/shop/App.acgi/items", "/var/www/shop/App.acgi", "/items"},
      // The bundle's own name counts, even where another segment holds .acgi.
      {"/tools.acgi/App.acgi/x", "/var/www/tools.acgi/App.acgi", "/x"},
      {"/App.acgi/App.acgi/x", "/var/www/App.acgi", "/App.acgi/x"},
      // Reached through a link of another name: the first .acgi segment.
      {"/Link.ACGI/items/3", "/opt/build/app", "/items/3"},
      {"/Link.acgi/items", "", "/items"},
      // Nothing the application is named by: nothing below it.
      {"/preset.trvk", "/var/www/Echo.acgi", ""},
      {"/connectNR.trvk", "/var/www/Echo.acgi", ""},
      {"", "/var/www/App.acgi", ""},
      {"/App.acgi//a//b/", "/var/www/App.acgi", "//a//b/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathBelowApplication(c.requestPath, c.bundlePath), c.below)
        << c.requestPath << " in " << c.bundlePath;
  }
  // A start value that is no possible answer tells a handler that did not run apart from one that
  // found an empty path.
  std::string seen = "untouched";
  std::string own;
  // The target is relative to the application, which the client places at "/App.acgi" unless told
  // otherwise.
  withRequest({"GET", "/items/3?x=1", {}, {}, {}, {}}, [&](const Request& r) {
    seen = pathBelow(r);
    own = applicationPath(r);
  });
  EXPECT_EQ(seen, "/items/3");
  EXPECT_EQ(own, "/App.acgi");
  // Where links and redirects lead back to is never another host.
  for (const auto& [asked, kept] : std::vector<std::pair<std::string, std::string>>{
           {"//evil.example/App.acgi", "/evil.example/App.acgi"},
           {"/\\evil.example/App.acgi", "\\evil.example/App.acgi"},
           {"///App.acgi", "/App.acgi"}}) {
    // The second argument is the URL path the application is placed at. Of the slashes and
    // backslashes at its start only the last is expected to remain, because a browser takes the
    // word after "//" or "/\" for a host name.
    TestClient client(
        [&](const Request& r) {
          own = applicationPath(r);
          return Reply::page("checked");
        },
        asked);
    client.request({"GET", "/items/3", {}, {}, {}, {}});
    EXPECT_EQ(own, kept) << asked;
  }
}

TEST(PathTest, NamesAFileBesideTheApplicationOnThisSite) {
  // The folder ends at the last '/', and a path without one counts as the root. Leading slashes
  // shrink to one, while the double slash inside "/a//b/" stays. A backslash is encoded as %5C, so
  // a browser can't read "/\" as "//". Encoding goes byte by byte: the two bytes of a UTF-8 letter
  // give two escapes, and a stray FF gives %FF.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/App.acgi", "/style.css"},
      {"/shop/App.acgi", "/shop/style.css"},
      {"/shop/", "/shop/style.css"},
      {"/connectNR.trvk", "/style.css"},
      {"", "/style.css"},
      {"App.acgi", "/style.css"},
      {"/a//b/App.acgi", "/a//b/style.css"},
      {"/sh~op/it's(1)+x=y;z,@:!$&*/App.acgi", "/sh~op/it's(1)+x=y;z,@:!$&*/style.css"},
      // Never another host.
      {"//evil.example/App.acgi", "/evil.example/style.css"},
      {"///evil.example/x/App.acgi", "/evil.example/x/style.css"},
      {"/\\evil.example/App.acgi", "/%5Cevil.example/style.css"},
      // Bytes a URL path cannot hold as they are.
      {"/a b/#?%/App.acgi", "/a%20b/%23%3F%25/style.css"},
      {"/a\"<>`{}|^/App.acgi", "/a%22%3C%3E%60%7B%7D%7C%5E/style.css"},
      {"/Zo\xC3\xAB\x01\x7F\xFF/App.acgi", "/Zo%C3%AB%01%7F%FF/style.css"},
  };
  for (const auto& [application, beside] : cases) {
    EXPECT_EQ(besideApplicationPath(application, "style.css"), beside) << application;
  }
  // An empty name gives the folder itself, with its closing slash.
  EXPECT_EQ(besideApplicationPath("/shop/App.acgi", ""), "/shop/");
  std::string seen;
  withRequest({"GET", "/items/3?x=1", {}, {}, {}, {}},
              [&](const Request& r) { seen = besideApplication(r, "style.css"); });
  EXPECT_EQ(seen, "/style.css");
}

// ---------------------------------------------------------------- answering

TEST(AnswerTest, FillsInTheReasonPhrase) {
  EXPECT_EQ(Response::status(404).bytes(), "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(Response::status(201).bytes(), "HTTP/1.0 201 Created\r\n\r\n");
  // A code without a phrase still gets the blank behind the number, which the status line's format
  // asks for.
  EXPECT_EQ(Response::status(299).bytes(), "HTTP/1.0 299 \r\n\r\n");
  // An HTTP status has three digits, so 42 is reported as an error instead of being written out.
  EXPECT_FALSE(Response::status(42).error().empty());
}

TEST(AnswerTest, NamesTheContentTypeOfEachKind) {
  TestClient client([](const Request& r) -> Reply {
    const std::string_view kind = r.query();
    // A list of pairs that start with a string becomes a JSON object. The lone FF byte is no UTF-8
    // and should arrive as EF BF BD, the encoding of U+FFFD.
    if (kind == "json") return jsonResponse({{"a", 1}, {"bad", "\xFF"}}, 201);
    if (kind == "text") return textResponse("<plain>", 418);
    if (kind == "html") return htmlResponse("<p>hi</p>", 404);
    return redirect("/App.acgi/next?a=1&b=2");
  });
  const TestResponse json = client.get("/?json");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, "{\"a\":1,\"bad\":\"\xEF\xBF\xBD\"}");
  const TestResponse text = client.get("/?text");
  EXPECT_EQ(text.status, 418);
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "<plain>");
  const TestResponse html = client.get("/?html");
  EXPECT_EQ(html.reason, "Not Found");
  EXPECT_EQ(html.header("Content-Type"), "text/html; charset=utf-8");
  const TestResponse moved = client.get("/");
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.reason, "See Other");
  EXPECT_EQ(moved.header("Location"), "/App.acgi/next?a=1&b=2");
  // The same location appears in two forms: raw in the header, and with "&amp;" inside the page's
  // attribute, where a bare '&' could start a character reference.
  EXPECT_NE(moved.body.find("href=\"/App.acgi/next?a=1&amp;b=2\""), std::string::npos);
}

// The same cases as test_http.py's RedirectTest: where a redirect may lead.
// kept is the Location sent, "" for a refused one.
struct RedirectCase {
  std::string_view location;
  std::string_view thisSite;
  std::string_view otherHost;
};

// Cleaning comes before judging: "/\t/evil.example/" loses its tab, becomes "//evil.example/" and
// is refused in both scopes. "https:\\evil.example/" turns into a full URL and passes only where
// other hosts are allowed. "./https:evil.example" is a path, since a '/' comes before the colon,
// and percent escapes are not decoded, so "%2F%2F" can't turn into slashes. The last row needs its
// sv suffix: without it the text would end at the NUL and be the acceptable "/x".
const RedirectCase kRedirectCases[] = {
    // Paths of this site, as a browser reads them.
    {"/App.acgi/next?a=1&b=2", "/App.acgi/next?a=1&b=2", "/App.acgi/next?a=1&b=2"},
    {"next", "next", "next"},
    {"?page=2", "?page=2", "?page=2"},
    {"../up/", "../up/", "../up/"},
    {"  /x\t ", "/x", "/x"},
    {"/a\\b?c\\d", "/a/b?c\\d", "/a/b?c\\d"},
    {"/%2F%2Fevil.example/", "/%2F%2Fevil.example/", "/%2F%2Fevil.example/"},
    {"./https:evil.example", "./https:evil.example", "./https:evil.example"},
    // Another host: only a full URL, and only when allowed.
    {"https://www.debian.org/doc/", "", "https://www.debian.org/doc/"},
    {"HTTP://example.org", "", "HTTP://example.org"},
    {"https:\\\\evil.example/", "", "https://evil.example/"},
    {"//evil.example/", "", ""},
    {"/\\evil.example/", "", ""},
    {"\\\\evil.example/", "", ""},
    {"\t//evil.example/", "", ""},
    {"/\t/evil.example/", "", ""},
    {"\x01 //evil.example/", "", ""},
    {"https:evil.example", "", ""},
    {"https:", "", ""},
    {"https:///path", "", ""},
    {"ftp://example.org/", "", ""},
    {"mailto:a@example.org", "", ""},
    // Never, whatever is allowed.
    {"javascript:alert(1)", "", ""},
    {"JavaScript:alert(1)", "", ""},
    {"java\tscript:alert(1)", "", ""},
    {" javascript:alert(1)", "", ""},
    {"data:text/html,<script>alert(1)</script>", "", ""},
    {"", "", ""},
    {" \t ", "", ""},
    {"/x\x7f", "", ""},
    {"/x\x00y"sv, "", ""},
};

TEST(AnswerTest, RedirectsOnlyWhereItIsAllowed) {
  for (const RedirectCase& c : kRedirectCases) {
    for (const RedirectScope scope : {RedirectScope::thisSite, RedirectScope::allowOtherHost}) {
      const std::string_view kept =
          scope == RedirectScope::thisSite ? c.thisSite : c.otherHost;
      std::string why;
      EXPECT_EQ(redirectLocation(c.location, scope, &why), kept) << c.location;
      // A reason is given exactly when the location is refused, so callers may test either one.
      EXPECT_EQ(why.empty(), !kept.empty()) << c.location << ": " << why;
      // What the client gets.
      TestClient client([&](const Request&) { return redirect(c.location, 302, scope); });
      const TestResponse r = client.get("/");
      if (kept.empty()) {
        EXPECT_EQ(r.status, 500) << c.location;
        EXPECT_FALSE(r.header("Location")) << c.location;
        EXPECT_EQ(r.errorCode, paramErr) << c.location;
        EXPECT_NE(r.errorMessage.find("refused"), std::string::npos) << r.errorMessage;
      } else {
        EXPECT_EQ(r.status, 302) << c.location;
        EXPECT_EQ(r.header("Location"), kept) << c.location;
      }
    }
  }
}

TEST(AnswerTest, RefusesARedirectThatWouldAddHeaders) {
  // Written out unchecked, this location would end its header line and start a second header; the
  // missing Set-Cookie below shows that it did not.
  TestClient client([](const Request&) { return redirect("/x\r\nSet-Cookie: admin=1"); });
  const TestResponse r = client.get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.header("Set-Cookie"));
  EXPECT_EQ(r.errorCode, paramErr);
  EXPECT_NE(r.errorMessage.find("line break"), std::string::npos) << r.errorMessage;
}

TEST(CookieTest, WritesTheAttributes) {
  std::string error;
  CookieOptions all;
  all.maxAge = 3600;
  all.path = "/App.acgi";
  all.domain = "example.org";
  all.secure = true;
  all.sameSite = "Strict";
  EXPECT_EQ(setCookieValue("sid", "abc123", all, &error),
            "sid=abc123; Max-Age=3600; Path=/App.acgi; Domain=example.org; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(error, "");
  // The quotes are kept when writing, whereas parseCookies takes them off when reading.
  EXPECT_EQ(setCookieValue("sid", "\"quoted\"", {}, &error), "sid=\"quoted\"; HttpOnly; SameSite=Lax");
  CookieOptions bare;
  bare.httpOnly = false;
  bare.sameSite = "";
  // Zero is a real value here, distinct from leaving maxAge unset: it is written as Max-Age=0,
  // which tells the browser to drop the cookie at once. An empty sameSite leaves that attribute
  // out.
  bare.maxAge = 0;
  EXPECT_EQ(setCookieValue("gone", "", bare, &error), "gone=; Max-Age=0");
  EXPECT_EQ(error, "");
}

TEST(CookieTest, RefusesWhatWouldLeaveItsPlace) {
  CookieOptions badPath;
  badPath.path = "/; Domain=evil.example";
  CookieOptions badDomain;
  badDomain.domain = "a\r\nb";
  CookieOptions badSameSite;
  // The spelling is compared exactly, so the lower-case form is refused.
  badSameSite.sameSite = "lax";
  CookieOptions insecureNone;
  insecureNone.sameSite = "None";
  // The values cover both ways out of place: a ';' would begin another attribute, and a line break
  // another header. The NUL case passes its length, 3, because the text would otherwise end after
  // "x".
  const std::vector<std::tuple<std::string, std::string, CookieOptions>> cases = {
      {"a;b", "1", {}},      {"", "1", {}},        {"a b", "1", {}},      {"a=b", "1", {}},
      {"a", "1; Domain=x", {}}, {"a", "1 2", {}}, {"a", "1,2", {}},      {"a", "1\\2", {}},
      {"a", "x\"y", {}},     {"a", "\"x", {}},     {"a", "x\r\nSet-Cookie: b=2", {}},
      {"a", std::string("x\0y", 3), {}}, {"a", "caf\xC3\xA9", {}},
      {"a", "1", badPath},   {"a", "1", badDomain}, {"a", "1", badSameSite}, {"a", "1", insecureNone},
  };
  for (const auto& [name, value, options] : cases) {
    // A fresh text for each case keeps the reason of an earlier refusal from satisfying the check.
    std::string error;
    EXPECT_EQ(setCookieValue(name, value, options, &error), "") << name << "=" << value;
    EXPECT_NE(error, "") << name << "=" << value;
    // One refused cookie spoils the whole response: the body added afterwards does not bring it
    // back, bytes() stays empty and error() carries the same text as the direct call.
    const Response r = Response::status(200).cookie(name, value, options).body("x");
    EXPECT_EQ(r.bytes(), "") << name << "=" << value;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(CookieTest, ASetCookieReachesTheClient) {
  TestClient client([](const Request&) {
    CookieOptions o;
    o.path = "/";
    // The second cookie call adds a header of its own and does not replace the first. Options
    // belong to one call: "b" has the defaults and no Path.
    return textResponse("set").cookie("a", "1", o).cookie("b", "2");
  });
  const TestResponse r = client.get("/");
  EXPECT_EQ(r.setCookies(),
            (std::vector<std::string_view>{"a=1; Path=/; HttpOnly; SameSite=Lax", "b=2; HttpOnly; SameSite=Lax"}));
}

}  // namespace
}  // namespace trvk::sdk
