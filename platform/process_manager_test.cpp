#include "platform/process_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lock_holder.h"

#include "platform/runtime_dir.h"
#include "platform/scratch_dir.h"

namespace trvk {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hex16(const ProcessSerialNumber& psn) {
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", psn.highLongOfPSN, psn.lowLongOfPSN);
  return text;
}

std::uint64_t countOf(const ProcessSerialNumber& psn) {
  return (std::uint64_t(psn.highLongOfPSN) << 32) | psn.lowLongOfPSN;
}

// All live serial numbers, in the order of a walk.
std::vector<std::uint64_t> walkAll() {
  std::vector<std::uint64_t> seen;
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err;
  while ((err = GetNextProcess(&psn)) == noErr) seen.push_back(countOf(psn));
  EXPECT_EQ(err, procNotFound);
  return seen;
}

// A process apart from the test that holds a lock as a registered
// application does; its pid is what the file's entry must name.
using trvk::testing::LockHolder;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    runtime = dir / "run";
    env = std::make_unique<ScopedEnv>(kRuntimeDirVariable, runtime);
    apps = runtime + "/apps";
    // Bundles to register for, one behind a link.
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    bundleDir = real;
    free(real);
    ASSERT_EQ(mkdir((bundleDir + "/Tool.acgi").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bundleDir + "/Other.acgi").c_str(), 0755), 0);
    ASSERT_EQ(symlink("Tool.acgi", (bundleDir + "/Alias.acgi").c_str()), 0);
  }

  std::string entryFile(const ProcessSerialNumber& psn) const {
    return apps + "/" + hex16(psn) + ".reg";
  }
  std::string hashFolder(const std::string& bundle) const {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(bundlePathHash(bundle)));
    return apps + "/index/" + hash;
  }
  std::string indexFile(const ProcessSerialNumber& psn, const std::string& bundle) const {
    return hashFolder(bundle) + "/" + hex16(psn);
  }

  // The entry text as an application writes it.
  std::string entryText(std::uint64_t count, pid_t pid, const std::string& bundle) const {
    std::ostringstream text;
    text << "trvk-registration 1\npsn " << (count >> 32) << " " << (count & 0xFFFFFFFF)
         << "\npid " << pid << "\nbundle " << bundle << "\nsocket " << apps << "/"
         << hex16(ProcessSerialNumber{std::uint32_t(count >> 32), std::uint32_t(count)})
         << ".sock\nstarted 1700000000\n";
    return text.str();
  }

  ScratchDir dir;
  std::unique_ptr<ScopedEnv> env;
  std::string runtime, apps, bundleDir;
};

