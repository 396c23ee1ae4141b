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
#include <memory>
#include <thread>

#include "core/request_state.h"
#include "diag/dump_log.h"
#include "driver/request_driver.h"
#include "events/request_event.h"
#include "output/error_response.h"
#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/executable.h"
#include "platform/file_manager.h"
#include "platform/launch_services.h"
#include "platform/runtime_dir.h"
#include "platform/services.h"
#include "platform/wire_format.h"
#include "tools/instance_report.h"

namespace trvk::ctl {
namespace {

// --- Small readers ---------------------------------------------------------

template <typename T>
bool parseDecimal(std::string_view text, T* value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string twoDigits(long long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// --- The runtime folder -------------------------------------------------------

// Every command but help works in the runtime folder; one that is not
// trusted is named with its reason before anything is tried in it.
bool runtimeFolderTrusted(std::FILE* err) {
  RuntimeDirRefusal refusal;
  if (checkRuntimeDirs(&refusal) == noErr) return true;
  std::fprintf(err, "trvkctl: %s\n", describeRefusal(refusal).c_str());
  std::fprintf(err,
               "trvkctl: the runtime folder is $%s; when that is unset, $%s/%s when that is a "
               "private folder of this user, else /tmp/trvk-<uid>\n",
               kRuntimeDirVariable, kXdgRuntimeDirVariable, kXdgRuntimeSubfolder);
  return false;
}

// The live registered applications in order of serial number.
OSErr liveApplications(std::vector<RegisteredProcess>* apps) {
  apps->clear();
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err = noErr;
  while ((err = GetNextProcess(&psn)) == noErr) {
    RegisteredProcess entry;
    if (lookupProcess(psn, &entry) == noErr) apps->push_back(std::move(entry));
  }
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
  return value ? std::to_string(*value) : "-";
}

int listCommand(std::FILE* out, std::FILE* err) {
  if (!runtimeFolderTrusted(err)) return kExitFailed;
  std::vector<report::InstanceReport> instances;
  if (const OSErr walkErr = report::reportInstances(std::time(nullptr), &instances);
      walkErr != noErr) {
    std::fprintf(err, "trvkctl: list: the registry cannot be read (error %d)\n", walkErr);
    return kExitFailed;
  }
  if (instances.empty()) {
    std::fprintf(out, "no registered applications\n");
    return kExitOk;
  }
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
  }
  return kExitOk;
}

// --- reload ----------------------------------------------------------------------

std::string quitApplication(const RegisteredProcess& app);

// Sends the application one event of the core class ('aevt'/id) and waits
// up to timeoutSeconds for its reply. False when the event cannot be made;
// otherwise *sent is the send's result.
bool sendCoreEvent(const RegisteredProcess& app, AEEventID id, int timeoutSeconds, OSErr* sent,
                   AppleEvent* reply) {
  AEAddressDesc target;
  AppleEvent event;
  if (AECreateDesc(typeProcessSerialNumber, &app.psn, Size(sizeof app.psn), &target) != noErr ||
      AECreateAppleEvent(kCoreEventClass, id, &target, kAutoGenerateReturnID, kAnyTransactionID,
                         &event) != noErr) {
    return false;
  }
  *sent = AESendMessage(&event, reply, kAEWaitReply, timeoutSeconds * kTicksPerSecond);
  return true;
}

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
  if (!sendCoreEvent(app, kAERetireApplication, kReloadTimeoutSeconds, &sent, &reply)) {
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
  if (!sendCoreEvent(app, kAEQuitApplication, kQuitTimeoutSeconds, &sent, &reply)) {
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
      if (FSPathMakeRef(wanted.c_str(), &ref, nullptr) == noErr) wanted = ref.path;
      for (const RegisteredProcess& app : apps) {
        if (app.bundlePath == wanted) found.push_back(app);
      }
      break;
    }
  }
  return found;
}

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
  if (!runtimeFolderTrusted(err)) return kExitFailed;

