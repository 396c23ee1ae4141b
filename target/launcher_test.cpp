// The launcher against a process list and a Launch Services of the test's own;
// bundle locations become paths through the real File Manager.
#include "target/launcher.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/dump_entry_check.h"
#include "tests/support/files.h"

#include "diag/dump_log.h"
#include "platform/runtime_dir.h"
#include "platform/scratch_dir.h"

namespace trvk {
namespace {

using trvk::testing::readFile;

// One running process: its number and the bundle location it hands out, or
// none when locationErr is set.
struct FakeProcess {
  // The walk finds its place in the list by this number alone, so numbers in one list have to
  // differ: a repeated one would lead fakeGetNextProcess back to the entry behind its first
  // holder, again and again.
  std::uint32_t low;
  std::string bundlePath;
  // A process with an error here is still handed out by the walk; only its bundle location fails,
  // which makes getPSNofApp go on to the next one.
  OSStatus locationErr = noErr;
};

// The fakes are free functions, so what they answer with and what they record lives here and
// outlasts a test. SetUp puts all of it back except gLastFailure, which the fake does not read
// while gLastFailureErr is fnfErr.
std::vector<FakeProcess> gProcesses;
std::set<std::string> gExisting;  // paths that FSPathMakeRef knows
// An OSStatus, wider than the OSErr the launcher cuts it down to, so that a test can give a value
// whose low 16 bits are 0.
OSStatus gLaunchErr = noErr;
int gLaunches = 0;
LSApplicationParameters gLaunchParams;
std::string gLaunchedPath;
// Differs from the numbers the tests list as running (10, 11, 42), so a result tells a launched
// process from a found one.
constexpr std::uint32_t kLaunchedLow = 777;
// fnfErr stands for no remembered failure; with noErr the fake hands out gLastFailure.
OSErr gLastFailureErr = fnfErr;
LaunchFailureRecord gLastFailure;
std::string gLastFailurePath;
LaunchOutcome gOutcome;  // what the launch tells beyond its result

// Processes in list order; the walk is in the vector's order.
OSErr fakeGetNextProcess(ProcessSerialNumber* psn) {
  // kNoProcess starts at the front of the list; any other number continues behind the entry that
  // holds it.
  std::size_t next = 0;
  if (psn->lowLongOfPSN != kNoProcess) {
    while (next < gProcesses.size() && gProcesses[next].low != psn->lowLongOfPSN) ++next;
    // Steps from the matched entry to its successor. For a number not in the list the loop has
    // already stopped at size(), so this makes size() + 1, which is why the test below is >= and
    // not ==.
    ++next;
  }
  // The end of the list leaves *psn at the last process handed out. myLaunchApplication therefore
  // sets it back to no process between a failed search and the launch.
  if (next >= gProcesses.size()) return procNotFound;
  *psn = ProcessSerialNumber{0, gProcesses[next].low};
  return noErr;
}

// Looks up by the low half only, as the walk gives a high half of 0 throughout. On an error the
// location is left untouched.
OSStatus fakeBundleLocation(const ProcessSerialNumber* psn, FSRef* location) {
  for (const FakeProcess& p : gProcesses) {
    if (p.low != psn->lowLongOfPSN) continue;
    if (p.locationErr != noErr) return p.locationErr;
    location->path = p.bundlePath;
    return noErr;
  }
  return procNotFound;
}

// Hands the path back unchanged as the reference, so for ordinary paths the launched path equals
// the requested one. The launcher passes null for the last argument, which is ignored here.
OSStatus fakePathMakeRef(const char* path, FSRef* ref, bool*) {
  // An item that became a link to a place outside after target resolution.
  if (std::string_view(path) == "/apps/Swapped.acgi") {
    // Answered ahead of the look into gExisting, so this path resolves in each test without being
    // listed there.
    ref->path = "/outside/Evil.acgi";
    return noErr;
  }
  if (gExisting.count(path) == 0) return fnfErr;
  ref->path = path;
  return noErr;
}

// Records the call and answers with gLaunchErr. The process number and the outcome are filled in
// on a failure too; the launcher looks at the outcome only after noErr.
OSStatus fakeOpenApplication(const LSApplicationParameters* params, ProcessSerialNumber* psn) {
  ++gLaunches;
  gLaunchParams = *params;
  // The path is copied out during the call because the application and outcome pointers kept in
  // gLaunchParams point to locals of myLaunchApplication and dangle once it returns. Tests may
  // read the other members, but not follow these two.
  gLaunchedPath = params->application ? params->application->path : "";
  *psn = ProcessSerialNumber{0, kLaunchedLow};
  if (params->outcome != nullptr) *params->outcome = gOutcome;
  return gLaunchErr;
}

// Notes the path it was asked for, so a test can check that the launcher looks the failure up
// under the path of the reference it tried to launch.
OSErr fakeLastLaunchFailure(const std::string& bundlePath, LaunchFailureRecord* record) {
  gLastFailurePath = bundlePath;
  if (gLastFailureErr == noErr) *record = gLastFailure;
  return gLastFailureErr;
}

class LauncherTest : public ::testing::Test {
 protected:
  // The table tests also call this by hand at the start of each row. Whatever a row changes, in
  // the fakes' state, in services or in the dump file, has to be reset here or it leaks into the
  // next row.
  void SetUp() override {
    gProcesses.clear();
    gExisting = {"/apps/Tool.acgi", "/apps/Other.acgi", "/apps/folder"};
    gLaunchErr = noErr;
    gLaunches = 0;
    gLaunchParams = LSApplicationParameters{};
    gLaunchedPath.clear();
    gOutcome = LaunchOutcome{};
    // Built anew each time, so a member that a row sets to null is back for the next one.
    // Designated initializers have to follow the order of the members' declaration; members not
    // named take their defaults.
    services = Services{
        .fsPathMakeRef = fakePathMakeRef,
        .fsRefMakePath = FSRefMakePath,
        .getNextProcess = fakeGetNextProcess,
        .getProcessBundleLocation = fakeBundleLocation,
        .lsOpenApplication = fakeOpenApplication,
        .lastLaunchFailure = fakeLastLaunchFailure,
    };
    gLastFailureErr = fnfErr;
    gLastFailurePath.clear();
    // Takes the path the launcher's entries go to and removes the file, so a test can compare the
    // whole dump. A failed remove is ignored, as there may be no file yet.
    dumpPath = DumpLog(dumpFolderPath()).filePath();
    std::remove(dumpPath.c_str());
  }
  void TearDown() override { std::remove(dumpPath.c_str()); }

