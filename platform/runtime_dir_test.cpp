#include "platform/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    oldMask = umask(0);  // the folder must come out 0700 whatever the umask lets through
  }
  void TearDown() override { umask(oldMask); }

  // Opens the folder at path and expects it to be refused for a reason
  // that mentions reasonText.
  void expectRefused(const std::string& path, const std::string& reasonText) {
    ScopedEnv env(kRuntimeDirVariable, path);
    std::string opened = "untouched", why;
    EXPECT_EQ(openRuntimeDir(&opened, &why), kRuntimeFolderNotTrusted) << path;
    EXPECT_NE(why.find(reasonText), std::string::npos) << why;
    EXPECT_EQ(opened, "untouched");
  }

  ScratchDir dir;
  mode_t oldMask = 0;
};

TEST_F(RuntimeDirTest, DefaultsToAFolderOfTheEffectiveUser) {
  std::string expected = "/tmp/trvk-" + std::to_string(geteuid());
  {
    ScopedEnv env(kRuntimeDirVariable, "");
    EXPECT_EQ(runtimeDirPath(), expected);  // an empty setting counts as none
  }
  ScopedEnv env(kRuntimeDirVariable, dir / "elsewhere");
  EXPECT_EQ(runtimeDirPath(), dir / "elsewhere");
}

TEST_F(RuntimeDirTest, CreatesAnAbsentFolderPrivate) {
  ScopedEnv env(kRuntimeDirVariable, dir / "run");
  std::string path, why;
  ASSERT_EQ(openRuntimeDir(&path, &why), noErr) << why;
  EXPECT_EQ(path, dir / "run");
  EXPECT_EQ(modeOf(path), 0700u);
  // A second open takes the folder as it is.
  EXPECT_EQ(openRuntimeDir(&path, &why), noErr) << why;
}

TEST_F(RuntimeDirTest, DropsTrailingSlashes) {
  ScopedEnv env(kRuntimeDirVariable, dir / "run//");
  std::string path, why;
  ASSERT_EQ(openRuntimeDir(&path, &why), noErr) << why;
  EXPECT_EQ(path, dir / "run");
}

TEST_F(RuntimeDirTest, RefusesFoldersItCannotTrust) {
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "groupwritable").c_str(), 0770), 0);
  ASSERT_EQ(mkdir((dir / "otherreadable").c_str(), 0704), 0);
  FILE* file = fopen((dir / "file").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);

  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "link", "symbolic link"},
      {dir / "link/", "symbolic link"},  // the trailing '/' must not let lstat follow it
      {dir / "open", "open to group or others (mode 0755)"},
      {dir / "groupwritable", "open to group or others"},
      {dir / "otherreadable", "open to group or others"},
      {dir / "file", "not a directory"},
      {dir / "missing/run", "cannot create"},
      {"relative/run", "not an absolute path"},
  };
  for (const Case& c : cases) expectRefused(c.path, c.reason);
}

TEST_F(RuntimeDirTest, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(mkdir((dir / "foreign").c_str(), 0700), 0);
  ASSERT_EQ(chown((dir / "foreign").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  expectRefused(dir / "foreign", "belongs to uid " + std::to_string(nobody->pw_uid));
}

TEST_F(RuntimeDirTest, SubfoldersAreCreatedAndCheckedAlike) {
  ScopedEnv env(kRuntimeDirVariable, dir / "run");
  std::string path, why;
  for (const char* name : {kAppsFolder, kLogsFolder, kLaunchFolder}) {
    ASSERT_EQ(openRuntimeSubdir(name, &path, &why), noErr) << why;
    EXPECT_EQ(path, dir / "run/" + name);
    EXPECT_EQ(modeOf(path), 0700u);
  }

  ASSERT_EQ(rmdir((dir / "run/logs").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", (dir / "run/logs").c_str()), 0);
  EXPECT_EQ(openRuntimeSubdir(kLogsFolder, &path, &why), kRuntimeFolderNotTrusted);
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;

  ASSERT_EQ(chmod((dir / "run/apps").c_str(), 0750), 0);
  EXPECT_EQ(openRuntimeSubdir(kAppsFolder, &path, &why), kRuntimeFolderNotTrusted);

  EXPECT_EQ(openRuntimeSubdir("a/b", &path, &why), paramErr);
  EXPECT_EQ(openRuntimeSubdir("", &path, &why), paramErr);
}

TEST_F(RuntimeDirTest, AnUntrustedParentFailsTheSubfolder) {
  ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
  ScopedEnv env(kRuntimeDirVariable, dir / "run");
  std::string path, why;
  EXPECT_EQ(openRuntimeSubdir(kAppsFolder, &path, &why), kRuntimeFolderNotTrusted);
  struct stat info {};
  EXPECT_NE(lstat((dir / "run/apps").c_str(), &info), 0);  // nothing made in it
}

}  // namespace
}  // namespace trvk
