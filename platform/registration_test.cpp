/*
 * Exercises a Registration from reserve through publish, verify and withdraw, checking both the
 * answers callers get and the files left in the runtime folder. reserve spends a serial number and
 * writes a locked file under a pending name; publish links the index name and renames that file
 * into view; withdraw, which the destructor also runs, takes the names away again. Sockets
 * therefore have to be bound between reserve and publish, as publish records which socket file
 * belongs to the entry. Tests that need a second process fork one and hear from it through a pipe
 * or its exit status.
 */
#include "platform/process_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_test_fixture.h"

namespace trvk {
namespace {

using namespace registry_test;

TEST_F(RegistryTest, AnEntryIsVisibleOnlyOncePublished) {
  Registration registration;
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(registration.reserve(bundleDir + "/Alias.acgi"), noErr);
  const RegisteredProcess& entry = registration.entry();
  // reserve reads the clock itself, so the start time has to lie between a reading taken before
  // the call and one taken after it.
  EXPECT_GE(entry.started, before);
  EXPECT_LE(entry.started, std::time(nullptr));
  EXPECT_EQ(entry.pid, getpid());
  EXPECT_EQ(entry.bundlePath, bundleDir + "/Tool.acgi");  // links resolved
  EXPECT_EQ(entry.socketPath, apps + "/" + hex16(entry.psn) + ".sock");
  EXPECT_GE(countOf(entry.psn), 16u);

  RegisteredProcess found;
  EXPECT_EQ(lookupProcess(entry.psn, &found), procNotFound);
  EXPECT_TRUE(walkAll().empty());
  // The entry is already on disk here, but under its pending name; only the rename in publish
  // gives it this one.
  EXPECT_FALSE(exists(entryFile(entry.psn)));
  ProcessSerialNumber current;
  ASSERT_EQ(GetCurrentProcess(&current), noErr);
  EXPECT_EQ(current, (ProcessSerialNumber{0, kCurrentProcess}));

  ASSERT_EQ(registration.publish(), noErr);
  EXPECT_TRUE(exists(entryFile(entry.psn)));
  ASSERT_EQ(lookupProcess(entry.psn, &found), noErr);
  EXPECT_EQ(found.pid, getpid());
  EXPECT_EQ(found.bundlePath, entry.bundlePath);
  EXPECT_EQ(found.socketPath, entry.socketPath);
  EXPECT_EQ(found.started, entry.started);  // what the entry file says
  EXPECT_EQ(walkAll(), std::vector<std::uint64_t>{countOf(entry.psn)});
  ASSERT_EQ(GetCurrentProcess(&current), noErr);
  EXPECT_EQ(current, entry.psn);
  pid_t pid = 0;
  ASSERT_EQ(GetProcessPID(&current, &pid), noErr);  // how the dump log names its file
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(registration.publish(), noErr);  // a second publish changes nothing

  // entry refers into registration, and withdraw resets what it refers to, so the old serial
  // number cannot be read through it after this.
  registration.withdraw();
  ASSERT_EQ(GetCurrentProcess(&current), noErr);
  EXPECT_EQ(current, (ProcessSerialNumber{0, kCurrentProcess}));
}

TEST_F(RegistryTest, TheEntryFileHasTheDocumentedForm) {
  Registration registration;
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(registration.publish(), noErr);
  const RegisteredProcess& entry = registration.entry();
  std::string text = readFile(entryFile(entry.psn));
  std::string expected = entryText(countOf(entry.psn), getpid(), bundleDir + "/Tool.acgi");
  // All but the start time, which is the clock's.
  std::size_t started = text.rfind("started ");
  // Without this check a missing field would make the substr below take the whole text. Searching
  // from the end keeps a bundle path that happens to contain the same word from cutting the
  // comparison short.
  ASSERT_NE(started, std::string::npos);
  EXPECT_EQ(text.substr(0, started), expected.substr(0, expected.rfind("started ")));
  EXPECT_EQ(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(stat(entryFile(entry.psn).c_str(), &info), 0);
  // The mode is set when reserve creates the pending file; the rename in publish carries it over.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ReserveFailures) {
  Registration registration;
  EXPECT_EQ(registration.reserve(bundleDir + "/Missing.acgi"), fnfErr);
  EXPECT_EQ(registration.reserve(""), fnfErr);
  // The folder has to exist: a path that does not resolve fails with fnfErr before reserve looks
  // for a line feed.
  ASSERT_EQ(mkdir((bundleDir + "/Line\nBreak").c_str(), 0755), 0);
  EXPECT_EQ(registration.reserve(bundleDir + "/Line\nBreak"), bdNamErr);  // entries are lines
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  // One object holds one registration: reserve refuses as soon as it sees an open descriptor, and
  // the first entry stays as it was.
  EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), paramErr);

