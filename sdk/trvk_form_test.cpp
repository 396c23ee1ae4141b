/*
 * Checks the form parsers with GoogleTest, from single steps to the whole: urlencoded splitting
 * and decoding, reading the media type and boundary, multipart bodies, and last the choice between
 * the two encodings. The table-driven tests run rows of inputs through one parser, and the label
 * or input streamed into their assertions tells which row failed. Tests share only constant data
 * and two helpers, one that flattens fields for comparison and one that builds a browser-like
 * body.
 */
#include "sdk/trvk_form.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trvk::sdk {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// FormField has no operator==, so fields are copied into pairs, which EXPECT_EQ can compare and
// print. Order and repeated names are kept and thus checked as well.
Pairs fieldPairs(const FormData& data) {
  Pairs out;
  for (const FormField& field : data.fields) out.emplace_back(field.name, field.value);
  return out;
}

// ---------------------------------------------------------------- urlencoded

TEST(UrlEncodedTest, FieldsAreSplitThenDecoded) {
  struct Case {
    std::string_view text;
    Pairs fields;
  };
  // An empty text is a form without fields, not an error. Hex digits decode in either case, and
  // "100%" ends in a '%' with nothing behind it to read. The NUL row gives a length because a
  // std::string built from the bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"name=J%C3%BCrgen+M%c3%bcller", {{"name", "J\xC3\xBCrgen M\xC3\xBCller"}}},
      // An encoded '&' or '=' belongs to the name or value it stands in.
      {"k%3Dv=1%262", {{"k=v", "1&2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"bare&empty=", {{"bare", ""}, {"empty", ""}}},
      // Empty items, as a config file's preset query leaves one behind it.
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      // A '%' without two hex digits behind it is kept as it stands.
      {"a=%&b=%4&c=%zz&d=%41&e=100%", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "A"}, {"e", "100%"}}},
      {"nul=%00x", {{"nul", std::string("\0x", 2)}}},
  };
  for (const Case& c : cases) {
    FormResult result = parseUrlEncoded(c.text);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error;
    EXPECT_EQ(fieldPairs(result.data), c.fields) << c.text;
    EXPECT_TRUE(result.data.files.empty());
  }
}

TEST(UrlEncodedTest, RefusesMoreThanTheFieldLimit) {
  // Every field ends in '&', so the text at the limit closes with an empty item, which must not
  // count as field 1001.
  std::string text;
  for (std::size_t i = 0; i < kMaxFields; ++i) text += "f=" + std::to_string(i) + "&";
  FormResult atLimit = parseUrlEncoded(text);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error;
  EXPECT_EQ(atLimit.data.fields.size(), kMaxFields);

  // The trailing '&' makes "one=more" a separate item, the 1001st. The 1000 fields before it must
  // be gone from the refused result.
  FormResult over = parseUrlEncoded(text + "one=more");
  EXPECT_FALSE(over.ok());
  EXPECT_TRUE(over.data.fields.empty());
}

// ---------------------------------------------------------------- content types

TEST(BodyKindTest, NamesTheEncodingWhateverTheCaseAndParameters) {
  // The type is compared as a whole once the parameters and outer blanks are cut off, so
  // "multipart/form-data-x" must not pass as a prefix match.
  const std::vector<std::pair<std::string_view, BodyKind>> cases = {
      {"application/x-www-form-urlencoded", BodyKind::kUrlEncoded},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", BodyKind::kUrlEncoded},
      {"multipart/form-data; boundary=x", BodyKind::kMultipart},
      {" MULTIPART/FORM-DATA ;boundary=x", BodyKind::kMultipart},
      {"multipart/form-data-x", BodyKind::kOther},
      {"multipart/mixed; boundary=x", BodyKind::kOther},
      {"text/plain", BodyKind::kOther},
      {"", BodyKind::kOther},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(bodyKind(type), kind) << type;
}

TEST(MultipartBoundaryTest, TakesTheBoundaryParameter) {
  const std::string longest(kMaxBoundaryLength, 'b');
  // The pairs own their strings because one row is built by concatenation; a string_view of that
  // temporary would dangle.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX3", "----WebKitFormBoundaryX3"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=abc ; x=y", "abc"},
      {"multipart/form-data; boundary=" + longest, longest},
  };
  for (const auto& [type, expected] : cases) {
    std::string boundary;
    FormResult result = multipartBoundary(type, &boundary);
    EXPECT_TRUE(result.ok()) << type << ": " << result.error;
    EXPECT_EQ(boundary, expected) << type;
  }
}

