/*
 * Builds real folders, files and links in a fresh scratch folder and checks which path the runtime
 * folder gets, when opening creates or refuses it, and how a refusal reads. A fixture test lays
 * out its files under dir first, then sets or unsets the environment variables through ScopedEnv,
 * then calls the functions, which take their folder from the environment in force at that moment.
 * A ScopedEnv must therefore outlive the calls it is meant for. Umask and environment belong to
 * the whole process, so both are put back before the next test.
 */
#include "platform/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// The permission bits of what stands at path. lstat reports a link itself, not its target. The
// mask 07777 drops the file type but keeps setuid, setgid and sticky, so comparing with 0700 also
// fails when one of those is set. A missing path records a failure and gives 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty scratch path, dir / "run" would be "/run", a real system folder. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_FALSE(dir.path().empty());
    // The zero mask also gives the tests' own mkdir calls the exact modes they ask for: under a
    // mask of 022, mkdir with 0770 would yield 0750 and the case would test something else.
    oldMask = umask(0);  // the folder must come out 0700 whatever the umask lets through
  }
  void TearDown() override { umask(oldMask); }

  // Opens the folder at path and expects it to be refused for a reason
  // that mentions reasonText.
  void expectRefused(const std::string& path, const std::string& reasonText) {
    ScopedEnv env(kRuntimeDirVariable, path);
    // The marker value shows that a refusal leaves the caller's path unwritten, where an empty
    // string could not tell "cleared" from "left alone".
    std::string opened = "untouched", why;
    EXPECT_EQ(openRuntimeDir(&opened, &why), kRuntimeFolderNotTrusted) << path;
    EXPECT_NE(why.find(reasonText), std::string::npos) << why;
    EXPECT_EQ(opened, "untouched");
  }

  // gtest makes a new fixture object for each test, so each starts with an empty folder, and the
  // destructor removes it after TearDown.
  ScratchDir dir;
  mode_t oldMask = 0;
};

