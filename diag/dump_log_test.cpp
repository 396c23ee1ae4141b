/*
 * Runs the dump log against folders made for the purpose and compares the dump files, the notices
 * and the captured entries with exact expected texts. The fixture's tests build a DumpLog over a
 * folder below a fresh temporary directory, write entries, then read back the dump file and a
 * temporary stream that stands in for standard error. The file name carries the process id, so
 * logs made one after another in a test share one file, and a test that needs a fresh file removes
 * the old one or forks. The capture tests go through writeToDump instead, and so through the
 * process's own log.
 */
#include "diag/dump_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime_dir_path.h"
#include "platform/scratch_dir.h"
#include "tests/support/files.h"

namespace trvk {
namespace {

using trvk::testing::readFile;

// Gives each test its own directory, so that no test sees the files or counts of another.
class DumpLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trvk-dumptest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top = pattern;
    // Only a name so far: the log has to make the folder itself, unless a test makes it first to
    // plant something in it.
    folder = top + "/log";
    notices = std::tmpfile();
    // The logs' failure counts go to a runtime folder of the test's own.
    runtime.emplace(kRuntimeDirVariable, top);
  }
  void TearDown() override {
    std::fclose(notices);
    std::system(("rm -rf '" + top + "'").c_str());
  }
  // Reads from the start of the stream, so the result holds every notice since the test began or
  // last truncated the stream. The flush comes first because the log writes through the same
  // buffered stream.
  std::string noticeText() {
    std::fflush(notices);
    std::rewind(notices);
    std::string text;
    // c is an int so that a byte 0xFF is not taken for EOF.
    for (int c; (c = std::fgetc(notices)) != EOF;) text.push_back(char(c));
    return text;
  }

  std::string top, folder;
  std::FILE* notices = nullptr;
  // Optional because the variable's value, top, is known only once SetUp has made the directory.
  std::optional<testing::ScopedEnv> runtime;
};

