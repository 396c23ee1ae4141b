/*
 * Tests the launch of applications as systemd units, from the text of unit names up to whole
 * exchanges over sockets. The first tests call the escaping, encoding, decoding and planning
 * functions directly. The UnitLaunchService tests run serveUnitLaunch against exchangeUnitLaunch,
 * with recordStart in place of the real starter, so no unit is started. What the service would
 * have started is left in the global started, which SetUp resets and the tests read after the
 * service has returned. The last test needs root, because it connects from a child process that
 * has become another user.
 */
#include "platform/unit_launch.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

#include "platform/fd.h"
#include "platform/launch_services.h"

namespace trvk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- names ------------------------------------------------------------------

// Each row as `systemd-escape --path` gives it.
TEST(UnitNames, PathsAreEscapedAsSystemdEscapesThem) {
  // A slash becomes '-', so a '-' in the path itself must be written as \x2d or two paths could
  // share a name: "/a/b-c/d e" gives "a-b\x2dc-d\x20e". A dot is escaped only at the very start:
  // "/.hidden/x" begins with \x2e, while "/a/.b" keeps its dot. Repeated and trailing slashes
  // vanish, and bytes outside ASCII are escaped one by one.
  const struct {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"/var/www/html/Hello.acgi", "var-www-html-Hello.acgi"},
      {"/a/b-c/d e", "a-b\\x2dc-d\\x20e"},
      {"/.hidden/x", "\\x2ehidden-x"},
      {"/", "-"},
      {"//a//b/", "a-b"},
      {"/a/\xc3\xbc", "a-\\xc3\\xbc"},
      {"/a/.b", "a-.b"},
      {"/a/x\\y", "a-x\\x5cy"},
      {"/a/$HOME;x", "a-\\x24HOME\\x3bx"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeUnitPath(c.path), c.escaped) << c.path;
}

// True when name holds nothing but letters, digits and the punctuation systemd allows in a unit
// name; the backslash is there for the \x escapes.
bool isUnitNameText(const std::string& name) {
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char above 0x7F can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(":-_.\\", c) == nullptr) return false;
  }
  return true;
}

TEST(UnitNames, EachApplicationHasItsOwnNameWithinSystemdsLimit) {
  EXPECT_EQ(applicationUnitName("/var/www/html/Hello.acgi", 1), "trvk-app-var-www-html-Hello.acgi-1.service");
  // The same file name in two folders: two names, so two journals and two
  // sets of limits.
  EXPECT_NE(applicationUnitName("/a/Tool.acgi", 1), applicationUnitName("/b/Tool.acgi", 1));
  // The number at the end tells two instances of one application apart.
  EXPECT_NE(applicationUnitName("/a/Tool.acgi", 1), applicationUnitName("/a/Tool.acgi", 2));

  // These paths are over 300 characters before escaping, too long to be spelled out in a name. The
  // two differ only in the folder part, 'e' against 'f', so a name that merely dropped the folders
  // would be the same for both.
  const std::string deep = "/" + std::string(200, 'd') + "/" + std::string(100, 'e') + "/Tool-\xc3\xbc.acgi";
  const std::string deepOther = "/" + std::string(200, 'd') + "/" + std::string(100, 'f') + "/Tool-\xc3\xbc.acgi";
  const std::string name = applicationUnitName(deep, 12);
  EXPECT_LE(name.size(), kUnitNameMax);
  // The long form starts with "trvk-app-h" and still ends in the escaped file name and the
  // instance number, which keeps it readable in a journal.
  EXPECT_EQ(name.rfind("trvk-app-h", 0), 0u) << name;
  EXPECT_NE(name.find("-Tool\\x2d\\xc3\\xbc.acgi-12.service"), std::string::npos) << name;
  EXPECT_TRUE(isUnitNameText(name)) << name;
  EXPECT_NE(name, applicationUnitName(deepOther, 12));

  // A file name too long for any unit name is cut at a whole escape.
  const std::string longName = applicationUnitName("/srv/" + std::string(300, '-'), 1);
  EXPECT_LE(longName.size(), kUnitNameMax);
  EXPECT_TRUE(isUnitNameText(longName)) << longName;
  // tail is where "-1.service" begins. The four characters before it must be a complete \x2d; a
  // cut inside an escape would leave something like "\x2" there.
  const std::size_t tail = longName.size() - std::strlen("-1.service");
  EXPECT_EQ(longName.compare(tail - 4, 4, "\\x2d"), 0) << longName;
}