  // With no file the text has to come out empty: the rows that expect no entry compare it with "".
  std::string dump() const { return readFile(dumpPath); }

  // Builds the state as the launch step receives it from target resolution: an owned path buffer
  // and the two mode flags. pathRefused and specialItem keep their defaults unless a test sets
  // them.
  RequestState request(const std::string& path, bool newInstance, bool reuseRunning) {
    RequestState state;
    state.appPathSize = path.size() + kPathSpare;
    state.appPath = std::make_unique<char[]>(state.appPathSize);
    // Copies the NUL as well, so kPathSpare has to be at least 1 for the buffer to hold it.
    std::memcpy(state.appPath.get(), path.c_str(), path.size() + 1);
    state.newInstance = newInstance;
    state.reuseRunning = reuseRunning;
    return state;
  }

  Services services{};
  std::string dumpPath;
};

TEST_F(LauncherTest, SearchTakesTheFirstProcessWhoseBundlePathMatchesExactly) {
  // 6 bytes of folder and 256 of name make 262, more than the search's buffer of 256 takes. The
  // first 255 bytes of it, cut out with substr below, are the longest path that fits with its NUL.
  const std::string tooLong = "/apps/" + std::string(kBundlePathBufferSize, 'x');
  struct Case {
    const char* name;
    std::vector<FakeProcess> processes;
    std::string appPath;
    OSErr result;
    // Looked at only when result is noErr; the 0 in the other rows is a filler.
    std::uint32_t foundLow;
  } cases[] = {
      {"match", {{10, "/apps/Other.acgi"}, {11, "/apps/Tool.acgi"}}, "/apps/Tool.acgi", noErr, 11},
      {"first match wins",
       {{10, "/apps/Tool.acgi"}, {11, "/apps/Tool.acgi"}},
       "/apps/Tool.acgi",
       noErr,
       10},
      {"no match ends the walk", {{10, "/apps/Other.acgi"}}, "/apps/Tool.acgi", procNotFound, 0},
      {"empty list", {}, "/apps/Tool.acgi", procNotFound, 0},
      {"letter case counts", {{10, "/apps/tool.acgi"}}, "/apps/Tool.acgi", procNotFound, 0},
      {"trailing slash counts", {{10, "/apps/Tool.acgi/"}}, "/apps/Tool.acgi", procNotFound, 0},
      {"a prefix is no match", {{10, "/apps/Tool.acgiX"}}, "/apps/Tool.acgi", procNotFound, 0},
      {"no location is passed over",
       {{10, "", procNotFound}, {11, "/apps/Tool.acgi"}},
       "/apps/Tool.acgi",
       noErr,
       11},
      {"a path that does not fit is passed over",
       {{10, tooLong}, {11, "/apps/Tool.acgi"}},
       "/apps/Tool.acgi",
       noErr,
       11},
      {"a path of 256 bytes is never found", {{10, tooLong}}, tooLong, procNotFound, 0},
      {"255 bytes still fit",
       {{10, tooLong.substr(0, kBundlePathBufferSize - 1)}},
       tooLong.substr(0, kBundlePathBufferSize - 1),
       noErr,
       10},
  };
  for (const Case& c : cases) {
    gProcesses = c.processes;
    // The search runs from *psn on, so each row has to start at no process to see the whole list.
    ProcessSerialNumber psn{0, kNoProcess};
    EXPECT_EQ(getPSNofApp(services, c.appPath.c_str(), &psn), c.result) << c.name;
    // After a failed search the number is merely where the walk stopped, which the launcher does
    // not use, so it is not checked.
    if (c.result == noErr) {
      EXPECT_EQ(psn.lowLongOfPSN, c.foundLow) << c.name;
    }
  }
}

// The registry's own search stands in for the walk only where it gives the
// walk's answer: same registry, both ways.
TEST_F(LauncherTest, TheRegistrySearchFindsWhatTheWalkFinds) {
  testing::ScratchDir dir;
  // Has to come before the first registration, so that the registry lies in the scratch folder and
  // the walk meets this test's entries.
  testing::ScopedEnv env(kRuntimeDirVariable, dir / "run");
  // The search compares paths byte for byte, so the expected ones are built on the real path, in
  // which no link is left. With a null buffer realpath allocates its result, hence the free below.
  char* real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string base = real;
  free(real);
  // Bundle paths of 255 bytes, which fit the walk's buffer with their NUL,
  // and of 256, which do not.
  const std::string deep = base + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  // The name fills the path up to 255 bytes: with a deep of 121 bytes it is 256 - 2 - 121 = 133
  // long, and 121 + 1 + 133 = 255. tooLong takes one byte more. deep has to stay below 254 bytes,
  // or the unsigned count would wrap; the ASSERT on fits.size() states the result it needs.
  const std::string fits = deep + "/" + std::string(kBundlePathBufferSize - 2 - deep.size(), 'f');
  const std::string tooLong = deep + "/" + std::string(kBundlePathBufferSize - 1 - deep.size(), 'l');
  ASSERT_EQ(fits.size(), kBundlePathBufferSize - 1);
  const std::string tool = base + "/Tool.acgi", other = base + "/Other.acgi";
  for (const std::string& bundle : {tool, other, fits, tooLong})
    ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0) << bundle;

