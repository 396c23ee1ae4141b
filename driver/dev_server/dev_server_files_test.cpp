/*
 * Checks openStaticFile against a real tree of files, links, a dotfile and a FIFO, and
 * contentTypeOf on plain strings. The fixture builds the tree anew for each test, and its read
 * helper turns either outcome into one string, so a table of paths and expected texts covers
 * served and refused files alike.
 */
#include "driver/dev_server/dev_server_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

class StaticFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // openStaticFile compares real paths, so the root must be one too: were the scratch folder
    // reached through a link, every file would seem to lie outside.
    char* real = realpath(scratch.path().c_str(), nullptr);
    top = real;
    free(real);
    root = top + "/site";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/docs").c_str(), 0755);
    write(root + "/style.css", "body{}");
    write(root + "/docs/index.html", "<p>docs</p>");
    write(root + "/.env", "SECRET=1");
    write(top + "/outside.txt", "outside");
    // A relative target is resolved from the link's own folder, not from the test's working
    // directory.
    symlink("style.css", (root + "/inner-link.css").c_str());
    symlink((top + "/outside.txt").c_str(), (root + "/outer-link.txt").c_str());
    symlink(".env", (root + "/env-link").c_str());
    // This leads to the folder above the root, so a path can leave through a link in its middle,
    // not just at its end.
    symlink(top.c_str(), (root + "/up").c_str());
    mkfifo((root + "/pipe").c_str(), 0644);
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::string read(std::string_view path) {
    StaticFile file = openStaticFile(root, path);
    if (file.fd < 0) return "<not served>";
    // The size comes from the opened file's own record; a failed read shows as an empty text
    // rather than as not served.
    std::string text(std::size_t(file.info.st_size), '\0');
    const ssize_t n = ::read(file.fd, text.data(), text.size());
    close(file.fd);
    text.resize(std::size_t(std::max<ssize_t>(n, 0)));
    return text;
  }

  testing::ScratchDir scratch;
  std::string top, root;
};

TEST_F(StaticFileTest, ServesRegularFilesInsideTheFolderOnly) {
  struct Case {
    const char* path;
    std::string text;
  } cases[] = {
      {"/style.css", "body{}"},
      {"/inner-link.css", "body{}"},  // a link that stays inside
      {"/docs/", "<p>docs</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/missing.css", "<not served>"},
      {"/outer-link.txt", "<not served>"},  // a link that leaves
      {"/up/outside.txt", "<not served>"},
      {"/env-link", "<not served>"},        // a link to a dotfile
      {"/pipe", "<not served>"},            // not a regular file: never opened to block
      {"/../outside.txt", "<not served>"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.path), c.text) << c.path;
}

TEST_F(StaticFileTest, AFolderWithoutItsSlashIsRedirected) {
  const StaticFile file = openStaticFile(root, "/docs");
  // The descriptor alone would look like a missing file; indexOf tells the two apart.
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(file.indexOf, "/docs/");
}

TEST(ContentTypeTest, FollowsTheExtension) {
  EXPECT_EQ(contentTypeOf("/a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeOf("/index.html"), "text/html; charset=utf-8");
  // Only the last extension counts, here ".gz", which the table lacks.
  EXPECT_EQ(contentTypeOf("/x.tar.gz"), "application/octet-stream");
  EXPECT_EQ(contentTypeOf("/.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace trvk