TEST_F(RegistryTest, AnEntryIsVisibleOnlyOncePublished) {
  Registration registration;
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(registration.reserve(bundleDir + "/Alias.acgi"), noErr);
  const RegisteredProcess& entry = registration.entry();
  EXPECT_GE(entry.started, before);
  EXPECT_LE(entry.started, std::time(nullptr));
  EXPECT_EQ(entry.pid, getpid());
  EXPECT_EQ(entry.bundlePath, bundleDir + "/Tool.acgi");  // links resolved
  EXPECT_EQ(entry.socketPath, apps + "/" + hex16(entry.psn) + ".sock");
  EXPECT_GE(countOf(entry.psn), 16u);

  RegisteredProcess found;
  EXPECT_EQ(lookupProcess(entry.psn, &found), procNotFound);
  EXPECT_TRUE(walkAll().empty());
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
  ASSERT_NE(started, std::string::npos);
  EXPECT_EQ(text.substr(0, started), expected.substr(0, expected.rfind("started ")));
  EXPECT_EQ(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(stat(entryFile(entry.psn).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, WalkAnswersInSerialOrderAndSkipsWithdrawn) {
  Registration first, second, third;
  ASSERT_EQ(first.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(second.reserve(bundleDir + "/Other.acgi"), noErr);
  ASSERT_EQ(third.reserve(bundleDir + "/Tool.acgi"), noErr);
  // Published out of order: the walk still follows the serial numbers.
  ASSERT_EQ(third.publish(), noErr);
  ASSERT_EQ(first.publish(), noErr);
  ASSERT_EQ(second.publish(), noErr);
  std::uint64_t a = countOf(first.entry().psn), b = countOf(second.entry().psn),
                c = countOf(third.entry().psn);
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  EXPECT_EQ(walkAll(), (std::vector<std::uint64_t>{a, b, c}));

  // A walk reports each process's bundle and pid.
  ProcessSerialNumber psn{0, kNoProcess};
  ASSERT_EQ(GetNextProcess(&psn), noErr);
  FSRef location;
  ASSERT_EQ(GetProcessBundleLocation(&psn, &location), noErr);
  EXPECT_EQ(location.path, bundleDir + "/Tool.acgi");
  ASSERT_EQ(GetNextProcess(&psn), noErr);
  ASSERT_EQ(GetProcessBundleLocation(&psn, &location), noErr);
  EXPECT_EQ(location.path, bundleDir + "/Other.acgi");
  pid_t pid = 0;
  ASSERT_EQ(GetProcessPID(&psn, &pid), noErr);
  EXPECT_EQ(pid, getpid());

  // A number that names nothing goes on with the next higher one.
  ProcessSerialNumber between{0, static_cast<std::uint32_t>(a + 1)};
  if (a + 1 < b) {
    ASSERT_EQ(GetNextProcess(&between), noErr);
    EXPECT_EQ(countOf(between), b);
  }
  ProcessSerialNumber last = third.entry().psn;
  EXPECT_EQ(GetNextProcess(&last), procNotFound);

  std::string secondSocket = second.entry().socketPath;
  writeFile(secondSocket, "");  // stands for the bound socket
  ProcessSerialNumber withdrawn = second.entry().psn;
  second.withdraw();
  EXPECT_FALSE(exists(entryFile(withdrawn)));
  EXPECT_FALSE(exists(secondSocket));
  EXPECT_EQ(walkAll(), (std::vector<std::uint64_t>{a, c}));
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(withdrawn, &entry), procNotFound);
  EXPECT_EQ(GetProcessBundleLocation(&withdrawn, &location), procNotFound);
  EXPECT_EQ(GetProcessPID(&withdrawn, &pid), procNotFound);
}

TEST_F(RegistryTest, AWalkThatStopsAtAWithdrawnEntryDoesNotAnswerForIt) {
  Registration registration;
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(registration.publish(), noErr);
  ProcessSerialNumber psn{0, kNoProcess};
  ASSERT_EQ(GetNextProcess(&psn), noErr);
  registration.withdraw();
  FSRef location;
  EXPECT_EQ(GetProcessBundleLocation(&psn, &location), procNotFound);
}

TEST_F(RegistryTest, FindsProcessesByPid) {
  Registration registration;
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  RegisteredProcess entry;
  EXPECT_EQ(findProcessByPID(getpid(), &entry), procNotFound);  // not yet published
  ASSERT_EQ(registration.publish(), noErr);
  ASSERT_EQ(findProcessByPID(getpid(), &entry), noErr);
  EXPECT_EQ(entry.psn, registration.entry().psn);
  EXPECT_EQ(entry.started, registration.entry().started);
  EXPECT_EQ(findProcessByPID(getpid() + 100000, &entry), procNotFound);
  EXPECT_EQ(findProcessByPID(0, &entry), procNotFound);
}

TEST_F(RegistryTest, CurrentProcessWithoutRegistration) {
  ProcessSerialNumber psn;
  ASSERT_EQ(GetCurrentProcess(&psn), noErr);
  EXPECT_EQ(psn, (ProcessSerialNumber{0, kCurrentProcess}));
  pid_t pid = 0;
  ASSERT_EQ(GetProcessPID(&psn, &pid), noErr);
  EXPECT_EQ(pid, getpid());
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
  ProcessSerialNumber none{0, kNoProcess};
  EXPECT_EQ(GetProcessPID(&none, &pid), procNotFound);
  EXPECT_EQ(GetCurrentProcess(nullptr), paramErr);
  EXPECT_EQ(GetProcessPID(&psn, nullptr), paramErr);
  EXPECT_EQ(GetNextProcess(nullptr), paramErr);
}

TEST_F(RegistryTest, ReserveFailures) {
  Registration registration;
  EXPECT_EQ(registration.reserve(bundleDir + "/Missing.acgi"), fnfErr);
  EXPECT_EQ(registration.reserve(""), fnfErr);
  ASSERT_EQ(mkdir((bundleDir + "/Line\nBreak").c_str(), 0755), 0);
  EXPECT_EQ(registration.reserve(bundleDir + "/Line\nBreak"), bdNamErr);  // entries are lines
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), paramErr);

  Registration unreserved;
  EXPECT_EQ(unreserved.publish(), paramErr);
}

TEST_F(RegistryTest, ASocketPathTooLongForSockaddrIsRefused) {
  // Room for the folder, but not for ".../apps/<16 hex>.sock" in 108 bytes.
  std::string deep = dir / std::string(80, 'd');
  ScopedEnv longer(kRuntimeDirVariable, deep);
  Registration registration;
  EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), bdNamErr);
  EXPECT_FALSE(exists(deep + "/serial"));  // no number spent on it
}

