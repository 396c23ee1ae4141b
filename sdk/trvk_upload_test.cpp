/*
 * Checks secureFilename against a table of awkward names and the length limit, then FormFile::save
 * against a real temporary folder. The save test builds on its own earlier steps: the first save
 * leaves the file that the second must refuse to replace.
 */
#include "sdk/trvk_upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace trvk::sdk {
namespace {

TEST(SecureFilenameTest, KeepsNothingThatLeadsOutOrHides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", "photo.jpg"},
      {"My Photo (1).jpg", "My_Photo_1.jpg"},
      {"../../etc/passwd", "etc_passwd"},
      {"C:\\Windows\\boot.ini", "C_Windows_boot.ini"},
      {"/absolute/path.txt", "absolute_path.txt"},
      {".htaccess", "htaccess"},
      {"..", ""},
      {"...", ""},
      {"", ""},
      {"   ", ""},
      {"\xc3\xa9t\xc3\xa9.txt", "t.txt"},
      {"a\nb\x01\x7f.txt", "ab.txt"},
      {"con", "_con"},
      {"NUL.txt", "_NUL.txt"},
      {"com1.tar.gz", "_com1.tar.gz"},
      {"console.txt", "console.txt"},
      {"x;rm -rf *|y", "xrm_-rf_y"},
  };
  for (const auto& [given, safe] : cases) EXPECT_EQ(secureFilename(given), safe) << given;
  const std::string longName = std::string(300, 'a') + ".jpeg";
  // 305 bytes go in and 200 come out: 195 letters and the five bytes of ".jpeg".
  EXPECT_EQ(secureFilename(longName), std::string(kMaxFilenameLength - 5, 'a') + ".jpeg");
  EXPECT_EQ(secureFilename(std::string(300, 'b')), std::string(kMaxFilenameLength, 'b'));
}

// Gives each test a fresh folder and removes it with its contents afterwards.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/trvk-save-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // A missing file reads as "", the same as an empty one.
  std::string read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  std::string folder_;
};

TEST_F(SaveTest, WritesANewFileOnlyAndFollowsNoLink) {
  const std::string data("bytes\0and more", 14);
  FormFile file{"file", "../notes.txt", "text/plain", data};
  const SaveResult saved = file.save(folder_);
  ASSERT_TRUE(saved.ok()) << saved.error;
  EXPECT_EQ(saved.path, folder_ + "/notes.txt");
  EXPECT_EQ(read(saved.path), data);

  // The same folder and name as before, so creation fails with EEXIST; callers can tell this from
  // other errors by the exists flag.
  const SaveResult again = file.save(folder_);
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(again.exists);

  const std::string target = folder_ + "/target";
  std::ofstream(target) << "kept";
  ASSERT_EQ(::symlink(target.c_str(), (folder_ + "/link").c_str()), 0);
  // The link leads to a regular file, not a folder, so save tries to create the link's own path
  // and is refused; the target must keep its text.
  const SaveResult linked = FormFile{"file", "x", "", "overwritten"}.save(folder_ + "/link");
  EXPECT_FALSE(linked.ok());
  EXPECT_EQ(read(target), "kept");
  ASSERT_EQ(::symlink((folder_ + "/nowhere").c_str(), (folder_ + "/dangling").c_str()), 0);
  // Here nothing exists behind the link. An open that followed it would create "nowhere", which
  // the next line rules out.
  EXPECT_FALSE((FormFile{"file", "x", "", "made"}.save(folder_ + "/dangling").ok()));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/nowhere"));

  // The path is not a folder, so it is the file to create and the upload's own name plays no part.
  const SaveResult named = FormFile{"file", "ignored.txt", "", "to a path"}.save(folder_ + "/chosen");
  EXPECT_TRUE(named.ok());
  EXPECT_EQ(read(folder_ + "/chosen"), "to a path");
  // ".." leaves an empty name, so save gives up before opening anything and exists stays false.
  const SaveResult nameless = FormFile{"file", "..", "", "x"}.save(folder_);
  EXPECT_FALSE(nameless.ok());
  EXPECT_FALSE(nameless.exists);
}

}  // namespace
}  // namespace trvk::sdk
