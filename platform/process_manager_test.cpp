#include "platform/process_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_test_fixture.h"

namespace trvk {
namespace {

using namespace registry_test;

TEST_F(RegistryTest, WalkAnswersInSerialOrderAndSkipsWithdrawn) {
  Registration first, second, third;
  // One process may hold several registrations at once, and two of them may even be for the same
  // bundle; each gets a number and an entry of its own.
  ASSERT_EQ(first.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(second.reserve(bundleDir + "/Other.acgi"), noErr);
  ASSERT_EQ(third.reserve(bundleDir + "/Tool.acgi"), noErr);
  // Published out of order: the walk still follows the serial numbers.
  ASSERT_EQ(third.publish(), noErr);
  ASSERT_EQ(first.publish(), noErr);
  ASSERT_EQ(second.publish(), noErr);
  std::uint64_t a = countOf(first.entry().psn), b = countOf(second.entry().psn),
                c = countOf(third.entry().psn);
  // Numbers are drawn by reserve, so they follow the order of the three reserve calls and not that
  // of the publish calls.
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
  // When the two numbers are adjacent, a + 1 is b itself, which names an entry. The check has a
  // meaning only when there is a gap between them.
  if (a + 1 < b) {
    ASSERT_EQ(GetNextProcess(&between), noErr);
    EXPECT_EQ(countOf(between), b);
  }
  ProcessSerialNumber last = third.entry().psn;
  // The highest number has no successor: the walk ends there and does not wrap round to the first
  // entry.
  EXPECT_EQ(GetNextProcess(&last), procNotFound);

  std::string secondSocket = second.entry().socketPath;
  writeFile(secondSocket, "");  // stands for the bound socket
  // The number is copied before the withdrawal so that the lookups below can still ask for it.
  ProcessSerialNumber withdrawn = second.entry().psn;
  second.withdraw();
  // Withdrawal removes the entry file and the socket's name together. A socket name left behind
  // would lead callers to an address where nobody answers.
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
  // The walk read the entry while it was live, so an answer remembered from that step would be out
  // of date. The location has to be checked against the registry as it is now.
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
  // The scratch registry holds a single entry, which names this process, so any other pid finds
  // nothing. Pid 0 is likewise an ordinary miss and not an error.
  EXPECT_EQ(findProcessByPID(getpid() + 100000, &entry), procNotFound);
  EXPECT_EQ(findProcessByPID(0, &entry), procNotFound);
}

TEST_F(RegistryTest, CurrentProcessWithoutRegistration) {
  ProcessSerialNumber psn;
  ASSERT_EQ(GetCurrentProcess(&psn), noErr);
  EXPECT_EQ(psn, (ProcessSerialNumber{0, kCurrentProcess}));
  pid_t pid = 0;
  // GetProcessPID accepts the placeholder and answers with the caller's own pid, although the
  // lookup below knows no entry under that number. Code can ask for its own pid without having
  // registered.
  ASSERT_EQ(GetProcessPID(&psn, &pid), noErr);
  EXPECT_EQ(pid, getpid());
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
  ProcessSerialNumber none{0, kNoProcess};
  // kNoProcess only marks the start of a walk; asked about as a process, it is not found.
  EXPECT_EQ(GetProcessPID(&none, &pid), procNotFound);
  EXPECT_EQ(GetCurrentProcess(nullptr), paramErr);
  EXPECT_EQ(GetProcessPID(&psn, nullptr), paramErr);
  EXPECT_EQ(GetNextProcess(nullptr), paramErr);
}

TEST_F(RegistryTest, AnUntrustedRuntimeFolderStopsEverything) {
  // Only the mode is unusual here: the tests that make this folder with 0700 are served, while
  // 0755 lets other users in and is refused.
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  Registration registration;
  EXPECT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), kRuntimeFolderNotTrusted);
  ProcessSerialNumber psn{0, kNoProcess};
  EXPECT_EQ(GetNextProcess(&psn), kRuntimeFolderNotTrusted);
  RegisteredProcess entry;
  // The folder is judged before the entry is looked for, so the caller learns of the refusal and
  // does not mistake it for a process that has ended.
  EXPECT_EQ(lookupProcess(ProcessSerialNumber{0, 16}, &entry), kRuntimeFolderNotTrusted);
  EXPECT_EQ(findProcessByPID(getpid(), &entry), kRuntimeFolderNotTrusted);
}

// --- Entries held by other processes ---------------------------------------------

TEST_F(RegistryTest, AnEntryInTheDocumentedFormIsLive) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  ProcessSerialNumber psn{0, 40};
  // The lock is taken on the file before the text is there. Writing the text afterwards keeps the
  // same inode, so the finished entry counts as held by the holder's process.
  LockHolder holder(entryFile(psn));
  ASSERT_TRUE(holder.locked());
  writeFile(entryFile(psn), entryText(40, holder.pid(), bundleDir + "/Tool.acgi"));
  RegisteredProcess entry;
  ASSERT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_EQ(entry.pid, holder.pid());
  EXPECT_EQ(entry.bundlePath, bundleDir + "/Tool.acgi");
  // 40 in decimal is 28 in hex, as the socket's name has it.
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
  // The size of an entry with an empty bundle path, including however many digits the holder's pid
  // has. A bundle of size - overhead bytes then makes the text exactly size bytes long.
  const std::size_t overhead = entryText(42, holder.pid(), "").size();
  const std::size_t largest = 3 * PATH_MAX + 256;
  // Around the first read's kilobyte, and the largest entry there may be.
  for (std::size_t size : {std::size_t(1023), std::size_t(1024), std::size_t(1025),
                           std::size_t(3000), largest}) {
    // One byte of the bundle is the leading slash, since a path must be absolute; the rest is
    // filler that need not exist on disk.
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
  // The slash and largest - overhead letters make a text of largest + 1 bytes. It is turned down
  // whole rather than cut off at the limit, which would yield a wrong path.
  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
}

TEST_F(RegistryTest, MalformedEntriesAreNeverHandedOut) {
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  ProcessSerialNumber psn{0, 41};
  // The entry is held by a live process throughout, so each refusal below comes from the text
  // alone and not from a missing lock.
  LockHolder holder(entryFile(psn));
  ASSERT_TRUE(holder.locked());
  std::string good = entryText(41, holder.pid(), bundleDir + "/Tool.acgi");
  // Works on a fresh copy of the good text, so each case differs from it in one place. The first
  // match is replaced, and from must occur in the text: std::string::replace throws when find
  // returns npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string pid = std::to_string(holder.pid());
  // Some cases break a range rather than the form: 99999999999 does not fit a 32-bit pid, and 120
  // letters in front of the socket's name exceed a socket address. Signs and trailing characters
  // are there because lenient number parsing such as strtol would let them through.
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
  // All three ways to an entry are tried on every text, as a check made in only one of them would
  // let a malformed entry out by another.
  for (const std::string& text : cases) {
    writeFile(entryFile(psn), text);
    RegisteredProcess entry;
    EXPECT_EQ(lookupProcess(psn, &entry), procNotFound) << text;
    EXPECT_TRUE(walkAll().empty()) << text;
    EXPECT_EQ(findProcessByPID(holder.pid(), &entry), procNotFound) << text;
    // Removal is for entries that nobody holds. This one has a living owner, so its file stays
    // even though its text cannot be used.
    EXPECT_TRUE(exists(entryFile(psn))) << "a held entry is left alone";
  }
  // The same file and lock with the good text is found, which shows that the refusals above were
  // due to the changes. The executable line is optional, and its path stays empty without one.
  writeFile(entryFile(psn), good);
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), noErr);
  EXPECT_TRUE(entry.executablePath.empty());
  // The path runs to the end of the line, so a blank inside it belongs to it. The numbers before
  // it are split off first, the fourth being the modification time's nanoseconds.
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
  // Written without any lock, which is the state a killed owner leaves. 50 is 32 in hex, hence the
  // socket's name on the next line.
  writeFile(entryFile(psn), entryText(50, getpid(), bundleDir + "/Tool.acgi"));
  writeFile(apps + "/0000000000000032.sock", "");
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
  EXPECT_FALSE(exists(entryFile(psn)));  // removed on sight, with its socket
  EXPECT_FALSE(exists(apps + "/0000000000000032.sock"));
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
    // An ordinary file stands for the socket, so that its removal can be checked later.
    writeFile(registration.entry().socketPath, "");
    // Sent after publish, so the parent's read doubles as the signal that the entry is up.
    if (write(report[1], &psn, sizeof psn) != sizeof psn) return 1;
    // Keeps the process, and with it the lock, alive until the parent kills it.
    pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  // With its own copy of the write end closed, the parent's read returns at end of file if the
  // child gives up early; otherwise it would wait for ever.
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

  // SIGKILL cannot be caught, so no destructor runs and the entry, index name and socket are all
  // left lying about. Only the lock goes with the process.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Waiting until the child is gone makes sure the kernel has let go of its lock before the
  // lookups below ask about it.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);

  EXPECT_EQ(lookupProcess(psn, &entry), procNotFound);
  EXPECT_EQ(findProcessByPID(child, &entry), procNotFound);
  EXPECT_TRUE(walkAll().empty());
  // The lookups that passed over the dead entry also removed it, together with its socket.
  EXPECT_FALSE(exists(entryFile(psn)));
  EXPECT_FALSE(exists(apps + "/" + hex16(psn) + ".sock"));

  Registration next;
  ASSERT_EQ(next.reserve(bundle), noErr);
  // The number lives on in the counter file and does not depend on which entries exist, so
  // cleaning up the dead one does not free it.
  EXPECT_GT(countOf(next.entry().psn), countOf(psn));
}

