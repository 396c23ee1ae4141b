/*
 * Exercises adding to, reading, formatting and parsing a small binary file of failure labels and
 * counts, with real files in a scratch folder. The table-driven tests put bytes or some other
 * object where the file belongs, call addFailureCounts, then check its result and what is left on
 * disk, so that a refused add is seen to change nothing. The fixture sets the modes of folder and
 * file first, since an open mode is itself a ground for refusal. Later tests hold a lock, race
 * several processes and drive the counts through DumpLog.
 */
#include "diag/failure_counts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "diag/dump_entries.h"
#include "diag/dump_log.h"
#include "platform/scratch_dir.h"
#include "tests/support/files.h"

namespace trvk {

// googletest finds this by argument-dependent lookup, so it stays outside the unnamed namespace; a
// failed comparison then prints records as other=2.
void PrintTo(const FailureTotal& total, std::ostream* out) {
  *out << total.label << "=" << total.count;
}

namespace {

using trvk::testing::readFile;

// Labels differ by their index, since a file with a label twice is corrupt, and each count equals
// that index: n of 3 gives kind 0=0, kind 1=1, kind 2=2.
std::vector<FailureTotal> manyLabels(std::size_t n) {
  std::vector<FailureTotal> totals;
  for (std::size_t i = 0; i < n; ++i) totals.push_back({"kind " + std::to_string(i), i});
  return totals;
}

class FailureCountsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The mode is set outright because a
  // folder open to others is refused, which would hide the result under test.
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_EQ(chmod(folder().c_str(), 0700), 0);
  }
  const std::string& folder() const { return scratch.path(); }
  std::string file() const { return scratch / kFailureCountsFile; }
  // The stream is a temporary, closed at the end of its statement, so the bytes are written before
  // the mode is set. Without the chmod the umask would decide the mode, and a file open to others
  // gives kRefused even with good records.
  void writeFile(const std::string& bytes) const {
    std::ofstream(file(), std::ios::binary) << bytes;
    ASSERT_EQ(chmod(file().c_str(), 0600), 0);
  }
  FailureCountResult add(std::vector<std::string_view> labels) const {
    return addFailureCounts(folder(), labels);
  }

  testing::ScratchDir scratch;
};