TEST(MultipartBoundaryTest, RefusesAMissingEmptyOrOverlongBoundary) {
  // An empty boundary is refused quoted or not, and the last row is 71 characters, one past the
  // limit.
  const std::vector<std::string> cases = {
      "multipart/form-data",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"\"",
      "multipart/form-data; boundary=\"abc",
      "multipart/form-data; boundary=" + std::string(kMaxBoundaryLength + 1, 'b'),
  };
  for (const std::string& type : cases) {
    // A preset value shows that the output is written only on success.
    std::string boundary = "untouched";
    EXPECT_FALSE(multipartBoundary(type, &boundary).ok()) << type;
    EXPECT_EQ(boundary, "untouched") << type;
  }
}

// ---------------------------------------------------------------- multipart

// A body as Chromium sends it for a form with two text fields and one file.
// The file holds every kind of byte that could be taken for structure: CR
// LF, a line that starts with "--", the boundary without its CR LF, a NUL.
const std::string kFileBytes = std::string("line one\r\n--not a boundary\r\nx--XyZ\0end\r\n", 41);

std::string browserBody() {
  return "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "Hello, world\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"notes\"\r\n"
         "\r\n"
         "two\r\nlines\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"upload\"; filename=\"r\xC3\xA9sum\xC3\xA9 1.txt\"\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n" +
         kFileBytes +
         "\r\n"
         "--XyZ--\r\n";
}

TEST(MultipartTest, ReadsFieldsAndFilesByteForByte) {
  // Kept in a named variable because the file's content is a view into it; parsing the temporary
  // directly would leave that view dangling.
  const std::string body = browserBody();
  FormResult result = parseMultipart(body, "XyZ");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(fieldPairs(result.data), (Pairs{{"title", "Hello, world"}, {"notes", "two\r\nlines"}}));
  ASSERT_EQ(result.data.files.size(), 1u);
  const FormFile& file = result.data.files[0];
  EXPECT_EQ(file.fieldName, "upload");
  EXPECT_EQ(file.fileName, "r\xC3\xA9sum\xC3\xA9 1.txt");
  EXPECT_EQ(file.contentType, "text/plain");
  EXPECT_EQ(file.content, kFileBytes);
  EXPECT_EQ(file.content.size(), 41u);
}

TEST(MultipartTest, AcceptsTheVariantsAClientMaySend) {
  struct Case {
    std::string_view what;
    std::string body;
    Pairs fields;
  };
  // Ends with the CR LF that the next boundary line needs, so a row can append "--B--" directly;
  // the value is "1".
  const std::string part = "Content-Disposition: form-data; name=a\r\n\r\n1\r\n";
  // The epilogue holds a further boundary line, which must not open a part after the close. In the
  // empty value's row three CR LF follow the disposition: the header line's, the empty line's and
  // the closing boundary's, which leaves no content.
  const std::vector<Case> cases = {
      {"a preamble", "ignore me\r\n--B\r\n" + part + "--B--", {{"a", "1"}}},
      {"blanks behind a boundary", "--B \t\r\n" + part + "--B--", {{"a", "1"}}},
      {"an epilogue", "--B\r\n" + part + "--B--\r\nignored\r\n--B\r\n", {{"a", "1"}}},
      {"no parts at all", "--B--\r\n", {}},
      {"an empty value", "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--B--", {{"e", ""}}},
      {"header names in any case, parameters unordered",
       "--B\r\ncontent-type: text/plain\r\nCONTENT-DISPOSITION: Form-Data; x=1; NAME=\"n\"\r\n\r\nv\r\n--B--",
       {{"n", "v"}}},
  };
  for (const Case& c : cases) {
    FormResult result = parseMultipart(c.body, "B");
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
    EXPECT_EQ(fieldPairs(result.data), c.fields) << c.what;
  }
}