// ---- the request --------------------------------------------------------------

UnitLaunchRequest fullRequest() {
  // Fills every field, with lcAll set but empty: that is not the same as absent, and the plan must
  // keep the two apart.
  UnitLaunchRequest r;
  r.bundlePath = "/var/www/html/Hello.acgi";
  r.runtimeDir = "/run/trvk-www-data";
  r.dumpDir = "/tmp/trvk";
  r.path = "/usr/bin:/bin";
  r.lang = "C.UTF-8";
  r.lcAll = "";
  r.newInstance = true;
  return r;
}

TEST(UnitLaunchRequest, ComesThroughAsSent) {
  const UnitLaunchRequest full = fullRequest();
  EXPECT_EQ(decodeUnitLaunchRequest(encodeUnitLaunchRequest(full)), full);
  // Only the two required fields are set. The others must come back as absent, not as empty
  // strings, for the comparison to hold.
  UnitLaunchRequest least;
  least.bundlePath = "/a/B.acgi";
  least.runtimeDir = "/r";
  EXPECT_EQ(decodeUnitLaunchRequest(encodeUnitLaunchRequest(least)), least);
}

// Whatever a peer sends that is not a request of the launcher's own is no
// request: nothing else reaches the unit.
TEST(UnitLaunchRequest, RefusesWhatTheLauncherNeverSends) {
  // The s suffix makes a std::string that keeps the zero bytes; as a plain literal the text would
  // end at the first one. Each field is "name=value" closed by a zero byte.
  const std::string v = "trvk-launch=1\0"s;
  const std::string base = v + "bundle=/a/B.acgi\0runtime=/r\0"s;
  // The base must itself be accepted, otherwise the rows built on it could be refused for a reason
  // other than the one they are meant to show.
  ASSERT_TRUE(decodeUnitLaunchRequest(base));
  // Most rows break one rule each. The last one is well formed but too long: its path value alone
  // has kUnitLaunchRequestMax bytes, and the rest comes on top.
  const std::string cases[] = {
      ""s,
      "bundle=/a/B.acgi\0runtime=/r\0"s,                // no version
      "trvk-launch=2\0bundle=/a/B.acgi\0runtime=/r\0"s,  // another one
      base + "trvk-launch=1\0"s,
      v + "bundle=/a/B.acgi\0"s,                              // no runtime folder
      v + "runtime=/r\0"s,                                    // no application
      v + "bundle=B.acgi\0runtime=/r\0"s,                     // relative
      v + "bundle=/a/B.acgi\0runtime=r\0"s,
      v + "bundle=/a/B.acgi\0runtime=/r\0dump=tmp\0"s,
      base + "bundle=/bin/sh\0"s,                         // twice
      base + "exec=/bin/sh\0"s,                           // no such field
      base + "ExecStartPre=/bin/sh\0"s,
      base + "User=root\0"s,
      base + "path\0"s,                                   // no '='
      base + "new=2\0"s,
      base + "new=1\0new=1\0"s,
      v + "bundle=/a/B.acgi\nExecStart=/bin/sh\0runtime=/r\0"s,  // a control character
      v + "bundle=/a/B\x7f.acgi\0runtime=/r\0"s,
      v + "bundle=/a/\xff.acgi\0runtime=/r\0"s,               // no UTF-8
      v + "bundle=/a/\xc0\xaf.acgi\0runtime=/r\0"s,           // overlong
      v + "bundle=/a/\xed\xa0\x80.acgi\0runtime=/r\0"s,       // a surrogate
      v + "bundle=/a/\xc2\x85.acgi\0runtime=/r\0"s,           // a C1 control
      v + "bundle=/a/B.acgi\0runtime=/r"s,                    // unended
      base + "path=" + std::string(kUnitLaunchRequestMax, 'p') + "\0"s,
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(decodeUnitLaunchRequest(bytes)) << ::testing::PrintToString(bytes);
  }
}

