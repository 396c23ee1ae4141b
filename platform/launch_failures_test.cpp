/*
 * Checks how long a launch failure stands and how its record file is written, read and refused.
 * The window test works on a record in memory; the others go through a scratch folder, either with
 * rememberLaunchFailure or by placing hand-written text, links, pipes or folders at the record's
 * path. Times are fixed offsets from kAt and are passed in, so no test sleeps or depends on the
 * real clock.
 */
#include "platform/launch_failures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

using trvk::testing::ScratchDir;

constexpr std::int64_t kAt = 1700000000000;  // 2023-11-14 22:13:20 UTC

// The cases sit on both edges of the window: the failure's own millisecond counts, and the one
// exactly kLaunchFailureMemoryMs later does not.
TEST(LaunchFailureWindowTest, StandsFromTheFailureForTheMemoryWindowOnly) {
  const LaunchFailureRecord record{kAt, kLSLaunchInProgressErr, 30000, {}};
  const struct {
    std::int64_t now;
    bool stands;
  } cases[] = {
      {kAt, true},
      {kAt + 1, true},
      {kAt + kLaunchFailureMemoryMs - 1, true},
      {kAt + kLaunchFailureMemoryMs, false},
      {kAt + 3600 * 1000, false},
      // A clock set back leaves the failure in its future: it does not count.
      {kAt - 1, false},
      {0, false},
  };
  for (const auto& c : cases) {
    // Prints the offset from kAt on failure, which tells which case broke.
    EXPECT_EQ(launchFailureStands(record, c.now), c.stands) << c.now - kAt;
  }
}

class LaunchFailureFileTest : public ::testing::Test {
 protected:
  // Goes round rememberLaunchFailure so that tests can store texts it would never write. Opening
  // the stream truncates, so each call replaces the text before it; binary mode keeps the bytes as
  // given.
  void writeRecordFile(const std::string& text) {
    std::ofstream(launchFailurePath(dir.path(), bundle), std::ios::binary) << text;
  }
  OSErr recall(LaunchFailureRecord* record) { return recallLaunchFailure(dir.path(), bundle, record); }

  ScratchDir dir;
  // The expected file name in the read-back test is derived from this path, so changing one means
  // changing the other.
  const std::string bundle = "/srv/www/Tool.acgi";
};

TEST_F(LaunchFailureFileTest, ARecordIsReadBackUntilItIsForgotten) {
  LaunchFailureRecord record;
  EXPECT_EQ(recall(&record), fnfErr);

  ASSERT_EQ(rememberLaunchFailure(dir.path(), bundle, {kAt, kLSLaunchInProgressErr, 30000, {}}), noErr);
  // Pins the name on disk to a literal. A change to bundlePathHash or to the name's format fails
  // here, where comparing two calls of launchFailurePath would not notice it.
  EXPECT_EQ(launchFailurePath(dir.path(), bundle), dir.path() + "/7a75109261b41d48.failed");
  ASSERT_EQ(recall(&record), noErr);
  EXPECT_EQ(record.failedAtMs, kAt);
  EXPECT_EQ(record.error, kLSLaunchInProgressErr);
  EXPECT_EQ(record.waitedMs, 30000);
  struct stat info {};
  ASSERT_EQ(stat(launchFailurePath(dir.path(), bundle).c_str(), &info), 0);
  // The owner alone may read or write the record. The mode comes from the temporary file, since
  // rename keeps it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A newer failure replaces it; another path has none.
  ASSERT_EQ(rememberLaunchFailure(dir.path(), bundle, {kAt + 9, kLSApplicationExitedErr, 12, {}}), noErr);
  ASSERT_EQ(recall(&record), noErr);
  EXPECT_EQ(record.failedAtMs, kAt + 9);
  EXPECT_EQ(record.error, kLSApplicationExitedErr);
  // One more character gives another hash and so another file name, which does not exist. The
  // comparison of the path inside a record is tested separately below.
  EXPECT_EQ(recallLaunchFailure(dir.path(), bundle + "x", &record), fnfErr);

  forgetLaunchFailure(dir.path(), bundle);
  EXPECT_EQ(recall(&record), fnfErr);
  forgetLaunchFailure(dir.path(), bundle);  // nothing left to forget
}

// Both refusals give ioErr for different reasons: the first path is turned down before any file is
// opened, the second call fails to open its temporary file in a folder that does not exist.
TEST_F(LaunchFailureFileTest, ARecordNeverHoldsALineFeedInItsPath) {
  EXPECT_EQ(rememberLaunchFailure(dir.path(), "/srv/a\nat 1", {kAt, kLSLaunchInProgressErr, 1, {}}), ioErr);
  EXPECT_EQ(rememberLaunchFailure(dir.path() + "/missing", bundle, {kAt, kLSLaunchInProgressErr, 1, {}}),
            ioErr);
}

