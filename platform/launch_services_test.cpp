/*
 * Exercises LSOpenApplication with real processes: tests lay out programs, scripts and bundles on
 * disk, launch them, and judge the outcome by the returned code, the registry, the application's
 * log and /proc. The fixture points the launcher at fresh folders through environment variables,
 * which belong to the whole test process, so two tests cannot run side by side in one process.
 * Applications are copies of a small program that registers itself and writes a "started" line to
 * its standard error, which makes the log a count of actual starts. Launched processes are not
 * children of the test, so they are found through the registry and awaited through a pidfd, and
 * the registry must still be readable when the fixture cleans up.
 */
#include "platform/launch_services.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

#include "platform/app_log.h"
#include "platform/launch_failures.h"
#include "platform/process_manager.h"
#include "platform/runtime_dir.h"

namespace trvk {
namespace {

using trvk::testing::readFile;

namespace fs = std::filesystem;

// Replaces the content of an existing file, so a test can also put another version of a script at
// the same path. The mode is set afterwards and in full, which keeps the result independent of the
// umask.
void writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Adds up to 0755: 0700 for the owner, 0050 for the group and 0005 for others.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
// Adds up to 0644, with no execute bit for anyone, which is what makes a launch answer with a
// permission error or pass the file over inside a bundle.
constexpr fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;

// Reads the environment the process was given at execve. The kernel ends each entry with a NUL
// byte, so splitting at NUL leaves no empty string at the end.
std::vector<std::string> environmentOf(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> vars;
  std::istringstream in(raw);
  for (std::string var; std::getline(in, var, '\0');) vars.push_back(var);
  return vars;
}

// The "=" is part of the comparison, so a longer name with the same beginning does not match: for
// LANG five characters are compared, and "LANGUAGE=en" differs at the fifth.
bool hasVariable(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& var : env) {
    if (var.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

// Gives the rest of the line after the colon, with its leading tab, or an empty string when the
// process or the field is not there. The tab does no harm to signalInMask, whose std::stoull skips
// leading white space, but an empty string makes it throw.
std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return line.substr(field.size() + 1);
  }
  return {};
}

// Signal numbers start at 1 and bits at 0, so signal 10 is bit 9, and the mask 200 (hexadecimal)
// holds it.
bool signalInMask(const std::string& hexMask, int sig) {
  return ((std::stoull(hexMask, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

// Walks the registry from kNoProcess until GetNextProcess has no further entry. A process can go
// away between the two calls, so an entry whose lookup fails is left out instead of failing the
// test.
std::vector<RegisteredProcess> registered() {
  std::vector<RegisteredProcess> all;
  ProcessSerialNumber psn{0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    RegisteredProcess entry;
    if (lookupProcess(psn, &entry) == noErr) all.push_back(entry);
  }
  return all;
}

// Kills pid and waits until it is gone, so that its registration is dead.
void killAndWait(pid_t pid) {
  // The pidfd is taken before the signal, so that the wait concerns this very process even if its
  // number is reused. waitpid would not do, since the launched process is no child of the test.
  // Without a pidfd the function returns right after the signal; otherwise it waits at most 10
  // seconds.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  kill(pid, SIGKILL);
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  poll(&p, 1, 10000);
  close(pidfd);
}

// Each test gets its own runtime folder and a folder for its applications,
// and kills whatever was launched into them.
class LaunchTest : public ::testing::Test {
 protected:
  // The paths are made canonical because tests compare them with links read from /proc, which the
  // kernel gives resolved. The log folder setting is cleared so that a value from the caller's
  // environment cannot move the logs away from where logPath looks.
  void SetUp() override {
    char runtimeTemplate[] = "/tmp/trvk-ls-rt-XXXXXX";
    char appsTemplate[] = "/tmp/trvk-ls-apps-XXXXXX";
    ASSERT_NE(mkdtemp(runtimeTemplate), nullptr);
    ASSERT_NE(mkdtemp(appsTemplate), nullptr);
    runtime_ = fs::canonical(runtimeTemplate).string();
    apps_ = fs::canonical(appsTemplate).string();
    setenv(kRuntimeDirVariable, runtime_.c_str(), 1);
    unsetenv(kLogFolderVariable);
  }

  void TearDown() override {
    // This has to come before the runtime folder variable is unset, because the registry is found
    // through it.
    for (const RegisteredProcess& entry : registered()) {
      pid_t session = getsid(entry.pid);
      // Killing the group as well takes the shell of a wrapper script along, which leads the
      // session but is not the registered process. The guards matter: kill(-1) would signal every
      // process the user may signal, a failed getsid gives -1 and would turn into pid 1, and the
      // test's own session must survive.
      if (session > 1 && session != getsid(0)) kill(-session, SIGKILL);
      killAndWait(entry.pid);
    }
    unsetenv(kRuntimeDirVariable);
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
    fs::remove_all(apps_, ignored);
  }

  // A copy of the registering test program at apps/<relative>.
  std::string installApp(const std::string& relative) {
    // The copy fails with an exception when the path is already taken, so a test installs each
    // path once. For a bundle, relative names the executable inside Contents/MacOS, and the
    // returned path is that file, not the bundle folder.
    std::string path = apps_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(TRVK_LAUNCH_TEST_APP, path);
    fs::permissions(path, kExecutable);
    return path;
  }

  // The text is written as it is, so the caller supplies the "#!" line; without one, execve
  // refuses the file.
  std::string installScript(const std::string& relative, const std::string& text) {
    std::string path = apps_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, text, kExecutable);
    return path;
  }

  // Both ref and params live on the stack, which is enough because LSOpenApplication is done with
  // them when it returns. The outcome pointer stays null, so these tests see only the result and
  // the process number.
  OSStatus open(const std::string& path, LSLaunchFlags flags, ProcessSerialNumber* psn) {
    FSRef ref{path};
    LSApplicationParameters params;
    params.flags = flags;
    params.application = &ref;
    return LSOpenApplication(&params, psn);
  }

  // Launches path and gives its registration.
  RegisteredProcess launched(const std::string& path, LSLaunchFlags flags = kLSLaunchDefaults | kLSLaunchDontSwitch) {
    // The checks are EXPECT and not ASSERT because the function returns a value. A failed launch
    // is thus recorded but the test goes on, and a caller that depends on the pid checks it first
    // where a wrong one would mislead or do damage.
    ProcessSerialNumber psn;
    RegisteredProcess entry;
    EXPECT_EQ(open(path, flags, &psn), noErr) << path;
    EXPECT_EQ(lookupProcess(psn, &entry), noErr) << path;
    return entry;
  }

  // The log of the application apps_/bundleName, in the runtime folder's logs/.
  std::string logPath(const std::string& bundleName) {
    // Valid only while the log folder setting is unset; the test that sets it builds its paths
    // itself.
    return runtime_ + "/logs/" + applicationLogName(apps_ + "/" + bundleName);
  }
  std::string logOf(const std::string& bundleName) { return readFile(logPath(bundleName)); }

  static int countLines(const std::string& text, const std::string& start) {
    int n = 0;
    std::istringstream in(text);
    // Each comparison adds 0 or 1. Only the beginning of a line counts, so the same word further
    // along a line is not taken for another start.
    for (std::string line; std::getline(in, line);) n += line.compare(0, start.size(), start) == 0;
    return n;
  }

  std::string runtime_;
  std::string apps_;
};

// 0x201 and, with the new-instance bit, 0x80201. That bit is the only one LSOpenApplication looks
// at: with it set, the search for a running instance and the launch lock are both skipped.
constexpr LSLaunchFlags kReuse = kLSLaunchDefaults | kLSLaunchDontSwitch;
constexpr LSLaunchFlags kNew = kReuse | kLSLaunchNewInstance;

// The forms an application comes in; each is launched, registers under the
// path it was launched by, and runs in the folder that holds it.
TEST_F(LaunchTest, LaunchesEveryFormOfApplication) {
  struct Case {
    const char* form;
    std::string path;
  };
  // Lies in a folder of its own so that the two scripts can name it by absolute path, whatever
  // folder they are started in.
  std::string program = installApp("bin/program");
  std::vector<Case> cases = {
      {"plain executable", installApp("Plain")},
      {"#! script that execs", installScript("wrapper.sh", "#!/bin/sh\nexec '" + program + "'\n")},
      {"#! script that runs it as a child", installScript("runner.sh", "#!/bin/sh\n'" + program + "'\n")},
      {"bundle with its named executable", installApp("Tool.acgi/Contents/MacOS/Tool")},
      {"bundle with one other executable", installApp("Other.app/Contents/MacOS/something")},
      // the named file is not executable: the bundle's only executable runs
      {"bundle whose named file is not executable", installApp("Fallback.acgi/Contents/MacOS/run")},
  };
  writeFile(apps_ + "/Fallback.acgi/Contents/MacOS/Fallback", "text\n", kPlain);
  for (Case& c : cases) {
    // Bundles are launched by their folder, while installApp gave the file inside. Three steps up
    // lead from apps/Tool.acgi/Contents/MacOS/Tool to apps/Tool.acgi.
    if (c.path.find("/Contents/MacOS/") != std::string::npos) {
      c.path = fs::path(c.path).parent_path().parent_path().parent_path().string();
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // For runner.sh the registered process is a child of the shell that was started, so its pid
    // differs from the launched one. findLaunched still accepts it, because it belongs to the
    // session the shell leads.
    RegisteredProcess entry = launched(c.path);
    EXPECT_EQ(entry.bundlePath, c.path);
    EXPECT_EQ(kill(entry.pid, 0), 0) << "the application keeps running after the launch";
    // For a bundle this is the folder that holds Name.ext, not Contents/MacOS.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/cwd").string(),
              fs::path(c.path).parent_path().string());
  }
}

TEST_F(LaunchTest, RefusesWhatIsNoApplication) {
  fs::create_directories(apps_ + "/Plain folder");
  fs::create_directories(apps_ + "/NoContents.acgi");
  // Has the inner layout and even an executable of the right name, but the folder itself lacks an
  // extension, and so does not count as a bundle.
  fs::create_directories(apps_ + "/NoExtension/Contents/MacOS");
  installApp("NoExtension/Contents/MacOS/NoExtension");
  fs::create_directories(apps_ + "/Empty.acgi/Contents/MacOS");
  // Neither file is called Two, and with two candidates there is no single one to fall back on.
  installApp("Two.acgi/Contents/MacOS/one");
  installApp("Two.acgi/Contents/MacOS/two");
  fs::create_directories(apps_ + "/TextOnly.acgi/Contents/MacOS");
  writeFile(apps_ + "/TextOnly.acgi/Contents/MacOS/TextOnly", "not executable\n", kPlain);
  writeFile(apps_ + "/config", "trvk\nappName=Tool.acgi\n\n", kPlain);
  writeFile(apps_ + "/notes.txt", "some text\n", kPlain);
  // Executable by its mode, but without a "#!" line. When the launcher forks, execve answers
  // ENOEXEC, which execFailure turns into kLSNotAnApplicationErr.
  writeFile(apps_ + "/executable text", "echo no interpreter line\n", kExecutable);
  // The script exists, yet execve reports ENOENT for its missing interpreter; this must not come
  // out as fnfErr, which is for a path that names nothing.
  writeFile(apps_ + "/lost interpreter", "#!/nonexistent/shell\n", kExecutable);
  ASSERT_EQ(mkfifo((apps_ + "/fifo").c_str(), 0700), 0);
  // A link gives the test a path to a device, since making a device node would need privileges.
  ASSERT_EQ(symlink("/dev/null", (apps_ + "/device").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/socket", apps_.c_str());
  // bind alone creates the socket file; nothing ever listens on it. The descriptor is closed after
  // the launches.
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    OSStatus expected;
  };
  const Case cases[] = {
      {"Plain folder", kLSNotAnApplicationErr},
      {"NoContents.acgi", kLSNotAnApplicationErr},
      {"NoExtension", kLSNotAnApplicationErr},
      {"Empty.acgi", kLSNoExecutableErr},
      {"Two.acgi", kLSNoExecutableErr},
      {"TextOnly.acgi", kLSNoExecutableErr},
      {"config", kLSNoLaunchPermissionErr},
      {"notes.txt", kLSNoLaunchPermissionErr},
      {"executable text", kLSNotAnApplicationErr},
      {"lost interpreter", kLSNotAnApplicationErr},
      {"fifo", kLSNotAnApplicationErr},
      {"device", kLSNotAnApplicationErr},
      {"socket", kLSNotAnApplicationErr},
      {"missing", fnfErr},
  };
  for (const Case& c : cases) {
    // The second mode must report the same error as the first and not kLSRecentLaunchFailedErr:
    // faults of the file are remembered only when an instance of the previous version is there to
    // serve, and here none is.
    for (LSLaunchFlags flags : {kReuse, kNew}) {
      SCOPED_TRACE(std::string(c.name) + (flags == kNew ? " (new instance)" : ""));
      ProcessSerialNumber psn;
      EXPECT_EQ(open(apps_ + "/" + c.name, flags, &psn), c.expected);
    }
  }
  close(listener);
  EXPECT_TRUE(registered().empty());
}

TEST_F(LaunchTest, RefusesMissingOrRelativeArguments) {
  std::string app = installApp("Plain");
  FSRef ref{app};
  FSRef relative{"Plain"};
  FSRef empty;
  LSApplicationParameters params;
  ProcessSerialNumber psn;
  // These calls follow the order of the checks in LSOpenApplication, which all come before the
  // registry or the runtime folder is touched.
  EXPECT_EQ(LSOpenApplication(nullptr, &psn), paramErr);
  EXPECT_EQ(LSOpenApplication(&params, &psn), paramErr);
  params.application = &ref;
  EXPECT_EQ(LSOpenApplication(&params, nullptr), paramErr);
  params.application = &relative;
  EXPECT_EQ(LSOpenApplication(&params, &psn), paramErr);
  // An empty path has to be caught before the test for a leading "/", which reads the first
  // character; hence fnfErr here and paramErr for the relative path.
  params.application = &empty;
  EXPECT_EQ(LSOpenApplication(&params, &psn), fnfErr);
  EXPECT_TRUE(registered().empty());
}

// Two applications of one file name in two folders each write a log of
// their own, which says by its name whose it is.
TEST_F(LaunchTest, SameNamedApplicationsInTwoFoldersGetTwoLogs) {
  installApp("a/Tool.acgi/Contents/MacOS/Tool");
  installApp("b/Tool.acgi/Contents/MacOS/Tool");
  const RegisteredProcess a = launched(apps_ + "/a/Tool.acgi", kReuse);
  const RegisteredProcess b = launched(apps_ + "/b/Tool.acgi", kReuse);
  ASSERT_NE(a.pid, b.pid);
  const std::string logA = logOf("a/Tool.acgi"), logB = logOf("b/Tool.acgi");
  EXPECT_EQ(countLines(logA, "started"), 1) << logA;
  EXPECT_EQ(countLines(logB, "started"), 1) << logB;
  EXPECT_NE(logA.find("started " + std::to_string(a.pid) + " "), std::string::npos) << logA;
  EXPECT_NE(logB.find("started " + std::to_string(b.pid) + " "), std::string::npos) << logB;
  EXPECT_NE(logPath("a/Tool.acgi"), logPath("b/Tool.acgi"));
  // The end of the name shows the path's separators written as "-", so the folder that tells the
  // two apart stays readable.
  EXPECT_TRUE(logPath("a/Tool.acgi").ends_with("-a-Tool.acgi.log")) << logPath("a/Tool.acgi");
}

// $TRVK_LOG_DIR names the folder, made 2750 when absent; one that others
// may write, or a link, is not used, and the launch fails rather than
// writing where someone else chose.
TEST_F(LaunchTest, TheLogFolderSettingIsHeldToTheChecks) {
  installApp("Tool.acgi/Contents/MacOS/Tool");
  // Not created here, so that the launch has to make it and its mode can be checked.
  const std::string logs = runtime_ + "/site-logs";
  setenv(kLogFolderVariable, logs.c_str(), 1);
  const RegisteredProcess entry = launched(apps_ + "/Tool.acgi", kReuse);
  const std::string log = logs + "/" + applicationLogName(apps_ + "/Tool.acgi");
  EXPECT_NE(readFile(log).find("started " + std::to_string(entry.pid)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  // The wider mask 07777 includes the set-group-ID bit, which 0777 would hide.
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second application is needed because Tool.acgi is already running: a launch of it would
  // return that instance without opening any log.
  installApp("Other.acgi/Contents/MacOS/Other");
  ASSERT_EQ(chmod(logs.c_str(), 0777), 0);
  ProcessSerialNumber psn;
  EXPECT_EQ(open(apps_ + "/Other.acgi", kReuse, &psn), ioErr);
  // Back to the accepted mode, so that the next refusal can only come from the link. The repeated
  // attempts each report ioErr themselves, since a log that cannot be opened is not remembered as
  // a failed launch.
  ASSERT_EQ(chmod(logs.c_str(), 02750), 0);
  const std::string link = runtime_ + "/link-logs";
  fs::create_directory_symlink(logs, link);
  setenv(kLogFolderVariable, link.c_str(), 1);
  EXPECT_EQ(open(apps_ + "/Other.acgi", kReuse, &psn), ioErr);
  // A link planted in the folder in a log's place is not followed.
  setenv(kLogFolderVariable, logs.c_str(), 1);
  // Starts out empty, so anything written through the link would show.
  const std::string victim = runtime_ + "/victim";
  writeFile(victim, "", kPlain);
  fs::create_symlink(victim, logs + "/" + applicationLogName(apps_ + "/Other.acgi"));
  EXPECT_EQ(open(apps_ + "/Other.acgi", kReuse, &psn), ioErr);
  EXPECT_EQ(readFile(victim), "");
  unsetenv(kLogFolderVariable);
}

TEST_F(LaunchTest, ReusesTheRunningInstanceUnlessANewOneIsAsked) {
  std::string app = installApp("Tool.acgi/Contents/MacOS/Tool");
  std::string bundle = apps_ + "/Tool.acgi";
  RegisteredProcess first = launched(bundle, kReuse);
  RegisteredProcess again = launched(bundle, kReuse);
  // The same process number and a single "started" line together show that the second call
  // launched nothing.
  EXPECT_EQ(again.psn, first.psn);
  EXPECT_EQ(again.pid, first.pid);
  EXPECT_EQ(countLines(logOf("Tool.acgi"), "started"), 1);
  // The variable is left out altogether for an ordinary launch, not set to another value.
  EXPECT_FALSE(hasVariable(environmentOf(first.pid), kNewInstanceVariable));

  RegisteredProcess further = launched(bundle, kNew);
  EXPECT_FALSE(further.psn == first.psn);
  EXPECT_NE(further.pid, first.pid);
  EXPECT_EQ(further.bundlePath, bundle);
  EXPECT_EQ(countLines(logOf("Tool.acgi"), "started"), 2) << "the log is appended to";
  std::vector<std::string> env = environmentOf(further.pid);
  EXPECT_NE(std::find(env.begin(), env.end(), std::string(kNewInstanceVariable) + "=1"), env.end());
}

// Requests that come at once for an application that does not run yet start
// one instance between them.
TEST_F(LaunchTest, ConcurrentLaunchesStartOneInstance) {
  constexpr int kLaunchers = 32;
  installApp("Busy.acgi/Contents/MacOS/Busy");
  std::string bundle = apps_ + "/Busy.acgi";
  // Filled with 1, which is not noErr, so that a slot no thread wrote to counts as a failure. Both
  // vectors have their full size before the threads start, and each thread writes only its own
  // elements.
  std::vector<OSStatus> results(kLaunchers, 1);
  std::vector<ProcessSerialNumber> psns(kLaunchers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunchers; ++i) {
    // The threads exclude each other although they share a process, because lockLaunch opens the
    // lock file anew for each call and flock belongs to the open file. Those that waited search
    // the registry again under the lock and find the winner's instance.
    threads.emplace_back([&, i] { results[i] = open(bundle, kReuse, &psns[i]); });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kLaunchers; ++i) {
    EXPECT_EQ(results[i], noErr) << i;
    EXPECT_EQ(psns[i], psns[0]) << i;
  }
  int instances = 0;
  for (const RegisteredProcess& entry : registered()) instances += entry.bundlePath == bundle;
  EXPECT_EQ(instances, 1);
  // The log also counts an instance that started and went away again, which the registry would no
  // longer show.
  EXPECT_EQ(countLines(logOf("Busy.acgi"), "started"), 1);
}

// A program that exits before it registers fails at once, and is not
// started again, in either mode, until its window has passed or another
// version of it lies there.
TEST_F(LaunchTest, AProgramThatExitsBeforeRegisteringFailsAtOnceAndOnlyOnce) {
  // Writes a line before it exits, so that the log tells how often it really ran.
  std::string quitter = installScript("quitter", "#!/bin/sh\necho giving up >&2\nexit 3\n");
  std::string program = installApp("bin/program");
  ProcessSerialNumber psn;
  // kLSLaunchInProgressErr would mean it waited out the time-out.
  EXPECT_EQ(open(quitter, kReuse, &psn), kLSApplicationExitedErr);
  // The remembered failure is looked up in launch(), which both modes pass through, so asking for
  // a new instance does not get round it.
  for (LSLaunchFlags flags : {kReuse, kNew}) {
    EXPECT_EQ(open(quitter, flags, &psn), kLSRecentLaunchFailedErr);
  }
  EXPECT_EQ(countLines(logOf("quitter"), "giving up"), 1) << "its standard error is kept";
  LaunchFailureRecord record;
  ASSERT_EQ(lastLaunchFailure(quitter, &record), noErr);
  EXPECT_EQ(record.error, kLSApplicationExitedErr);
  // The record must carry the version of the file that failed, as this is what lets a replaced
  // file be tried at once.
  ExecutableVersion broken;
  ASSERT_EQ(readExecutableVersion(quitter, &broken), noErr);
  EXPECT_EQ(record.version, broken);

  // Another version of it is tried at once, and an application that works
  // launches and clears the record.
  writeFile(quitter, "#!/bin/sh\nexec '" + program + "'\n", kExecutable);
  EXPECT_EQ(launched(quitter).bundlePath, quitter);
  EXPECT_EQ(lastLaunchFailure(quitter, &record), fnfErr);
}

// A launch that waited out its time-out keeps the next launches of its path
// away for a few seconds, in either mode: nothing is started, and the caller
// can read what failed. After the window the path is launched again, and the
// launch that succeeds clears the record.
TEST_F(LaunchTest, AFailureMomentsAgoKeepsLaunchesOfThePathAwayForItsWindow) {
  // The script appends to this file before it becomes the program, so the file exists only if the
  // script has run.
  const std::string marker = apps_ + "/started";
  const std::string program = installApp("bin/program");
  const std::string app = installScript("Tool.acgi", "#!/bin/sh\necho >> '" + marker + "'\nexec '" + program + "'\n");
  const std::string launchDir = runtime_ + "/" + kLaunchFolder;
  // A launch normally makes this folder, but the record is planted before any launch.
  // openLaunchFolder accepts a folder that already exists.
  ASSERT_EQ(mkdir(launchDir.c_str(), 0700), 0);
  // Slightly in the past, so that the record falls within its window and can be told from one
  // written by the refused launch.
  const std::int64_t failedAt = unixTimeMs() - 100;
  ExecutableVersion version;
  ASSERT_EQ(readExecutableVersion(app, &version), noErr);

  for (LSLaunchFlags flags : {kReuse, kNew}) {
    // Planted again for each mode, so that neither depends on what the other left behind.
    ASSERT_EQ(rememberLaunchFailure(launchDir, app, {failedAt, kLSLaunchInProgressErr, kLaunchTimeoutMs, version}),
              noErr);
    ProcessSerialNumber psn;
    EXPECT_EQ(open(app, flags, &psn), kLSRecentLaunchFailedErr);
    LaunchFailureRecord earlier;
    ASSERT_EQ(lastLaunchFailure(app, &earlier), noErr);
    // A refused launch returns before anything is remembered, so the time stays that of the first
    // failure. Otherwise steady requests would push the end of the window ahead of them for ever.
    EXPECT_EQ(earlier.failedAtMs, failedAt);
    EXPECT_EQ(earlier.error, kLSLaunchInProgressErr);
    EXPECT_EQ(earlier.waitedMs, kLaunchTimeoutMs);
  }
  EXPECT_FALSE(fs::exists(marker)) << "nothing was started";

  // A record past its window does not count.
  ASSERT_EQ(rememberLaunchFailure(launchDir, app,
                                  {unixTimeMs() - kLaunchFailureMemoryMs - 1, kLSLaunchInProgressErr,
                                   kLaunchTimeoutMs, version}),
            noErr);
  EXPECT_EQ(launched(app).bundlePath, app);
  EXPECT_TRUE(fs::exists(marker));
  LaunchFailureRecord left;
  EXPECT_EQ(recallLaunchFailure(launchDir, app, &left), fnfErr) << "the success cleared it";
}

// What the launched process gets from the launcher: none of its descriptors,
// signal settings or request environment, a session of its own, and no
// parent here.
TEST_F(LaunchTest, TheApplicationStartsClean) {
  std::string app = installApp("Clean.acgi/Contents/MacOS/Clean");
  std::string bundle = apps_ + "/Clean.acgi";

  // As a web server leaves them: an inheritable pipe, request variables, and
  // signal settings of its own.
  int pipeFds[2];
  // pipe() sets no close-on-exec flag, so these two descriptors would reach the application unless
  // the launch gets rid of them.
  ASSERT_EQ(pipe(pipeFds), 0);
  setenv("QUERY_STRING", "appName=Clean.acgi", 1);
  setenv("HTTP_COOKIE", "session=1", 1);
  setenv("CONTENT_LENGTH", "12", 1);
  setenv("SERVER_NAME", "example.test", 1);
  sigset_t blocked, previous;
  // A blocked signal stays blocked and an ignored one stays ignored across fork and execve, so the
  // application would inherit both settings if they were not reset.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {}, previousAction {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previousAction);

  RegisteredProcess entry = launched(bundle, kReuse);

  // The launcher's own state is restored before the first ASSERT, which could leave the test early
  // and carry these settings into the next one.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGUSR2, &previousAction, nullptr);
  for (const char* name : {"QUERY_STRING", "HTTP_COOKIE", "CONTENT_LENGTH", "SERVER_NAME"}) unsetenv(name);
  close(pipeFds[0]);
  close(pipeFds[1]);
  ASSERT_GT(entry.pid, 0);

  std::string proc = "/proc/" + std::to_string(entry.pid);
  std::string log = logPath("Clean.acgi");
  // The program lists its descriptors as it starts, before registering opens
  // its own; /proc shows what 0, 1 and 2 are.
  EXPECT_NE(logOf("Clean.acgi").find("started " + std::to_string(entry.pid) + " fds 0 1 2\n"), std::string::npos)
      << logOf("Clean.acgi");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/0").string(), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1").string(), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2").string(), log);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Being the leader of its own session lets the launcher, and TearDown, signal the application's
  // whole group by its pid.
  EXPECT_EQ(getsid(entry.pid), entry.pid);
  EXPECT_NE(getsid(entry.pid), getsid(0));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd").string(), apps_);
  int status = 0;
  // With WNOHANG a child still running would give 0 and a zombie its pid; only -1 with ECHILD
  // means that there is none.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child of the launcher is left, running or a zombie";
  EXPECT_EQ(errno, ECHILD);

  EXPECT_FALSE(signalInMask(statusField(entry.pid, "SigBlk"), SIGUSR1));
  EXPECT_FALSE(signalInMask(statusField(entry.pid, "SigIgn"), SIGUSR2));

  std::vector<std::string> env = environmentOf(entry.pid);
  for (const char* name : {"QUERY_STRING", "HTTP_COOKIE", "CONTENT_LENGTH", "SERVER_NAME", kNewInstanceVariable}) {
    EXPECT_FALSE(hasVariable(env, name)) << name;
  }
  auto has = [&](const std::string& var) { return std::find(env.begin(), env.end(), var) != env.end(); };
  EXPECT_TRUE(has(std::string(kBundlePathVariable) + "=" + bundle));
  EXPECT_TRUE(has(std::string(kRuntimeDirVariable) + "=" + runtime_));
  EXPECT_TRUE(hasVariable(env, "PATH"));
}

// trvk's development setting reaches the application when trvk has it.
TEST_F(LaunchTest, TheDevelopmentSettingPassesThrough) {
  // Two applications are used because a running instance keeps the environment it was started
  // with; launching the first one again would only return it.
  installApp("Dev.acgi/Contents/MacOS/Dev");
  installApp("Plain.acgi/Contents/MacOS/Plain");
  setenv("TRVK_DEVELOPMENT", "1", 1);
  const RegisteredProcess dev = launched(apps_ + "/Dev.acgi", kReuse);
  unsetenv("TRVK_DEVELOPMENT");
  const RegisteredProcess plain = launched(apps_ + "/Plain.acgi", kReuse);
  ASSERT_GT(dev.pid, 0);
  ASSERT_GT(plain.pid, 0);
  const std::vector<std::string> devEnv = environmentOf(dev.pid);
  EXPECT_NE(std::find(devEnv.begin(), devEnv.end(), "TRVK_DEVELOPMENT=1"), devEnv.end());
  EXPECT_FALSE(hasVariable(environmentOf(plain.pid), "TRVK_DEVELOPMENT"));
}

TEST_F(LaunchTest, AKilledInstanceIsReplacedByAFreshLaunch) {
  installApp("Tool.acgi/Contents/MacOS/Tool");
  std::string bundle = apps_ + "/Tool.acgi";
  RegisteredProcess first = launched(bundle, kReuse);
  // Stops the test here if the launch failed, since a SIGKILL sent to pid 0 would hit the test's
  // own process group.
  ASSERT_GT(first.pid, 0);
  killAndWait(first.pid);

  // The first launch registered, so its later death is not a remembered failure and the path can
  // be launched again at once.
  RegisteredProcess second = launched(bundle, kReuse);
  EXPECT_FALSE(second.psn == first.psn);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(kill(second.pid, 0), 0);
  EXPECT_EQ(countLines(logOf("Tool.acgi"), "started"), 2);
}

TEST_F(LaunchTest, AnUntrustedRuntimeFolderIsReported) {
  std::string app = installApp("Plain");
  std::string openToAll = apps_ + "/shared";
  fs::create_directories(openToAll);
  // Mode 0777: a folder that others may write to must not serve as the runtime folder.
  fs::permissions(openToAll, fs::perms::all);
  setenv(kRuntimeDirVariable, openToAll.c_str(), 1);
  for (LSLaunchFlags flags : {kReuse, kNew}) {
    ProcessSerialNumber psn;
    EXPECT_EQ(open(app, flags, &psn), kRuntimeFolderNotTrusted);
  }
  // The refusal comes before any log is opened, so the folder is left without a logs/ folder.
  EXPECT_FALSE(fs::exists(openToAll + "/logs"));
}

}  // namespace
}  // namespace trvk
