// The instances a resident caller remembers: handed out while the registry
// stands as the search found it, never past a change, on the fixture's
// private runtime folder with real registrations in other processes.
#include "platform/registry_memory.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/registry_test_fixture.h"

namespace trvk::registry_test {
namespace {

// Every search a memory makes goes through here, so that a test sees
// which finds read the registry.
std::atomic<int> gSearches{0};
OSErr countedSearch(const std::string& path, RegisteredProcess* entry) {
  ++gSearches;
  return findProcessByBundlePath(path, entry);
}

// A registered application in a process of its own, told what to do over a
// pipe: 'r' retires its registration, 'w' withdraws it, 'q' ends the
// process. Each command is answered once done.
class Instance {
 public:
  explicit Instance(const std::string& bundle) {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(commands[1]);
      close(answers[0]);
      Registration registration;
      ProcessSerialNumber psn{0, 0};
      if (registration.reserve(bundle) == noErr && registration.publish() == noErr)
        psn = registration.entry().psn;
      if (write(answers[1], &psn, sizeof psn) != sizeof psn) _exit(1);
      char command = 0;
      while (read(commands[0], &command, 1) == 1 && command != 'q') {
        if (command == 'r') registration.retire();
        if (command == 'w') registration.withdraw();
        if (write(answers[1], &command, 1) != 1) _exit(1);
      }
      _exit(0);
    }
    close(commands[0]);
    close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    ProcessSerialNumber psn{0, 0};
    if (read(answers_, &psn, sizeof psn) == ssize_t(sizeof psn)) psn_ = psn;
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() { end(); }

  bool registered() const { return pid_ > 0 && countOf(psn_) != 0; }
  pid_t pid() const { return pid_; }
  const ProcessSerialNumber& psn() const { return psn_; }
  bool tell(char command) {
    char done = 0;
    return write(commands_, &command, 1) == 1 && read(answers_, &done, 1) == 1 && done == command;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    end();
  }
  // Ends the process (closing its pipe tells it to) and reaps it.
  void end() {
    if (commands_ >= 0) close(std::exchange(commands_, -1));
    if (answers_ >= 0) close(std::exchange(answers_, -1));
    if (pid_ > 0) waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  ProcessSerialNumber psn_{0, 0};
  int commands_ = -1;
  int answers_ = -1;
};

class InstanceMemoryTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    gSearches = 0;
    // An application file whose executable a registration records.
    app = bundleDir + "/App.acgi";
    writeFile(app, "#!/bin/sh\n");
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  }
  // The instance the memory hands out for path now, or 0.
  pid_t foundPid(InstanceMemory& memory, const std::string& path) {
    RegisteredProcess entry;
    return memory.find(path, &entry, &countedSearch) == noErr ? entry.pid : 0;
  }