TEST_F(RegistryTest, AnUntrustedRuntimeFolderStopsEverything) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  Registration registration;
  EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), kRuntimeFolderNotTrusted);
  ProcessSerialNumber psn{0, kNoProcess};
  EXPECT_EQ(GetNextProcess(&psn), kRuntimeFolderNotTrusted);
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(ProcessSerialNumber{0, 16}, &entry), kRuntimeFolderNotTrusted);
  EXPECT_EQ(findProcessByPID(getpid(), &entry), kRuntimeFolderNotTrusted);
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
  EXPECT_EQ(readFile(runtime + "/serial"), "18\n");

  // A counter past the low word goes on in the high word.
  writeFile(runtime + "/serial", "4294967295\n");
  Registration high;
  ASSERT_EQ(high.reserve(bundleDir + "/Tool.acgi"), noErr);
  EXPECT_EQ(high.entry().psn, (ProcessSerialNumber{1, 0}));
  ASSERT_EQ(high.publish(), noErr);
  EXPECT_TRUE(exists(apps + "/0000000100000000.reg"));

  // A counter written with leading zeros is read, and its new text replaces
  // it whole.
  writeFile(runtime + "/serial", "000000099\n");
  Registration padded;
  ASSERT_EQ(padded.reserve(bundleDir + "/Tool.acgi"), noErr);
  EXPECT_EQ(countOf(padded.entry().psn), 100u);
  EXPECT_EQ(readFile(runtime + "/serial"), "100\n");
  Registration after;
  ASSERT_EQ(after.reserve(bundleDir + "/Tool.acgi"), noErr);
  EXPECT_EQ(countOf(after.entry().psn), 101u);
}

TEST_F(RegistryTest, AnUnreadableCounterIsNotGuessedAt) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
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
    moved = std::move(original);
  }
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(moved.entry().psn, &entry), noErr);
  Registration again(std::move(moved));
  EXPECT_EQ(lookupProcess(again.entry().psn, &entry), noErr);
}

// --- Entries held by other processes ---------------------------------------------

TEST_F(RegistryTest, AnEntryInTheDocumentedFormIsLive) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  ProcessSerialNumber psn{0, 40};
  LockHolder holder(entryFile(psn));
  ASSERT_TRUE(holder.locked());
  writeFile(entryFile(psn), entryText(40, holder.pid(), bundleDir + "/Tool.acgi"));
  RegisteredProcess entry;
  ASSERT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_EQ(entry.pid, holder.pid());
  EXPECT_EQ(entry.bundlePath, bundleDir + "/Tool.acgi");
  EXPECT_EQ(entry.socketPath, apps + "/0000000000000028.sock");
  EXPECT_EQ(entry.started, 1700000000);
  ASSERT_EQ(findProcessByPID(holder.pid(), &entry), noErr);
  EXPECT_EQ(entry.started, 1700000000);
  EXPECT_EQ(walkAll(), std::vector<std::uint64_t>{40});
}