  Registration registrations[5];
  // Tool is registered twice, at 1 and 3, with the path that does not fit between them: a walk
  // going on from the first has to pass over that one to reach the second.
  const std::string registered[5] = {other, tool, tooLong, tool, fits};
  for (std::size_t i = 0; i < 5; ++i) {
    // The path is reserved first and the entry published after it; the lookups below expect
    // published entries.
    ASSERT_EQ(registrations[i].reserve(registered[i]), noErr);
    ASSERT_EQ(registrations[i].publish(), noErr);
  }
  // Two sets of the real registry calls that differ in findProcessByBundlePath alone. With it null
  // getPSNofApp walks the list, so any difference between the answers comes from the search.
  Services walk = services;
  walk.fsRefMakePath = FSRefMakePath;
  walk.getNextProcess = GetNextProcess;
  walk.getProcessBundleLocation = GetProcessBundleLocation;
  walk.findProcessByBundlePath = nullptr;
  Services fast = walk;
  fast.findProcessByBundlePath = findProcessByBundlePath;

  const ProcessSerialNumber firstTool = registrations[1].entry().psn;
  struct Case {
    const char* name;
    std::string appPath;
    // Where the search starts. For a number other than no process getPSNofApp walks even when it
    // has the registry search, as that one answers from the start only.
    ProcessSerialNumber from;
    OSErr result;
    ProcessSerialNumber found;
  } cases[] = {
      {"first of two", tool, {0, kNoProcess}, noErr, firstTool},
      {"from a number on, the walk goes on", tool, firstTool, noErr,
       registrations[3].entry().psn},
      {"another application", other, {0, kNoProcess}, noErr, registrations[0].entry().psn},
      {"255 bytes are found", fits, {0, kNoProcess}, noErr, registrations[4].entry().psn},
      {"256 bytes never are", tooLong, {0, kNoProcess}, procNotFound, {}},
      {"not running", base + "/Gone.acgi", {0, kNoProcess}, procNotFound, {}},
  };
  for (const Case& c : cases) {
    for (const Services* way : {&walk, &fast}) {
      // A fresh copy for each way, because getPSNofApp moves the number it is given.
      ProcessSerialNumber psn = c.from;
      EXPECT_EQ(getPSNofApp(*way, c.appPath.c_str(), &psn), c.result)
          << c.name << (way == &fast ? " (registry search)" : " (walk)");
      if (c.result == noErr) {
        EXPECT_EQ(psn, c.found) << c.name << (way == &fast ? " (registry search)" : " (walk)");
      }
    }
  }
}

TEST_F(LauncherTest, LaunchModeDecidesSearchAndFlags) {
  struct Case {
    const char* name;
    int newInstance;
    int reuseRunning;
    bool running;
    int launches;
    // The two values differ by 0x80000, the bit that kLSLaunchNewInstance adds to the defaults and
    // kLSLaunchDontSwitch. The row that finds a running process launches nothing, so its 0 is not
    // compared.
    LSLaunchFlags flags;
    // 42 means the running process was taken, kLaunchedLow that a launch was made. Rows with a
    // running process that still expect kLaunchedLow show that no search took place.
    std::uint32_t low;
  } cases[] = {
      {"applet found running", 0, 1, true, 0, 0, 42},
      {"applet not running", 0, 1, false, 1, 0x201, kLaunchedLow},
      {"applet without reuse is not searched", 0, 0, true, 1, 0x201, kLaunchedLow},
      {"new instance is never searched", 1, 1, true, 1, 0x80201, kLaunchedLow},
      {"new instance without reuse", 1, 0, false, 1, 0x80201, kLaunchedLow},
      {"any nonzero value is true", 7, 9, true, 1, 0x80201, kLaunchedLow},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.running) gProcesses = {{42, "/apps/Tool.acgi"}};
    // A number left over from elsewhere: myLaunchApplication has to overwrite both halves before
    // it searches, or the walk would look for a process 5 and end at once.
    ProcessSerialNumber psn{5, 5};
    EXPECT_EQ(myLaunchApplication(services, "/apps/Tool.acgi", &psn, c.newInstance,
                                  c.reuseRunning),
              noErr)
        << c.name;
    EXPECT_EQ(psn, (ProcessSerialNumber{0, c.low})) << c.name;
    EXPECT_EQ(gLaunches, c.launches) << c.name;
    // Without a launch gLaunchParams still holds what SetUp put there, so there is nothing to
    // compare.
    if (c.launches != 0) {
      EXPECT_EQ(gLaunchParams.flags, c.flags) << c.name;
      EXPECT_EQ(gLaunchParams.version, 0) << c.name;
      EXPECT_EQ(gLaunchedPath, "/apps/Tool.acgi") << c.name;
      EXPECT_EQ(gLaunchParams.asyncLaunchRefCon, nullptr) << c.name;
      EXPECT_EQ(gLaunchParams.environment, nullptr) << c.name;
      EXPECT_EQ(gLaunchParams.argv, nullptr) << c.name;
      EXPECT_EQ(gLaunchParams.initialEvent, nullptr) << c.name;
    }
    // A successful launch logs nothing here because the default outcome reports no failed new
    // version.
    EXPECT_EQ(dump(), "") << c.name;
  }
}

