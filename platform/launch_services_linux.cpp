#include "platform/launch_services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_log.h"
#include "platform/dump_folder.h"
#include "platform/executable.h"
#include "platform/fd.h"
#include "platform/launch_failures.h"
#include "platform/process_manager.h"
#include "platform/runtime_dir.h"
#include "platform/unit_launch.h"

namespace trvk {
namespace {

// How often the registry is looked at while a launched process starts up.
constexpr int kRegistrationPollMs = 10;

// How long a launched process that did not register in time has to go after
// SIGTERM, before its process group gets SIGKILL.
constexpr int kEndGraceMs = 1000;

// Used when the launcher itself runs without PATH.
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

// The messages that the launched process sends back over the status socket
// (SOCK_SEQPACKET, one message per write, host byte order: both ends are
// this program).
//   from the intermediate child: 4 bytes, the new process's pid, or -errno
//     when it could not fork
//   from the new process when it fails: 8 bytes, the stage (kStageSetUp or
//     kStageExec) and errno
// The socket is close-on-exec in the new process, so end of file after the
// pid means that execve succeeded.
constexpr std::int32_t kStageSetUp = 1;
constexpr std::int32_t kStageExec = 2;
constexpr std::size_t kPidMessageSize = 4;
constexpr std::size_t kFailureMessageSize = 8;

// ---- what to execute ----------------------------------------------------

struct Executable {
  std::string path;          // the file handed to execve
  std::string workingDir;    // the folder that holds the application
};

OSStatus resolveExecutable(const std::string& appPath, Executable* exe) {
  return locateExecutable(appPath, &exe->path, &exe->workingDir);
}

// ---- the registry ---------------------------------------------------------

// The first live registration that satisfies match.
template <typename Match>
bool findRegistered(Match match, RegisteredProcess* found) {
  ProcessSerialNumber psn{0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    RegisteredProcess entry;
    if (lookupProcess(psn, &entry) != noErr) continue;  // it went away meanwhile
    if (match(entry)) {
      *found = entry;
      return true;
    }
  }
  return false;
}

bool findInstance(const std::string& bundlePath, RegisteredProcess* found) {
  return findProcessByBundlePath(bundlePath, found) == noErr;
}

// The launched process itself, or a process it started in its session (a
// wrapper script that runs the program without exec).
bool findLaunched(pid_t pid, RegisteredProcess* found) {
  return findRegistered([&](const RegisteredProcess& e) { return e.pid == pid || getsid(e.pid) == pid; },
                        found);
}

// ---- files in the runtime folder ----------------------------------------

OSStatus makeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return noErr;
  }
  return ioErr;
}

// The launch/ folder: the launch locks and the remembered failures.
OSStatus openLaunchFolder(const std::string& runtimeDir, std::string* folder) {
  *folder = runtimeDir + "/" + kLaunchFolder;
  return makeFolder(*folder);
}

