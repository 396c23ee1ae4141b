/*
 * Runs the path and reference calls against a real folder tree and compares their results, error
 * codes and the raw bytes of a spec. A fixture builds the tree afresh for each of its tests, and
 * the expected paths start from its resolved root, because the calls return paths with links
 * resolved. The FSRefMakePath tests touch no disk and stand outside the fixture. Three small
 * readers take a spec apart by byte position, so that the expectations share no code with the
 * writer.
 */
#include "platform/file_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

using testing::ScratchDir;

// A failed open ends only this helper: the failure is recorded, but the calling test runs on.
void touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // mkdtemp's folder may itself sit behind a link (/tmp on some systems).
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    // realpath allocated the text, so it is copied here and then freed.
    root = real;
    free(real);
    ASSERT_EQ(mkdir((root + "/folder").c_str(), 0755), 0);
    touch(root + "/folder/file");
    // A relative link target is looked up from the folder that holds the link, so these work
    // whatever the working folder is.
    ASSERT_EQ(symlink("folder/file", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("folder", (root + "/folderlink").c_str()), 0);
    // This link names itself, so resolving it ends in ELOOP, which the calls report as fnfErr.
    ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
  }
  ScratchDir dir;
  std::string root;
};

TEST_F(FileManagerTest, PathMakeRefResolvesToTheCanonicalPath) {
  struct Case {
    std::string path;
    std::string expected;
    bool isDirectory;
  };
  // The plain paths and "/" are canonical already and can be settled by a single open. Those with
  // a doubled or trailing '/', "." or ".." are turned away before that open, and those with a link
  // are refused by it; both kinds then go through realpath.
  const Case cases[] = {
      {root + "/folder/file", root + "/folder/file", false},
      {root + "/folder", root + "/folder", true},
      {root + "/folder/", root + "/folder", true},
      {root + "//folder/./file", root + "/folder/file", false},
      {root + "/folder/../folder/file", root + "/folder/file", false},
      {root + "/link", root + "/folder/file", false},
      {root + "/folderlink/file", root + "/folder/file", false},
      {root + "/folderlink", root + "/folder", true},  // a link as the last component
      {root + "/folder/.", root + "/folder", true},
      {root + "/folder/..", root, true},
      {"/", "/", true},
  };
  for (const Case& c : cases) {
    FSRef ref;
    // Starts as the opposite of the answer, so that a call that never sets it fails the check.
    bool isDirectory = !c.isDirectory;
    EXPECT_EQ(FSPathMakeRef(c.path.c_str(), &ref, &isDirectory), noErr) << c.path;
    EXPECT_EQ(ref.path, c.expected) << c.path;
    EXPECT_EQ(isDirectory, c.isDirectory) << c.path;
    // Without the question whether it is a folder, the same reference.
    FSRef plain;
    EXPECT_EQ(FSPathMakeRef(c.path.c_str(), &plain, nullptr), noErr) << c.path;
    EXPECT_EQ(plain.path, c.expected) << c.path;
  }
}

TEST_F(FileManagerTest, PathMakeRefFailures) {
  struct Case {
    std::string path;
    OSStatus expected;
  };
  // Apart from the empty path, refused up front, the codes come from errno: a file used as a
  // folder gives ENOTDIR, and a 300-byte name gives ENAMETOOLONG, hence bdNamErr.
  const Case cases[] = {
      {"", fnfErr},
      {root + "/missing", fnfErr},
      {root + "/folder/file/", fnfErr},        // a file taken for a folder
      {root + "/folder/file/inner", fnfErr},
      {root + "/folder/file/.", fnfErr},
      {root + "/folder/file/..", fnfErr},
      {root + "/link/", fnfErr},  // a link to a file, taken for a folder
      {root + "/loop", fnfErr},
      {root + "/" + std::string(300, 'n'), bdNamErr},  // longer than a name may be
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a failing call leaves the reference as it was.
    FSRef ref{"untouched"};
    bool isDirectory = false;
    EXPECT_EQ(FSPathMakeRef(c.path.c_str(), &ref, &isDirectory), c.expected) << c.path;
    EXPECT_EQ(ref.path, "untouched") << c.path;
    EXPECT_EQ(FSPathMakeRef(c.path.c_str(), &ref, nullptr), c.expected) << c.path;
    EXPECT_EQ(ref.path, "untouched") << c.path;
  }
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(FSPathMakeRef("/", nullptr, nullptr), paramErr);
}

