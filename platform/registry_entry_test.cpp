/*
 * Checks the entry text in three ways: the exact bytes formatEntry writes, the round trip through
 * parseEntry, and the texts parseEntry must refuse. The tests share one good entry, held as text
 * in kGood and as a struct from goodEntry, and these two must be changed together. The optional
 * lines are added on top of it, while most of the refused texts differ from it in one place, so
 * that a refusal points to one rule.
 */
#include "platform/registry_entry.h"

#include <string>

#include <gtest/gtest.h>

namespace trvk::registry {
namespace {

const char kGood[] =
    "trvk-registration 1\n"
    "psn 1 16\n"
    "pid 4242\n"
    "bundle /srv/www/Tool.acgi\n"
    "socket /run/trvk/apps/0000000100000010.sock\n"
    "started 1700000000\n";
// The words of "psn 1 16" joined: 1 as the high 32 bits, 16 (0x10) as the low ones. The socket's
// file name in kGood spells the same number.
constexpr std::uint64_t kGoodSerial = 0x100000010u;

RegisteredProcess goodEntry() {
  RegisteredProcess entry;
  entry.psn = ProcessSerialNumber{1, 16};
  entry.pid = 4242;
  entry.bundlePath = "/srv/www/Tool.acgi";
  entry.socketPath = "/run/trvk/apps/0000000100000010.sock";
  entry.started = 1700000000;
  return entry;
}

// Changes the first match only. When from does not occur, find gives npos and replace throws
// std::out_of_range, so a case that no longer fits kGood fails loudly instead of testing the
// unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// One entry is built up step by step, and the whole text is compared each time, so the order of
// the optional lines is tested along with their wording.
TEST(RegistryEntry, IsWrittenInTheDocumentedForm) {
  RegisteredProcess entry = goodEntry();
  EXPECT_EQ(formatEntry(entry), kGood);
  // The path holds a blank on purpose: it is written as it stands, without quotes, as the last
  // thing on its line.
  entry.executablePath = "/srv/www/a tool";
  entry.executableVersion = ExecutableVersion{2049, 77, 512, 1700000000123456789};
  entry.takesFiles = true;
  EXPECT_EQ(formatEntry(entry), std::string(kGood) +
                                    "executable 2049 77 512 1700000000123456789 /srv/www/a tool\n"
                                    "frames 2\n");
  entry.processes = 3;
  EXPECT_EQ(formatEntry(entry), std::string(kGood) +
                                    "executable 2049 77 512 1700000000123456789 /srv/www/a tool\n"
                                    "frames 2\nprocesses 3\n");
  // Back to one process: the processes line must vanish, and streams then follows frames directly.
  entry.processes = 1;
  entry.takesStreams = true;
  EXPECT_EQ(formatEntry(entry), std::string(kGood) +
                                    "executable 2049 77 512 1700000000123456789 /srv/www/a tool\n"
                                    "frames 2\nstreams 1\n");
  entry.processes = 3;
  EXPECT_EQ(formatEntry(entry), std::string(kGood) +
                                    "executable 2049 77 512 1700000000123456789 /srv/www/a tool\n"
                                    "frames 2\nprocesses 3\nstreams 1\n");
}

// Covers the optional lines alone and together, up to the largest group allowed, so that each
// presence check in parseEntry meets both a present and an absent line.
TEST(RegistryEntry, ReadsBackWhatItWrites) {
  const struct {
    const char* what;
    const char* executable;  // empty: none
    bool takesFiles;
    // The defaults of an entry without these lines; rows that don't name them rely on it.
    int processes = 1;
    bool takesStreams = false;
  } cases[] = {
      {"an older SDK's entry", "", false},
      {"with its executable", "/usr/local/bin/a tool", false},
      {"taking files", "", true},
      {"both", "/srv/www/Tool.acgi", true},
      {"a group", "/srv/www/Tool.acgi", true, 4},
      {"a group of an SDK without files", "", false, kMaxGroupProcesses},
      {"streaming", "", false, 1, true},
      {"streaming with files", "", true, 1, true},
      {"everything", "/srv/www/Tool.acgi", true, 4, true},
  };
  for (const auto& c : cases) {
    RegisteredProcess written = goodEntry();
    written.executablePath = c.executable;
    // Without a path formatEntry writes no version, so one set here would be lost and the
    // comparison below would fail.
    if (!written.executablePath.empty())
      written.executableVersion = ExecutableVersion{1, 2, 3, 4};
    written.takesFiles = c.takesFiles;
    written.processes = c.processes;
    written.takesStreams = c.takesStreams;
    RegisteredProcess read;
    // Proves that parseEntry clears a path left in a reused entry: in the rows without an
    // executable it must come back empty.
    read.executablePath = "left over";
    // ASSERT stops the test at the first text that isn't read, as the comparisons below would then
    // look at a partly filled entry.
    ASSERT_TRUE(parseEntry(formatEntry(written), kGoodSerial, &read)) << c.what;
    EXPECT_EQ(read.psn, written.psn) << c.what;
    EXPECT_EQ(read.pid, written.pid) << c.what;
    EXPECT_EQ(read.bundlePath, written.bundlePath) << c.what;
    EXPECT_EQ(read.socketPath, written.socketPath) << c.what;
    EXPECT_EQ(read.started, written.started) << c.what;
    EXPECT_EQ(read.executablePath, written.executablePath) << c.what;
    EXPECT_EQ(read.executableVersion, written.executableVersion) << c.what;
    EXPECT_EQ(read.takesFiles, written.takesFiles) << c.what;
    EXPECT_EQ(read.processes, written.processes) << c.what;
    EXPECT_EQ(read.takesStreams, written.takesStreams) << c.what;
  }
}

// Each row breaks one rule of the format. Rows that append a line keep the six required ones
// intact, so the refusal comes from the optional part: after "streams 1", for example, a further
// "frames 2" means the text is not at its end. The row with 257 processes counts on
// kMaxGroupProcesses being smaller than that.
TEST(RegistryEntry, AnythingElseIsNoEntry) {
  const std::string good = kGood;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"last line unfinished", good.substr(0, good.size() - 1)},
      {"another version", replaced(good, "registration 1", "registration 2")},
      {"another number than its name", replaced(good, "psn 1 16", "psn 0 16")},
      {"one word of psn", replaced(good, "psn 1 16", "psn 16")},
      {"pid 0", replaced(good, "pid 4242", "pid 0")},
      {"a signed pid", replaced(good, "pid 4242", "pid +4242")},
      {"a negative pid", replaced(good, "pid 4242", "pid -4242")},
      {"a pid too large", replaced(good, "pid 4242", "pid 99999999999")},
      {"a relative bundle", replaced(good, "bundle /", "bundle ")},
      {"a tab for the blank", replaced(good, "bundle ", "bundle\t")},
      {"a relative socket", replaced(good, "socket /", "socket ")},
      {"an empty bundle", replaced(good, "bundle /srv/www/Tool.acgi", "bundle ")},
      {"an empty socket", replaced(good, "socket /run/trvk/apps/0000000100000010.sock",
                                   "socket ")},
      {"a socket too long for sockaddr_un",
       replaced(good, "socket /run", "socket /" + std::string(kSocketPathMax, 'r'))},
      {"a start that is no number", replaced(good, "started 1700000000", "started soon")},
      {"lines reordered", replaced(good, "pid 4242\nbundle /srv/www/Tool.acgi\n",
                                   "bundle /srv/www/Tool.acgi\npid 4242\n")},
      {"an extra line", good + "extra line\n"},
      {"frames of another version", good + "frames 3\n"},
      {"frames before the executable", good + "frames 2\nexecutable 1 2 3 4 /bin/sh\n"},
      {"streams of another version", good + "streams 2\n"},
      {"streams before the frames", good + "streams 1\nframes 2\n"},
      {"streams twice", good + "streams 1\nstreams 1\n"},
      {"two frames lines", good + "frames 2\nframes 2\n"},
      {"three numbers of the executable", good + "executable 1 2 3 /bin/sh\n"},
      {"a relative executable", good + "executable 1 2 3 4 bin/sh\n"},
      {"an executable without a path", good + "executable 1 2 3 4 \n"},
      {"an executable number too large",
       good + "executable 1 2 3 99999999999999999999 /bin/sh\n"},
      {"two executables", good + "executable 1 2 3 4 /bin/sh\nexecutable 1 2 3 4 /bin/sh\n"},
      // One process is no group, and says nothing.
      {"processes 1", good + "frames 2\nprocesses 1\n"},
      {"processes 0", good + "processes 0\n"},
      {"more processes than a group has", good + "processes 257\n"},
      {"processes that are no number", good + "processes 3x\n"},
      {"processes before the frames", good + "processes 3\nframes 2\n"},
      {"two processes lines", good + "processes 3\nprocesses 3\n"},
  };
  for (const auto& c : cases) {
    // A new entry for each row, since a failed parse may leave it partly filled.
    RegisteredProcess entry;
    EXPECT_FALSE(parseEntry(c.text, kGoodSerial, &entry)) << c.what;
  }
  // The counter-check: the unaltered text is accepted under the same serial, so the refusals above
  // are not due to kGood itself.
  RegisteredProcess entry;
  EXPECT_TRUE(parseEntry(good, kGoodSerial, &entry));
}

}  // namespace
}  // namespace trvk::registry