// The walk passes process 10 and ends with procNotFound. That result must not reach the caller: it
// only means a launch is needed, and the launch's own error is what comes back.
TEST_F(LauncherTest, FailedSearchStartsTheLaunchFromNoProcess) {
  gProcesses = {{10, "/apps/Other.acgi"}};
  gLaunchErr = kLSNotAnApplicationErr;
  ProcessSerialNumber psn{5, 5};
  EXPECT_EQ(myLaunchApplication(services, "/apps/Tool.acgi", &psn, 0, 1), kLSNotAnApplicationErr);
  EXPECT_EQ(gLaunches, 1);
}

TEST_F(LauncherTest, LaunchFailuresTellMissingFromUnlaunchableAndLogBothEntries) {
  // What target resolution found about the path.
  enum Mark { kNoMark, kRefused, kSpecial };
  struct Case {
    const char* name;
    std::string path;
    OSStatus launchErr;
    Mark mark;
    // The HTTP status of the failure; 0 marks a row whose launch succeeds.
    int status;
    // 0 where the request ends before Launch Services is asked: a path without a reference, a
    // refused path or a special item.
    int launches;
    // The whole dump file, so the order of the entries counts and an extra one fails the row.
    std::string dump;
  } cases[] = {
      {"names nothing", "/apps/Gone.acgi", noErr, kNoMark, 404, 0,
       "Error: bad application path: /apps/Gone.acgi\nError: Can not launch: /apps/Gone.acgi\n"},
      {"empty path", "", noErr, kNoMark, 404, 0,
       "Error: bad application path: \nError: Can not launch: \n"},
      {"not an application", "/apps/folder", kLSNotAnApplicationErr, kNoMark, 502, 1,
       "Error: Can't open application: /apps/folder\n"
       "Error: launch result -10811, no application: a plain folder, a special file, or a file "
       "the system cannot execute (no #! line and no binary format it knows, or a #! interpreter "
       "that does not exist): /apps/folder\n"
       "Error: Can not launch: /apps/folder\n"},
      {"not executable", "/apps/Tool.acgi", kLSNoLaunchPermissionErr, kNoMark, 502, 1,
       "Error: Can't open application: /apps/Tool.acgi\n"
       "Error: launch result -10826, not executable: add the execute bit (chmod +x) for trvk's "
       "user: /apps/Tool.acgi\n"
       "Error: Can not launch: /apps/Tool.acgi\n"},
      {"exited before registering", "/apps/Tool.acgi", kLSApplicationExitedErr, kNoMark, 502, 1,
       "Error: Can't open application: /apps/Tool.acgi\n"
       "Error: launch result -10828, it exited before it registered: its output says why, under "
       "systemd in the journal (journalctl TRVK_BUNDLE_PATH=<its bundle path>), else in <escaped "
       "path>.log in /var/log/trvk or in the runtime folder's logs/: /apps/Tool.acgi\n"
       "Error: Can not launch: /apps/Tool.acgi\n"},
      {"a result without a meaning of its own", "/apps/Tool.acgi", -1234, kNoMark, 502, 1,
       "Error: Can't open application: /apps/Tool.acgi\n"
       "Error: launch result -1234: /apps/Tool.acgi\n"
       "Error: Can not launch: /apps/Tool.acgi\n"},
      // Only the low 16 bits of a result count.
      {"a result whose low bits are 0 is success", "/apps/Tool.acgi", 0x10000, kNoMark, 0, 1, ""},
      {"refused path is never launched", "/apps/Tool.acgi", noErr, kRefused, 404, 0,
       "Error: Can not launch: /apps/Tool.acgi\n"},
      {"special item is never launched", "/apps/Tool.acgi", noErr, kSpecial, 502, 0,
       "Error: Can't open application: /apps/Tool.acgi\n"
       "Error: launch result -10811, no application: a plain folder, a special file, or a file "
       "the system cannot execute (no #! line and no binary format it knows, or a #! interpreter "
       "that does not exist): /apps/Tool.acgi\n"
       "Error: Can not launch: /apps/Tool.acgi\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    gLaunchErr = c.launchErr;
    // Asks for a new instance, which keeps the search out of the way: each row goes straight to
    // the path and the launch.
    RequestState state = request(c.path, true, false);
    // Set by hand, as target resolution is not run here. The step looks at these marks before it
    // calls anything, so gLaunchErr plays no part in the marked rows.
    state.pathRefused = c.mark == kRefused;
    state.specialItem = c.mark == kSpecial;
    const StepResult failed = launchApplicationStep(state, services);
    if (c.status == 0) {
      EXPECT_FALSE(failed) << c.name;
      EXPECT_EQ(state.psn, (ProcessSerialNumber{0, kLaunchedLow})) << c.name;
    } else {
      ASSERT_TRUE(failed) << c.name;
      EXPECT_EQ(failed->message, kMsgCouldNotLaunch) << c.name;
      EXPECT_EQ(failed->status.code, c.status) << c.name;
    }
    EXPECT_EQ(gLaunches, c.launches) << c.name;
    EXPECT_EQ(dump(), c.dump) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump())) << c.name;
  }
}

