/*
 * Tests rendering first on plain strings, with the built-in renderer and the fallback side by
 * side, then on files in a temporary folder. The file tests go through Templates alone and then
 * through a Router with a TestClient, since the request's paths are there only in the second case.
 */
#include "sdk/trvk_templates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sdk/trvk_router.h"
#include "sdk/trvk_testing.h"

namespace trvk::sdk {
namespace {

// The braces decide the kind of value: {{"city", ...}} holds a pair of name and value and becomes
// an object, while {"a<", "b"} holds two plain texts and becomes an array.
const nlohmann::json kValues = {{"name", "<script>alert('x') & \"y\"</script>"},
                                {"user", {{"city", "Z\xc3\xbcrich"}}},
                                {"n", 3},
                                {"items", {"a<", "b"}},
                                {"none", nullptr}};

TEST(TemplatesTest, EscapesEveryValueUnlessTheTemplateSaysOtherwise) {
  // Each renderer, the fallback too, whichever this build has.
  for (const auto render : {&renderTemplate, &renderPlainTemplate}) {
    std::string error;
    EXPECT_EQ(render("<p>{{ name }}</p>", kValues, &error),
              "<p>&lt;script&gt;alert(&#39;x&#39;) &amp; &quot;y&quot;&lt;/script&gt;</p>")
        << error;
    EXPECT_EQ(render("{{{name}}}|{{& name}}", {{"name", "<b>"}}, &error), "<b>|<b>");
    // An absent name and a null value both leave nothing between the brackets, without an error.
    EXPECT_EQ(render("{{user.city}} {{n}} [{{missing}}] [{{none}}] {{! a comment }}.", kValues, &error),
              "Z\xc3\xbcrich 3 [] [] .");
    EXPECT_EQ(error, "");
  }
}

TEST(TemplatesTest, TheFallbackRefusesWhatItCannotRender) {
  // One source for each thing the fallback does not know: a section, an inverted section, a
  // partial, a tag without its end and a change of delimiters.
  for (const std::string source : {"{{#items}}{{.}}{{/items}}", "{{^none}}x{{/none}}", "{{> part}}", "{{name",
                                   "{{=<% %>=}}"}) {
    std::string error;
    EXPECT_EQ(renderPlainTemplate(source, kValues, &error), "") << source;
    EXPECT_NE(error, "") << source;
  }
  if (templatesHaveMustache()) {
    std::string error;
    // {{.}} is the item itself, escaped like any other value; the inverted section shows because
    // null counts as false.
    EXPECT_EQ(renderTemplate("{{#items}}<i>{{.}}</i>{{/items}}{{^none}}none{{/none}}", kValues, &error),
              "<i>a&lt;</i><i>b</i>none");
    EXPECT_EQ(renderTemplate("{{#items}}", kValues, &error), "");
    EXPECT_NE(error, "");
  }
}

TEST(TemplatesTest, ReadsFilesOfItsFolderOnlyWithTheRequest) {
  char folder[] = "/tmp/trvk-templates-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::filesystem::create_directory(std::string(folder) + "/pages");
  std::ofstream(std::string(folder) + "/pages/home.html") << "<a href=\"{{ request.application_path }}/x\">{{ name }}</a>";
  std::ofstream(std::string(folder) + "/secret.txt") << "secret";
  const Templates templates(std::string(folder) + "/pages");
  std::string error;
  // No Router is running here, so "request" is not added and the path in the link comes out empty.
  EXPECT_EQ(templates.render("home.html", {{"name", "<i>"}}, &error), "<a href=\"/x\">&lt;i&gt;</a>");
  // The fourth name starts inside the folder and still climbs out of it. "missing.html" is a
  // proper name and fails only because there is no such file.
  for (const std::string name : {"../secret.txt", "/etc/passwd", "..", "a/../../secret.txt", "missing.html", ""}) {
    error.clear();
    EXPECT_EQ(templates.render(name, {}, &error), "") << name;
    EXPECT_NE(error, "") << name;
  }

  Router router;
  // Both handlers hold templates by reference, so it has to outlive the router.
  router.get("/", [&templates](const Request&) { return templates.page("home.html", {{"name", "Ada"}}, 201); })
      .get("/broken", [&templates](const Request&) { return templates.page("../secret.txt"); });
  TestClient client(router, "/shop/App.acgi");
  const TestResponse page = client.get("/");
  EXPECT_EQ(page.status, 201);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<a href=\"/shop/App.acgi/x\">Ada</a>");
  // The refused name reaches the client as a 500, without the file's text.
  EXPECT_EQ(client.get("/broken").status, 500);
  EXPECT_EQ(Templates("templates").folder().front(), '/') << "a relative folder is beside the executable";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace trvk::sdk