// An application that looks through the registry itself (a status page)
// still holds its registration afterwards: another process finds it live.
TEST_F(RegistryTest, LookingUpItsOwnEntryKeepsTheRegistration) {
  Registration registration;
  ASSERT_EQ(registration.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(registration.publish(), noErr);
  const RegisteredProcess own = registration.entry();
  RegisteredProcess found;
  // Looking itself up means opening and closing its own entry file. Under POSIX record locks,
  // closing any descriptor of a file drops the process's locks on it, so the registry must not
  // read its own entry in a way that costs it the lock.
  ASSERT_EQ(lookupProcess(own.psn, &found), noErr);
  EXPECT_EQ(found.pid, getpid());
  EXPECT_EQ(found.socketPath, own.socketPath);
  EXPECT_EQ(walkAll(), std::vector<std::uint64_t>{countOf(own.psn)});
  ASSERT_EQ(findProcessByPID(getpid(), &found), noErr);
  ASSERT_EQ(findProcessByBundlePath(own.bundlePath, &found), noErr);
  EXPECT_EQ(found.psn, own.psn);
  // The child has a pid of its own and judges the entry as any stranger would. The parent could
  // not show the loss of its lock by asking itself.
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
    // An entry can end between the two calls, so a failed location is passed over and the walk
    // goes on. Paths are compared byte for byte, without resolving links.
    if (GetProcessBundleLocation(&psn, &location) == noErr && location.path == path) {
      *found = psn;
      return noErr;
    }
  }
  // Returns whatever ended the walk, procNotFound when it simply ran out, and leaves found
  // untouched.
  return err;
}