// A launch that waited out its time-out, or that was not tried because one
// just before it had, says so between the two usual entries; any other
// failure gives its result code and what it means there.
TEST_F(LauncherTest, TimedOutAndRecentlyFailedLaunchesSayWhy) {
  // These two entries frame each row's dump; the row's own explanation has to stand between them.
  const std::string open = "Error: Can't open application: /apps/Tool.acgi\n";
  const std::string step = "Error: Can not launch: /apps/Tool.acgi\n";
  const struct {
    const char* name;
    OSStatus launchErr;
    // What the lookup of the earlier failure returns. It matters only after
    // kLSRecentLaunchFailedErr; for other results the launcher explains the code without a lookup.
    OSErr recordErr;
    // Time of the failure in ms, its result and the ms waited. The time is cut to whole seconds,
    // so 1700000000000 and 1700000000999 both read 22:13:20. A time-out shows its wait in seconds
    // (30000 / 1000 = 30), an exit in ms (42).
    LaunchFailureRecord record;
    bool withLookup;
    std::string why;
  } cases[] = {
      {"timed out", kLSLaunchInProgressErr, fnfErr, {}, true,
       "Error: did not register within 30 s and was ended: /apps/Tool.acgi\n"},
      {"after a time-out", kLSRecentLaunchFailedErr, noErr,
       {1700000000000, kLSLaunchInProgressErr, 30000, {}}, true,
       "Error: not launched again, as the launch at 2023-11-14 22:13:20 UTC did not register "
       "within 30 s and was ended (tried again 5 s after it): /apps/Tool.acgi\n"},
      {"after another failure", kLSRecentLaunchFailedErr, noErr,
       {1700000000999, kLSUnknownErr, 0, {}}, true,
       "Error: not launched again, as the launch at 2023-11-14 22:13:20 UTC failed with result "
       "-10810 (tried again 5 s after it): /apps/Tool.acgi\n"},
      {"after an exit", kLSRecentLaunchFailedErr, noErr,
       {1700000000999, kLSApplicationExitedErr, 42, {}}, true,
       "Error: not launched again, as the launch at 2023-11-14 22:13:20 UTC exited 42 ms after "
       "it started, before it registered (tried again 5 s after it): /apps/Tool.acgi\n"},
      {"record gone meanwhile", kLSRecentLaunchFailedErr, fnfErr, {}, true,
       "Error: not launched again, as a launch failed less than 5 s ago: /apps/Tool.acgi\n"},
      {"no way to read it", kLSRecentLaunchFailedErr, noErr, {}, false,
       "Error: not launched again, as a launch failed less than 5 s ago: /apps/Tool.acgi\n"},
      {"other failures give their result and its meaning", kLSNoExecutableErr, fnfErr, {}, true,
       "Error: launch result -10827, a bundle without its executable: put an executable "
       "Contents/MacOS/<name> in it, named as the bundle without its extension: "
       "/apps/Tool.acgi\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    gLaunchErr = c.launchErr;
    gLastFailureErr = c.recordErr;
    gLastFailure = c.record;
    // Comes after SetUp, which has just put the lookup back. Without it the launcher has to fall
    // back to the general wording, although recordErr is noErr in that row.
    if (!c.withLookup) services.lastLaunchFailure = nullptr;
    // Reuse is asked for, but the process list is empty, so the search fails and the launch is
    // reached.
    RequestState state = request("/apps/Tool.acgi", false, true);
    const StepResult failed = launchApplicationStep(state, services);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->status.code, 502) << c.name;
    EXPECT_EQ(dump(), open + c.why + step) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump())) << c.name;
    // The lookup has to ask for the path of the reference, the one the launch was tried with.
    if (c.launchErr == kLSRecentLaunchFailedErr && c.withLookup) {
      EXPECT_EQ(gLastFailurePath, "/apps/Tool.acgi") << c.name;
    }
  }
}