  std::vector<RegisteredProcess> apps;
  if (const OSErr walkErr = liveApplications(&apps); walkErr != noErr) {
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

int cleanCommand(std::FILE* out, std::FILE* err) {
  if (!runtimeFolderTrusted(err)) return kExitFailed;
  const int removed = removeStaleRegistrations();
  std::fprintf(out, "removed %d stale registration%s\n", removed, removed == 1 ? "" : "s");
  const DumpCleanResult dumps = removeOldDumpFiles(dumpFolderPath(), std::time(nullptr));
  std::fprintf(out, "removed %d old dump file%s\n", dumps.removed, dumps.removed == 1 ? "" : "s");
  if (dumps.problem.empty()) return kExitOk;
  std::fprintf(err, "trvkctl: clean: %s\n", dumps.problem.c_str());
  return kExitFailed;
}

// --- list --json, metrics -----------------------------------------------------------

// The instances as JSON, or with the recent failures as metrics. A dump
// folder that cannot be read is named on standard error and shows in the
// metrics; the instances' figures still go out.
int reportCommand(std::string_view command, bool metrics, std::FILE* out, std::FILE* err) {
  if (!runtimeFolderTrusted(err)) return kExitFailed;
  const std::time_t now = std::time(nullptr);
  std::vector<report::InstanceReport> reports;
  if (const OSErr walkErr = report::reportInstances(now, &reports); walkErr != noErr) {
    std::fprintf(err, "trvkctl: %.*s: the registry cannot be read (error %d)\n",
                 int(command.size()), command.data(), walkErr);
    return kExitFailed;
  }
  if (!metrics) {
    std::fputs(report::renderJson(reports).c_str(), out);
    return kExitOk;
  }
  const report::FailureReport failures = report::countRecentFailures(dumpFolderPath(), now);
  std::fputs(report::renderMetrics(reports, failures).c_str(), out);
  if (!failures.problem.empty()) {
    std::fprintf(err, "trvkctl: metrics: %s\n", failures.problem.c_str());
  }
  return kExitOk;
}

// --- send ---------------------------------------------------------------------------

// A body larger than this cannot travel in one event, so it is refused
// before anything is launched.
constexpr std::size_t kMaxBodyBytes = kMaxFrameBody;
constexpr std::size_t kBodyChunk = 64 * 1024;

// Variables of trvkctl's own environment that the request keeps: the
// launcher hands PATH, HOME, LANG and LC_ALL on to the application it starts,
// the runtime folder must be the one the other commands use, and a failure
// goes to the dump folder the user chose. They are not part of the request's
// CGI environment ('envt', 'env0').
constexpr const char* kKeptVariables[] = {"PATH", "HOME", "LANG", "LC_ALL", kRuntimeDirVariable,
                                          kXdgRuntimeDirVariable, kDumpFolderVariable};

// Set from the options and the path; --var may not set them.
struct OptionVariable {
  std::string_view name;
  std::string_view option;
};
constexpr OptionVariable kOptionVariables[] = {
    {"REQUEST_METHOD", "--method"},
    {"QUERY_STRING", "--query"},
    {"CONTENT_LENGTH", "--body"},
    {"PATH_TRANSLATED", "the path"},
    {kRuntimeDirVariable, "trvkctl's own environment"},
    {kXdgRuntimeDirVariable, "trvkctl's own environment"},
    {kDumpFolderVariable, "trvkctl's own environment"},
};

bool readBody(const std::string& source, std::FILE* in, std::string* body, std::string* why) {
  std::FILE* stream = in;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (source != "-") {
    file.reset(std::fopen(source.c_str(), "rb"));
    if (!file) {
      *why = "the body file " + source + " cannot be read: " + std::strerror(errno);
      return false;
    }
    stream = file.get();
  }
  body->clear();
  for (;;) {
    const std::size_t have = body->size();
    body->resize(have + kBodyChunk);
    const std::size_t n = std::fread(body->data() + have, 1, kBodyChunk, stream);
    body->resize(have + n);
    if (body->size() > kMaxBodyBytes) {
      *why = "the body is larger than " + std::to_string(kMaxBodyBytes) +
             " bytes, the most one event carries";
      return false;
    }
    if (n < kBodyChunk) break;
  }
  if (std::ferror(stream)) {
    *why = "the body cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

// The CGI environment of the request: set in the process, where the intake,
// the launcher and the event builder read it, and listed for 'envt' and 'env0'.
class RequestEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    const std::string entry = name + "=" + value;
    for (std::string& e : entries_) {
      if (e.compare(0, name.size() + 1, name + "=") == 0) {
        e = entry;
        return;
      }
    }
    entries_.push_back(entry);
  }
  // A NULL-terminated array like environ; valid while this object lives.
  char* const* list() {
    pointers_.clear();
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

void clearEnvironmentButKept() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : kKeptVariables) {
    if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
  }
  clearenv();
  for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
}

// trvk is handed an absolute PATH_TRANSLATED; the launcher refuses a
// relative path, so it is taken from the current folder.
std::string absolutePath(const std::string& path) {
  if (path.front() == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  return (cwd == "/" ? "" : cwd) + "/" + path;
}

// Why the launch of a send run by root was refused; empty when nothing was.
std::string gRefusedAsRoot;

// The owner of path as "uid 33 (www-data)"; empty when path is root's or
// cannot be looked at (the launch then fails on its own).
std::string otherOwner(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_uid == 0) return {};
  const std::string name = userNameOf(info.st_uid);
  return "uid " + std::to_string(info.st_uid) + (name.empty() ? "" : " (" + name + ")");
}

// Run by root, send starts no application that another user owns: it would
// run as root what that user (the web server's, say) may change. The
// application and the file it runs must both be root's. An instance that
// root's registry holds already runs as root and is still used.
OSStatus openApplicationAsRoot(const LSApplicationParameters* params, ProcessSerialNumber* psn) {
  if (params != nullptr && params->application != nullptr) {
    const std::string& application = params->application->path;
    std::string executable, folder;
    if (locateExecutable(application, &executable, &folder) != noErr) executable.clear();
    for (const std::string& path : {application, executable}) {
      if (path.empty()) continue;
      if (const std::string owner = otherOwner(path); !owner.empty()) {
        gRefusedAsRoot = "refused to start " + escapeControlBytes(application) + " as root: " +
                         escapeControlBytes(path) + " belongs to " + owner +
                         "; run trvkctl send as that user, with the runtime folder its "
                         "applications use";
        return kNotLaunchedAsRootErr;
      }
    }
  }
  return systemServices().lsOpenApplication(params, psn);
}

int sendCommand(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
                std::FILE* err) {
  SendRequest request;
  std::string why;
  if (!parseSendArguments(args, &request, &why)) {
    std::fprintf(err, "trvkctl: send: %s\n", why.c_str());
    return kExitUsage;
  }
  std::string body;
  if (request.body && !readBody(*request.body, in, &body, &why)) {
    std::fprintf(err, "trvkctl: send: %s\n", why.c_str());
    return kExitFailed;
  }

  clearEnvironmentButKept();
  RequestEnvironment env;
  env.set("REQUEST_METHOD", request.method.value_or(request.body ? "POST" : "GET"));
  if (request.query) env.set("QUERY_STRING", *request.query);
  if (request.body) env.set("CONTENT_LENGTH", std::to_string(body.size()));
  env.set("PATH_TRANSLATED", absolutePath(request.path));
  for (const auto& [name, value] : request.variables) env.set(name, value);
  if (!runtimeFolderTrusted(err)) return kExitFailed;

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> bodyStream(nullptr, &std::fclose);
  if (!body.empty()) {
    bodyStream.reset(fmemopen(body.data(), body.size(), "rb"));
    if (!bodyStream) {
      std::fprintf(err, "trvkctl: send: the body cannot be handed over: %s\n",
                   std::strerror(errno));
      return kExitFailed;
    }
  }
  Services services = systemServices();
  if (geteuid() == 0) services.lsOpenApplication = &openApplicationAsRoot;
  gRefusedAsRoot.clear();
  RequestState state;
  const StepResult failed =
      runSteps(state, services, env.list(), bodyStream ? bodyStream.get() : in, out);
  if (failed) deliverResult(*failed, out);
  std::fflush(out);
  if (!failed) return kExitOk;

  if (!gRefusedAsRoot.empty()) std::fprintf(err, "trvkctl: send: %s\n", gRefusedAsRoot.c_str());

  std::fprintf(err, "trvkctl: send: %d %.*s: %.*s\n", failed->status.code,
               int(failed->status.reason.size()), failed->status.reason.data(),
               int(failed->message.size()), failed->message.data());
  const std::string dump = dumpFolderPath() + "/dump_" + std::to_string(getpid()) + ".txt";
  struct stat info {};
  if (stat(dump.c_str(), &info) == 0) {
    std::fprintf(err, "trvkctl: send: the dump log %s says more\n", dump.c_str());
  }
  return kExitFailed;
}

constexpr std::string_view kUsage =
    "usage: trvkctl list [--json]\n"
    "       trvkctl metrics\n"
    "       trvkctl quit <psn|pid|bundle-path>... | --all\n"
    "       trvkctl reload <psn|pid|bundle-path>... | --all\n"
    "       trvkctl clean\n"
    "       trvkctl send <path> [--method M] [--query Q] [--body FILE|-] [--var NAME=VALUE]...\n"
    "       trvkctl --help\n";

}  // namespace

std::string formatVersion(std::int64_t mtimeNs) {
  const std::time_t seconds = std::time_t(report::wholeSeconds(mtimeNs));
  std::tm parts{};
  char text[32];
  if (gmtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "-";
  }
  return text;
}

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

bool parseQuitTarget(std::string_view text, QuitTarget* target, std::string* why) {
  *target = QuitTarget{};
  if (text.find('/') != std::string_view::npos) {
    target->kind = QuitTarget::Kind::kBundlePath;
    target->bundlePath = absolutePath(std::string(text));
    return true;
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    std::uint32_t high = 0, low = 0;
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

std::string formatSerialNumber(const ProcessSerialNumber& psn) {
  return std::to_string(psn.highLongOfPSN) + "." + std::to_string(psn.lowLongOfPSN);
}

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

bool parseSendArguments(const std::vector<std::string_view>& args, SendRequest* request,
                        std::string* why) {
  *request = SendRequest{};
  bool havePath = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (havePath) {
        *why = "one path only, and " + std::string(arg) + " is a second";
        return false;
      }
      if (arg.empty()) {
        *why = "the path is empty";
        return false;
      }
      request->path = std::string(arg);
      havePath = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // --name value, or --name=value.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    std::optional<std::string>* single = name == "--method" ? &request->method
                                         : name == "--query" ? &request->query
                                         : name == "--body"  ? &request->body
                                                             : nullptr;
    if (single == nullptr && name != "--var") {
      *why = "unknown option " + std::string(name);
      return false;
    }
    if (!value) {
      *why = std::string(name) + " wants a value";
      return false;
    }
    if (single != nullptr) {
      if (*single) {
        *why = std::string(name) + " is given twice";
        return false;
      }
      *single = std::string(*value);
      continue;
    }
    const std::size_t equals = value->find('=');
    if (equals == std::string_view::npos || equals == 0) {
      *why = "--var wants NAME=VALUE, not " + std::string(*value);
      return false;
    }
    const std::string_view varName = value->substr(0, equals);
    for (const OptionVariable& taken : kOptionVariables) {
      if (varName == taken.name) {
        *why = std::string(varName) + " is set by " + std::string(taken.option) + ", not by --var";
        return false;
      }
    }
    request->variables.emplace_back(std::string(varName), std::string(value->substr(equals + 1)));
  }
  if (!havePath) {
    *why = "the path of the application is missing";
    return false;
  }
  if (request->body && request->body->empty()) {
    *why = "--body wants a file name, or - for standard input";
    return false;
  }
  return true;
}

int runTrvkctl(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
               std::FILE* err) {
  if (args.empty()) {
    std::fprintf(err, "%.*s", int(kUsage.size()), kUsage.data());
    return kExitUsage;
  }
  const std::string_view command = args.front();
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fprintf(out, "%.*s", int(helpText().size()), helpText().data());
    return kExitOk;
  }
  if (command == "list" && rest.size() == 1 && rest.front() == "--json") {
    return reportCommand("list", false, out, err);
  }
  if ((command == "list" || command == "clean" || command == "metrics") && !rest.empty()) {
    std::fprintf(err, "trvkctl: %.*s takes no arguments%s\n", int(command.size()), command.data(),
                 command == "list" ? " but --json" : "");
    return kExitUsage;
  }
  if (command == "list") return listCommand(out, err);
  if (command == "clean") return cleanCommand(out, err);
  if (command == "metrics") return reportCommand("metrics", true, out, err);
  if (command == "quit" || command == "reload") return targetsCommand(command, rest, out, err);
  if (command == "send") return sendCommand(rest, in, out, err);
  std::fprintf(err, "trvkctl: unknown command '%.*s'\n%.*s", int(command.size()), command.data(),
               int(kUsage.size()), kUsage.data());
  return kExitUsage;
}

std::string_view helpText() {
  static constexpr std::string_view kText = R"(TRVKCTL(1)

NAME
    trvkctl - look after the applications that trvk runs

SYNOPSIS
    trvkctl list [--json]
    trvkctl metrics
    trvkctl quit <psn|pid|bundle-path>...
    trvkctl quit --all
    trvkctl reload <psn|pid|bundle-path>... | --all
    trvkctl clean
    trvkctl send <path> [--method M] [--query Q] [--body FILE|-]
                 [--var NAME=VALUE]...
    trvkctl --help

DESCRIPTION
    trvk hands each web request to a resident application, which registers
    in the runtime folder. trvkctl shows those applications, asks them to
    quit, removes the registrations of applications that died, and sends a
    request to an application exactly as trvk would.

COMMANDS
    list
        The live registered applications, one a line: the serial number
        (PSN, as high.low), the pid, the age of the registration, the
        requests served as the application reports it ("-" when it does
        not answer within 1 second, for instance while it is busy with a
        request, or does not know the question), the requests it holds
        (BUSY), its resident memory (RSS, as it reports it, else from
        /proc), the modification time of the executable it runs
        (VERSION), whether it is retiring, and the bundle path.

    list --json
        The same applications as a JSON array, one object a line, with
        the fields psn, pid, bundle, started, age_seconds,
        executable_mtime (in whole seconds of Unix time), requests_served,
        requests_in_progress, resident_bytes, retiring, executable and
        workers; a figure that cannot be had is null.

    metrics
        The same figures in the Prometheus text exposition format, labelled
        app (the bundle path) and pid, and the failure entries in this
        user's dump files written within the last hour, labelled message;
        for node_exporter's textfile collector (docs/trvkctl.md).

    quit <psn|pid|bundle-path>...
        Sends the quit event to each application named, by its serial number
        as list shows it (0.16), by its pid, or by its bundle path (any
        argument that holds a "/"; every instance of that application), and
        waits at most 5 seconds for each to answer and withdraw its
        registration. Says which did not.

    quit --all
        The same for every live registered application.

    reload <psn|pid|bundle-path>... | --all
        Retires each application named, or every one: it leaves the
        search for instances at once, so that the next request starts a
        fresh one, answers what still reaches it for a grace period, then
        quits. An application that does not know the retire event is asked
        to quit instead.

    clean
        Removes the registrations left behind by applications that died
        and this user's dump files (dump_<pid>.txt in the dump folder) last
        written more than 7 days ago, and says how many of each.

    send <path> [options]
        Runs one request the way trvk runs it for the translated path
        <path>: the same target resolution (connect endpoints, config files,
        the .trvk suffix, the .acgi launch mode), the same launch or reuse of
        a running instance, the same request event, and the reply written
        to standard output exactly as trvk writes it, or trvk's error
        response. A relative path is taken from the current folder.

        --method M        REQUEST_METHOD; POST with --body, else GET.
        --query Q         QUERY_STRING, taken as it stands (not decoded).
        --body FILE|-     the request body from FILE, or from standard
                          input for -; CONTENT_LENGTH is its size.
        --var NAME=VALUE  one more CGI variable (HTTP_COOKIE, REMOTE_ADDR,
                          DOCUMENT_ROOT, ...); may be repeated.

        The request's CGI environment ('envt', 'env0') holds exactly these
        variables and PATH_TRANSLATED, nothing of trvkctl's own environment.

ENVIRONMENT
    TRVK_RUNTIME_DIR
        The runtime folder. When unset: $XDG_RUNTIME_DIR/trvk when
        XDG_RUNTIME_DIR is a directory of the user's own closed to group and
        others, else /tmp/trvk-<uid>. It must be an absolute path to a
        directory of the user's own, closed to group and others, or every
        command but help refuses to work in it, naming its owner. Run
        trvkctl with the TRVK_RUNTIME_DIR the web server gives trvk.

    XDG_RUNTIME_DIR
        The user's session folder, as above.

EXIT STATUS
    0   done: every application quit, or send relayed the application's
        reply.
    1   something failed: an application did not answer or was not found,
        send wrote trvk's error response, the runtime folder is not
        trusted, clean could not go through the dump folder.
    2   the command line is wrong.

FILES
    <runtime>/apps/     the registrations and sockets
    <runtime>/logs/     the applications' standard error
    /tmp/trvk/dump_<pid>.txt
                        what a failed send left in the dump log
                        ($TRVK_DUMP_DIR/dump_<pid>.txt when that is set);
                        clean removes those older than 7 days
)";
  return kText;
}

}  // namespace trvk::ctl
