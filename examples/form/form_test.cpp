// The form application as a browser meets it, through the SDK's test client.
#include <string>

#include <gtest/gtest.h>

#include "examples/form/form_page.h"
#include "sdk/trvk_testing.h"

namespace trvk::form {
namespace {

using sdk::TestClient;
using sdk::TestResponse;

// Runs answerForm() from the request through the form reader to the page, once with a query and
// once with a body.
TEST(FormApplicationTest, ShowsTheFieldsOfEachEncoding) {
  TestClient client(answerForm, "/Form.acgi");
  // In a query + stands for a space, and %C3%B6 for the two UTF-8 bytes of one letter, which reach
  // the page unchanged.
  const TestResponse get = client.get("/?name=Ada+L%C3%B6w&tag=a&tag=b");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(get.body.find("<td class=\"value\">Ada L\xC3\xB6w</td>"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find("<code>urlencoded</code>"), std::string::npos);

  // The form reader decodes <red> and fieldTable() escapes it, so it shows as text and not as a
  // tag.
  const TestResponse post = client.postForm("/", {{"colour", "<red>"}, {"empty", ""}});
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("<td class=\"value\">&lt;red&gt;</td>"), std::string::npos) << post.body;
  EXPECT_NE(post.body.find("<code>POST</code>"), std::string::npos);
}

TEST(FormApplicationTest, CountsTheBytesOfABinaryUpload) {
  // The ten bytes are NUL, 0x01, 0xFF, CR LF, -B- and CR LF; the explicit length keeps the NUL
  // from ending the string. After a line break -B- resembles the delimiter --B but is one dash
  // short, so it belongs to the content.
  const std::string file = std::string("\0\x01\xFF\r\n-B-\r\n", 10);
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nmine\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"x.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--B--\r\n";
  TestClient client(answerForm, "/Form.acgi");
  const TestResponse r = client.post("/", body, "multipart/form-data; boundary=B");
  EXPECT_EQ(r.status, 200) << r.body;
  // A count of 10 shows that the file kept its own last CR LF, while the CR LF before --B-- was
  // taken as part of the delimiter.
  EXPECT_NE(r.body.find("data-bytes=\"10\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<code>multipart/form-data</code>"), std::string::npos);
}

TEST(FormApplicationTest, AnswersABrokenFormWithTheReason) {
  TestClient client(answerForm, "/Form.acgi");
  // The reason comes from sdk::form(), and finding it in the body shows that answerForm() passes
  // it on to the page.
  const TestResponse wrongType = client.post("/", "{}", "application/json");
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_EQ(wrongType.reason, "Bad Request");
  EXPECT_NE(wrongType.body.find("neither urlencoded nor multipart"), std::string::npos);

  // The body stops after the value with no --B-- behind it, so the form is refused as a whole and
  // not shown with the field read so far.
  const TestResponse cut = client.post("/", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1",
                                       "multipart/form-data; boundary=B");
  EXPECT_EQ(cut.status, 400);
  EXPECT_NE(cut.body.find("closing boundary"), std::string::npos) << cut.body;
}

}  // namespace
}  // namespace trvk::form