TEST_F(DumpLogTest, FirstEntryCreatesFolderAndFileLaterEntriesAppend) {
  DumpLog log(folder, notices);
  log.write("Error: bad application path: ", "/web/x");
  log.write("Error: Can not launch: ", "/web/x");
  EXPECT_EQ(log.filePath(), folder + "/dump_" + std::to_string(getpid()) + ".txt");
  EXPECT_EQ(readFile(log.filePath()),
            "Error: bad application path: /web/x\nError: Can not launch: /web/x\n");
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(log.filePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(noticeText(), "");
}

TEST_F(DumpLogTest, FolderIsMade0755AsTheUmaskAllows) {
  // The umask belongs to the whole process, so it is fixed for the one write that makes the folder
  // and put back before any check can leave the test.
  const mode_t before = umask(022);
  DumpLog log(folder, notices);
  log.write("Error: ", "x");
  umask(before);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(DumpFolderPathTest, SettingNamesTheFolderOnlyWhenAbsolute) {
  const struct {
    const char* value;  // null: unset
    const char* folder;
  } cases[] = {
      {nullptr, kDumpFolder},
      {"", kDumpFolder},
      {"relative/dump", kDumpFolder},
      {"/srv/www/trvk-dump", "/srv/www/trvk-dump"},
  };
  const testing::ScopedEnv restore(kDumpFolderVariable, dumpFolderPath());
  for (const auto& c : cases) {
    std::optional<testing::ScopedEnv> env;
    // Each case starts from an unset variable, so the null case tests the default even when the
    // caller's environment names a folder.
    unsetenv(kDumpFolderVariable);
    if (c.value != nullptr) env.emplace(kDumpFolderVariable, c.value);
    EXPECT_EQ(dumpFolderPath(), c.folder) << (c.value ? c.value : "(unset)");
  }
}

// The log adds its line feed even behind a message that ends in one, hence the doubled line feeds,
// and a message with % signs is never used as a format.
TEST_F(DumpLogTest, EntriesAreWrittenAsGiven) {
  struct Case {
    const char* prefix;
    const char* message;
    const char* entry;
  } cases[] = {
      {"error: ", "Malloc Error\n", "error: Malloc Error\n\n"},
      {"Error: ", "", "Error: \n"},
      {"Error: ", "Trevisk\nError setting event parameter, key:cook, value or param:HTTP_COOKIE\n",
       "Error: Trevisk\nError setting event parameter, key:cook, value or param:HTTP_COOKIE\n\n"},
      {"Error: ", "100% %s %n", "Error: 100% %s %n\n"},
  };
  for (const Case& c : cases) {
    DumpLog log(folder, notices);
    // The cases share one file name and the log appends, so without this the second case would
    // also read the first one's entry.
    std::remove(log.filePath().c_str());
    log.write(c.prefix, c.message);
    EXPECT_EQ(readFile(log.filePath()), c.entry) << c.message;
  }
}

TEST_F(DumpLogTest, OldEntriesOfTheSameFileStay) {
  mkdir(folder.c_str(), 0755);
  DumpLog log(folder, notices);
  // A process id can come round again, so a new process may find a file under its own name. The
  // temporary stream closes at the end of this statement, which puts its bytes in the file before
  // the log appends.
  std::ofstream(log.filePath()) << "earlier process\n";
  log.write("Error: ", "later");
  EXPECT_EQ(readFile(log.filePath()), "earlier process\nError: later\n");
}

// Each case leaves the file unopenable; the entry must then reach standard
// error, never a file that someone else planted.
TEST_F(DumpLogTest, UnsafeOrMissingFileSendsTheNoticeToStandardError) {
  const std::string victim = top + "/victim";
  struct Case {
    const char* name;
    void (*prepare)(const std::string& folder, const std::string& file, const std::string& victim);
  } cases[] = {
      {"folder is a file",
       [](const std::string& f, const std::string&, const std::string&) {
         std::ofstream(f) << "x";
       }},
      {"folder is a link to a directory",
       [](const std::string& f, const std::string&, const std::string& v) {
         // The link's target is a sound directory, so only the link itself can be the reason for
         // the refusal.
         mkdir((v + "-dir").c_str(), 0755);
         symlink((v + "-dir").c_str(), f.c_str());
       }},
      {"file is a planted link",
       [](const std::string& f, const std::string& file, const std::string& v) {
         mkdir(f.c_str(), 0755);
         symlink(v.c_str(), file.c_str());
       }},
      {"folder writable by others",
       [](const std::string& f, const std::string&, const std::string&) {
         mkdir(f.c_str(), 0755);
         // The umask would cut the mode given to mkdir; chmod sets 0777 whatever it is.
         chmod(f.c_str(), 0777);
       }},
      {"file is a folder",
       [](const std::string& f, const std::string& file, const std::string&) {
         mkdir(f.c_str(), 0755);
         mkdir(file.c_str(), 0755);
       }},
  };
  for (const Case& c : cases) {
    // What one case planted would make the next one's mkdir or symlink fail, so each case starts
    // with nothing but an empty victim.
    std::system(("rm -rf '" + folder + "' '" + victim + "' '" + victim + "-dir'").c_str());
    std::ofstream(victim) << "";
    // The log is made before the folder is prepared, because the cases need filePath() to know
    // where to plant; nothing is opened until write.
    DumpLog log(folder, notices);
    c.prepare(folder, log.filePath(), victim);
    std::rewind(notices);
    // Empties the stream of the last case's notice, so that the comparison below sees this case's
    // alone.
    ftruncate(fileno(notices), 0);
    log.write("error: ", "Malloc Error\n");
    EXPECT_EQ(noticeText(), "Can't open dump file: error: Malloc Error\n\n") << c.name;
    EXPECT_EQ(readFile(victim), "") << c.name;
  }
}

TEST_F(DumpLogTest, FolderOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  mkdir(folder.c_str(), 0755);
  // The test runs as root here, so an owner of 65534 is neither the effective user nor root, the
  // two owners the folder check accepts.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  DumpLog log(folder, notices);
  log.write("Error: ", "x");
  EXPECT_EQ(noticeText(), "Can't open dump file: Error: x\n");
}

// Makes a dump file of another process in the folder, of size bytes.
void otherDumpFile(const std::string& folder, int pid, std::size_t size = 10) {
  // Fails harmlessly when the folder exists, so the helper can be called several times.
  mkdir(folder.c_str(), 0755);
  std::ofstream(folder + "/dump_" + std::to_string(pid) + ".txt") << std::string(size, 'x');
}

// The folder's bound: the file that fills it says so at its end, and a
// process that then finds no room makes no file and sends its entries to
// standard error, saying why once.
TEST_F(DumpLogTest, AFullFolderTakesNoNewFile) {
  otherDumpFile(folder, 1);
  // Names of no dump file, a link and a folder named like one count for nothing.
  std::ofstream(folder + "/notes.txt") << "x";
  symlink("/etc/passwd", (folder + "/dump_2.txt").c_str());
  mkdir((folder + "/dump_3.txt").c_str(), 0755);
  // dump_1.txt is the one file that counts, so this log's own file is the second and fills the
  // folder.
  DumpLog last(folder, notices, DumpBounds{.files = 2});
  last.write("Error: Can not launch: ", "/web/a");
  // The folder's bound stops new files, not entries: a process that already has its file goes on
  // writing to it, behind the notice.
  last.write("Error: Can not launch: ", "/web/b");
  EXPECT_EQ(readFile(last.filePath()),
            "Error: Can not launch: /web/a\n" + std::string(kDumpFolderFullNotice) +
                "Error: Can not launch: /web/b\n");
  EXPECT_EQ(noticeText(), "");

  // The next log has the same process id and would append to this file if it stayed. With
  // dump_4.txt in its place the folder again holds two files, neither of them this process's.
  ASSERT_EQ(std::remove(last.filePath().c_str()), 0);
  otherDumpFile(folder, 4);
  DumpLog refused(folder, notices, DumpBounds{.files = 2});
  refused.write("Error: Can not launch: ", "/web/c");
  refused.write("Error: bad application path: ", "/web/d");
  EXPECT_EQ(noticeText(), "trvk: the dump folder " + folder +
                              " holds its most dump files (2 files or 33554432 bytes): entries go "
                              "to standard error and the journal until trvkctl clean removes old "
                              "files\n"
                              "Error: Can not launch: /web/c\n"
                              "Error: bad application path: /web/d\n");
  EXPECT_NE(access(refused.filePath().c_str(), F_OK), 0);
}

TEST_F(DumpLogTest, AFolderFullOfBytesTakesNoNewFile) {
  // 600 + 424 is exactly the bound of 1024 bytes: a folder that has reached its bound is full, not
  // only one beyond it.
  otherDumpFile(folder, 1, 600);
  otherDumpFile(folder, 2, 424);
  DumpLog log(folder, notices, DumpBounds{.folderBytes = 1024});
  log.write("Error: ", "x");
  EXPECT_NE(access(log.filePath().c_str(), F_OK), 0);
  EXPECT_NE(noticeText().find("holds its most dump files"), std::string::npos);
}

// A resident responder's one file: past its bound it takes no entry, and
// ends with its notice once, within the bound.
TEST_F(DumpLogTest, AFullFileTakesNoMoreEntries) {
  constexpr std::uint64_t kBound = 512;
  DumpLog log(folder, notices, DumpBounds{.fileBytes = kBound});
  const std::string message(40, 'p');
  for (int i = 0; i < 50; ++i) log.write("Error: Can not launch: ", message);
  const std::string text = readFile(log.filePath());
  EXPECT_LE(text.size(), kBound);
  const std::string entry = "Error: Can not launch: " + message + "\n";
  // Room for the notice is kept free from the start. An entry is 23 + 40 + 1 = 64 bytes and the
  // notice 108, so (512 - 108) / 64 gives 6 entries, and the file ends at 6 * 64 + 108 = 492
  // bytes. Without that reserve 8 entries would fill all 512 and leave the notice no place.
  const std::size_t kept = (kBound - kDumpFileFullNotice.size()) / entry.size();
  std::string expected;
  for (std::size_t i = 0; i < kept; ++i) expected += entry;
  EXPECT_EQ(text, expected + std::string(kDumpFileFullNotice));
  const std::string said = noticeText();
  EXPECT_EQ(said.find("trvk: the dump file " + log.filePath() + " holds its most bytes (512)"), 0u)
      << said;
  // Looks for a second notice behind the first: 44 of the 50 entries are refused, but the reason
  // is given once.
  EXPECT_EQ(said.find("holds its most", said.find("holds its most") + 1), std::string::npos)
      << said;
  EXPECT_NE(said.find(entry), std::string::npos);

  // A later process with the same id finds it full and says so only once.
  DumpLog again(folder, notices, DumpBounds{.fileBytes = kBound});
  // These 9 bytes would still fit between 492 and 512, yet the file must stay as it is, since the
  // notice has to remain its last line.
  again.write("Error: ", "x");
  EXPECT_EQ(readFile(log.filePath()), expected + std::string(kDumpFileFullNotice));
}

// Processes failing at once never take the folder past its bound.
TEST_F(DumpLogTest, ConcurrentProcessesStayWithinTheFolderBound) {
  constexpr int kProcesses = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    // Each child has a process id, and so a file name, of its own. The folder does not exist yet,
    // so the children also race to make it.
    const pid_t child = fork();
    if (child == 0) {
      DumpLog log(folder, stderr, DumpBounds{.files = 10});
      // The log holds the stderr stream itself, which freopen redirects in place, so the notices
      // of the refused children go to /dev/null.
      std::freopen("/dev/null", "w", stderr);
      log.write("Error: ", "x");
      // _exit leaves without running the parent's exit handlers or flushing its copied buffers,
      // and keeps the child out of TearDown, which would delete the folder under the others.
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  int files = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    files += isDumpFileName(item.path().filename().string()) ? 1 : 0;
  }
  // Exactly 10, not merely at most: the bound must not turn away a process while there is still
  // room.
  EXPECT_EQ(files, 10);
}

TEST_F(DumpLogTest, CleanKeepsOnlyTheNewestFiles) {
  for (int pid = 1; pid <= 5; ++pid) {
    otherDumpFile(folder, pid);
    const std::string path = folder + "/dump_" + std::to_string(pid) + ".txt";
    // File 1 becomes the oldest and file 5 the newest, one second apart. At about ten minutes old
    // they are far from the week's limit, so only the number kept decides: 5 - 2 = 3 go, files 1
    // to 3.
    const timespec when[2] = {{std::time(nullptr) - 600 + pid, 0},
                              {std::time(nullptr) - 600 + pid, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
  }
  const DumpCleanResult cleaned = removeOldDumpFiles(folder, std::time(nullptr), 2);
  EXPECT_EQ(cleaned.removed, 3);
  EXPECT_EQ(cleaned.problem, "");
  for (int pid = 1; pid <= 5; ++pid) {
    EXPECT_EQ(access((folder + "/dump_" + std::to_string(pid) + ".txt").c_str(), F_OK) == 0,
              pid > 3)
        << pid;
  }
}

}  // namespace
}  // namespace trvk

namespace trvk {
namespace {

// A capture sees the entries of its own thread while it lives, and only
// those: a resident responder runs many requests on as many threads.
TEST(DumpCaptureTest, KeepsTheEntriesOfItsThreadWhileItLives) {
  writeToDump("Error: ", "before");
  std::string inner;
  {
    DumpCapture capture;
    writeToDump("Error: bad application path: ", "/web/x");
    std::thread other([] { writeToDump("Error: ", "another thread"); });
    // Joined before the text is compared, so the other thread's entry has surely been written and
    // its absence means something.
    other.join();
    {
      DumpCapture nested;
      writeToDump("Error: ", "nested");
      // Copied out because nested and its text end with this block.
      inner = nested.text();
    }
    writeToDump("error: ", "Malloc Error\n");
    EXPECT_EQ(capture.text(), "Error: bad application path: /web/x\nerror: Malloc Error\n\n");
  }
  EXPECT_EQ(inner, "Error: nested\n");
  writeToDump("Error: ", "after");
}

TEST(DumpCaptureTest, StopsAtItsLimit) {
  DumpCapture capture;
  // The entry would be 7 + 16384 + 1 bytes, so it is cut at the limit, its beginning kept, and the
  // next entry adds nothing.
  const std::string message(kMaxCapturedDump, 'x');
  writeToDump("Error: ", message);
  writeToDump("Error: ", "more");
  EXPECT_EQ(capture.text().size(), kMaxCapturedDump);
  EXPECT_EQ(capture.text().substr(0, 8), "Error: x");
}

// An outside text is escaped, the prefix and trvk's own messages are not.
TEST(DumpCaptureTest, AnOutsideTextHasItsControlBytesEscaped) {
  DumpCapture capture;
  // The length 34 is given because the text holds a NUL, where a plain C string would end. The
  // backslash and n near its end are two ordinary bytes and pass unchanged, as does the two-byte
  // UTF-8 letter.
  writeToDump("Error: bad application path: ",
              OutsideText{std::string_view("/web/a\nError: x\r\t\x1b[31m\x07\x7f\0z\\n caf\xc3\xa9", 34)});
  writeToDump("error: ", "Malloc Error\n");
  EXPECT_EQ(capture.text(),
            "Error: bad application path: /web/a\\nError: x\\r\\t\\x1b[31m\\x07\\x7f\\x00z\\n "
            "caf\xc3\xa9\nerror: Malloc Error\n\n");
}

}  // namespace
}  // namespace trvk