TEST_F(FileManagerTest, PathMakeRefWithoutSearchPermissionIsPermErr) {
  // Without search permission on the folder, looking up a name inside it fails with EACCES.
  ASSERT_EQ(chmod((root + "/folder").c_str(), 0), 0);
  std::string path = root + "/folder/file";
  OSStatus result = noErr;
  if (geteuid() != 0) {
    FSRef ref;
    result = FSPathMakeRef(path.c_str(), &ref, nullptr);
  } else {
    // Root passes every permission check: ask as another user.
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // The other user must get through root, or the refusal could come from there and not from the
    // folder under test.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // Only the child gives up its user id, which it could not take back; the parent stays root for
    // the rest of the run.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FSRef ref;
      // _exit leaves without running the fixture's destructors or the test framework's exit code
      // in the child. Status 0 means that the user was changed and the call gave permErr.
      _exit(setuid(nobody->pw_uid) == 0 &&
                    FSPathMakeRef(path.c_str(), &ref, nullptr) == permErr
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that was killed or left with another status becomes ioErr, so the one expectation
    // below serves both branches.
    result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? permErr : ioErr;
  }
  EXPECT_EQ(result, permErr);
  // An ordinary user could not empty the folder while its mode is 0.
  chmod((root + "/folder").c_str(), 0755);
}

TEST(FSRefMakePath, CopiesThePathWhenItFits) {
  FSRef ref{"/abc/def"};  // 8 bytes and the NUL
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  // The path length must stay below the limit: 8 against 9 just fits, while 8 against 8 below
  // leaves no room for the NUL.
  EXPECT_EQ(FSRefMakePath(&ref, buffer, 9), noErr);
  EXPECT_STREQ(buffer, "/abc/def");
  EXPECT_EQ(buffer[9], 'x');  // nothing written past the limit

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(FSRefMakePath(&ref, buffer, 8), bdNamErr);
  EXPECT_EQ(buffer[0], '\0');  // a caller that ignores the result reads no stale text
  EXPECT_EQ(buffer[1], 'x');
}

TEST(FSRefMakePath, RefusesEmptyReferencesAndAbsentArguments) {
  char buffer[8];
  FSRef empty;
  EXPECT_EQ(FSRefMakePath(&empty, buffer, sizeof buffer), fnfErr);
  EXPECT_EQ(FSRefMakePath(nullptr, buffer, sizeof buffer), paramErr);
  FSRef ref{"/a"};
  EXPECT_EQ(FSRefMakePath(&ref, nullptr, 8), paramErr);
  // With a limit of 0 not even the leading NUL may be written.
  EXPECT_EQ(FSRefMakePath(&ref, buffer, 0), bdNamErr);
}

// The cast brings the sign back: bytes FF FE make 65534, which becomes -2.
std::int16_t vRefNumOf(const FSSpec& location) {
  return static_cast<std::int16_t>((location[0] << 8) | location[1]);
}
// Each high byte is widened to unsigned before its shift, since a byte of 0x80 or more moved up 24
// bits would reach an int's sign bit.
std::uint32_t parIDOf(const FSSpec& location) {
  return (std::uint32_t(location[2]) << 24) | (std::uint32_t(location[3]) << 16) |
         (std::uint32_t(location[4]) << 8) | location[5];
}
// The length byte at 6 alone says where the name ends; no NUL is relied on.
std::string nameOf(const FSSpec& location) {
  return std::string(reinterpret_cast<const char*>(location.data() + 7), location[6]);
}

TEST_F(FileManagerTest, CatalogInfoFillsTheSpecBytes) {
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef((root + "/folder/file").c_str(), &ref, nullptr), noErr);
  FSSpec location;
  // A filler other than zero exposes bytes that the call fails to write.
  location.fill(0xEE);
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &location), noErr);

  struct stat folder {};
  ASSERT_EQ(stat((root + "/folder").c_str(), &folder), 0);
  EXPECT_EQ(parIDOf(location), static_cast<std::uint32_t>(folder.st_ino));
  EXPECT_EQ(nameOf(location), "file");
  EXPECT_LT(vRefNumOf(location), 0);
  // "file" takes bytes 7 to 10, so everything from 11 to 69 must have been cleared.
  for (std::size_t i = 7 + 4; i < kFSSpecSize; ++i) EXPECT_EQ(location[i], 0) << "byte " << i;

  // Items on one file system share the volume number.
  FSRef other;
  ASSERT_EQ(FSPathMakeRef(root.c_str(), &other, nullptr), noErr);
  FSSpec otherSpec;
  ASSERT_EQ(FSGetCatalogInfo(&other, kFSCatInfoNone, &otherSpec), noErr);
  EXPECT_EQ(vRefNumOf(otherSpec), vRefNumOf(location));

  // A reference made by hand with a trailing '/' still names the folder.
  FSRef folderRef{root + "/folder/"};
  FSSpec folderSpec;
  ASSERT_EQ(FSGetCatalogInfo(&folderRef, kFSCatInfoNone, &folderSpec), noErr);
  EXPECT_EQ(nameOf(folderSpec), "folder");
}