TEST_F(RegistryTest, FindingByBundlePathAnswersAsTheWalk) {
  const std::string tool = bundleDir + "/Tool.acgi", other = bundleDir + "/Other.acgi";
  // Room below the registrations for entries of processes that died.
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(apps.c_str(), 0700), 0);
  // The next numbers are then 100 to 103, given in the order of the loop below, which leaves lower
  // ones free for the planted dead entries: 0x20 is 32 and 0x21 is 33.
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
  // An index name without an entry file behind it, as a removal that stopped half-way could leave.
  writeFile(indexFile(ProcessSerialNumber{0, 0x21}, tool), "");
  writeFile(hashFolder(tool) + "/notes", "");
  // 0x7000 is 28672, above every live number, and it has no index name. The index search cannot
  // meet it, so it is gone at the end only because a walk for an absent path ran through to the
  // last entry.
  const ProcessSerialNumber deadAbove{0, 0x7000};
  writeFile(entryFile(deadAbove), entryText(0x7000, getpid(), tool));

  // The steps depend on their order, since each withdrawal stays in force for those that follow.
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
    // The walk is the yardstick: the index is a shortcut and must give the same entry and the same
    // error for each path.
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
    // It is the version before, which serves until the new one registers.
    ASSERT_EQ(findPreviousVersion(app.path, &entry), noErr);
    EXPECT_EQ(entry.psn, psn);
    EXPECT_EQ(findPreviousVersion(app.path + "x", &entry), procNotFound);
    // Retired, it is out of the search for either.
    ASSERT_EQ(registration.retire(), noErr);
    EXPECT_EQ(findPreviousVersion(app.path, &entry), procNotFound);
    registration.withdraw();
  }
}