// The lock is named by the bundle path's hash, as its remembered failure is
// (launch_failures.h); two paths that share a hash merely wait for each other.
// With busy, it does not wait: *busy says that another launcher holds it.
OSStatus lockLaunch(const std::string& launchDir, const std::string& bundlePath, Fd* lock,
                    bool* busy = nullptr) {
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx.lock",
                static_cast<unsigned long long>(bundlePathHash(bundlePath)));
  Fd fd(open((launchDir + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return ioErr;
  if (busy != nullptr) *busy = false;
  while (flock(fd.get(), busy != nullptr ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (busy != nullptr && errno == EWOULDBLOCK) {
      *busy = true;
      return noErr;
    }
    if (errno != EINTR) return ioErr;
  }
  *lock = std::move(fd);
  return noErr;
}

// ---- the child ------------------------------------------------------------

// Everything the child needs, made before fork: between fork and execve a
// threaded launcher may call only async-signal-safe functions.
struct ChildPlan {
  std::string exePath;
  std::string workingDir;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int devNull = -1;
  int log = -1;
  int status = -1;       // the child's end of the status socket
  int launcherEnd = -1;  // the launcher's end, which the children must not hold
};

// Moves fd above the standard descriptors, so that setting up 0, 1 and 2 in
// the child cannot overwrite it (a launcher may run with one of them closed).
Fd aboveStandard(Fd fd) {
  if (!fd.valid() || fd.get() > 2) return fd;
  return Fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// The user's home folder, from HOME or else from /etc/passwd. trvk is linked
// statically, where the C library's user lookup would need shared libraries
// at run time, so the file is read directly.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::FILE* passwd = std::fopen("/etc/passwd", "re");
  if (passwd == nullptr) return {};
  const std::string uid = std::to_string(geteuid());
  std::string home;
  char line[4096];
  while (home.empty() && std::fgets(line, sizeof line, passwd) != nullptr) {
    // name:password:uid:gid:gecos:home:shell
    std::string_view fields(line);
    std::string_view field[7];
    for (int i = 0; i < 7; ++i) {
      const std::size_t colon = fields.find(':');
      field[i] = fields.substr(0, colon);
      fields = colon == std::string_view::npos ? std::string_view() : fields.substr(colon + 1);
    }
    if (field[2] == uid) home = std::string(field[5]);
  }
  std::fclose(passwd);
  return home;
}

// Only what an application needs: the request's CGI variables stay with the
// request, which hands them over in the event.
std::vector<std::string> cleanEnvironment(const std::string& runtimeDir, const std::string& bundlePath,
                                          bool newInstance) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr && *path != '\0' ? path : kDefaultPath));
  if (std::string home = homeFolder(); !home.empty()) env.push_back("HOME=" + home);
  // TRVK_DEVELOPMENT: trvk's own development setting, from its environment
  // (never a request's), for the SDKs' error pages.
  for (const char* name : {"LANG", "LC_ALL", "TRVK_DEVELOPMENT"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back(std::string(kRuntimeDirVariable) + "=" + runtimeDir);
  env.push_back(std::string(kBundlePathVariable) + "=" + bundlePath);
  // The dump folder this trvk writes to: a resident responder's own setting,
  // which no request's variables carry, for an application that reports on it.
  env.push_back(std::string(kDumpFolderVariable) + "=" + dumpFolderPath());
  if (newInstance) env.push_back(std::string(kNewInstanceVariable) + "=1");
  return env;
}

[[noreturn]] void childFails(int status, std::int32_t stage) {
  std::int32_t message[2] = {stage, errno};
  (void)!send(status, message, sizeof message, MSG_NOSIGNAL);
  _exit(127);
}

void closeInheritedDescriptors(int keep) {
  // Close-on-exec rather than closed, so that the status socket lasts until
  // execve and then goes like everything else above 2.
  if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 1 << 20) limit = 1 << 20;
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The new process: waits until the launcher watches it, then becomes the
// application. Async-signal-safe calls only.
[[noreturn]] void runChild(const ChildPlan& plan) {
  char go = 0;
  ssize_t n;
  do {
    n = recv(plan.status, &go, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(0);  // the launcher went away: launch nothing

  if (setsid() < 0) childFails(plan.status, kStageSetUp);
  if (dup2(plan.devNull, 0) < 0 || dup2(plan.devNull, 1) < 0 || dup2(plan.log, 2) < 0) {
    childFails(plan.status, kStageSetUp);
  }
  if (chdir(plan.workingDir.c_str()) != 0) childFails(plan.status, kStageSetUp);
  closeInheritedDescriptors(plan.status);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  execve(plan.exePath.c_str(), plan.argv.data(), plan.envp.data());
  childFails(plan.status, kStageExec);
}

// The intermediate child: starts the new process and exits at once, so that
// the new process is nobody's child here and never waits as a zombie.
[[noreturn]] void runIntermediate(const ChildPlan& plan) {
  close(plan.launcherEnd);
  pid_t pid = fork();
  if (pid == 0) runChild(plan);
  std::int32_t message = pid > 0 ? std::int32_t(pid) : -std::int32_t(errno);
  (void)!send(plan.status, &message, sizeof message, MSG_NOSIGNAL);
  _exit(0);
}

OSStatus execFailure(std::int32_t stage, std::int32_t err) {
  if (stage != kStageExec) return kLSUnknownErr;
  switch (err) {
    case EACCES:
    case EPERM:
      return kLSNoLaunchPermissionErr;
    case ENOEXEC:
    case ENOENT:
    case ENOTDIR:
    case ELIBBAD:
    case EISDIR:
      return kLSNotAnApplicationErr;
    case ENOMEM:
    case E2BIG:
      return memFullErr;
    default:
      return kLSUnknownErr;
  }
}

ssize_t recvMessage(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// A started process: its pid, a pidfd that turns readable when it exits,
// and the launcher's end of the status socket.
struct Started {
  pid_t pid = 0;
  Fd pidfd;
  Fd status;
};

OSStatus startChild(ChildPlan& plan, Started* started) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return kLSUnknownErr;
  Fd mine = aboveStandard(Fd(pair[0]));
  Fd theirs = aboveStandard(Fd(pair[1]));
  if (!mine.valid() || !theirs.valid()) return kLSUnknownErr;
  plan.status = theirs.get();
  plan.launcherEnd = mine.get();

  pid_t intermediate = fork();
  if (intermediate < 0) return kLSUnknownErr;
  if (intermediate == 0) runIntermediate(plan);
  theirs.reset();

  std::int32_t pid = 0;
  ssize_t n = recvMessage(mine.get(), &pid, sizeof pid);
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != ssize_t(kPidMessageSize) || pid <= 0) return kLSUnknownErr;

  // The new process waits for the go byte, so it is surely the process this
  // pid names when the pidfd is made.
  started->pid = pid;
  started->pidfd.reset(int(syscall(SYS_pidfd_open, pid, 0)));
  char go = 1;
  if (send(mine.get(), &go, 1, MSG_NOSIGNAL) != 1) return kLSApplicationExitedErr;
  started->status = std::move(mine);
  return noErr;
}

bool processExited(const Started& started) {
  if (started.pidfd.valid()) {
    pollfd p{started.pidfd.get(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  return kill(started.pid, 0) != 0 && errno == ESRCH;
}

// Signals the process group that the started process leads (setsid made it
// the leader of its session and group), and the process itself through its
// pidfd, in case it left the group.
void signalStarted(const Started& started, int sig) {
  kill(-started.pid, sig);
  if (started.pidfd.valid()) syscall(SYS_pidfd_send_signal, started.pidfd.get(), sig, nullptr, 0);
}

bool startedGroupGone(const Started& started) {
  return processExited(started) && kill(-started.pid, 0) != 0 && errno == ESRCH;
}

// Ends a started process that did not register, with all it started in its
// group: SIGTERM, then SIGKILL to whatever is left after kEndGraceMs. A copy
// left running would hold its resources for good, and each later request
// would start one more.
void endStarted(const Started& started) {
  using Clock = std::chrono::steady_clock;
  signalStarted(started, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kEndGraceMs);
  while (Clock::now() < deadline) {
    if (startedGroupGone(started)) return;
    pollfd watch{started.pidfd.get(), POLLIN, 0};
    poll(&watch, 1, kRegistrationPollMs);
  }
  signalStarted(started, SIGKILL);
}

// Reads what the status socket holds: the failure a child reported, else
// noErr (also when execve succeeded, which closes the socket).
OSStatus readStatus(Started& started) {
  if (!started.status.valid()) return noErr;
  pollfd p{started.status.get(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return noErr;
  std::int32_t message[2] = {0, 0};
  ssize_t n = recvMessage(started.status.get(), message, sizeof message);
  if (n == ssize_t(kFailureMessageSize)) return execFailure(message[0], message[1]);
  if (n <= 0) started.status.reset();
  return noErr;
}

// Waits until the started process registers; noErr and its entry, or why not.
OSStatus awaitRegistration(Started& started, RegisteredProcess* entry) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLaunchTimeoutMs);
  for (;;) {
    if (findLaunched(started.pid, entry)) return noErr;
    if (OSStatus err = readStatus(started); err != noErr) return err;
    if (processExited(started)) {
      // A failure report is written before the child exits.
      if (OSStatus err = readStatus(started); err != noErr) return err;
      return findLaunched(started.pid, entry) ? noErr : kLSApplicationExitedErr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kLSLaunchInProgressErr;
    pollfd watch[2] = {{started.pidfd.get(), POLLIN, 0}, {started.status.get(), POLLIN, 0}};
    poll(watch, 2, int(left < kRegistrationPollMs ? left : kRegistrationPollMs));
  }
}

// Whether a launch of this version of bundlePath failed moments ago
// (launch_failures.h).
bool failedMomentsAgo(const std::string& launchDir, const std::string& bundlePath,
                      const ExecutableVersion& version) {
  LaunchFailureRecord record;
  return recallLaunchFailure(launchDir, bundlePath, &record) == noErr &&
         launchFailureStands(record, version, unixTimeMs());
}

// The failures that started a process and lost it: each later request would
// start it again, so they are always remembered.
bool startedAndFailed(OSStatus err) {
  return err == kLSApplicationExitedErr || err == kLSLaunchInProgressErr;
}

// The failures that lie in the file itself. Found before or at execve, they
// cost little, and without an instance to fall back on each request reports
// its own; with one, they are remembered too, since every request would
// otherwise try the broken file again before it is served.
bool faultOfTheFile(OSStatus err) {
  return err == kLSNotAnApplicationErr || err == kLSNoLaunchPermissionErr ||
         err == kLSNoExecutableErr;
}

// Forks the application (launch_services.h): its standard error goes to its
// log in the runtime folder.
OSStatus startForked(const std::string& runtimeDir, const std::string& bundlePath, const Executable& exe,
                     bool newInstance, Started* started) {
  Fd devNull = aboveStandard(Fd(open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!devNull.valid()) return ioErr;
  Fd log;
  if (OSStatus err = openApplicationLog(runtimeDir, bundlePath, &log); err != noErr) return err;
  log = aboveStandard(std::move(log));
  if (!log.valid()) return ioErr;

  ChildPlan plan;
  plan.exePath = exe.path;
  plan.workingDir = exe.workingDir;
  plan.envStrings = cleanEnvironment(runtimeDir, bundlePath, newInstance);
  plan.argv = {plan.exePath.data(), nullptr};
  for (std::string& s : plan.envStrings) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  plan.devNull = devNull.get();
  plan.log = log.get();
  return startChild(plan, started);
}

// Where systemd runs, the service manager starts the application as a unit
// of its own (unit_launch.h). *asked is false when it does not here; then the
// launcher forks.
OSStatus startAsUnit(const std::string& runtimeDir, const std::string& bundlePath, bool newInstance,
                     bool* asked, Started* started) {
  UnitLaunchRequest request;
  request.bundlePath = bundlePath;
  request.runtimeDir = runtimeDir;
  request.dumpDir = dumpFolderPath();
  const char* path = std::getenv("PATH");
  request.path = path != nullptr && *path != '\0' ? path : kDefaultPath;
  if (const char* lang = std::getenv("LANG")) request.lang = lang;
  if (const char* lcAll = std::getenv("LC_ALL")) request.lcAll = lcAll;
  request.newInstance = newInstance;
  std::string unitName;
  return requestUnitLaunch(request, asked, &started->pid, &started->pidfd, &unitName);
}

// Launches bundlePath and waits for its registration. keepsPrevious: an
// instance of the version before serves while this one starts, and when it
// fails.
OSStatus launch(const std::string& runtimeDir, const std::string& launchDir,
                const std::string& bundlePath, bool newInstance, bool keepsPrevious,
                ProcessSerialNumber* outPSN) {
  using Clock = std::chrono::steady_clock;
  Executable exe;
  const OSStatus located = resolveExecutable(bundlePath, &exe);
  // The version that is started is the one a failure is remembered for; one
  // that cannot be read is remembered for none.
  ExecutableVersion version;
  const bool versioned = !exe.path.empty() && readExecutableVersion(exe.path, &version) == noErr;
  if (versioned && failedMomentsAgo(launchDir, bundlePath, version)) return kLSRecentLaunchFailedErr;
  const auto remember = [&](OSStatus err, std::int64_t waitedMs) {
    if (versioned && (startedAndFailed(err) || (keepsPrevious && faultOfTheFile(err)))) {
      rememberLaunchFailure(launchDir, bundlePath,
                            {unixTimeMs(), OSErr(err), waitedMs, version});
    }
  };
  if (located != noErr) {
    remember(located, 0);
    return located;
  }
  Started started;
  bool asUnit = false;
  if (OSStatus err = startAsUnit(runtimeDir, bundlePath, newInstance, &asUnit, &started); err != noErr) {
    remember(err, 0);
    return err;
  }
  if (!asUnit) {
    if (OSStatus err = startForked(runtimeDir, bundlePath, exe, newInstance, &started); err != noErr) {
      remember(err, 0);
      return err;
    }
  }
  const Clock::time_point began = Clock::now();
  RegisteredProcess entry;
  const OSStatus err = awaitRegistration(started, &entry);
  if (err == kLSLaunchInProgressErr) endStarted(started);
  if (err != noErr) {
    // The requests waiting for the lock learn of it there, instead of each
    // waiting the time-out out again or starting the broken version again.
    remember(err, err == kLSLaunchInProgressErr
                      ? kLaunchTimeoutMs
                      : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began)
                            .count());
    return err;
  }
  forgetLaunchFailure(launchDir, bundlePath);
  *outPSN = entry.psn;
  return noErr;
}

// Whether the instance of the version before still takes requests.
bool stillServes(const RegisteredProcess& previous) {
  RegisteredProcess now;
  return lookupProcess(previous.psn, &now) == noErr && !isRetiring(now);
}

}  // namespace

OSStatus LSOpenApplication(const LSApplicationParameters* appParams, ProcessSerialNumber* outPSN) {
  if (appParams == nullptr || appParams->application == nullptr || outPSN == nullptr) return paramErr;
  const std::string& bundlePath = appParams->application->path;
  if (bundlePath.empty()) return fnfErr;
  if (bundlePath.front() != '/') return paramErr;
  const bool newInstance = (appParams->flags & kLSLaunchNewInstance) != 0;

  // A running instance is found without the lock or the launch/ folder
  // (the registry's search checks the runtime folder itself); only a
  // request that may launch takes them, and looks again under the lock.
  RegisteredProcess running;
  if (!newInstance && findInstance(bundlePath, &running)) {
    *outPSN = running.psn;
    return noErr;
  }

  std::string runtimeDir;
  std::string why;
  if (OSErr err = openRuntimeDir(&runtimeDir, &why); err != noErr) return err;

  std::string launchDir;
  if (OSStatus err = openLaunchFolder(runtimeDir, &launchDir); err != noErr) return err;
  if (newInstance) return launch(runtimeDir, launchDir, bundlePath, true, false, outPSN);

  // An instance of the version before a deploy serves until the new version
  // has registered: the requests that find another one starting are sent to
  // it, and so are those after a launch of the new version that failed.
  RegisteredProcess previous;
  const bool hasPrevious = findPreviousVersion(bundlePath, &previous) == noErr;
  const auto keepPrevious = [&](OSStatus result, bool elsewhere) {
    *outPSN = previous.psn;
    if (appParams->outcome != nullptr) {
      appParams->outcome->newVersionResult = result;
      appParams->outcome->launchingElsewhere = elsewhere;
      appParams->outcome->previousPid = previous.pid;
    }
    return OSStatus(noErr);
  };

  // One launcher at a time per application, from the look for an instance
  // until the new one has registered: concurrent requests start one instance.
  Fd lock;
  if (hasPrevious) {
    bool busy = false;
    if (OSStatus err = lockLaunch(launchDir, bundlePath, &lock, &busy); err != noErr) return err;
    if (busy) return keepPrevious(kLSLaunchInProgressErr, true);
  } else if (OSStatus err = lockLaunch(launchDir, bundlePath, &lock); err != noErr) {
    return err;
  }
  if (findInstance(bundlePath, &running)) {
    *outPSN = running.psn;
    return noErr;
  }
  const OSStatus err = launch(runtimeDir, launchDir, bundlePath, false, hasPrevious, outPSN);
  if (err != noErr && hasPrevious && stillServes(previous)) return keepPrevious(err, false);
  return err;
}

}  // namespace trvk
