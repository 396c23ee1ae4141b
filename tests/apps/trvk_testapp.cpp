// trvk_testapp: an application whose answer the request chooses, for the
// end-to-end tests. The query text ('kfor') names the mode as mode=NAME;
// arguments are name=value pairs joined by '&', taken as they stand (nothing
// is URL-decoded), the first of a name counting.
//
//   mode=echo               (also without a mode) the echo example's answer: a
//                           complete response whose body is the event as JSON
//   mode=env                the environment as the SDK reads it, as JSON:
//                           {"environment": [[NAME, VALUE], ...] in order,
//                            "env": {NAME: env(NAME), ...} for every name}
//   mode=exit               exit(3) without replying
//   mode=noresult           a reply without a direct object
//   mode=error              the handler throws; the reply carries 'errn'
//   mode=sleep&ms=N         sleep N ms (at most kMaxSleepMs), then as echo
//   mode=status&code=N      a complete response with status N (100-999) and
//                           a short text/plain body; with &upstream=1 it also
//                           carries "X-Upstream-Status: ok", a header whose
//                           name merely ends in Status
//   mode=redirect           "302 Found" with Location: /x and an empty body
//   mode=long               a 'long' direct object, 123456789
//   mode=scpt               a 'scpt' direct object of kScriptBytes
//   mode=stay               as echo, and keep running even as a new instance
//   mode=big&n=N            N bytes (at most kMaxBigBytes) of the values 0 to
//                           255 repeated, as a body for trvk to wrap
//   mode=text[&type=T]      Reply::page of kLookalike, as text/html or as
//                           the content type T (taken as it stands)
//   mode=digest             "<length> <FNV-1a 64 of the body, 16 hex digits>",
//                           so a large upload is checked without sending it back
//   mode=gather&n=N&ms=M    waits (at most M ms) until N requests are in the
//                           handler at once: "met" when they were, else
//                           "alone"; shows that workers run side by side
//   mode=version[&ms=N]     "version <inode> pid <pid>": the inode that the
//                           application file had when this process started (a
//                           deploy by rename gives a new one), after N ms
//   mode=parent[&ms=N]      "pid <pid> parent <ppid>", after N ms: which member
//                           of a process group answered, and its group's pid
//   mode=count              "ran <N> pid <pid>": how often the handler has run
//                           in this process, this request included (a request
//                           the SDK answered itself never reaches it)
//
// Started, it reads its options from the file "<bundle path>.options"
// beside the application, when there is one: "workers=N", "maxRequests=N",
// "processes=N", "maxResidentBytes=N", "retireGraceMs=N", "idleTimeoutMs=N",
// "frameTimeoutMs=N", one a line;
// with "recordCalls=1" every request that reaches the handler adds the line
// "<query> <body length>" to "<bundle path>.calls".
//
// Any other mode, or a number that is missing or out of range, answers with
// an error reply naming it.
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <charconv>
#include <fstream>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>

#include "sdk/event_json.h"
#include "sdk/trvk_app.h"