TEST(UnitPlan, GivesTheEnvironmentOfAForkedLaunchAndNamesTheApplication) {
  const UnitPlan plan =
      unitPlanFor(fullRequest(), "/var/www/html/Hello.acgi", "/var/www/html", "www-data", "www-data", "/var/www");
  // The vectors are compared whole, so the order of the variables counts as well, and a variable
  // too many fails the test. HOME comes from the account passed in, not from the request.
  EXPECT_EQ(plan.environment, (std::vector<std::string>{
                                  "PATH=/usr/bin:/bin",
                                  "HOME=/var/www",
                                  "LANG=C.UTF-8",
                                  "LC_ALL=",
                                  "TRVK_RUNTIME_DIR=/run/trvk-www-data",
                                  "TRVK_BUNDLE_PATH=/var/www/html/Hello.acgi",
                                  "TRVK_DUMP_DIR=/tmp/trvk",
                                  "TRVK_NEW_INSTANCE=1",
                              }));
  // LC_ALL was sent empty, so it is set as "LC_ALL=" above and must not be listed here.
  EXPECT_TRUE(plan.unsetEnvironment.empty());
  UnitLaunchRequest withoutLocale = fullRequest();
  withoutLocale.lang.reset();
  withoutLocale.lcAll.reset();
  // Variables the request does not have are named for removal, so that a value from elsewhere
  // cannot stand in for them.
  EXPECT_EQ(unitPlanFor(withoutLocale, "/x", "/", "u", "g", "").unsetEnvironment,
            (std::vector<std::string>{"LANG", "LC_ALL"}));
  EXPECT_EQ(plan.syslogIdentifier, "Hello.acgi");
  EXPECT_EQ(plan.description, "trvk application /var/www/html/Hello.acgi");
  EXPECT_EQ(plan.logExtraFields, std::vector<std::string>{"TRVK_BUNDLE_PATH=/var/www/html/Hello.acgi"});
  EXPECT_EQ(plan.user, "www-data");
  EXPECT_EQ(plan.workingDir, "/var/www/html");
}

// A success must name a process: noErr with pid 0 is refused, while a failure with pid 0 and no
// unit name is a proper reply.
TEST(UnitLaunchReply, ComesThroughAndRefusesWhatIsNone) {
  OSStatus result = 0;
  pid_t pid = 0;
  std::string name;
  ASSERT_TRUE(decodeUnitLaunchReply(encodeUnitLaunchReply(noErr, 42, "trvk-app-a-1.service"), &result, &pid, &name));
  EXPECT_EQ(result, noErr);
  EXPECT_EQ(pid, 42);
  EXPECT_EQ(name, "trvk-app-a-1.service");
  EXPECT_TRUE(decodeUnitLaunchReply(encodeUnitLaunchReply(fnfErr, 0, ""), &result, &pid, &name));
  EXPECT_EQ(result, fnfErr);
  EXPECT_FALSE(decodeUnitLaunchReply("abc", &result, &pid, &name));
  EXPECT_FALSE(decodeUnitLaunchReply(encodeUnitLaunchReply(noErr, 0, ""), &result, &pid, &name));
}

// ---- the service over a socket --------------------------------------------------

// What the service handed to its starter. The starter stands in for the bus:
// it answers with this process's own pid, of which it opens a pidfd.
struct Started {
  int calls = 0;
  UnitPlan plan;
  std::string bundlePath;
};
// Global because the starter is passed as a plain function and has no other place to record to. In
// ask and askRaw it is written on the serving thread and read after the join, so it needs no lock.
Started started;

// The descriptor opened here passes to serveUnitLaunch, which closes its copy after the reply; the
// test receives a duplicate through the socket.
OSStatus recordStart(const UnitPlan& plan, const std::string& bundlePath, pid_t* pid, int* pidfd,
                     std::string* unitName) {
  ++started.calls;
  started.plan = plan;
  started.bundlePath = bundlePath;
  *pid = getpid();
  *pidfd = int(syscall(SYS_pidfd_open, getpid(), 0));
  *unitName = applicationUnitName(bundlePath, 1);
  return noErr;
}

// The pid a pidfd names, from /proc/self/fdinfo.
pid_t pidOfPidfd(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    // The line reads "Pid:", a tab and the number; atoi skips the tab. "NSpid:" does not match,
    // since the text must stand at the start of the line. A descriptor that is no pidfd has no
    // such line and gives 0.
    if (line.rfind("Pid:", 0) == 0) return pid_t(std::atoi(line.c_str() + 4));
  }
  return 0;
}