TEST_F(RegistryTest, AnEntryIsReadWholeUpToTheLargestSize) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  const ProcessSerialNumber psn{0, 42};
  LockHolder holder(entryFile(psn));
  ASSERT_TRUE(holder.locked());
  const std::size_t overhead = entryText(42, holder.pid(), "").size();
  const std::size_t largest = 3 * PATH_MAX + 256;
  // Around the first read's kilobyte, and the largest entry there may be.
  for (std::size_t size : {std::size_t(1023), std::size_t(1024), std::size_t(1025),
                           std::size_t(3000), largest}) {
    const std::string bundle = "/" + std::string(size - overhead - 1, 'b');
    const std::string text = entryText(42, holder.pid(), bundle);
    ASSERT_EQ(text.size(), size);
    writeFile(entryFile(psn), text);
    RegisteredProcess entry;
    ASSERT_EQ(lookupProcess(psn, &entry), noErr) << size;
    EXPECT_EQ(entry.bundlePath, bundle) << size;
    EXPECT_EQ(entry.started, 1700000000) << size;
  }
  // One byte more is no entry.
  writeFile(entryFile(psn), entryText(42, holder.pid(), "/" + std::string(largest - overhead, 'b')));
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
}

TEST_F(RegistryTest, MalformedEntriesAreNeverHandedOut) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  ProcessSerialNumber psn{0, 41};
  LockHolder holder(entryFile(psn));
  ASSERT_TRUE(holder.locked());
  std::string good = entryText(41, holder.pid(), bundleDir + "/Tool.acgi");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string pid = std::to_string(holder.pid());
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),                   // last line unfinished
      replace("trvk-registration 1", "trvk-registration 2"),
      replace("psn 0 41", "psn 0 42"),                   // another number than its name
      replace("psn 0 41", "psn 41"),
      replace("pid " + pid, "pid " + std::to_string(getpid())),  // locked by someone else
      replace("pid " + pid, "pid -" + pid),
      replace("pid " + pid, "pid +" + pid),
      replace("pid " + pid, "pid " + pid + "x"),
      replace("pid " + pid, "pid 99999999999"),
      replace("bundle " + bundleDir, "bundle relative"),
      replace("bundle ", "bundle\t"),
      replace("socket " + apps, "socket " + std::string(120, 's')),
      replace("started 1700000000", "started soon"),
      good + "extra line\n",
      replace("\npid", "\npid " + pid + "\npid"),
      good + std::string(9000, 'x'),
      // The executable's line, when there is one: four numbers, then an
      // absolute path, and nothing behind it.
      good + "executable 1 2 3 4\n",
      good + "executable 1 2 3 /bin/sh\n",
      good + "executable 1 2 3 x /bin/sh\n",
      good + "executable 1 2 3 -4 /bin/sh\n",
      good + "executable 1 2 3 4 bin/sh\n",
      good + "executable 1 2 3 4 \n",
      good + "executable 1 2 3 99999999999999999999 /bin/sh\n",
      good + "executable 1 2 3 4 /bin/sh",
      good + "executable 1 2 3 4 /bin/sh\nexecutable 1 2 3 4 /bin/sh\n",
      good + "interpreter 1 2 3 4 /bin/sh\n",
  };
  for (const std::string& text : cases) {
    writeFile(entryFile(psn), text);
    RegisteredProcess entry;
    EXPECT_EQ(lookupProcess(psn, &entry), procNotFound) << text;
    EXPECT_TRUE(walkAll().empty()) << text;
    EXPECT_EQ(findProcessByPID(holder.pid(), &entry), procNotFound) << text;
    EXPECT_TRUE(exists(entryFile(psn))) << "a held entry is left alone";
  }
  writeFile(entryFile(psn), good);
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_TRUE(entry.executablePath.empty());
  writeFile(entryFile(psn), good + "executable 1 2 3 4 /usr/local/bin/a tool\n");
  ASSERT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_EQ(entry.executablePath, "/usr/local/bin/a tool");
  EXPECT_EQ(entry.executableVersion.mtimeNs, 4);
}