  Registration unreserved;
  EXPECT_EQ(unreserved.publish(), paramErr);
}

TEST_F(RegistryTest, ASocketPathTooLongForSockaddrIsRefused) {
  // Room for the folder, but not for ".../apps/<16 hex>.sock" in 108 bytes.
  std::string deep = dir / std::string(80, 'd');
  // The tail "/apps/", 16 digits and ".sock" takes 6 + 16 + 5 = 27 bytes. With the 80 of the
  // folder name and the slash before it that makes 108, even before dir is counted.
  ScopedEnv longer(kRuntimeDirVariable, deep);
  Registration registration;
  EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), bdNamErr);
  // Taking a number creates the counter file, so its absence shows that the length was checked
  // first.
  EXPECT_FALSE(exists(deep + "/serial"));  // no number spent on it
}

TEST_F(RegistryTest, SerialNumbersAreNeverGivenTwice) {
  std::set<std::uint64_t> given;
  for (int i = 0; i < 3; ++i) {
    Registration registration;
    ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
    ASSERT_EQ(registration.publish(), noErr);
    EXPECT_TRUE(given.insert(countOf(registration.entry().psn)).second);
  }  // each withdrawn: its number stays spent
  EXPECT_EQ(*given.begin(), 16u);
  // The file holds the last number given, not the next one: 16, 17 and 18 were handed out, and the
  // next registration would get 19.
  EXPECT_EQ(readFile(runtime + "/serial"), "18\n");

  // A counter past the low word goes on in the high word.
  writeFile(runtime + "/serial", "4294967295\n");
  Registration high;
  ASSERT_EQ(high.reserve(bundleDir + "/Tool.acgi"), noErr);
  // 4294967295 is the largest 32-bit value; one more is 2^32, which is 1 in the high word and 0 in
  // the low word.
  EXPECT_EQ(high.entry().psn, (ProcessSerialNumber{1, 0}));
  ASSERT_EQ(high.publish(), noErr);
  EXPECT_TRUE(exists(apps + "/0000000100000000.reg"));

  // A counter written with leading zeros is read, and its new text replaces
  // it whole.
  writeFile(runtime + "/serial", "000000099\n");
  Registration padded;
  ASSERT_EQ(padded.reserve(bundleDir + "/Tool.acgi"), noErr);
  EXPECT_EQ(countOf(padded.entry().psn), 100u);
  // The new text is 4 bytes over an old one of 10. Without the truncation the file would read
  // "100", a line feed and then "00099", which the next reserve would refuse as unreadable.
  EXPECT_EQ(readFile(runtime + "/serial"), "100\n");
  Registration after;
  ASSERT_EQ(after.reserve(bundleDir + "/Tool.acgi"), noErr);
  EXPECT_EQ(countOf(after.entry().psn), 101u);
}