// Each row gives both variables and the path that must come out. The order is a non-empty
// TRVK_RUNTIME_DIR, then a private XDG_RUNTIME_DIR with trvk added, then the folder under /tmp
// that carries the effective uid.
TEST_F(RuntimeDirTest, ChoosesTheSettingThenAPrivateSessionFolderThenTmp) {
  const std::string tmpDefault = "/tmp/trvk-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir((dir / "session").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0750), 0);
  // Both modes fail on the bits in 077: 0750 leaves 050 for the group, 0705 leaves 05 for others.
  ASSERT_EQ(mkdir((dir / "readable").c_str(), 0705), 0);
  // A relative target is resolved from the link's own folder, so this leads to the private session
  // folder. Followed, it would pass, so falling back to /tmp can only come from its being a link.
  ASSERT_EQ(symlink("session", (dir / "link").c_str()), 0);
  FILE* file = fopen((dir / "file").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);

  struct Case {
    const char* what;
    // Optional, because unset and set to "" are different inputs that must be tried apart.
    std::optional<std::string> setting;  // TRVK_RUNTIME_DIR; unset when absent
    std::optional<std::string> xdg;      // XDG_RUNTIME_DIR; unset when absent
    std::string expected;
  };
  const std::string session = dir / "session";
  const std::nullopt_t unset = std::nullopt;
  const Case cases[] = {
      {"the setting", dir / "elsewhere", session, dir / "elsewhere"},
      {"the setting, taken as it stands", "relative/run", session, "relative/run"},
      {"an empty setting counts as none", "", session, session + "/trvk"},
      {"a private session folder", unset, session, session + "/trvk"},
      {"its trailing slashes dropped", unset, session + "//", session + "/trvk"},
      {"neither", unset, unset, tmpDefault},
      {"an empty session folder", unset, "", tmpDefault},
      {"a session folder open to its group", unset, dir / "shared", tmpDefault},
      {"a session folder others may read", unset, dir / "readable", tmpDefault},
      {"a session folder that is a link", unset, dir / "link", tmpDefault},
      {"a link named with a trailing slash", unset, dir / "link/", tmpDefault},
      {"a session folder that is a file", unset, dir / "file", tmpDefault},
      {"a relative session folder", unset, "session", tmpDefault},
      {"a missing session folder", unset, dir / "missing", tmpDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ScopedEnv cannot be copied, so emplace builds it in place with whichever constructor the row
    // needs. Both end with the loop body, which restores the environment before the next row. An
    // absent value is unset explicitly, or the session folder of whoever runs the tests would leak
    // in.
    std::optional<ScopedEnv> setting, xdg;
    if (c.setting) setting.emplace(kRuntimeDirVariable, *c.setting);
    else setting.emplace(kRuntimeDirVariable);
    if (c.xdg) xdg.emplace(kXdgRuntimeDirVariable, *c.xdg);
    else xdg.emplace(kXdgRuntimeDirVariable);
    EXPECT_EQ(runtimeDirPath(), c.expected);
  }
  // The session folder is only looked at.
  struct stat info {};
  EXPECT_NE(lstat((dir / "missing").c_str(), &info), 0);
  EXPECT_EQ(modeOf(dir / "shared"), 0750u);
}

TEST_F(RuntimeDirTest, PassesOverASessionFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Mode 0700 passes the permission check, which leaves the owner as the only ground for passing
  // the folder over.
  ASSERT_EQ(mkdir((dir / "foreign").c_str(), 0700), 0);
  ASSERT_EQ(chown((dir / "foreign").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ScopedEnv setting(kRuntimeDirVariable);
  ScopedEnv xdg(kXdgRuntimeDirVariable, dir / "foreign");
  EXPECT_EQ(runtimeDirPath(), "/tmp/trvk-" + std::to_string(geteuid()));
}

TEST_F(RuntimeDirTest, MakesTheFolderInsideThePrivateSessionFolder) {
  ASSERT_EQ(mkdir((dir / "session").c_str(), 0700), 0);
  ScopedEnv setting(kRuntimeDirVariable);
  ScopedEnv xdg(kXdgRuntimeDirVariable, dir / "session");
  ASSERT_EQ(runtimeDirPath(), dir / "session/trvk");  // nothing is made anywhere else
  std::string path, why;
  // One call makes both absent levels, trvk and then apps inside it.
  ASSERT_EQ(openRuntimeSubdir(kAppsFolder, &path, &why), noErr) << why;
  EXPECT_EQ(path, dir / "session/trvk/apps");
  EXPECT_EQ(modeOf(dir / "session/trvk"), 0700u);

  // Once chosen, the folder inside is held to the checks like any other: a
  // bad one is refused, not passed over for /tmp.
  ASSERT_EQ(chmod((dir / "session/trvk").c_str(), 0755), 0);
  EXPECT_EQ(openRuntimeDir(&path, &why), kRuntimeFolderNotTrusted);
  // The '/' joins dir with the whole literal, so the reason must directly follow the folder's full
  // path in the text.
  EXPECT_NE(why.find(dir / "session/trvk is open to group or others"), std::string::npos) << why;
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

// runtimeDirPath returns the setting as it stands, so it is the opening that must cut "run//" down
// to "run".
TEST_F(RuntimeDirTest, DropsTrailingSlashes) {
  ScopedEnv env(kRuntimeDirVariable, dir / "run//");
  std::string path, why;
  ASSERT_EQ(openRuntimeDir(&path, &why), noErr) << why;
  EXPECT_EQ(path, dir / "run");
}

// All these refusals share one result code, so the reason text is what proves which check caught
// the folder. The "missing/run" row shows that an absent parent is not created along the way.
TEST_F(RuntimeDirTest, RefusesFoldersItCannotTrust) {
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "groupwritable").c_str(), 0770), 0);
  // 0704 & 077 is 04: a single read bit for others is enough to refuse.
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
      {dir / "missing/run", "cannot be created"},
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
  // The folder is private by mode, so the reason has to be the owner, given by number.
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

  // rmdir needs an empty folder, which logs still is. The link put in its place leads to an
  // existing directory and must be refused all the same.
  ASSERT_EQ(rmdir((dir / "run/logs").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", (dir / "run/logs").c_str()), 0);
  EXPECT_EQ(openRuntimeSubdir(kLogsFolder, &path, &why), kRuntimeFolderNotTrusted);
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;

  // The loop above opened this same folder with success, so this shows that a subfolder is checked
  // at each opening and not remembered as good.
  ASSERT_EQ(chmod((dir / "run/apps").c_str(), 0750), 0);
  EXPECT_EQ(openRuntimeSubdir(kAppsFolder, &path, &why), kRuntimeFolderNotTrusted);

  // A name that is empty or holds a '/' is the caller's mistake, hence paramErr and not the code
  // for a refused folder.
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

// Compares whole messages, so a change of wording in describeRefusal has to be made here too.
TEST_F(RuntimeDirTest, ARefusalNamesTheFolderItsOwnerAndWhatToDo) {
  const std::string me = "uid " + std::to_string(geteuid()) + " (" + userNameOf(geteuid()) + ")";
  const std::string advice = "; set TRVK_RUNTIME_DIR to a folder of " + me + " outside /tmp, mode 0700";
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0);
  // run itself passes, so the refusal has to come from the check of the folders inside it.
  ASSERT_EQ(symlink("/tmp", (dir / "run/launch").c_str()), 0);
  struct Case {
    std::string setting;
    // Differs from setting when an inner folder is at fault: setting "run" is refused for
    // "run/launch".
    std::string path;  // the folder refused
    std::string text;
  };
  // The last two rows carry no owner part, since a relative path and a folder that could not be
  // created give no owner to name.
  const Case cases[] = {
      {dir / "open", dir / "open",
       "runtime folder " + dir / "open" + " is open to group or others (mode 0755); owner " + me +
           advice},
      // The last folder inside is checked too, and its own owner named.
      {dir / "run", dir / "run/launch",
       "runtime folder " + dir / "run/launch" + " is a symbolic link; owner " + me + advice},
      {"relative", "relative", "runtime folder relative is not an absolute path" + advice},
      {dir / "missing/run", dir / "missing/run",
       "runtime folder " + dir / "missing/run" + " cannot be created: No such file or directory" +
           advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ScopedEnv env(kRuntimeDirVariable, c.setting);
    RuntimeDirRefusal refusal;
    ASSERT_EQ(checkRuntimeDirs(&refusal), kRuntimeFolderNotTrusted);
    EXPECT_EQ(refusal.path, c.path);
    EXPECT_EQ(describeRefusal(refusal), c.text);
  }

  // With the link gone the check succeeds and also creates what is absent: launch, just unlinked,
  // must come out 0700.
  ASSERT_EQ(unlink((dir / "run/launch").c_str()), 0);
  ScopedEnv env(kRuntimeDirVariable, dir / "run");
  RuntimeDirRefusal refusal;
  EXPECT_EQ(checkRuntimeDirs(&refusal), noErr) << refusal.why;
  for (const char* name : {kAppsFolder, kLogsFolder, kLaunchFolder})
    EXPECT_EQ(modeOf(dir / "run/" + name), 0700u) << name;
}

TEST_F(RuntimeDirTest, ARefusalNamesAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(mkdir((dir / "foreign").c_str(), 0700), 0);
  ASSERT_EQ(chown((dir / "foreign").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ScopedEnv env(kRuntimeDirVariable, dir / "foreign");
  RuntimeDirRefusal refusal;
  ASSERT_EQ(checkRuntimeDirs(&refusal), kRuntimeFolderNotTrusted);
  const std::string text = describeRefusal(refusal);
  const std::string uid = std::to_string(nobody->pw_uid);
  // Names the folder's owner, not the caller. If nobody has uid 65534, the text holds "belongs to
  // uid 65534, not to uid 0; owner uid 65534 (nobody)". The 0 can be literal because the test goes
  // on only as root.
  EXPECT_NE(text.find("belongs to uid " + uid + ", not to uid 0; owner uid " + uid + " (nobody)"),
            std::string::npos)
      << text;
}

TEST(UserNameOf, ReadsThePasswordFile) {
  EXPECT_EQ(userNameOf(0), "root");
  EXPECT_EQ(userNameOf(geteuid()), getpwuid(geteuid())->pw_name);
  // The number fits an unsigned 32-bit uid and is expected to have no account; an unknown uid
  // gives an empty name.
  EXPECT_EQ(userNameOf(uid_t(4000000000u)), "");
  // A start value unlikely to be the real group, so that success without a write shows.
  gid_t group = 12345;
  ASSERT_TRUE(primaryGroupOf(geteuid(), &group));
  EXPECT_EQ(group, getpwuid(geteuid())->pw_gid);
  EXPECT_FALSE(primaryGroupOf(uid_t(4000000000u), &group));
}

}  // namespace
}  // namespace trvk