TEST_F(RegistryTest, RemoveStaleRegistrations) {
  Registration live;
  ASSERT_EQ(live.reserve(bundleDir + "/Tool.acgi"), noErr);
  ASSERT_EQ(live.publish(), noErr);
  Registration pending;
  ASSERT_EQ(pending.reserve(bundleDir + "/Other.acgi"), noErr);
  // The socket of a registration that is reserved but not published has no .reg file beside it,
  // and the cleanup must still see that it has an owner.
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
  // Unlike the pending entry 101, this one has a live process holding its lock, so the entry, its
  // socket and its index name must all stay.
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
  // Thirteen zeros and three digits make the 16-digit names. These are plain empty files and not
  // links to the entries, so whether one stays has to be decided by the entry its name stands for.
  for (const char* count : {"100", "101", "104"}) writeFile(kept + "0000000000000" + count, "");
  writeFile(emptied + "0000000000000105", "");
  writeFile(apps + "/index/notes.txt", "not ours");
  const std::string liveIndex = indexFile(live.entry().psn, bundleDir + "/Tool.acgi");

  // Counts the dead entries, 100.reg and 101.tmp. The sockets removed with them, the lone socket
  // 102 and the stale index names are not counted.
  EXPECT_EQ(removeStaleRegistrations(), 2);
  for (const std::string& gone :
       std::vector<std::string>{"100.reg", "100.sock", "101.tmp", "101.sock", "102.sock"})
    EXPECT_FALSE(exists(apps + "/0000000000000" + gone)) << gone;
  for (const std::string& gone :
       {kept + "0000000000000100", kept + "0000000000000101", emptied})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const std::string& stays : std::vector<std::string>{"103.tmp", "104.tmp", "104.sock"})
    EXPECT_TRUE(exists(apps + "/0000000000000" + stays)) << stays;
  // The name of the live holder's entry also keeps its folder, while the other folder, left with
  // nothing in it, is removed.
  EXPECT_TRUE(exists(kept + "0000000000000104"));
  EXPECT_TRUE(exists(liveIndex));
  EXPECT_TRUE(exists(apps + "/notes.txt"));
  EXPECT_TRUE(exists(apps + "/index/notes.txt"));
  EXPECT_TRUE(exists(entryFile(live.entry().psn)));
  EXPECT_TRUE(exists(pending.entry().socketPath));
  RegisteredProcess entry;
  EXPECT_EQ(lookupProcess(live.entry().psn, &entry), noErr);
  // Publishing after the cleanup shows that the reservation came through whole: its pending file
  // is still there to become the entry, and the index takes its name.
  ASSERT_EQ(pending.publish(), noErr);
  EXPECT_EQ(lookupProcess(pending.entry().psn, &entry), noErr);
  ASSERT_EQ(findProcessByBundlePath(bundleDir + "/Other.acgi", &entry), noErr);
  EXPECT_EQ(entry.psn, pending.entry().psn);
}

}  // namespace
}  // namespace trvk