// What one add does to each kind of file that is there before it.
TEST_F(FailureCountsTest, AnAddFromEachStartingFile) {
  const std::vector<FailureTotal> two = {{"Can not launch", 7}, {"bad application path", 1}};
  const std::vector<FailureTotal> full = manyLabels(kMaxFailureCountRecords);
  std::vector<FailureTotal> fullAfter = full;
  ++fullAfter[3].count;
  // One more would wrap a 64-bit count round to 0; the add must report kCounted and leave the
  // maximum.
  const std::vector<FailureTotal> top = {
      {"Can not launch", std::numeric_limits<std::uint64_t>::max()}};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // absent: no file
    std::vector<std::string_view> labels;
    FailureCountResult result;
    std::vector<FailureTotal> after;  // the file's records after it
  };
  // An add takes all its labels or none: in the full file kind 3 has a record, yet it stays at 3
  // because the new kind beside it finds no room, and an empty second label keeps Can not launch
  // at 7. A label given twice counts twice, 1 + 2 = 3. New labels go behind the old ones, so the
  // order of records is compared too.
  const Case cases[] = {
      {"absent file", std::nullopt, {"Can not launch"}, FailureCountResult::kCounted,
       {{"Can not launch", 1}}},
      {"empty file", "", {"Can not launch"}, FailureCountResult::kCounted,
       {{"Can not launch", 1}}},
      {"existing label", formatFailureCounts(two), {"Can not launch"},
       FailureCountResult::kCounted, {{"Can not launch", 8}, {"bad application path", 1}}},
      {"new label, behind the others", formatFailureCounts(two), {"param size"},
       FailureCountResult::kCounted,
       {{"Can not launch", 7}, {"bad application path", 1}, {"param size", 1}}},
      {"two labels, one twice", formatFailureCounts(two),
       {"bad application path", "other", "bad application path"}, FailureCountResult::kCounted,
       {{"Can not launch", 7}, {"bad application path", 3}, {"other", 1}}},
      {"full file, new label", formatFailureCounts(full), {"kind 3", "new kind"},
       FailureCountResult::kFull, full},
      {"full file, existing label", formatFailureCounts(full), {"kind 3"},
       FailureCountResult::kCounted, fullAfter},
      {"a count at its top stays there", formatFailureCounts(top), {"Can not launch"},
       FailureCountResult::kCounted, top},
      {"no label", formatFailureCounts(two), {"Can not launch", ""}, FailureCountResult::kBadLabel,
       two},
      {"a line feed in a label", formatFailureCounts(two), {"Can not\nlaunch"},
       FailureCountResult::kBadLabel, two},
      {"a label too long", formatFailureCounts(two), {std::string_view(
           "a label of more than fifty-five bytes, which is the field's")},
       FailureCountResult::kBadLabel, two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file().c_str());
    if (c.before) writeFile(*c.before);
    EXPECT_EQ(add(c.labels), c.result);
    const FailureCountsRead read = readFailureCounts(folder());
    if (!c.before && c.result != FailureCountResult::kCounted) {
      EXPECT_EQ(read.result, FailureCountResult::kAbsent);
      continue;
    }
    // The read's result speaks of the read alone, so it is kCounted even where the add gave kFull
    // or kBadLabel.
    EXPECT_EQ(read.result, FailureCountResult::kCounted);
    EXPECT_EQ(read.totals, c.after);
  }
  // The file made is its user's alone.
  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(FailureCountsTest, TheFileIsTheMagicAndFixedRecords) {
  ASSERT_EQ(add({"Can not launch"}), FailureCountResult::kCounted);
  ASSERT_EQ(add({"Can not launch"}), FailureCountResult::kCounted);
  // The magic is 16 bytes with its line feed; the label follows at once and is filled with zero
  // bytes to the width of its field.
  std::string expected = "trvk failures 1\nCan not launch";
  expected.resize(16 + kFailureLabelFieldBytes, '\0');
  // The count takes 8 bytes, lowest first. The length is given because a string built from the
  // literal alone would end at its first zero byte.
  expected += std::string("\x02\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(readFile(file()), expected);
}

// A file that is no counts file is left as it is, and nothing is counted.
TEST_F(FailureCountsTest, ACorruptFileIsLeftAlone) {
  const std::string good = formatFailureCounts({{"Can not launch", 2}, {"other", 1}});
  std::string junkPadding = good;
  // The label starts at byte 16, behind the magic, and fills 14 bytes of its field, so byte 20 of
  // the field lies in the padding.
  junkPadding[16 + 20] = 'x';
  std::string controlByte = good;
  controlByte[16 + 3] = '\x01';
  std::string emptyLabel = good;
  emptyLabel[16] = '\0';
  // After the magic only whole records may follow, so 3 bytes fewer and 1 byte more both fail.
  // formatFailureCounts writes a label twice without complaint; the parser is what turns it down.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"shorter than the magic", "trvk fail"},
      {"a record cut short", good.substr(0, good.size() - 3)},
      {"a byte past the last record", good + "x"},
      {"another magic", "trvk failures 2\n" + good.substr(16)},
      {"a text file", "Can not launch 3\nother 1\n"},
      {"bytes behind a label's end", junkPadding},
      {"a control byte in a label", controlByte},
      {"an empty label", emptyLabel},
      {"a label twice", formatFailureCounts({{"other", 1}, {"other", 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FailureTotal> totals = {{"left", 1}};
    EXPECT_FALSE(parseFailureCounts(c.bytes, &totals));
    writeFile(c.bytes);
    EXPECT_EQ(add({"Can not launch"}), FailureCountResult::kCorrupt);
    EXPECT_EQ(readFile(file()), c.bytes);
    EXPECT_EQ(readFailureCounts(folder()).result, FailureCountResult::kCorrupt);
  }
}

// What stands in the file's place, or the folder's, is never followed,
// opened past a look, or written.
TEST_F(FailureCountsTest, HostileFilesAndFoldersAreRefused) {
  const std::string good = formatFailureCounts({{"Can not launch", 2}});
  const std::string other = scratch / "elsewhere";
  // A good counts file under another name, with the right mode, so that a refusal through a link
  // is due to the link and not to the contents.
  const auto plain = [&] {
    std::ofstream(other, std::ios::binary) << good;
    chmod(other.c_str(), 0600);
  };
  struct Case {
    const char* name;
    std::function<void()> make;  // puts something in the file's place
    std::string folder = {};     // empty: the scratch folder
  };
  const std::string linkedFolder = scratch / "linked";
  const std::string openFolder = scratch / "open";
  // A second hard link is a regular, private file with valid records, and only its link count
  // tells it apart. A plain open of a fifo can wait for the other end, and an open that creates
  // can make a dangling link's target. A trailing slash makes the system resolve a link to a
  // folder even where the call asks not to follow one, so that spelling has its own case.
  const Case cases[] = {
      {"a symbolic link to a counts file", [&] { plain(); symlink(other.c_str(), file().c_str()); }},
      {"a dangling symbolic link", [&] { symlink((scratch / "none").c_str(), file().c_str()); }},
      {"a second link to a counts file", [&] { plain(); link(other.c_str(), file().c_str()); }},
      {"a fifo", [&] { mkfifo(file().c_str(), 0600); }},
      {"a folder", [&] { mkdir(file().c_str(), 0700); }},
      {"a file open to others", [&] { writeFile(good); chmod(file().c_str(), 0644); }},
      {"a file past the bound",
       [&] { writeFile(good + std::string(kMaxFailureCountsBytes, '\0')); }},
      {"a folder that is a symbolic link",
       [&] { mkdir(other.c_str(), 0700); symlink(other.c_str(), linkedFolder.c_str()); },
       linkedFolder},
      {"the same named with a trailing slash",
       [&] { mkdir(other.c_str(), 0700); symlink(other.c_str(), linkedFolder.c_str()); },
       linkedFolder + "/"},
      {"a folder open to others", [&] { mkdir(openFolder.c_str(), 0755); }, openFolder},
      {"a relative folder", [] {}, "relative/folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + file() + "' '" + other + "' '" + linkedFolder + "' '" + openFolder +
                 "'").c_str());
    c.make();
    const std::string where = c.folder.empty() ? folder() : c.folder;
    const std::vector<std::string_view> labels = {"Can not launch"};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(addFailureCounts(where, labels), FailureCountResult::kRefused);
    EXPECT_EQ(readFailureCounts(where).result, FailureCountResult::kRefused);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The file linked to, or put in another folder, keeps its count.
    struct stat info {};
    // lstat looks at the name itself: a regular file in the cases that called plain, a folder in
    // the linked-folder cases, otherwise absent. The second lstat below can succeed only where it
    // is a folder.
    if (lstat(other.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      EXPECT_EQ(readFile(other), good);
    }
    if (lstat((other + "/" + kFailureCountsFile).c_str(), &info) == 0) {
      ADD_FAILURE() << "a file was made in the folder a link names";
    }
  }
  // A folder that is not there is made by no one here.
  EXPECT_EQ(addFailureCounts(scratch / "absent", std::vector<std::string_view>{"other"}),
            FailureCountResult::kAbsent);
  EXPECT_NE(access((scratch / "absent").c_str(), F_OK), 0);
}

TEST_F(FailureCountsTest, AFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string good = formatFailureCounts({{"Can not launch", 2}});
  writeFile(good);
  // Mode and records stay good, so the owner is the only ground for refusal. Root could open the
  // file all the same; permission bits alone would not stop the add.
  ASSERT_EQ(chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(add({"Can not launch"}), FailureCountResult::kRefused);
  EXPECT_EQ(readFailureCounts(folder()).result, FailureCountResult::kRefused);
  EXPECT_EQ(readFile(file()), good);
}

// A lock that another process keeps costs a request the wait and no more,
// and the count is skipped.
TEST_F(FailureCountsTest, ALockHeldElsewhereIsWaitedForBriefly) {
  const std::string good = formatFailureCounts({{"Can not launch", 2}});
  writeFile(good);
  // flock ties a lock to the open file description, so another open of the file conflicts with
  // this one even in the same process, and no child is needed to hold it.
  const int held = open(file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(addFailureCounts(folder(), std::vector<std::string_view>{"Can not launch"},
                             std::chrono::milliseconds(50)),
            FailureCountResult::kBusy);
  EXPECT_EQ(readFailureCounts(folder(), std::chrono::milliseconds(50)).result,
            FailureCountResult::kBusy);
  const auto waited = std::chrono::steady_clock::now() - started;
  // Add and read each wait out their 50 ms, 100 ms together; the 5 seconds below leave slack for a
  // slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(readFile(file()), good);
  // Once it is let go, the next failure counts.
  close(held);
  EXPECT_EQ(add({"Can not launch"}), FailureCountResult::kCounted);
  EXPECT_EQ(readFailureCounts(folder()).totals,
            (std::vector<FailureTotal>{{"Can not launch", 3}}));
}

// Processes failing at once lose no count, and the file they make first
// holds every label once.
TEST_F(FailureCountsTest, ConcurrentProcessesSumExactly) {
  constexpr int kProcesses = 8;
  constexpr int kAdds = 200;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int counted = 0;
      for (int n = 0; n < kAdds; ++n) {
        // Each add names Can not launch, and those with odd n also bad application path: 200 and
        // 100 counts per child, so 1600 and 800 from all eight.
        const std::vector<std::string_view> labels =
            n % 2 == 0 ? std::vector<std::string_view>{"Can not launch"}
                       : std::vector<std::string_view>{"bad application path", "Can not launch"};
        // A machine busy with other work may keep a process that holds
        // the lock from running for longer than a request waits.
        counted += addFailureCounts(folder(), labels, std::chrono::seconds(30)) ==
                   FailureCountResult::kCounted;
      }
      // Returning instead would run the rest of the test in the child, destroy its copy of the
      // fixture and go on to further tests. _exit also leaves unflushed any output buffered before
      // the fork.
      _exit(counted == kAdds ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const FailureCountsRead read = readFailureCounts(folder());
  ASSERT_EQ(read.result, FailureCountResult::kCounted);
  std::uint64_t launch = 0, path = 0;
  // The conditional picks the variable that is assigned; a third label would land in path, which
  // the size check of 2 catches.
  for (const FailureTotal& total : read.totals) {
    (total.label == "Can not launch" ? launch : path) = total.count;
  }
  EXPECT_EQ(read.totals.size(), 2u);
  EXPECT_EQ(launch, std::uint64_t(kProcesses * kAdds));
  EXPECT_EQ(path, std::uint64_t(kProcesses * kAdds / 2));
}

// Every kind's message fits a record, or its entries would never count.
TEST(FailureLabels, EveryKindOfEntryHasOne) {
  for (const DumpEntryKind& kind : kDumpEntryKinds) {
    EXPECT_TRUE(isFailureLabel(kind.message)) << kind.message;
  }
  EXPECT_TRUE(isFailureLabel(kOtherEntryMessage));
  // The one extra record is for kOtherEntryMessage; with less room the last label to turn up would
  // get kFull.
  EXPECT_LE(std::size(kDumpEntryKinds) + 1, kMaxFailureCountRecords);
}

// The dump log counts each entry by the kinds its lines are of, whether or
// not the folder takes it, and leaves the entry's bytes as they were.
TEST_F(FailureCountsTest, TheDumpLogCountsEveryEntryOfAKind) {
  const std::string dumps = scratch / "dumps";
  std::FILE* notices = std::tmpfile();
  ASSERT_NE(notices, nullptr);
  // Of the five entries the first four count once each, the third by its second line and the
  // fourth as other; the last is no error line and counts for nothing.
  const auto writeEntries = [&](DumpLog& log) {
    log.write(dump_entry::kBadPath.start, "/web/Gone.acgi");
    log.write(dump_entry::kCanNotLaunch.start, "/web/Gone.acgi");
    // A failed put: the banner's line counts for nothing, its second for
    // its kind.
    log.write("Error: ", std::string(versionBanner) + "\nError setting event parameter, key:post\n");
    log.write("Error: something no kind says", "");
    log.write("not an error line", "");
  };
  // No socket stands at no-journal, so these entries stay out of the machine's own journal.
  DumpLog roomy(dumps, notices, DumpBounds{}, scratch / "no-journal", folder());
  writeEntries(roomy);
  EXPECT_EQ(readFile(roomy.filePath()),
            "Error: bad application path: /web/Gone.acgi\n"
            "Error: Can not launch: /web/Gone.acgi\n"
            "Error: " + std::string(versionBanner) +
                "\nError setting event parameter, key:post\n\n"
            "Error: something no kind says\n"
            "not an error line\n");
  // Removed so that a file found at the second log's path is one that log wrote.
  ASSERT_EQ(unlink(roomy.filePath().c_str()), 0);
  // A bound of no files keeps the entries from being written, yet each still raises its count,
  // which brings the totals below from 1 to 2.
  DumpLog full(dumps, notices, DumpBounds{.files = 0}, scratch / "no-journal", folder());
  writeEntries(full);
  EXPECT_NE(access(full.filePath().c_str(), F_OK), 0);
  std::fclose(notices);
  const FailureCountsRead read = readFailureCounts(folder());
  ASSERT_EQ(read.result, FailureCountResult::kCounted);
  EXPECT_EQ(read.totals, (std::vector<FailureTotal>{{"bad application path", 2},
                                                    {"Can not launch", 2},
                                                    {"Error setting event parameter", 2},
                                                    {"other", 2}}));
}

}  // namespace
}  // namespace trvk