TEST_F(RegistryTest, AnEntryNobodyHoldsIsDeadWhateverPidItNames) {
  // The pid is alive (it is this test's), but the lock died with the process
  // that wrote the entry: a reused pid must not pass for it.
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  ProcessSerialNumber psn{0, 50};
  writeFile(entryFile(psn), entryText(50, getpid(), bundleDir + "/Tool.acgi"));
  writeFile(apps + "/0000000000000032.sock", "");
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
  EXPECT_FALSE(exists(entryFile(psn)));  // removed on sight, with its socket
  EXPECT_FALSE(exists(apps + "/0000000000000032.sock"));
}

// Runs fn in a child; returns its pid. The child reports on report[1].
template <typename Fn>
pid_t spawn(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

TEST_F(RegistryTest, AKilledApplicationIsNeverHandedOutAndItsNumberNeverReturns) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  std::string bundle = bundleDir + "/Tool.acgi";
  pid_t child = spawn([&] {
    close(report[0]);
    Registration registration;
    if (registration.reserve(bundle) != noErr || registration.publish() != noErr) return 1;
    ProcessSerialNumber psn = registration.entry().psn;
    writeFile(registration.entry().socketPath, "");
    if (write(report[1], &psn, sizeof psn) != sizeof psn) return 1;
    pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  close(report[1]);
  ProcessSerialNumber psn;
  ASSERT_EQ(read(report[0], &psn, sizeof psn), ssize_t(sizeof psn));
  close(report[0]);

  RegisteredProcess entry;
  ASSERT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_EQ(entry.pid, child);
  ASSERT_EQ(findProcessByPID(child, &entry), noErr);
  EXPECT_EQ(walkAll(), std::vector<std::uint64_t>{countOf(psn)});
  ProcessSerialNumber walked{0, kNoProcess};
  ASSERT_EQ(GetNextProcess(&walked), noErr);
  pid_t pid = 0;
  ASSERT_EQ(GetProcessPID(&walked, &pid), noErr);
  EXPECT_EQ(pid, child);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);

  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
  EXPECT_EQ(findProcessByPID(child, &entry), procNotFound);
  EXPECT_TRUE(walkAll().empty());
  EXPECT_FALSE(exists(entryFile(psn)));
  EXPECT_FALSE(exists(apps + "/" + hex16(psn) + ".sock"));

  Registration next;
  ASSERT_EQ(next.reserve(bundle), noErr);
  EXPECT_GT(countOf(next.entry().psn), countOf(psn));
}

// A Unix socket bound at path, as an application binds its own before it
// publishes; -1 when it cannot be made.
int bindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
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
    if (c.replaced) writeFile(path, "");
    EXPECT_EQ(registration.verify(&why), fnfErr);
    EXPECT_NE(why.find(std::string(c.name) + " " + path), std::string::npos) << why;
    registration.withdraw();
    close(listening);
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
    pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  close(report[1]);
  ProcessSerialNumber successor;
  const bool reported = read(report[0], &successor, sizeof successor) == ssize_t(sizeof successor);
  close(report[0]);
  if (reported) {
    EXPECT_EQ(successor, psn);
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
        if (registration.reserve(bundle) != noErr || registration.publish() != noErr) return 1;
        std::uint64_t count = countOf(registration.entry().psn);
        if (write(report[1], &count, sizeof count) != sizeof count) return 1;
      }
      return 0;
    }));
    ASSERT_GT(children.back(), 0);
  }
  close(report[1]);
  std::set<std::uint64_t> given;
  std::uint64_t count;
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
    registration.withdraw();
    return ownNumber ? 0 : 1;
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child took the parent's number";
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(registration.entry().psn, &entry), noErr);
}