TEST_F(RegistryTest, AnUnreadableCounterIsNotGuessedAt) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  // Each text fails in its own way: no digits, no final line feed, a sign, a value beyond 64 bits
  // that still fits the 32-byte limit, and a second line inside what should be one number.
  for (const char* text : {"garbage\n", "17", "-5\n", "99999999999999999999999\n", "17\n18\n"}) {
    writeFile(runtime + "/serial", text);
    Registration registration;
    EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), ioErr) << text;
    EXPECT_EQ(readFile(runtime + "/serial"), text);  // left for someone to look at
  }
}

TEST_F(RegistryTest, AMovedRegistrationKeepsTheEntry) {
  Registration moved;
  {
    Registration original;
    ASSERT_EQ(original.reserve(bundleDir + "/Tool.acgi"), noErr);
    ASSERT_EQ(original.publish(), noErr);
    // The assignment leaves original without a descriptor, so its destructor at the end of this
    // block withdraws nothing.
    moved = std::move(original);
  }
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(moved.entry().psn, &entry), noErr);
  // From here on moved holds an empty entry, so the serial number has to be read from again.
  Registration again(std::move(moved));
  EXPECT_EQ(lookupProcess(again.entry().psn, &entry), noErr);
}

// A Unix socket bound at path, as an application binds its own before it
// publishes; -1 when it cannot be made.
int bindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating zero too. The length is not checked here: callers pass socket paths
  // from reserve, which refuses those of kSocketPathMax bytes or more.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