// After a deploy, the instance of the version before answers when the new
// version is not there; only the request whose launch of it failed says so,
// as the others would repeat it hundreds of times a second.
TEST_F(LauncherTest, TheVersionBeforeServingIsReportedByTheRequestWhoseLaunchFailed) {
  // The tail shared by the entries of this test; its pid is the previousPid that the rows set in
  // their outcome.
  const std::string kept = "; the instance of the version before (pid 4242) serves on: /apps/Tool.acgi\n";
  const struct {
    const char* name;
    // The new version's result, whether another request is launching it, and the pid of the
    // instance that serves on. The launch itself returns noErr in each row.
    LaunchOutcome outcome;
    OSErr recordErr;
    // Used for the wording only when it can be read and its error equals the outcome's. Otherwise
    // the entry is made from the code alone: a time-out then shows the launcher's limit of 30 s,
    // and the note about not launching again is left out.
    LaunchFailureRecord record;
    std::string entry;  // empty: none
  } cases[] = {
      {"the current version", {}, fnfErr, {}, ""},
      {"it exited", {kLSApplicationExitedErr, false, 4242}, noErr,
       {1700000000000, kLSApplicationExitedErr, 35, {}},
       "Error: the new version exited 35 ms after it started, before it registered (not launched "
       "again for 5 s)" + kept},
      {"it timed out, the record unread", {kLSLaunchInProgressErr, false, 4242}, fnfErr, {},
       "Error: the new version did not register within 30 s and was ended" + kept},
      {"not executable", {kLSNoLaunchPermissionErr, false, 4242}, fnfErr, {},
       "Error: the new version failed with result -10826, not executable: add the execute bit "
       "(chmod +x) for trvk's user" + kept},
      {"failed moments ago", {kLSRecentLaunchFailedErr, false, 4242}, noErr,
       {1700000000000, kLSApplicationExitedErr, 35, {}}, ""},
      {"another request launches it", {kLSLaunchInProgressErr, true, 4242}, fnfErr, {}, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    gOutcome = c.outcome;
    gLastFailureErr = c.recordErr;
    gLastFailure = c.record;
    RequestState state = request("/apps/Tool.acgi", false, true);
    // The request succeeds although the new version failed: the instance of the version before
    // answers it, and the dump entry is the sole sign.
    EXPECT_FALSE(launchApplicationStep(state, services)) << c.name;
    EXPECT_EQ(state.psn.lowLongOfPSN, kLaunchedLow) << c.name;
    EXPECT_EQ(dump(), c.entry) << c.name;
    EXPECT_TRUE(trvk::testing::everyEntryHasItsKind(dump())) << c.name;
  }
}

// One failedAt is used for all three calls, so the last one also shows that a success sets it back
// to kNone from the kCannotOpen before it.
TEST_F(LauncherTest, FailedLaunchNamesTheOperationThatFailed) {
  LaunchFailure failedAt = LaunchFailure::kNone;
  ProcessSerialNumber psn;
  // newInstance is 1 in these calls, so no search runs and the result is that of the path or the
  // launch.
  EXPECT_EQ(myLaunchApplication(services, "/apps/Gone", &psn, 1, 0, &failedAt), fnfErr);
  EXPECT_EQ(failedAt, LaunchFailure::kBadPath);

  gLaunchErr = kLSNoExecutableErr;
  EXPECT_EQ(myLaunchApplication(services, "/apps/folder", &psn, 1, 0, &failedAt),
            kLSNoExecutableErr);
  EXPECT_EQ(failedAt, LaunchFailure::kCannotOpen);

  gLaunchErr = noErr;
  EXPECT_EQ(myLaunchApplication(services, "/apps/folder", &psn, 1, 0, &failedAt), noErr);
  EXPECT_EQ(failedAt, LaunchFailure::kNone);
}

// Every code the launcher gives has a meaning to show (docs/launching.md's
// table); a code of no launch has none.
TEST(LaunchResultMeaningTest, EveryLaunchResultHasOne) {
  // The list is kept by hand: a code added to the switch in launchResultMeaning is checked only
  // once it is named here as well.
  for (const OSErr code : {paramErr, fnfErr, permErr, kLSNotAnApplicationErr,
                           kLSNoLaunchPermissionErr, kLSNoExecutableErr, kLSApplicationExitedErr,
                           kLSLaunchInProgressErr, kLSRecentLaunchFailedErr,
                           kRuntimeFolderNotTrusted, ioErr, memFullErr, kLSUnknownErr,
                           kNotLaunchedAsRootErr}) {
    EXPECT_FALSE(launchResultMeaning(code).empty()) << code;
  }
  // Both fall to the switch's default, whose empty text makes the launcher leave out the comma and
  // the meaning behind the code.
  EXPECT_TRUE(launchResultMeaning(noErr).empty());
  EXPECT_TRUE(launchResultMeaning(errAETimeout).empty());
}

// The reference is the path that is launched: on a confined site one that
// lies outside the roots is never launched, whatever target resolution saw.
TEST_F(LauncherTest, AConfinedSiteLaunchesNoReferenceOutsideItsRoots) {
  // Takes each path as its own real path, so the check against the roots does not depend on
  // whether /apps or /outside exists on this machine.
  services.realPath = [](const char* path, std::string* real) -> OSErr {
    *real = path;
    return noErr;
  };
  const SiteSettings confined = readSiteSettings("/apps", nullptr);
  // Neither a new instance nor reuse is asked for, so no search runs and the request goes straight
  // to the reference and its check.
  RequestState swapped = request("/apps/Swapped.acgi", false, false);
  const StepResult refused = launchApplicationStep(swapped, services, confined);
  ASSERT_TRUE(refused.has_value());
  // 404 and not 502: the check reports kBadPath, so the answer is the same as for a path that
  // names nothing.
  EXPECT_EQ(refused->status.code, 404);
  EXPECT_EQ(refused->message, kMsgCouldNotLaunch);
  EXPECT_EQ(gLaunches, 0);
  // The entry names both the path asked for and the one it led to. The usual "Can't open" entry is
  // missing because Launch Services was not asked.
  EXPECT_EQ(dump(),
            "Error: outside the document roots: /apps/Swapped.acgi (real path "
            "/outside/Evil.acgi)\nError: Can not launch: /apps/Swapped.acgi\n");

  // The same settings let a reference under /apps through, so the refusal above comes from the
  // place it leads to and not from confinement as such.
  RequestState inside = request("/apps/Tool.acgi", false, false);
  EXPECT_FALSE(launchApplicationStep(inside, services, confined).has_value());
  EXPECT_EQ(gLaunches, 1);
  // Default settings confine nothing. The same swapped path is launched, and what reaches Launch
  // Services is the reference's path, not the one in the request.
  RequestState unconfined = request("/apps/Swapped.acgi", false, false);
  EXPECT_FALSE(launchApplicationStep(unconfined, services, SiteSettings{}).has_value());
  EXPECT_EQ(gLaunchedPath, "/outside/Evil.acgi");
}

}  // namespace
}  // namespace trvk
