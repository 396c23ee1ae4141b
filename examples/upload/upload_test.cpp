// The upload form as a browser meets it, through the SDK's test client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdk/trvk_sdk.h"
#include "sdk/trvk_testing.h"

trvk::sdk::Router uploadApp(std::string uploads);

namespace trvk::sdk {
namespace {

// Gives each test a new, empty folder to save into and removes it with its files afterwards.
class UploadExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's name over the X's, so this must be an array that can be changed.
    char name[] = "/tmp/trvk-upload-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // A file that is missing reads as an empty text.
  std::string read(const std::string& name) {
    std::ifstream in(folder_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string folder_;
};

TEST_F(UploadExampleTest, SavesAFileUnderASafeNameOnce) {
  TestClient client(uploadApp(folder_), "/upload.acgi");
  const TestResponse page = client.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("enctype=\"multipart/form-data\""), std::string::npos);

  // The name tries to climb out of the folder and carries markup; notes_b.txt is what remains of
  // it.
  const TestResponse saved = client.postMultipart("/", {}, {{"file", "../../notes <b>.txt", "some notes"}});
  EXPECT_EQ(saved.status, 200) << saved.raw;
  EXPECT_NE(saved.body.find("Saved <b>notes_b.txt</b>, 10 bytes."), std::string::npos) << saved.body;
  EXPECT_EQ(read("notes_b.txt"), "some notes");
  struct stat info {};
  ASSERT_EQ(::stat((folder_ + "/notes_b.txt").c_str(), &info), 0);
  // The mask drops the file type and leaves the permissions: the owner writes, the group reads,
  // others get nothing.
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // This name differs from the first one sent but is the same once made safe. The second upload
  // must be refused and the first file's content stay.
  const TestResponse again = client.postMultipart("/", {}, {{"file", "notes_b.txt", "other notes"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(read("notes_b.txt"), "some notes");
}

TEST_F(UploadExampleTest, RefusesNoFileAndOneTooLarge) {
  TestClient client(uploadApp(folder_), "/upload.acgi");
  // Four ways of sending no usable file: an empty name, a name of which nothing safe remains, a
  // text field called file, and a form that cannot carry files.
  EXPECT_EQ(client.postMultipart("/", {}, {{"file", "", ""}}).status, 400);
  EXPECT_EQ(client.postMultipart("/", {}, {{"file", "..", "x"}}).status, 400);
  EXPECT_EQ(client.postMultipart("/", {{"file", "a text, no file"}}, {}).status, 400);
  EXPECT_EQ(client.post("/", "file=x", "application/x-www-form-urlencoded").status, 400);
  // The content alone is 8388609 bytes, one more than the application's limit of 8 << 20.
  const TestResponse large =
      client.postMultipart("/", {}, {{"file", "large.bin", std::string((8 << 20) + 1, 'x')}});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.reason, "Content Too Large");
  // No refused upload may leave a file behind, not even a partial one.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

}  // namespace
}  // namespace trvk::sdk