// An application that looks through the registry itself (a status page)
// still holds its registration afterwards: another process finds it live.
TEST_F(RegistryTest, LookingUpItsOwnEntryKeepsTheRegistration) {
  Registration registration;
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(registration.publish(), noErr);
  const RegisteredProcess own = registration.entry();
  RegisteredProcess found;
  ASSERT_EQ(lookupProcess(own.psn, &found), noErr);
  EXPECT_EQ(found.pid, getpid());
  EXPECT_EQ(found.socketPath, own.socketPath);
  EXPECT_EQ(walkAll(), std::vector<std::uint64_t>{countOf(own.psn)});
  ASSERT_EQ(findProcessByPID(getpid(), &found), noErr);
  ASSERT_EQ(findProcessByBundlePath(own.bundlePath, &found), noErr);
  EXPECT_EQ(found.psn, own.psn);
  const pid_t child = spawn([&] {
    RegisteredProcess seen;
    return lookupProcess(own.psn, &seen) == noErr && seen.pid == own.pid ? 0 : 1;
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the entry no longer looks held";
  EXPECT_TRUE(exists(entryFile(own.psn)));
}

// The walk the launcher makes: the first live entry whose bundle path is path.
OSErr walkForBundle(const std::string& path, ProcessSerialNumber* found) {
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err;
  while ((err = GetNextProcess(&psn)) == noErr) {
    FSRef location;
    if (GetProcessBundleLocation(&psn, &location) == noErr && location.path == path) {
      *found = psn;
      return noErr;
    }
  }
  return err;
}

TEST(BundlePathHash, IsFnv1a64OfThePathBytes) {
  const std::pair<std::string, std::uint64_t> vectors[] = {
      {"", 0xcbf29ce484222325u},
      {"a", 0xaf63dc4c8601ec8cu},
      {"foobar", 0x85944171f73967e8u},
      {"/srv/www/Tool.acgi", 0x7a75109261b41d48u},
      {"\xff", 0xaf64724c8602eb6eu},  // bytes count unsigned
  };
  for (const auto& [path, hash] : vectors) EXPECT_EQ(bundlePathHash(path), hash) << path;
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
    if (c.blocker != apps + "/index") {
      ASSERT_EQ(mkdir((apps + "/index").c_str(), 0700), 0);
    }
    writeFile(c.blocker, "");
    Registration registration;
    ASSERT_EQ(registration.reserve(tool), noErr) << c.name;
    writeFile(registration.entry().socketPath, "");  // stands for the bound socket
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
    EXPECT_TRUE(left.empty()) << c.name << ": " << left.front();

    // Once the folder can be made, registering works again.
    ASSERT_EQ(unlink(c.blocker.c_str()), 0);
    Registration again;
    ASSERT_EQ(again.reserve(tool), noErr) << c.name;
    ASSERT_EQ(again.publish(), noErr) << c.name;
    ASSERT_EQ(findProcessByBundlePath(tool, &entry), noErr) << c.name;
    EXPECT_EQ(entry.psn, again.entry().psn) << c.name;
    again.withdraw();
    rmdir((apps + "/index").c_str());
  }
}

TEST_F(RegistryTest, FindingByBundlePathAnswersAsTheWalk) {
  const std::string tool = bundleDir + "/Tool.acgi", other = bundleDir + "/Other.acgi";
  // Room below the registrations for entries of processes that died.
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  writeFile(runtime + "/serial", "99\n");
  Registration otherApp, first, second, later;
  for (auto [registration, bundle] :
       {std::pair{&otherApp, other}, {&first, tool}, {&second, tool}, {&later, tool}}) {
    ASSERT_EQ(registration->reserve(bundle), noErr);
    ASSERT_EQ(registration->publish(), noErr);
  }
  // Another path whose hash were the same: its name sits in the tool's folder
  // below the tool's entries, and its entry must be read to be passed over.
  ASSERT_EQ(link(entryFile(otherApp.entry().psn).c_str(),
                 indexFile(otherApp.entry().psn, tool).c_str()),
            0);
  // A dead entry below them all, named in the index: passed over, and removed
  // with its index name when the search meets it. A name whose entry is gone,
  // and one that names no entry at all, are passed over.
  const ProcessSerialNumber dead{0, 0x20};
  writeFile(entryFile(dead), entryText(0x20, getpid(), tool));
  ASSERT_EQ(link(entryFile(dead).c_str(), indexFile(dead, tool).c_str()), 0);
  writeFile(indexFile(ProcessSerialNumber{0, 0x21}, tool), "");
  writeFile(hashFolder(tool) + "/notes", "");
  const ProcessSerialNumber deadAbove{0, 0x7000};
  writeFile(entryFile(deadAbove), entryText(0x7000, getpid(), tool));

  struct Step {
    const char* name;
    Registration* withdrawFirst;
    std::string path;
    OSErr result;
    const Registration* found;
  } steps[] = {
      {"the lowest live match", nullptr, tool, noErr, &first},
      {"the next one once it goes", &first, tool, noErr, &second},
      {"another path", nullptr, other, noErr, &otherApp},
      {"the path exactly, not one that leads to it", nullptr, bundleDir + "/Alias.acgi",
       procNotFound, nullptr},
      {"a trailing slash counts", nullptr, tool + "/", procNotFound, nullptr},
      {"unregistered", nullptr, bundleDir + "/Gone.acgi", procNotFound, nullptr},
      {"the last live one", &second, tool, noErr, &later},
      {"none left", &later, tool, procNotFound, nullptr},
  };
  for (const Step& step : steps) {
    if (step.withdrawFirst != nullptr) step.withdrawFirst->withdraw();
    RegisteredProcess entry;
    const OSErr err = findProcessByBundlePath(step.path, &entry);
    ProcessSerialNumber walked{0, 0};
    const OSErr walkErr = walkForBundle(step.path, &walked);
    EXPECT_EQ(err, step.result) << step.name;
    EXPECT_EQ(walkErr, step.result) << step.name;
    if (step.found != nullptr && err == noErr) {
      EXPECT_EQ(entry.psn, step.found->entry().psn) << step.name;
      EXPECT_EQ(entry.psn, walked) << step.name;
      EXPECT_EQ(entry.socketPath, step.found->entry().socketPath) << step.name;
    }
  }
  EXPECT_FALSE(exists(entryFile(dead)));
  EXPECT_FALSE(exists(indexFile(dead, tool)));
  EXPECT_FALSE(exists(entryFile(deadAbove)));  // by the walk
  EXPECT_EQ(findProcessByBundlePath(tool, nullptr), paramErr);
}

// The search passes over an instance of an older deploy: a new file, or a
// changed one, at its executable's path. One whose executable is merely
// gone (no file at the path) still runs the last file that lay there, and
// the search finds it, as it finds any instance by its path.
TEST_F(RegistryTest, FindingByBundlePathFindsAnInstanceWhoseExecutableIsGone) {
  const std::string applet = bundleDir + "/Applet.acgi";
  const std::string bundle = bundleDir + "/Bundled.acgi";
  ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bundle + "/Contents").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bundle + "/Contents/MacOS").c_str(), 0755), 0);
  const struct {
    std::string path;        // the bundle path registered
    std::string executable;  // the file it runs
  } cases[] = {{applet, applet}, {bundle, bundle + "/Contents/MacOS/Bundled"}};
  for (const auto& app : cases) {
    SCOPED_TRACE(app.path);
    writeFile(app.executable, "#!/bin/sh\n");
    ASSERT_EQ(chmod(app.executable.c_str(), 0755), 0);
    Registration registration;
    ASSERT_EQ(registration.reserve(app.path), noErr);
    ASSERT_EQ(registration.publish(), noErr);
    ASSERT_EQ(registration.entry().executablePath, app.executable);
    const ProcessSerialNumber psn = registration.entry().psn;
    RegisteredProcess entry;
    ASSERT_EQ(findProcessByBundlePath(app.path, &entry), noErr);

    ASSERT_EQ(unlink(app.executable.c_str()), 0);
    EXPECT_TRUE(runsCurrentExecutable(registration.entry()));
    ASSERT_EQ(findProcessByBundlePath(app.path, &entry), noErr);
    EXPECT_EQ(entry.psn, psn);

    // A new file in its place is a deploy: from now on it is passed over.
    writeFile(app.executable, "#!/bin/sh\n# the next version\n");
    ASSERT_EQ(chmod(app.executable.c_str(), 0755), 0);
    EXPECT_FALSE(runsCurrentExecutable(registration.entry()));
    EXPECT_EQ(findProcessByBundlePath(app.path, &entry), procNotFound);
    registration.withdraw();
  }
}

