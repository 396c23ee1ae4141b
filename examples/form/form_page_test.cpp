/*
 * Checks the page builders directly with FormData filled by hand, so neither a request nor the
 * form reader is involved. Each test searches the finished HTML for pieces that must or must not
 * be there, which leaves the layout around them free to change.
 */
#include "examples/form/form_page.h"

#include <string>

#include <gtest/gtest.h>

namespace trvk::form {
namespace {

TEST(FormPageTest, EscapesEverythingTheClientSent) {
  // Holds the characters that have a meaning in HTML text or in a quoted attribute: < > ' " and &.
  const std::string hostile = "<script>alert('x')</script>\"&";
  FormData data;
  data.fields.add(hostile, hostile);
  data.files.push_back({hostile, hostile, hostile, "abc"});
  const std::string page = formPage("POST", "multipart/form-data", data);
  // The page has no script of its own, so a single match would be client text that got through
  // unescaped.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("'x'"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;"), std::string::npos);

  const std::string error = errorPage(hostile);
  EXPECT_EQ(error.find("<script"), std::string::npos);
}

TEST(FormPageTest, TakesTheStylesheetAndTheIndexFromTheSite) {
  // Neither call uses the default site "/", so a link that ignored the argument would fail here.
  const std::string pages[] = {formPage("GET", "urlencoded", FormData{}, "/demo/"),
                               errorPage("no form", "/demo/")};
  for (const std::string& page : pages) {
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/demo/style.css\">"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"/demo/\">Back to the examples</a>"), std::string::npos) << page;
  }
}

TEST(FormPageTest, ShowsEachFileWithItsSize) {
  const std::string big(123456, 'x');
  FormData data;
  data.files.push_back({"upload", "photo.png", "image/png", big});
  data.files.push_back({"one", "a.txt", "text/plain", "a"});
  // Stands for a file field left without a choice: no name and no content, so the row has to show
  // the note and 0 bytes.
  data.files.push_back({"none", "", "application/octet-stream", ""});
  const std::string page = formPage("POST", "multipart/form-data", data);
  EXPECT_NE(page.find(">photo.png<"), std::string::npos);
  EXPECT_NE(page.find("data-bytes=\"123456\">123456 bytes<"), std::string::npos);
  EXPECT_NE(page.find("data-bytes=\"1\">1 byte<"), std::string::npos);
  EXPECT_NE(page.find("<em>no file chosen</em>"), std::string::npos);
  EXPECT_NE(page.find("data-bytes=\"0\">0 bytes<"), std::string::npos);
  // The page tells about the file; its bytes stay out of it.
  EXPECT_EQ(page.find(big), std::string::npos);
}

}  // namespace
}  // namespace trvk::form