TEST(MultipartTest, AFileInputLeftEmptyIsAFileWithoutName) {
  // filename is present but empty, and its presence alone must put the part among the files.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n";
  FormResult result = parseMultipart(body, "B");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.data.files.size(), 1u);
  EXPECT_EQ(result.data.files[0].fieldName, "upload");
  EXPECT_EQ(result.data.files[0].fileName, "");
  EXPECT_TRUE(result.data.files[0].content.empty());
}

TEST(MultipartTest, RefusesMalformedBodies) {
  const std::string disposition = "Content-Disposition: form-data; name=a\r\n";
  // "--BB" starts like "--B", but the second B is neither a blank nor CR LF, so the line is
  // refused. The header block without its end is longer than kMaxPartHeaderBytes, whereas the body
  // cut inside the headers simply runs out; the two fail for different reasons.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"no boundary line", "just text"},
      {"the boundary only inside a line", "x--B\r\n" + disposition + "\r\n1--B--"},
      {"a longer boundary", "--BB\r\n" + disposition + "\r\n1\r\n--BB--"},
      {"no closing boundary", "--B\r\n" + disposition + "\r\n1"},
      {"cut inside the headers", "--B\r\n" + disposition},
      {"a boundary line cut short", "--B"},
      {"a header block without its end", "--B\r\n" + disposition + std::string(kMaxPartHeaderBytes, 'x')},
      {"a part without headers", "--B\r\n\r\n1\r\n--B--"},
      {"a header line without colon", "--B\r\nContent-Disposition form-data\r\n\r\n1\r\n--B--"},
      {"another disposition", "--B\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--B--"},
      {"a part without name", "--B\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\n1\r\n--B--"},
      {"an unclosed quote", "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--B--"},
  };
  for (const auto& [what, body] : cases) {
    FormResult result = parseMultipart(body, "B");
    EXPECT_FALSE(result.ok()) << what;
    EXPECT_TRUE(result.data.fields.empty() && result.data.files.empty()) << what;
  }
  // With an empty boundary the delimiter would be just "--", which this body starts with, so the
  // refusal has to come before any search.
  EXPECT_FALSE(parseMultipart("--\r\n--", "").ok());
}

TEST(MultipartTest, RefusesMoreThanTheFieldLimit) {
  std::string body;
  for (std::size_t i = 0; i < kMaxFields; ++i) {
    body += "--B\r\nContent-Disposition: form-data; name=f\r\n\r\n1\r\n";
  }
  FormResult atLimit = parseMultipart(body + "--B--", "B");
  ASSERT_TRUE(atLimit.ok()) << atLimit.error;
  EXPECT_EQ(atLimit.data.fields.size(), kMaxFields);

  // The extra part is a file after 1000 fields, so it is refused only because files and fields
  // share one limit.
  body += "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n1\r\n--B--";
  EXPECT_FALSE(parseMultipart(body, "B").ok());
}

// ---------------------------------------------------------------- either

TEST(FormBodyTest, ChoosesTheParserByContentType) {
  FormResult urlencoded = parseFormBody("application/x-www-form-urlencoded", "a=1+2");
  ASSERT_TRUE(urlencoded.ok());
  EXPECT_EQ(fieldPairs(urlencoded.data), (Pairs{{"a", "1 2"}}));

  // The same text sent as multipart is not decoded: it is no multipart body.
  EXPECT_FALSE(parseFormBody("multipart/form-data; boundary=B", "a=1+2").ok());
  // The type is right but names no boundary, so parsing stops before the body is read.
  EXPECT_FALSE(parseFormBody("multipart/form-data", browserBody()).ok());

  const std::string body = browserBody();
  FormResult multipart = parseFormBody("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(multipart.ok()) << multipart.error;
  EXPECT_EQ(multipart.data.files.size(), 1u);

  // A body that looks urlencoded must not be guessed at when the type says otherwise or is empty.
  for (std::string_view type : {"text/plain", "", "application/json"}) {
    FormResult other = parseFormBody(type, "a=1");
    EXPECT_FALSE(other.ok()) << type;
    EXPECT_TRUE(other.data.fields.empty()) << type;
  }
}

}  // namespace
}  // namespace trvk::sdk