  std::string app;
};

TEST_F(InstanceMemoryTest, ARunningInstanceIsFoundOnceAndThenWithoutASearch) {
  InstanceMemory memory;
  ASSERT_TRUE(memory.usable());
  Instance instance(app);
  ASSERT_TRUE(instance.registered());
  EXPECT_EQ(foundPid(memory, app), instance.pid());
  EXPECT_EQ(gSearches, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(foundPid(memory, app), instance.pid());
  EXPECT_EQ(gSearches, 1) << "a remembered instance was searched for again";
  EXPECT_EQ(memory.remembered(), 1u);
  memory.forget();
  EXPECT_EQ(foundPid(memory, app), instance.pid());
  EXPECT_EQ(gSearches, 2);
}

// A caller that has just looked at the executable itself (target
// resolution's stat of the request path) has the instance held to that
// look: a version other than the instance's is a deploy, whatever the file
// says by the time the memory would look.
TEST_F(InstanceMemoryTest, AnInstanceIsHeldToTheCallersOwnLookAtItsExecutable) {
  InstanceMemory memory;
  Instance instance(app);
  ASSERT_TRUE(instance.registered());
  RegisteredProcess entry;
  ASSERT_EQ(memory.find(app, &entry, &countedSearch), noErr);
  ASSERT_EQ(entry.executablePath, app);
  const ExecutableFile same{app, entry.executableVersion};
  ExecutableFile other = same;
  other.version.mtimeNs += 1;
  ExecutableFile elsewhere = other;
  elsewhere.path = app + ".elsewhere";
  const struct {
    const char* what;
    const ExecutableFile* looked;
    bool searched;
  } cases[] = {
      {"no look", nullptr, false},
      {"the instance's version", &same, false},
      {"another version", &other, true},
      {"another file's look", &elsewhere, false},
  };
  for (const auto& c : cases) {
    const int before = gSearches;
    RegisteredProcess found;
    EXPECT_EQ(memory.find(app, &found, &countedSearch, c.looked), noErr) << c.what;
    EXPECT_EQ(found.pid, instance.pid()) << c.what;
    EXPECT_EQ(gSearches > before, c.searched) << c.what;
  }
}

// Each way an instance stops being the one a search finds: the next find
// does not hand it out, and a new instance registered after it is found.
TEST_F(InstanceMemoryTest, NoInstanceIsHandedOutPastAChangeOfTheRegistry) {
  const struct {
    const char* what;
    std::function<void(Instance&)> change;
    bool newOneFound;  // a new registration of the path is found afterwards
  } cases[] = {
      {"it retired", [](Instance& i) { ASSERT_TRUE(i.tell('r')); }, true},
      {"it withdrew", [](Instance& i) { ASSERT_TRUE(i.tell('w')); }, true},
      {"it was killed", [](Instance& i) { i.kill(); }, true},
      {"it exited", [](Instance& i) { i.end(); }, true},
      {"its executable was replaced",
       [this](Instance&) {
         const std::string next = bundleDir + "/.App.acgi.new";
         writeFile(next, "#!/bin/sh\n# the next version\n");
         ASSERT_EQ(chmod(next.c_str(), 0755), 0);
         ASSERT_EQ(rename(next.c_str(), app.c_str()), 0);
       },
       true},
      {"its entry was removed",
       [this](Instance& i) { ASSERT_EQ(unlink(entryFile(i.psn()).c_str()), 0); }, false},
      {"the runtime folder went",
       [this](Instance&) { std::filesystem::remove_all(runtime); }, true},
      {"the runtime folder is no longer trusted",
       [this](Instance&) { ASSERT_EQ(chmod(runtime.c_str(), 0777), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(runtime.c_str(), 0700) == 0 || !exists(runtime), true);
    InstanceMemory memory;
    Instance old(app);
    ASSERT_TRUE(old.registered());
    const pid_t oldPid = old.pid();
    ASSERT_EQ(foundPid(memory, app), oldPid);
    ASSERT_EQ(foundPid(memory, app), oldPid);
    ASSERT_EQ(memory.remembered(), 1u);
    const int searched = gSearches;
    c.change(old);
    EXPECT_NE(foundPid(memory, app), oldPid);
    EXPECT_GT(gSearches, searched) << "the change was answered from memory";
    if (!c.newOneFound) continue;
    Instance next(app);
    ASSERT_TRUE(next.registered());
    EXPECT_EQ(foundPid(memory, app), next.pid());
    EXPECT_EQ(foundPid(memory, app), next.pid());
  }
}

// Many threads find the instance while it retires: no find that starts once
// the retirement is done hands it out.
TEST_F(InstanceMemoryTest, NoThreadGetsARetiredInstanceOnceItRetired) {
  InstanceMemory memory;
  Instance old(app);
  ASSERT_TRUE(old.registered());
  ASSERT_EQ(foundPid(memory, app), old.pid());
  std::atomic<bool> retired{false}, stop{false};
  std::atomic<int> staleAfter{0}, findsAfter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const bool after = retired;
        RegisteredProcess entry;
        const OSErr err = memory.find(app, &entry);
        if (!after) continue;
        ++findsAfter;
        if (err == noErr && entry.pid == old.pid()) ++staleAfter;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(old.tell('r'));
  retired = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(findsAfter, 0);
  EXPECT_EQ(staleAfter, 0);
}

// Only instances are kept, at most kMostRememberedInstances of them: a
// client that asks for many paths grows nothing.
TEST_F(InstanceMemoryTest, WhatIsKeptIsBounded) {
  InstanceMemory memory;
  for (int i = 0; i < 200; ++i) {
    RegisteredProcess entry;
    EXPECT_EQ(memory.find(bundleDir + "/Missing" + std::to_string(i) + ".acgi", &entry),
              procNotFound);
  }
  EXPECT_EQ(memory.remembered(), 0u);
  // Registrations of this process, one per bundle.
  std::vector<Registration> registrations(kMostRememberedInstances + 8);
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    const std::string bundle = bundleDir + "/Many" + std::to_string(i) + ".acgi";
    ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
    ASSERT_EQ(registrations[i].reserve(bundle), noErr);
    ASSERT_EQ(registrations[i].publish(), noErr);
  }
  memory.forget();
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    RegisteredProcess entry;
    ASSERT_EQ(memory.find(registrations[i].entry().bundlePath, &entry), noErr);
    EXPECT_EQ(entry.psn, registrations[i].entry().psn);
    EXPECT_LE(memory.remembered(), kMostRememberedInstances);
  }
  EXPECT_GT(memory.remembered(), 0u);
}

}  // namespace
}  // namespace trvk::registry_test