TEST_F(RegistryTest, RemoveStaleRegistrations) {
  Registration live;
  ASSERT_EQ(live.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(live.publish(), noErr);
  Registration pending;
  ASSERT_EQ(pending.reserve(bundleDir + "/Other.acgi"), noErr);
  writeFile(pending.entry().socketPath, "");

  // Left behind by processes that died: a published entry with its socket, a
  // pending one with its socket, and a socket on its own.
  writeFile(apps + "/0000000000000100.reg", entryText(0x100, getpid(), bundleDir));
  writeFile(apps + "/0000000000000100.sock", "");
  writeFile(apps + "/0000000000000101.tmp", entryText(0x101, getpid(), bundleDir));
  writeFile(apps + "/0000000000000101.sock", "");
  writeFile(apps + "/0000000000000102.sock", "");
  // A pending entry still empty may be a moment old: it stays.
  writeFile(apps + "/0000000000000103.tmp", "");
  // A pending entry whose owner lives.
  LockHolder holder(apps + "/0000000000000104.tmp");
  ASSERT_TRUE(holder.locked());
  writeFile(apps + "/0000000000000104.tmp", entryText(0x104, holder.pid(), bundleDir));
  writeFile(apps + "/0000000000000104.sock", "");
  writeFile(apps + "/notes.txt", "not ours");
  // Index names: of the dead published entry (whose text names another hash
  // than its folder's, so only the cleanup of the index finds it), of the
  // dead pending one, one whose entry is gone, one whose owner lives, and the
  // live entry's own. A folder left with only dead names goes with them.
  const std::string kept = apps + "/index/0123456789abcdef/";
  const std::string emptied = apps + "/index/fedcba9876543210/";
  ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(emptied.c_str(), 0700), 0);
  for (const char* count : {"100", "101", "104"}) writeFile(kept + "0000000000000" + count, "");
  writeFile(emptied + "0000000000000105", "");
  writeFile(apps + "/index/notes.txt", "not ours");
  const std::string liveIndex = indexFile(live.entry().psn, bundleDir + "/Tool.acgi");

  EXPECT_EQ(removeStaleRegistrations(), 2);
  for (const std::string& gone :
       std::vector<std::string>{"100.reg", "100.sock", "101.tmp", "101.sock", "102.sock"})
    EXPECT_FALSE(exists(apps + "/0000000000000" + gone)) << gone;
  for (const std::string& gone :
       {kept + "0000000000000100", kept + "0000000000000101", emptied})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const std::string& stays : std::vector<std::string>{"103.tmp", "104.tmp", "104.sock"})
    EXPECT_TRUE(exists(apps + "/0000000000000" + stays)) << stays;
  EXPECT_TRUE(exists(kept + "0000000000000104"));
  EXPECT_TRUE(exists(liveIndex));
  EXPECT_TRUE(exists(apps + "/notes.txt"));
  EXPECT_TRUE(exists(apps + "/index/notes.txt"));
  EXPECT_TRUE(exists(entryFile(live.entry().psn)));
  EXPECT_TRUE(exists(pending.entry().socketPath));
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(live.entry().psn, &entry), noErr);
  ASSERT_EQ(pending.publish(), noErr);
  EXPECT_EQ(lookupProcess(pending.entry().psn, &entry), noErr);
  ASSERT_EQ(findProcessByBundlePath(bundleDir + "/Other.acgi", &entry), noErr);
  EXPECT_EQ(entry.psn, pending.entry().psn);
}

}  // namespace
}  // namespace trvk