TEST_F(FileManagerTest, CatalogInfoCutsLongNames) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string a62(62, 'a');
  // The cut falls at byte 63 and moves back while that byte continues a character. With 62 letters
  // and a two-byte character, byte 63 is its second byte, so 62 remain; with 61 letters and the
  // three-byte sign, it steps from 63 to 61. In the last case byte 63 starts a character, so all
  // 63 before it stay.
  const Case cases[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'b'), std::string(63, 'b')},
      {std::string(200, 'c'), std::string(63, 'c')},
      {a62 + "\xC3\xA9", a62},                        // e-acute would be split: dropped whole
      {a62.substr(1) + "\xE2\x82\xAC" + "z", a62.substr(1)},  // so would the euro sign
      {a62 + "z\xC3\xA9", a62 + "z"},
  };
  for (const Case& c : cases) {
    std::string path = root + "/" + c.name;
    touch(path);
    FSRef ref{path};
    FSSpec location;
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &location), noErr);
    EXPECT_EQ(nameOf(location), c.expected) << c.name;
  }
}

TEST_F(FileManagerTest, CatalogInfoOfTheRoot) {
  FSRef ref{"/"};
  FSSpec location;
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &location), noErr);
  struct stat info {};
  ASSERT_EQ(stat("/", &info), 0);
  // The root has no folder above it, so its own inode stands as the parent's.
  EXPECT_EQ(parIDOf(location), static_cast<std::uint32_t>(info.st_ino));
  EXPECT_EQ(nameOf(location), "/");
}

TEST_F(FileManagerTest, CatalogInfoFailures) {
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef((root + "/folder/file").c_str(), &ref, nullptr), noErr);
  FSSpec location;
  EXPECT_EQ(FSGetCatalogInfo(&ref, 1, &location), paramErr);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr), paramErr);
  EXPECT_EQ(FSGetCatalogInfo(nullptr, kFSCatInfoNone, &location), paramErr);
  FSRef empty;
  EXPECT_EQ(FSGetCatalogInfo(&empty, kFSCatInfoNone, &location), fnfErr);

  // The reference holds only the path's text, so it outlives the file and the failure shows at the
  // next look.
  ASSERT_EQ(unlink((root + "/folder/file").c_str()), 0);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &location), fnfErr);
}

// The real path of what a path names, and of a path whose last names are
// missing: the part that exists resolved, the missing names behind it.
TEST_F(FileManagerTest, RealPathResolvesLinksAlsoInFrontOfMissingNames) {
  // realpath gives ENOENT for this link just as for a missing name; only the lstat after it tells
  // them apart.
  ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
  // Names are taken off the end until the rest resolves. For "folderlink/new/deeper/", "/deeper"
  // and then "/new" are set aside, folderlink resolves to the folder, and both go behind it. For
  // "gone/../folder/file", "file" and "folder" come off first, then ".." is met and refused.
  const struct {
    std::string path;
    OSErr result;
    std::string real;  // when result is noErr
  } cases[] = {
      {root + "/folder/file", noErr, root + "/folder/file"},
      {root + "/link", noErr, root + "/folder/file"},
      {root + "/folderlink/file", noErr, root + "/folder/file"},
      {root + "/folderlink/../folder/./file", noErr, root + "/folder/file"},
      {root + "/folder/", noErr, root + "/folder"},
      {"/", noErr, "/"},
      // Missing names: behind the real path of what exists.
      {root + "/folderlink/gone", noErr, root + "/folder/gone"},
      {root + "/folderlink/new/deeper/", noErr, root + "/folder/new/deeper"},
      {root + "/folderlink//gone", noErr, root + "/folder/gone"},
      {root + "/link/below", noErr, root + "/folder/file/below"},  // a file on the way
      {"/trvk-no-such-folder/x", noErr, "/trvk-no-such-folder/x"},
      // No real path to give.
      {"", fnfErr, ""},
      {root + "/dangling", fnfErr, ""},
      {root + "/dangling/x", fnfErr, ""},
      {root + "/loop", fnfErr, ""},
      {root + "/gone/../folder/file", bdNamErr, ""},
      {root + "/gone/.", bdNamErr, ""},
  };
  for (const auto& c : cases) {
    std::string real = "untouched";
    EXPECT_EQ(realPathOf(c.path.c_str(), &real), c.result) << c.path;
    EXPECT_EQ(real, c.result == noErr ? c.real : "untouched") << c.path;
  }
}

TEST_F(FileManagerTest, RealPathOfARelativePathStartsAtTheWorkingFolder) {
  // The working folder belongs to the whole process, so it is kept here and restored before the
  // results are checked.
  char* before = getcwd(nullptr, 0);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  std::string link, missing;
  const OSErr linkResult = realPathOf("folderlink/file", &link);
  // With no '/' in the name, the part left to resolve becomes ".", the working folder itself.
  const OSErr missingResult = realPathOf("DummyPath", &missing);
  ASSERT_EQ(chdir(before), 0);
  free(before);
  EXPECT_EQ(linkResult, noErr);
  EXPECT_EQ(link, root + "/folder/file");
  EXPECT_EQ(missingResult, noErr);
  EXPECT_EQ(missing, root + "/DummyPath");
}

}  // namespace
}  // namespace trvk
