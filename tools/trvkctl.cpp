#include "tools/trvkctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "diag/dump_log.h"
#include "events/request_event.h"
#include "platform/app_log.h"
#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/launch_failures.h"
#include "platform/file_manager.h"
#include "platform/runtime_dir.h"
#include "platform/services.h"
#include "platform/site_config.h"
#include "target/launcher.h"
#include "tools/instance_report.h"
#include "text/utc_time.h"
#include "tools/trvkctl_commands.h"

namespace trvk::ctl {
namespace {

// --- Small readers ---------------------------------------------------------

template <typename T>
bool parseDecimal(std::string_view text, T* value) {
  // from_chars accepts a leading minus for signed types, so the first character must be a digit
  // before it is called; "-5" is thus refused here rather than read as a negative pid.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // Both tests are needed: ec catches overflow, as with 4294967296 for a 32-bit value, and the end
  // pointer catches trailing text, as with "12x", where from_chars succeeds after the 12. In the
  // second case *value has already been written, so it means something only after true.
  return ec == std::errc() && end == text.data() + text.size();
}

// Pads to two places for formatAge, which passes remainders from 0 to 59: 5 gives "05" and 42
// gives "42". A negative value would come out as "0-5", so callers must keep it at 0 or more.
std::string twoDigits(long long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// --- The runtime folder -------------------------------------------------------

// The live registered applications in order of serial number.
OSErr liveApplications(std::vector<RegisteredProcess>* apps) {
  apps->clear();
  // The walk starts from kNoProcess, and GetNextProcess moves psn on in place, so the same
  // variable is both the cursor and the number found.
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err = noErr;
  while ((err = GetNextProcess(&psn)) == noErr) {
    RegisteredProcess entry;
    // An application can go between the step that finds its number and this lookup. It is then
    // left out and the walk continues, so one departure does not fail the whole command.
    if (lookupProcess(psn, &entry) == noErr) apps->push_back(std::move(entry));
  }
  // procNotFound is the normal end of the walk, also for an empty registry; other codes mean that
  // the list may be incomplete, and callers then discard it.
  return err == procNotFound ? noErr : err;
}

// A bundle path is a file name anyone who may write the web folder chose:
// on the terminal its control bytes show as escapes.
std::string describe(const RegisteredProcess& app) {
  return formatSerialNumber(app.psn) + " (pid " + std::to_string(app.pid) + ", " +
         escapeControlBytes(app.bundlePath) + ")";
}

// --- list ------------------------------------------------------------------------

template <typename T>
std::string orDash(const std::optional<T>& value) {
  // A missing figure prints as "-", which keeps it apart from a real 0.
  return value ? std::to_string(*value) : "-";
}

// The launch of the application that failed last, under its first line: a
// deploy's new version that did not start, while the version before serves.
void listLaunchFailure(std::FILE* out, const std::string& bundlePath) {
  LaunchFailureRecord failed;
  if (lastLaunchFailure(bundlePath, &failed) != noErr) return;
  std::fprintf(out, "%-12s version %s failed to start at %s: %s\n", "",
               formatVersion(failed.version.mtimeNs).c_str(),
               formatUtc(std::time_t(failed.failedAtMs / 1000)).value_or("-").c_str(),
               describeLaunchFailure(failed.error, failed.waitedMs).c_str());
}

int listCommand(std::FILE* out, std::FILE* err) {
  bool present = false;
  if (!runtimeFolderTrusted(err, &present)) return kExitFailed;
  std::vector<report::InstanceReport> instances;
  if (const OSErr walkErr = present ? report::reportInstances(std::time(nullptr), &instances)
                                    : noErr;
      walkErr != noErr) {
    std::fprintf(err, "trvkctl: list: the registry cannot be read (error %d)\n", walkErr);
    return kExitFailed;
  }
  if (instances.empty()) {
    std::fprintf(out, "no registered applications\n");
    return kExitOk;
  }
  std::set<std::string> failuresShown;
  std::fprintf(out, "%-12s %-8s %-8s %-7s %-5s %-7s %-20s %-8s %s\n", "PSN", "PID", "AGE",
               "SERVED", "BUSY", "RSS", "VERSION", "RETIRING", "BUNDLE");
  for (const report::InstanceReport& app : instances) {
    const std::string version = app.executableMtimeNs ? formatVersion(*app.executableMtimeNs) : "-";
    const std::string resident = app.residentBytes ? formatBytes(*app.residentBytes) : "-";
    std::fprintf(out, "%-12s %-8d %-8s %-7s %-5s %-7s %-20s %-8s %s\n",
                 formatSerialNumber(app.psn).c_str(), int(app.pid),
                 formatAge(app.ageSeconds).c_str(), orDash(app.requestsServed).c_str(),
                 orDash(app.requestsInProgress).c_str(), resident.c_str(), version.c_str(),
                 app.retiring ? "yes" : "no", escapeControlBytes(app.bundlePath).c_str());
    // A group's members on a line of their own below it.
    if (app.processes > 1) {
      std::string members;
      for (pid_t member : app.memberPids) members += " " + std::to_string(member);
      std::fprintf(out, "%-12s processes %d:%s\n", "", app.processes,
                   members.empty() ? " -" : members.c_str());
    }
    if (failuresShown.insert(app.bundlePath).second) listLaunchFailure(out, app.bundlePath);
  }
  return kExitOk;
}

// --- reload ----------------------------------------------------------------------

std::string quitApplication(const RegisteredProcess& app);

// Sends 'aevt'/'rtir' and waits until the application has left the search
// for instances (or gone). An application of an older SDK, which does not
// know the event, is asked to quit instead: either way the next request
// starts a fresh instance. An empty result means it is done; otherwise what
// went wrong. *quit tells that it was asked to quit.
std::string retireApplication(const RegisteredProcess& app, bool* quit) {
  *quit = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kReloadTimeoutSeconds);
  AppleEvent reply;
  OSErr sent = noErr;
  if (!report::sendCoreEvent(app.psn, kAERetireApplication, kReloadTimeoutSeconds, &sent,
                             &reply)) {
    return "the retire event cannot be made";
  }
  if (sent == errAETimeout) {
    return "did not answer within " + std::to_string(kReloadTimeoutSeconds) + " s";
  }
  if (sent == procNotFound || sent == connectionInvalid) return "";  // it went meanwhile
  if (sent != noErr) return "did not answer (error " + std::to_string(sent) + ")";
  if (const long code = report::replyErrorNumber(reply); code == errAEEventNotHandled) {
    *quit = true;
    return quitApplication(app);
  } else if (code != 0) {
    return "refused to retire (error " + std::to_string(code) + ")";
  }
  constexpr auto kPollInterval = std::chrono::milliseconds(10);
  for (;;) {
    RegisteredProcess entry;
    if (lookupProcess(app.psn, &entry) != noErr || isRetiring(entry)) return "";
    if (std::chrono::steady_clock::now() >= deadline) return "answered but is still in service";
    std::this_thread::sleep_for(kPollInterval);
  }
}

// --- quit ------------------------------------------------------------------------

// Waits until the registration is withdrawn or the deadline passes.
bool awaitWithdrawal(const ProcessSerialNumber& psn,
                     std::chrono::steady_clock::time_point deadline) {
  constexpr auto kPollInterval = std::chrono::milliseconds(20);
  for (;;) {
    RegisteredProcess entry;
    // Only procNotFound proves that the registration is withdrawn. Another lookup error keeps the
    // loop waiting, unlike in retireApplication, and ends in false at the deadline.
    if (lookupProcess(psn, &entry) == procNotFound) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Sends 'aevt'/'quit' and waits for the application to go. An empty result
// means it went; otherwise what went wrong.
std::string quitApplication(const RegisteredProcess& app) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kQuitTimeoutSeconds);
  AppleEvent reply;
  OSErr sent = noErr;
  if (!report::sendCoreEvent(app.psn, kAEQuitApplication, kQuitTimeoutSeconds, &sent, &reply)) {
    return "the quit event cannot be made";
  }
  if (sent == errAETimeout) {
    return "did not answer within " + std::to_string(kQuitTimeoutSeconds) + " s";
  }
  if (sent == noErr) {
    if (const long code = report::replyErrorNumber(reply); code != 0) {
      return "refused to quit (error " + std::to_string(code) + ")";
    }
  } else if (sent != procNotFound && sent != connectionInvalid) {
    return "did not answer (error " + std::to_string(sent) + ")";
  }
  // An application that went between the walk and the send, or closed the
  // connection as it exited, has quit all the same: its registration says so.
  if (awaitWithdrawal(app.psn, deadline)) return "";
  if (sent == noErr) return "answered but is still running";
  return "did not answer (error " + std::to_string(sent) + ")";
}

// The applications one target names; none when it names none.
std::vector<RegisteredProcess> matchTarget(const QuitTarget& target,
                                           const std::vector<RegisteredProcess>& apps) {
  // Works on the snapshot taken by targetsCommand and keeps its order. A bundle path can match
  // several entries, since instances of one application share it.
  std::vector<RegisteredProcess> found;
  switch (target.kind) {
    case QuitTarget::Kind::kSerialNumber:
      for (const RegisteredProcess& app : apps) {
        if (app.psn == target.psn) found.push_back(app);
      }
      break;
    case QuitTarget::Kind::kPid:
      for (const RegisteredProcess& app : apps) {
        if (app.pid == target.pid) found.push_back(app);
      }
      break;
    case QuitTarget::Kind::kBundlePath: {
      // Registrations hold canonical paths; a path that no longer names a
      // file is compared as it was written.
      std::string wanted = target.bundlePath;
      FSRef ref;
      // The file system's own form of the path replaces the typed one, so a path written through a
      // symbolic link can still match. On failure wanted stays as typed, which lets a bundle that
      // was deleted while its application runs still be named.
      if (FSPathMakeRef(wanted.c_str(), &ref, nullptr) == noErr) wanted = ref.path;
      for (const RegisteredProcess& app : apps) {
        if (app.bundlePath == wanted) found.push_back(app);
      }
      break;
    }
  }
  return found;
}

// The serial number decides identity. If 0.16 has pid 4242, then "quit 0.16 4242" names it twice,
// and this check leaves it one event and one line of output.
bool alreadyChosen(const std::vector<RegisteredProcess>& chosen, const RegisteredProcess& app) {
  return std::any_of(chosen.begin(), chosen.end(),
                     [&](const RegisteredProcess& c) { return c.psn == app.psn; });
}

// quit and reload: the targets, then each chosen application in turn.
int targetsCommand(std::string_view verb, const std::vector<std::string_view>& args,
                   std::FILE* out, std::FILE* err) {
  const std::string name(verb);
  const bool all = std::find(args.begin(), args.end(), "--all") != args.end();
  if (args.empty() || (all && args.size() > 1)) {
    std::fprintf(err, "trvkctl: %s wants a serial number, pid or bundle path, or --all\n",
                 name.c_str());
    return kExitUsage;
  }
  std::vector<QuitTarget> targets;
  for (std::string_view arg : args) {
    if (all) break;
    QuitTarget target;
    std::string why;
    if (!parseQuitTarget(arg, &target, &why)) {
      std::fprintf(err, "trvkctl: %s: %s\n", name.c_str(), why.c_str());
      return kExitUsage;
    }
    targets.push_back(std::move(target));
  }
  bool present = false;
  if (!runtimeFolderTrusted(err, &present)) return kExitFailed;

  std::vector<RegisteredProcess> apps;
  if (const OSErr walkErr = present ? liveApplications(&apps) : noErr; walkErr != noErr) {
    std::fprintf(err, "trvkctl: %s: the registry cannot be read (error %d)\n", name.c_str(),
                 walkErr);
    return kExitFailed;
  }
  int status = kExitOk;
  std::vector<RegisteredProcess> chosen;
  if (all) {
    chosen = apps;
    if (chosen.empty()) std::fprintf(out, "no registered applications\n");
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::vector<RegisteredProcess> found = matchTarget(targets[i], apps);
    if (found.empty()) {
      std::fprintf(err, "trvkctl: %s: no such application: %.*s\n", name.c_str(),
                   int(args[i].size()), args[i].data());
      status = kExitFailed;
    }
    for (const RegisteredProcess& app : found) {
      if (!alreadyChosen(chosen, app)) chosen.push_back(app);
    }
  }
  const bool reload = verb == "reload";
  for (const RegisteredProcess& app : chosen) {
    bool quit = !reload;
    // An instance that retires already needs nothing more.
    const bool skip = reload && isRetiring(app);
    const std::string problem = skip ? "" : reload ? retireApplication(app, &quit)
                                                   : quitApplication(app);
    if (problem.empty()) {
      std::fprintf(out, "%s: %s\n", describe(app).c_str(),
                   quit ? (reload ? "quit (it does not retire)" : "quit") : "retiring");
    } else {
      std::fprintf(err, "trvkctl: %s: %s: %s\n", name.c_str(), describe(app).c_str(),
                   problem.c_str());
      status = kExitFailed;
    }
  }
  return status;
}

// --- clean -------------------------------------------------------------------------

// The logs of the applications that run now, which clean leaves whatever
// their age.
std::set<std::string> logsInUse(bool present) {
  std::set<std::string> names;
  std::vector<RegisteredProcess> apps;
  if (present && liveApplications(&apps) == noErr) {
    for (const RegisteredProcess& app : apps) names.insert(applicationLogName(app.bundlePath));
  }
  return names;
}

int cleanCommand(std::FILE* out, std::FILE* err) {
  bool present = false;
  if (!runtimeFolderTrusted(err, &present)) return kExitFailed;
  const std::time_t now = std::time(nullptr);
  const int removed = present ? removeStaleRegistrations() : 0;
  std::fprintf(out, "removed %d stale registration%s\n", removed, removed == 1 ? "" : "s");
  const DumpCleanResult dumps = removeOldDumpFiles(dumpFolderPath(), now);
  std::fprintf(out, "removed %d old dump file%s\n", dumps.removed, dumps.removed == 1 ? "" : "s");
  std::vector<std::string> problems;
  if (!dumps.problem.empty()) problems.push_back(dumps.problem);
  int logs = 0;
  const std::set<std::string> inUse = logsInUse(present);
  for (const std::string& folder : existingLogFolders(runtimeDirPath())) {
    const LogCleanResult cleaned = removeOldLogs(folder, now, inUse);
    logs += cleaned.removed;
    if (!cleaned.problem.empty()) problems.push_back(cleaned.problem);
  }
  std::fprintf(out, "removed %d old log%s\n", logs, logs == 1 ? "" : "s");
  for (const std::string& problem : problems) std::fprintf(err, "trvkctl: clean: %s\n", problem.c_str());
  return problems.empty() ? kExitOk : kExitFailed;
}

// --- list --json, metrics -----------------------------------------------------------

// The instances as JSON, or with the recent failures as metrics. A dump
// folder that cannot be read is named on standard error and shows in the
// metrics; the instances' figures still go out.
int reportCommand(std::string_view command, bool metrics, std::FILE* out, std::FILE* err) {
  bool present = false;
  if (!runtimeFolderTrusted(err, &present)) return kExitFailed;
  const std::time_t now = std::time(nullptr);
  std::vector<report::InstanceReport> reports;
  // A runtime folder that is not there yet holds no instance: nothing to
  // read, and nothing is made.
  const OSErr walkErr = present ? report::reportInstances(now, &reports) : noErr;
  if (walkErr != noErr) {
    std::fprintf(err, "trvkctl: %.*s: the registry cannot be read (error %d)\n",
                 int(command.size()), command.data(), walkErr);
    // The metrics still go out, saying that this collection failed, so
    // that a scrape or a textfile collector sees it.
    if (!metrics) return kExitFailed;
    reports.clear();
  }
  if (!metrics) {
    std::fputs(report::renderJson(reports).c_str(), out);
    return kExitOk;
  }
  const report::FailureReport failures = report::countRecentFailures(dumpFolderPath(), now);
  const report::FailureTotals totals = report::readFailureTotals(runtimeDirPath());
  std::fputs(report::renderMetrics(reports, failures, walkErr == noErr, totals).c_str(), out);
  for (const std::string* problem : {&failures.problem, &totals.problem}) {
    if (!problem->empty()) std::fprintf(err, "trvkctl: metrics: %s\n", problem->c_str());
  }
  return walkErr == noErr ? kExitOk : kExitFailed;
}

// --- The command table -----------------------------------------------------------

int tookArguments(std::string_view command, std::string_view but, std::FILE* err) {
  std::fprintf(err, "trvkctl: %.*s takes no arguments%.*s\n", int(command.size()), command.data(),
               int(but.size()), but.data());
  return kExitUsage;
}

int runList(const std::vector<std::string_view>& args, std::FILE*, std::FILE* out,
            std::FILE* err) {
  if (args.size() == 1 && args.front() == "--json") return reportCommand("list", false, out, err);
  if (!args.empty()) return tookArguments("list", " but --json", err);
  return listCommand(out, err);
}

int runMetrics(const std::vector<std::string_view>& args, std::FILE*, std::FILE* out,
               std::FILE* err) {
  if (!args.empty()) return tookArguments("metrics", "", err);
  return reportCommand("metrics", true, out, err);
}

int runQuit(const std::vector<std::string_view>& args, std::FILE*, std::FILE* out,
            std::FILE* err) {
  return targetsCommand("quit", args, out, err);
}

int runReload(const std::vector<std::string_view>& args, std::FILE*, std::FILE* out,
              std::FILE* err) {
  return targetsCommand("reload", args, out, err);
}

int runClean(const std::vector<std::string_view>& args, std::FILE*, std::FILE* out,
             std::FILE* err) {
  if (!args.empty()) return tookArguments("clean", "", err);
  return cleanCommand(out, err);
}

int runHelp(const std::vector<std::string_view>&, std::FILE*, std::FILE* out, std::FILE*) {
  std::fprintf(out, "%.*s", int(helpText().size()), helpText().data());
  return kExitOk;
}

constexpr Command kCommands[] = {
    {"list", "list [--json]", runList},
    {"metrics", "metrics", runMetrics},
    {"quit", "quit <psn|pid|bundle-path>... | --all", runQuit},
    {"reload", "reload <psn|pid|bundle-path>... | --all", runReload},
    {"clean", "clean", runClean},
    {"send", "send <path> [--method M] [--query Q] [--body FILE|-] [--var NAME=VALUE]...",
     sendCommand},
    {"--help", "--help", runHelp},
    {"-h", "", runHelp},
    {"help", "", runHelp},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

bool runtimeFolderTrusted(std::FILE* err, bool* present) {
  RuntimeDirRefusal refusal;
  const OSErr checked =
      present != nullptr ? inspectRuntimeDirs(&refusal, present) : checkRuntimeDirs(&refusal);
  if (checked == noErr) return true;
  std::fprintf(err, "trvkctl: %s\n", describeRefusal(refusal).c_str());
  std::fprintf(err,
               "trvkctl: the runtime folder is $%s; when that is unset, the one the site file "
               "%s names, else $%s/%s when that is a private folder of this user, else "
               "/tmp/trvk-<uid>\n",
               kRuntimeDirVariable, siteConfigPath().c_str(), kXdgRuntimeDirVariable,
               kXdgRuntimeSubfolder);
  return false;
}

// trvk is handed an absolute PATH_TRANSLATED; the launcher refuses a
// relative path, so it is taken from the current folder.
std::string absolutePath(const std::string& path) {
  // The path must not be empty, since front is read unchecked. Both callers see to that:
  // parseQuitTarget passes text that holds a "/", and parseSendArguments refuses an empty path.
  if (path.front() == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  // Without a current folder the path goes back as it was, still relative, and is left for the
  // later steps to judge.
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  // The root folder is the special case: "app" there becomes "/app" instead of "//app". Parts such
  // as "." and ".." are kept as written.
  return (cwd == "/" ? "" : cwd) + "/" + path;
}

std::string formatVersion(std::int64_t mtimeNs) {
  return formatUtc(std::time_t(report::wholeSeconds(mtimeNs)), "%Y-%m-%dT%H:%M:%SZ").value_or("-");
}

// Below 1 MiB the size is rounded up to whole KiB, so 1 byte shows as 1K and only 0 shows as 0K.
// Above that it has one decimal: 1572864 gives 1.5M. The unit is chosen before rounding, so
// 1048575 bytes shows as 1024K.
std::string formatBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char text[32];
  if (bytes < kMiB) {
    std::snprintf(text, sizeof text, "%lluK", static_cast<unsigned long long>((bytes + 1023) / kKiB));
  } else if (bytes < kGiB) {
    std::snprintf(text, sizeof text, "%.1fM", double(bytes) / double(kMiB));
  } else {
    std::snprintf(text, sizeof text, "%.1fG", double(bytes) / double(kGiB));
  }
  return text;
}

// The form of the text decides the kind: a slash means a path, else a dot means a serial number,
// else it must be a pid. Nothing is looked up here, so true says only that the target is well
// formed.
bool parseQuitTarget(std::string_view text, QuitTarget* target, std::string* why) {
  *target = QuitTarget{};
  // Must come before the test for a dot, as paths often hold one. A bundle in the current folder
  // needs a slash too: "./shop.acgi" is a path, while "shop.acgi" is split at its dot and refused
  // as a serial number.
  if (text.find('/') != std::string_view::npos) {
    target->kind = QuitTarget::Kind::kBundlePath;
    target->bundlePath = absolutePath(std::string(text));
    return true;
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    std::uint32_t high = 0, low = 0;
    // The split is at the first dot and both halves must be numbers that fit 32 bits. "0.16" gives
    // high 0 and low 16; "1.2.3" fails because the low half would be "2.3".
    if (!parseDecimal(text.substr(0, dot), &high) || !parseDecimal(text.substr(dot + 1), &low)) {
      *why = "not a serial number (high.low, as list shows it): " + std::string(text);
      return false;
    }
    target->kind = QuitTarget::Kind::kSerialNumber;
    target->psn = ProcessSerialNumber{high, low};
    return true;
  }
  pid_t pid = 0;
  if (!parseDecimal(text, &pid) || pid <= 0) {
    *why = "not a serial number, pid or bundle path: " + std::string(text);
    return false;
  }
  target->kind = QuitTarget::Kind::kPid;
  target->pid = pid;
  return true;
}

// Shows the two largest units and cuts off the rest: 125 gives 2m05s, 3725 gives 1h02m and 90061
// gives 1d01h. Negative ages, possible when the clock was set back, show as 0s.
std::string formatAge(long long seconds) {
  constexpr long long kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (seconds < 0) seconds = 0;
  if (seconds < kMinute) return std::to_string(seconds) + "s";
  if (seconds < kHour) {
    return std::to_string(seconds / kMinute) + "m" + twoDigits(seconds % kMinute) + "s";
  }
  if (seconds < kDay) {
    return std::to_string(seconds / kHour) + "h" + twoDigits(seconds % kHour / kMinute) + "m";
  }
  return std::to_string(seconds / kDay) + "d" + twoDigits(seconds % kDay / kHour) + "h";
}

const std::string& usageText() {
  static const std::string text = [] {
    std::string made;
    for (const Command& command : commands()) {
      if (command.usage.empty()) continue;
      made += made.empty() ? "usage: trvkctl " : "       trvkctl ";
      made += command.usage;
      made += '\n';
    }
    return made;
  }();
  return text;
}

int runTrvkctl(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
               std::FILE* err) {
  if (args.empty()) {
    std::fputs(usageText().c_str(), err);
    return kExitUsage;
  }
  const std::string_view name = args.front();
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  for (const Command& command : commands()) {
    if (command.name != name) continue;
    if (command.run != runHelp && !takeSiteSettings(command.run == sendCommand, err))
      return kExitFailed;
    return command.run(rest, in, out, err);
  }
  std::fprintf(err, "trvkctl: unknown command '%.*s'\n%s", int(name.size()), name.data(),
               usageText().c_str());
  return kExitUsage;
}

}  // namespace trvk::ctl