// What is no record lets the launch go ahead.
TEST_F(LaunchFailureFileTest, AnythingButAWholeRecordOfThisPathIsNone) {
  // head ends after the version line, so a case can append its own last three lines; good is the
  // complete record that others are cut from or added to.
  const std::string head = "trvk-launch-failure 2\nbundle " + bundle + "\nversion 2049 131 812 -5\n";
  const std::string good = head + "at 1700000000000\nerror -10818\nwaited 30000\n";
  const std::string v = "\nversion 1 2 3 4\n";
  // Several cases rest on exact lengths and ranges. substr(21) drops the 21 characters of the
  // first line and keeps its line feed, -40000 lies below the 16-bit minimum of -32768, and the
  // twenty nines exceed 64 bits.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),              // the last line feed missing
      good + "\n",                                  // an extra line
      "trvk-launch-failure 3" + good.substr(21),    // another format
      // The first format, which named no version: its failure stands for no version.
      "trvk-launch-failure 1\nbundle " + bundle + "\nat 1700000000000\nerror -10818\nwaited 30000\n",
      "trvk-launch-failure 2\nbundle /srv/www/Other.acgi" + v + "at 1\nerror -10818\nwaited 30000\n",  // a path sharing the hash
      "trvk-launch-failure 2" + v + "bundle " + bundle + "\nat 1\nerror -10818\nwaited 30000\n",
      head + "error -10818\nat 1700000000000\nwaited 30000\n",
      head + "at -5\nerror -10818\nwaited 30000\n",
      head + "at +5\nerror -10818\nwaited 30000\n",
      head + "at 5x\nerror -10818\nwaited 30000\n",
      head + "at 99999999999999999999\nerror -10818\nwaited 1\n",
      head + "at 1\nerror -40000\nwaited 1\n",  // no 16-bit code
      head + "at 1\nerror  -1\nwaited 1\n",
      head + "at 1\nerror -1\nwaited\n",
      head + "at 1\nerror -1\nwaited 1" + '\0' + "\n",
      // The version: four numbers, one blank apart, a sign on the time only.
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion 1 2 3\nat 1\nerror -1\nwaited 1\n",
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion 1 2 3 4 5\nat 1\nerror -1\nwaited 1\n",
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion 1  2 3 4\nat 1\nerror -1\nwaited 1\n",
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion -1 2 3 4\nat 1\nerror -1\nwaited 1\n",
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion 1 2 3 4 \nat 1\nerror -1\nwaited 1\n",
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion 1 2 x 4\nat 1\nerror -1\nwaited 1\n",
      "trvk-launch-failure 2\nbundle " + bundle + "\nversion 1 2 3 99999999999999999999\nat 1\nerror -1\nwaited 1\n",
      good + std::string(kMaxLaunchFailureBytes, 'x'),  // larger than any record
  };
  for (const std::string& text : cases) {
    writeRecordFile(text);
    LaunchFailureRecord record;
    // A marker no case contains: if it is still 42 after the failed recall, the parser has not
    // written into the caller's record.
    record.failedAtMs = 42;
    EXPECT_EQ(recall(&record), fnfErr) << text.substr(0, 200);
    EXPECT_EQ(record.failedAtMs, 42) << "left as it was";
  }
  // Guards the table itself. If good did not parse, the cases built from it would be refused for
  // the wrong reason and still pass. It also shows that a negative modification time is accepted.
  writeRecordFile(good);
  LaunchFailureRecord record;
  EXPECT_EQ(recall(&record), noErr) << "the table's record itself parses";
  EXPECT_EQ(record.version, (ExecutableVersion{2049, 131, 812, -5}));
}

TEST_F(LaunchFailureFileTest, AFailureStandsForTheVersionThatFailedOnly) {
  // A realistic nanosecond time of 19 digits, so the round trip through text would show any loss
  // of precision.
  const ExecutableVersion broken{2049, 131, 812, 1700000000123456789};
  ASSERT_EQ(rememberLaunchFailure(dir.path(), bundle,
                                  {kAt, kLSApplicationExitedErr, 40, broken}),
            noErr);
  LaunchFailureRecord record;
  ASSERT_EQ(recall(&record), noErr);
  EXPECT_EQ(record.version, broken);
  EXPECT_EQ(record.waitedMs, 40);
  // The same version at two times: inside the window it stands, and at its end it lapses although
  // the version still matches.
  EXPECT_TRUE(launchFailureStands(record, broken, kAt + 1));
  EXPECT_FALSE(launchFailureStands(record, broken, kAt + kLaunchFailureMemoryMs));
  // A deploy by rename (another inode), by copy (another time or size), or
  // on another file system: tried at once.
  for (ExecutableVersion fixed : {ExecutableVersion{2049, 132, 812, broken.mtimeNs},
                                  ExecutableVersion{2049, 131, 812, broken.mtimeNs + 1},
                                  ExecutableVersion{2049, 131, 813, broken.mtimeNs},
                                  ExecutableVersion{2050, 131, 812, broken.mtimeNs}}) {
    // Each version differs from broken in a single field, so leaving any one of the four out of
    // the comparison would fail here. The time is well inside the window, so only the version can
    // make the result false.
    EXPECT_FALSE(launchFailureStands(record, fixed, kAt + 1)) << fixed.inode << " " << fixed.size;
  }
}

TEST_F(LaunchFailureFileTest, ALinkAPipeOrAFolderInItsPlaceIsNoRecord) {
  const std::string path = launchFailurePath(dir.path(), bundle);
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(rememberLaunchFailure(dir.path(), bundle, {kAt, kLSLaunchInProgressErr, 30000, {}}), noErr);
  // Moves a valid record aside for the link to point at. Were the link followed, recall would
  // succeed, so fnfErr can only come from refusing the link.
  ASSERT_EQ(rename(path.c_str(), elsewhere.c_str()), 0);
  LaunchFailureRecord record;
  ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_EQ(recall(&record), fnfErr) << "a link";
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Nothing ever opens the pipe for writing, so a blocking open would hang the test here instead
  // of failing it.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(recall(&record), fnfErr) << "a pipe, which is not waited on";
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // A folder can be opened for reading, so it is the check for a regular file that refuses it.
  EXPECT_EQ(recall(&record), fnfErr) << "a folder";
  // The temporary file is written without trouble, but a file cannot be renamed over a folder, so
  // this reaches the failure path of the last step.
  EXPECT_EQ(rememberLaunchFailure(dir.path(), bundle, {kAt, kLSLaunchInProgressErr, 1, {}}), ioErr);
}

}  // namespace
}  // namespace trvk