TEST_F(RegistryTest, VerifyTellsWhenANameThatLeadsCallersHereWent) {
  const std::string tool = bundleDir + "/Tool.acgi";
  struct Case {
    const char* name;
    bool replaced;  // another file put in its place
  } cases[] = {
      {"entry file", false},
      {"entry file", true},
      {"index name", false},
      {"socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.replaced ? " replaced" : " removed"));
    Registration registration;
    ASSERT_EQ(registration.reserve(tool), noErr);
    // Bound before publish, which notes the device and inode of the socket it finds. With no
    // socket there, verify would leave that name out and the socket case could not fail.
    const int listening = bindSocket(registration.entry().socketPath);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(registration.publish(), noErr);
    std::string why;
    EXPECT_EQ(registration.verify(&why), noErr);
    EXPECT_EQ(why, "");
    const ProcessSerialNumber psn = registration.entry().psn;
    const std::string name = c.name;
    const std::string path = name == "entry file"   ? entryFile(psn)
                             : name == "index name" ? indexFile(psn, tool)
                                                    : apps + "/" + hex16(psn) + ".sock";
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The new file has another inode, and that is what verify compares; a name that merely exists
    // again does not satisfy it.
    if (c.replaced) writeFile(path, "");
    EXPECT_EQ(registration.verify(&why), fnfErr);
    EXPECT_NE(why.find(std::string(c.name) + " " + path), std::string::npos) << why;
    // A member of a process group leaves the index name to the registered
    // process, and only that.
    EXPECT_EQ(registration.verify(nullptr, false), name == "index name" ? noErr : fnfErr);
    registration.withdraw();
    close(listening);
    // withdraw leaves a file that is not its own, so the replacement is removed here. In the cases
    // without one the name is already gone and the failure does not matter.
    unlink(path.c_str());
  }
}

TEST_F(RegistryTest, AWithdrawalAfterTheRuntimeFolderWasMadeAnewLeavesTheSuccessorAlone) {
  const std::string tool = bundleDir + "/Tool.acgi";
  Registration registration;
  ASSERT_EQ(registration.reserve(tool), noErr);
  const int listening = bindSocket(registration.entry().socketPath);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(registration.publish(), noErr);
  const ProcessSerialNumber psn = registration.entry().psn;
  std::filesystem::remove_all(runtime);
  // The open descriptor still reaches the deleted file, so verify can compare inodes; the entry
  // file is the first name it finds missing.
  EXPECT_EQ(registration.verify(nullptr), fnfErr);

  // The serial counter went with the folder: the successor gets the same
  // number, and so the same names.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = spawn([&] {
    close(report[0]);
    Registration successor;
    if (successor.reserve(tool) != noErr) return 1;
    if (bindSocket(successor.entry().socketPath) < 0 || successor.publish() != noErr) return 1;
    ProcessSerialNumber number = successor.entry().psn;
    if (write(report[1], &number, sizeof number) != sizeof number) return 1;
    // Stays alive with its lock and names in place until the parent kills it; returning would run
    // the destructor and withdraw the entry under test.
    pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  // With the parent's write end closed, a child that exits early makes the read below return 0
  // instead of waiting forever.
  close(report[1]);
  ProcessSerialNumber successor;
  const bool reported = read(report[0], &successor, sizeof successor) == ssize_t(sizeof successor);
  close(report[0]);
  if (reported) {
    EXPECT_EQ(successor, psn);
    // The names are the same but the inodes are not: the old file is still held open, so its inode
    // cannot have been given to the successor's file.
    registration.withdraw();
    close(listening);
    RegisteredProcess entry;
    EXPECT_EQ(lookupProcess(successor, &entry), noErr);
    EXPECT_EQ(findProcessByBundlePath(tool, &entry), noErr);
    EXPECT_EQ(entry.pid, child);
    EXPECT_TRUE(exists(apps + "/" + hex16(successor) + ".sock"));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Asserted only after the child was killed and reaped, since a fatal failure returns from the
  // test at once and would leave it paused.
  ASSERT_TRUE(reported);
}

TEST_F(RegistryTest, ConcurrentRegistrationsGetDistinctNumbers) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 25;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // All of one bundle: each withdrawal may remove the hash folder that
  // another registration is about to link into.
  std::string bundle = bundleDir + "/Tool.acgi";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(spawn([&] {
      close(report[0]);
      for (int i = 0; i < kEach; ++i) {
        Registration registration;
        // The destructor withdraws at the end of each turn, so the shared hash folder keeps coming
        // and going, and publish has to make it again when its link finds it missing.
        if (registration.reserve(bundle) != noErr || registration.publish() != noErr) return 1;
        std::uint64_t count = countOf(registration.entry().psn);
        // Writes this small to a pipe are atomic, so the counts of different children cannot mix.
        if (write(report[1], &count, sizeof count) != sizeof count) return 1;
      }
      return 0;
    }));
    ASSERT_GT(children.back(), 0);
  }
  close(report[1]);
  std::set<std::uint64_t> given;
  std::uint64_t count;
  // Ends when the last child has exited and closed its write end, which is why the parent closed
  // its own above.
  while (read(report[0], &count, sizeof count) == ssize_t(sizeof count))
    EXPECT_TRUE(given.insert(count).second) << "given twice: " << count;
  close(report[0]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(given.size(), std::size_t(kProcesses * kEach));
}

TEST_F(RegistryTest, AForkedChildCannotEndItsParentsRegistration) {
  Registration registration;
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(registration.publish(), noErr);
  pid_t child = spawn([&] {
    ProcessSerialNumber psn;
    GetCurrentProcess(&psn);
    bool ownNumber = psn == ProcessSerialNumber{0, kCurrentProcess};
    // The process id differs from the one in the entry, so this closes the child's descriptor and
    // clears its copy but removes no file. The parent's record lock belongs to the parent and is
    // not released by that close.
    registration.withdraw();
    return ownNumber ? 0 : 1;
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child took the parent's number";
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(registration.entry().psn, &entry), noErr);
}

TEST_F(RegistryTest, APublishedEntryHasAnIndexNameThatGoesWithIt) {
  const std::string tool = bundleDir + "/Tool.acgi";
  Registration registration, second;
  ASSERT_EQ(registration.reserve(bundleDir + "/Alias.acgi"), noErr);
  const ProcessSerialNumber psn = registration.entry().psn;
  const std::string index = indexFile(psn, tool);  // of the canonical path
  EXPECT_FALSE(exists(index));
  ASSERT_EQ(registration.publish(), noErr);
  struct stat entryInfo {}, indexInfo {};
  ASSERT_EQ(stat(entryFile(psn).c_str(), &entryInfo), 0);
  ASSERT_EQ(stat(index.c_str(), &indexInfo), 0);
  EXPECT_EQ(indexInfo.st_ino, entryInfo.st_ino);  // the same file, so the same lock
  ASSERT_EQ(stat(hashFolder(tool).c_str(), &indexInfo), 0);
  EXPECT_EQ(indexInfo.st_mode & 0777, 0700u);

  // The folder of a hash goes with the last entry in it.
  ASSERT_EQ(second.reserve(tool), noErr);
  ASSERT_EQ(second.publish(), noErr);
  // Its attempt to remove the hash folder fails because the second entry's name is still in it;
  // the second withdrawal finds it empty and succeeds.
  registration.withdraw();
  EXPECT_FALSE(exists(index));
  EXPECT_FALSE(exists(entryFile(psn)));
  EXPECT_TRUE(exists(indexFile(second.entry().psn, tool)));
  second.withdraw();
  EXPECT_FALSE(exists(hashFolder(tool)));
  EXPECT_TRUE(exists(apps + "/index"));
  EXPECT_TRUE(walkAll().empty());  // the index folder is no entry to the walk
}

TEST_F(RegistryTest, ARegistrationWithoutItsIndexNameFailsAndLeavesNothing) {
  const std::string tool = bundleDir + "/Tool.acgi";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string blocker;  // a file where a folder of the index must be
  } cases[] = {
      {"the index folder is a file", apps + "/index"},
      {"the hash folder is a file", hashFolder(tool)},
  };
  for (const Case& c : cases) {
    // A hash folder lies inside the index folder, so that one has to be real before a file can
    // block the hash folder.
    if (c.blocker != apps + "/index") {
      ASSERT_EQ(mkdir((apps + "/index").c_str(), 0700), 0);
    }
    writeFile(c.blocker, "");
    Registration registration;
    ASSERT_EQ(registration.reserve(tool), noErr) << c.name;
    // publish fails before it identifies a socket, and withdraw then removes whatever lies at the
    // socket path, so a plain file will do.
    writeFile(registration.entry().socketPath, "");  // stands for the bound socket
    // mkdir accepts the blocking file as already existing, and the step beneath it then fails with
    // ENOTDIR: the hash folder's mkdir in the first case, the link in the second. Only ENOENT is
    // tried again, so this fails at once.
    EXPECT_EQ(registration.publish(), ioErr) << c.name;
    const ProcessSerialNumber psn = registration.entry().psn;
    EXPECT_FALSE(exists(entryFile(psn))) << c.name;
    RegisteredProcess entry;
    EXPECT_EQ(lookupProcess(psn, &entry), procNotFound) << c.name;
    EXPECT_TRUE(walkAll().empty()) << c.name;
    registration.withdraw();
    std::vector<std::string> left;
    for (const char* name : {".tmp", ".reg", ".sock"})
      if (exists(apps + "/" + hex16(psn) + name)) left.push_back(name);
    // left.front() is evaluated only when the expectation fails, so it is not called on an empty
    // vector.
    EXPECT_TRUE(left.empty()) << c.name << ": " << left.front();

    // Once the folder can be made, registering works again.
    ASSERT_EQ(unlink(c.blocker.c_str()), 0);
    Registration again;
    ASSERT_EQ(again.reserve(tool), noErr) << c.name;
    ASSERT_EQ(again.publish(), noErr) << c.name;
    ASSERT_EQ(findProcessByBundlePath(tool, &entry), noErr) << c.name;
    EXPECT_EQ(entry.psn, again.entry().psn) << c.name;
    again.withdraw();
    // withdraw leaves the index folder in place; the next case expects to make it itself, and its
    // mkdir would fail if it were still there.
    rmdir((apps + "/index").c_str());
  }
}

}  // namespace
}  // namespace trvk