namespace {

using trvk::sdk::Reply;
using trvk::sdk::Request;
using trvk::sdk::Response;

// Longer than trvk's 300-second wait, so a test can see it give up.
constexpr long kMaxSleepMs = 600000;
// A quarter of the largest frame the transport carries, and no more memory
// than a test machine spares for one answer.
constexpr long kMaxBigBytes = 256L << 20;
// Not a real compiled script: bytes of every kind, a NUL and high bytes
// among them, to show they arrive unconverted.
constexpr std::string_view kScriptBytes{"FasdUAS\0\x01\x02\xbd\xff script", 19};
// A page that reads like a complete response of its own, which must reach
// the client as the body of the one Reply::page makes.
constexpr std::string_view kLookalike = "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nnot a redirect";

// The value of the first argument called name in the query text.
std::optional<std::string_view> argument(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<long> number(std::string_view query, std::string_view name, long low, long high) {
  const std::optional<std::string_view> text = argument(query, name);
  if (!text) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The application file's inode as the process found it on starting.
const unsigned long long startInode = [] {
  struct stat st {};
  const char* bundle = std::getenv("TRVK_BUNDLE_PATH");
  return bundle != nullptr && stat(bundle, &st) == 0 ? static_cast<unsigned long long>(st.st_ino)
                                                     : 0ULL;
}();

Reply echo(const Request& request) {
  return Response::status(200, "OK")
      .header("Content-Type", "application/json")
      .body(trvk::sdk::describeEvent(request, long(getpid())));
}

Reply environment(const Request& request) {
  std::string out = "{\"environment\": [";
  std::string lookup;
  std::set<std::string_view> named;  // each name once in the object
  for (const trvk::sdk::EnvEntry& e : request.environment()) {
    if (&e != &request.environment().front()) out.append(", ");
    out.push_back('[');
    trvk::sdk::appendJsonBytes(&out, e.name);
    out.append(", ");
    trvk::sdk::appendJsonBytes(&out, e.value);
    out.push_back(']');
    if (!named.insert(e.name).second) continue;
    if (!lookup.empty()) lookup.append(", ");
    trvk::sdk::appendJsonBytes(&lookup, e.name);
    lookup.append(": ");
    trvk::sdk::appendJsonBytes(&lookup, request.env(e.name).value_or(""));
  }
  out.append("], \"env\": {").append(lookup).append("}}");
  return Response::status(200, "OK").header("Content-Type", "application/json").body(out);
}

Reply badArgument(std::string_view what) {
  return Reply::error(trvk::paramErr, "trvk_testapp: " + std::string(what));
}

const char* reasonFor(long code) {
  switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

Reply big(long size) {
  std::string bytes(std::size_t(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 256);
  return Reply::wrapped(std::move(bytes));
}

Reply digest(std::string_view body) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : body) hash = (hash ^ std::uint8_t(byte)) * 0x100000001b3ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return Reply::page(std::to_string(body.size()) + " " + hex);
}

std::atomic<std::uint64_t> handlerRuns{0};

Reply answer(const Request& request, trvk::sdk::Application* app) {
  const std::uint64_t runs = ++handlerRuns;
  const std::string_view query = request.query();
  const std::string_view mode = argument(query, "mode").value_or("echo");
  if (mode == "echo") return echo(request);
  if (mode == "count")
    return Reply::page("ran " + std::to_string(runs) + " pid " + std::to_string(getpid()));
  if (mode == "env") return environment(request);
  if (mode == "exit") std::exit(3);
  if (mode == "noresult") return Reply::none();
  if (mode == "error") throw std::runtime_error("trvk_testapp: mode=error asks for a failure");
  if (mode == "sleep") {
    const std::optional<long> ms = number(query, "ms", 0, kMaxSleepMs);
    if (!ms) return badArgument("mode=sleep needs ms=0.." + std::to_string(kMaxSleepMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    return echo(request);
  }
  if (mode == "status") {
    const std::optional<long> code = number(query, "code", 100, 999);
    if (!code) return badArgument("mode=status needs code=100..999");
    Response response = Response::status(int(*code), reasonFor(*code));
    if (argument(query, "upstream") == "1") response.header("X-Upstream-Status", "ok");
    return response.header("Content-Type", "text/plain")
        .body("status " + std::to_string(*code) + "\n");
  }
  if (mode == "redirect") return Response::status(302, "Found").header("Location", "/x");
  if (mode == "long") {
    // Integers travel big-endian.
    constexpr std::uint32_t kValue = 123456789;
    return Reply::typed(trvk::typeSInt32, {char(kValue >> 24), char(kValue >> 16),
                                           char(kValue >> 8), char(kValue)});
  }
  if (mode == "scpt") return Reply::typed(trvk::typeScript, std::string(kScriptBytes));
  if (mode == "stay") {
    app->stayResident();
    return echo(request);
  }
  if (mode == "text") {
    const std::optional<std::string_view> type = argument(query, "type");
    return type ? Reply::page(kLookalike, *type) : Reply::page(kLookalike);
  }
  if (mode == "big") {
    const std::optional<long> size = number(query, "n", 0, kMaxBigBytes);
    if (!size) return badArgument("mode=big needs n=0.." + std::to_string(kMaxBigBytes));
    return big(*size);
  }
  if (mode == "digest") return digest(request.body());
  if (mode == "gather") {
    static std::atomic<long> inHandler = 0;
    const std::optional<long> n = number(query, "n", 1, 64);
    const std::optional<long> ms = number(query, "ms", 0, kMaxSleepMs);
    if (!n || !ms) return badArgument("mode=gather needs n=1..64 and ms");
    ++inHandler;
    bool met = false;
    for (long i = 0; i <= *ms / 10 && !met; ++i) {
      met = inHandler.load() >= *n;
      if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stay until the others have seen the count too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    --inHandler;
    return Reply::page(met ? "met" : "alone");
  }
  if (mode == "parent") {
    const std::optional<long> ms = number(query, "ms", 0, kMaxSleepMs);
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    return Reply::page("pid " + std::to_string(getpid()) + " parent " + std::to_string(getppid()));
  }
  if (mode == "version") {
    const std::optional<long> ms = number(query, "ms", 0, kMaxSleepMs);
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    return Reply::page("version " + std::to_string(startInode) + " pid " +
                       std::to_string(getpid()));
  }
  return badArgument("unknown mode " + std::string(mode));
}

}  // namespace

// Where each call is recorded, when the options ask for it.
std::string gCallLog;

void recordCall(const Request& request) {
  if (gCallLog.empty()) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  std::ofstream log(gCallLog, std::ios::app);
  log << request.query() << ' ' << request.body().size() << '\n';
}

// The options file beside the application; unknown lines are ignored.
trvk::sdk::AppOptions readOptions() {
  trvk::sdk::AppOptions options;
  const std::string bundle = trvk::sdk::chooseBundlePath(options);
  std::ifstream file(bundle + ".options");
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const long long value = std::atoll(line.c_str() + equals + 1);
    if (name == "workers") options.workers = int(value);
    if (name == "processes") options.processes = int(value);
    if (name == "maxRequests") options.maxRequests = std::uint64_t(value);
    if (name == "maxResidentBytes") options.maxResidentBytes = std::uint64_t(value);
    if (name == "retireGraceMs") options.retireGraceMs = int(value);
    if (name == "idleTimeoutMs") options.idleTimeoutMs = int(value);
    if (name == "frameTimeoutMs") options.frameTimeoutMs = int(value);
    if (name == "recordCalls" && value == 1) gCallLog = bundle + ".calls";
  }
  return options;
}

int main() {
  trvk::sdk::Application* self = nullptr;
  trvk::sdk::Application app(
      [&self](const Request& request) {
        recordCall(request);
        return answer(request, self);
      },
                             readOptions());
  self = &app;
  return app.run();
}