// Gives each test a fresh folder with a private runtime folder and an executable script in it, and
// two ways to put a request to the service: ask goes through the real client, askRaw sends bytes
// the client would never produce.
class UnitLaunchService : public ::testing::Test {
 protected:
  void SetUp() override {
    started = Started{};
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/trvk-unit-launch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Resolved, so that the paths the tests compare hold no symbolic link even where /tmp is one.
    folder_ = fs::canonical(pattern).string();
    runtime_ = folder_ + "/runtime";
    // The service refuses a runtime folder with any permission for group or others, hence 0700.
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    app_ = folder_ + "/Tool.acgi";
    std::ofstream(app_) << "#!/bin/sh\nexit 0\n";
    fs::permissions(app_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // lang and lcAll stay absent here.
  UnitLaunchRequest request() const {
    UnitLaunchRequest r;
    r.bundlePath = app_;
    r.runtimeDir = runtime_;
    r.dumpDir = "/tmp/trvk";
    r.path = "/usr/bin:/bin";
    return r;
  }

  // Serves one connection of a socket pair and asks on the other end.
  OSStatus ask(const UnitLaunchRequest& r, pid_t* pid, Fd* pidfd) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Fd mine(pair[0]);
    Fd service(pair[1]);
    // The client blocks until the reply comes, so the service has to run on a thread of its own.
    std::thread serving([&] { serveUnitLaunch(service.get(), recordStart); });
    std::string name;
    const OSStatus result = exchangeUnitLaunch(mine, r, pid, pidfd, &name);
    // Joined before both ends close and before the caller looks at started.
    serving.join();
    return result;
  }

  // Sends raw bytes and reads the result the service answers with.
  OSStatus askRaw(const std::string& bytes) {
    // Like ask, but without the client's encoder, which could not write these malformed requests.
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Fd mine(pair[0]);
    Fd service(pair[1]);
    std::thread serving([&] { serveUnitLaunch(service.get(), recordStart); });
    EXPECT_EQ(send(mine.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    char answer[300];
    // There is no room for control data here, so a descriptor sent along would be dropped. That
    // suits the refusals this is used for, which carry none.
    const ssize_t n = recv(mine.get(), answer, sizeof answer, 0);
    serving.join();
    OSStatus result = 0;
    pid_t pid = 0;
    std::string name;
    if (n <= 0 || !decodeUnitLaunchReply(std::string_view(answer, std::size_t(n)), &result, &pid, &name)) {
      // 1 stands for "no readable reply" and equals none of the results the tests expect.
      return 1;
    }
    return result;
  }

  std::string folder_;
  std::string runtime_;
  std::string app_;
};

TEST_F(UnitLaunchService, StartsTheExecutableItFoundItselfAndHandsBackItsProcess) {
  pid_t pid = 0;
  Fd pidfd;
  ASSERT_EQ(ask(request(), &pid, &pidfd), noErr);
  EXPECT_EQ(pid, getpid());
  ASSERT_TRUE(pidfd.valid());
  // A descriptor gets a new number when it passes through a socket, so it is checked by the
  // process it names.
  EXPECT_EQ(pidOfPidfd(pidfd.get()), getpid());
  ASSERT_EQ(started.calls, 1);
  EXPECT_EQ(started.bundlePath, app_);
  EXPECT_EQ(started.plan.execPath, app_);
  EXPECT_EQ(started.plan.workingDir, folder_);
  // Only root's account name is known beforehand; for other users it depends on the machine.
  if (getuid() == 0) {
    EXPECT_EQ(started.plan.user, "root");
  }
  EXPECT_NE(std::find(started.plan.environment.begin(), started.plan.environment.end(),
                      "TRVK_RUNTIME_DIR=" + runtime_),
            started.plan.environment.end());
}

// Every request here must fail before the starter is reached, which the count of 0 at the end
// confirms for all of them together.
TEST_F(UnitLaunchService, RefusesBeforeStartingAnything) {
  pid_t pid = 0;
  Fd pidfd;
  UnitLaunchRequest missing = request();
  missing.bundlePath = folder_ + "/Missing.acgi";
  EXPECT_EQ(ask(missing, &pid, &pidfd), fnfErr);

  UnitLaunchRequest plainFolder = request();
  // The folder exists but is no application, which must be told apart from a missing path.
  plainFolder.bundlePath = folder_;
  EXPECT_EQ(ask(plainFolder, &pid, &pidfd), kLSNotAnApplicationErr);

  // A runtime folder open to others is no launcher's own.
  ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
  // 0755 leaves 055 under the mask 077, so the folder is refused although its owner is right.
  EXPECT_EQ(ask(request(), &pid, &pidfd), kRuntimeFolderNotTrusted);
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
  UnitLaunchRequest linked = request();
  // The link leads to a folder that would pass, but the service uses lstat and sees the link
  // itself, which is no directory.
  linked.runtimeDir = folder_ + "/link";
  ASSERT_EQ(symlink(runtime_.c_str(), linked.runtimeDir.c_str()), 0);
  EXPECT_EQ(ask(linked, &pid, &pidfd), kRuntimeFolderNotTrusted);

  // The first of these has all it needs and fails only for its extra field. Decoding comes before
  // any file access, so the result is paramErr whatever the paths are.
  EXPECT_EQ(askRaw("trvk-launch=1\0bundle="s + app_ + "\0runtime="s + runtime_ + "\0ExecStartPre=/bin/sh\0"s), paramErr);
  EXPECT_EQ(askRaw("trvk-launch=1\0bundle=/bin/sh\0runtime=relative\0"s), paramErr);
  EXPECT_EQ(askRaw("bundle="s + app_ + "\0runtime="s + runtime_ + "\0"s), paramErr);  // no version
  EXPECT_EQ(started.calls, 0);
}

// A peer that is not root finds the executable only where it may look: the
// service, root itself, looks as the peer.
TEST_F(UnitLaunchService, FindsTheExecutableAsThePeerWould) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kNobody = 65534;
  // With mode 0700 and root as owner, nobody cannot enter this folder, although the copy inside
  // keeps its own permissions.
  const std::string closed = folder_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  fs::copy_file(app_, closed + "/Tool.acgi");
  // mkdtemp made the folder 0700. Others need the x bit to reach the socket, the application and
  // their runtime folder by name.
  ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);
  const std::string peersRuntime = folder_ + "/nobody";
  ASSERT_EQ(mkdir(peersRuntime.c_str(), 0700), 0);
  ASSERT_EQ(chown(peersRuntime.c_str(), kNobody, kNobody), 0);

  const std::string socketPath = folder_ + "/launch.sock";
  Fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connecting to a socket file takes write permission, which the umask may have removed at bind.
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  // Listening starts before the fork, so the child can connect even if the parent has not yet come
  // to accept.
  ASSERT_EQ(listen(listener.get(), 4), 0);

  // The peer asks for each application in turn, exiting with how many
  // results were what they should be.
  const struct {
    std::string bundle;
    std::string runtime;
    OSStatus expected;
  } cases[] = {
      {closed + "/Tool.acgi", peersRuntime, permErr},  // root could see it; nobody cannot
      {app_, runtime_, kRuntimeFolderNotTrusted},       // root's runtime folder
      {app_, peersRuntime, noErr},
  };
  // A real second process is needed: the service takes the peer's identity from SO_PEERCRED, which
  // holds the credentials at the time of connect.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user id goes last, because without root the process could no longer change its groups.
    // The child leaves by _exit so that it runs none of the test program's cleanup.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    int right = 0;
    for (const auto& c : cases) {
      // serveUnitLaunch answers one request for each connection, so every case opens a new one.
      Fd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(101);
      UnitLaunchRequest r;
      r.bundlePath = c.bundle;
      r.runtimeDir = c.runtime;
      r.path = "/bin";
      pid_t pid = 0;
      Fd pidfd;
      std::string name;
      if (exchangeUnitLaunch(s, r, &pid, &pidfd, &name) == c.expected) ++right;
    }
    // 3 when all cases came out right; 100 and 101 stand for a failed setup and cannot be mistaken
    // for a count.
    _exit(right);
  }
  // The parent serves the connections itself, one after the other, so started is filled in this
  // process.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Fd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid());
    serveUnitLaunch(connection.get(), recordStart);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), int(std::size(cases)));
  // Only the last reached the starter, as nobody, with nobody's folder.
  EXPECT_EQ(started.calls, 1);
  // The first two cases stopped before the starter, so what is recorded can only come from the
  // third.
  EXPECT_EQ(started.plan.user, "nobody");
  EXPECT_EQ(started.plan.execPath, app_);
}

}  // namespace
}  // namespace trvk
