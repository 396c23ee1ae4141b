/*
 * Builds a report on each registered application from its registration, its own answer to an Apple
 * event and what /proc tells of its processes. reportInstances walks the process list and hands
 * each entry to fillInstanceReport, which takes the counts from the caller's figures when the
 * entry is the caller's own process and asks the application otherwise. A figure that can't be had
 * does not fail the report: the helpers return nothing or leave the field as it was. A single
 * process's memory size comes from its answer first and from /proc after that, while a group's is
 * summed from /proc.
 */
#include "tools/instance_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/apple_events.h"
#include "platform/event_transport.h"

namespace trvk::report {
namespace {

// --- Figures of one instance -----------------------------------------------------

// A status file is a few hundred bytes; this holds any the kernel writes.
constexpr std::size_t kMaxStatusBytes = 16 * 1024;

// A big-endian integer parameter of exactly this type and size that is not
// negative (the wire's integers are signed); absent otherwise.
std::optional<std::uint64_t> readInteger(const AppleEvent& reply, AEKeyword keyword,
                                         DescType wantedType, std::size_t wantedSize) {
  unsigned char bytes[8];
  DescType type = typeNull;
  Size size = 0;
  // The wildcard takes the parameter in the type it was sent with, so a wrong type is refused
  // below and not converted.
  if (wantedSize > sizeof bytes ||
      AEGetParamPtr(&reply, keyword, typeWildCard, &type, bytes, Size(sizeof bytes), &size) !=
          noErr ||
      type != wantedType || size != Size(wantedSize)) {
    return std::nullopt;
  }
  // A single byte is exempt, as a Boolean has no sign bit.
  if (wantedSize > 1 && (bytes[0] & 0x80) != 0) return std::nullopt;
  std::uint64_t value = 0;
  // The bytes 00 00 01 2C give 300.
  for (std::size_t i = 0; i < wantedSize; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Asks the application 'aevt'/'info' and takes what it answers.
void askInfo(const RegisteredProcess& app, InstanceReport* report) {
  AppleEvent reply;
  OSErr sent = noErr;
  // The reply is read only when the event was built, was delivered and came back without an error
  // number; otherwise the report keeps what it had.
  if (!sendCoreEvent(app.psn, kAEApplicationInfo, kInfoTimeoutSeconds, &sent, &reply) ||
      sent != noErr || replyErrorNumber(reply) != 0) {
    return;
  }
  readInfoAnswer(reply, report);
}

// The whole of a small file, at most limit bytes; absent when it cannot be
// opened or read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and O_NOFOLLOW refuses a path
  // whose last part is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t have = 0;
  // One read may give less than was asked for, so this goes on to the end of the file or to limit,
  // where a longer file is cut.
  while (have < limit) {
    const ssize_t n = read(fd, text.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  close(fd);
  text.resize(have);
  return text;
}

}  // namespace

// --- Figures ---------------------------------------------------------------------------------

long replyErrorNumber(const AppleEvent& reply) {
  char text[32];
  Size size = 0;
  if (AEGetParamPtr(&reply, keyErrorNumber, typeChar, nullptr, text, Size(sizeof text), &size) !=
          noErr ||
      size <= 0 || std::size_t(size) >= sizeof text) {
    // A reply without an error number counts as a success.
    return 0;
  }
  long value = 0;
  const auto [end, ec] = std::from_chars(text, text + size, value);
  // Text that is not a decimal number to its end, such as "12x", still counts as an error: -1.
  return ec == std::errc() && end == text + size ? value : -1;
}

// Each figure stands alone: one that is missing or of the wrong type leaves its field untouched,
// and the rest are still read.
void readInfoAnswer(const AppleEvent& reply, InstanceReport* report) {
  // 'long' fields hold at most INT32_MAX: readInteger refuses the sign bit.
  if (const auto served = readInteger(reply, keyDirectObject, typeSInt32, 4)) {
    report->requestsServed = std::int64_t(*served);
  }
  if (const auto inProgress = readInteger(reply, keyInfoInProgress, typeSInt32, 4)) {
    report->requestsInProgress = std::int64_t(*inProgress);
  }
  if (const auto workers = readInteger(reply, keyInfoWorkers, typeSInt32, 4)) {
    report->workers = int(*workers);
  }
  // A size of 0 is taken as unknown, which lets fillInstanceReport turn to /proc.
  if (const auto resident = readInteger(reply, keyInfoResidentBytes, typeSInt64, 8);
      resident && *resident > 0) {
    report->residentBytes = *resident;
  }
  // The answer can set the flag but not clear it, so what isRetiring found before stands.
  if (const auto retiring = readInteger(reply, keyInfoRetiring, typeBoolean, 1);
      retiring && *retiring != 0) {
    report->retiring = true;
  }
}

// Rounds down, where division alone rounds toward zero: -1 ns gives 0 with remainder -1, hence -1
// s.
std::int64_t wholeSeconds(std::int64_t nanoseconds) {
  constexpr std::int64_t kPerSecond = 1000000000;
  std::int64_t seconds = nanoseconds / kPerSecond;
  if (nanoseconds % kPerSecond < 0) --seconds;
  return seconds;
}

// The first VmRSS line decides, and a malformed one gives nothing. The example below gives 3328 *
// 1024 = 3407872 bytes.
std::optional<std::uint64_t> residentBytesFromStatus(std::string_view status) {
  // "VmRSS:\t    3328 kB"
  constexpr std::string_view kField = "VmRSS:", kUnit = " kB";
  while (!status.empty()) {
    const std::size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    if (line.substr(0, kField.size()) != kField) continue;
    line.remove_prefix(kField.size());
    // With nothing but blanks left, the search gives npos and min empties the line, so the number
    // fails to parse.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    std::uint64_t kib = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    const std::string_view unit(stop, std::size_t(line.data() + line.size() - stop));
    if (ec != std::errc() || unit != kUnit ||
        kib > UINT64_MAX / 1024) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

// A zombie has no VmRSS line, so its size is absent even though its status file can be read.
std::optional<std::uint64_t> residentBytes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> status =
      readSmallFile("/proc/" + std::to_string(pid) + "/status", kMaxStatusBytes);
  if (!status) return std::nullopt;
  return residentBytesFromStatus(*status);
}

InstanceReport fillInstanceReport(const RegisteredProcess& app, std::time_t now,
                                  const OwnFigures* own) {
  InstanceReport report;
  report.psn = app.psn;
  report.pid = app.pid;
  report.bundlePath = app.bundlePath;
  report.started = app.started;
  // A start time later than now, as after the clock was set back, gives age 0.
  report.ageSeconds = std::max<long long>(0, static_cast<long long>(now - app.started));
  report.executablePath = app.executablePath;
  if (!app.executablePath.empty()) report.executableMtimeNs = app.executableVersion.mtimeNs;
  report.retiring = isRetiring(app);
  if (own != nullptr && own->pid == app.pid) {
    report.requestsServed = own->requestsServed;
    report.requestsInProgress = own->requestsInProgress;
    report.workers = own->workers;
  } else {
    askInfo(app, &report);
  }
  report.processes = app.processes;
  if (app.processes > 1) {
    // The member that answered told its own size: the group's is them all.
    report.memberPids = childrenOf(app.pid);
    // The sum needs the parent's own size; without it the answered size stays. A child that can't
    // be read, perhaps because it has just ended, adds nothing. Pages the processes share count
    // once for each of them.
    std::optional<std::uint64_t> total = residentBytes(app.pid);
    for (pid_t member : report.memberPids) {
      if (const std::optional<std::uint64_t> bytes = residentBytes(member); bytes && total)
        *total += *bytes;
    }
    if (total) report.residentBytes = total;
  }
  if (!report.residentBytes) report.residentBytes = residentBytes(app.pid);
  return report;
}

// For "41 (a) b) S 7 41" the text behind the last ')' is "S 7 41", and the number after its first
// blank, 7, is the parent.
std::optional<pid_t> parentFromStat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so the fields are counted from its last ')'.
  const std::size_t close = stat.rfind(')');
  // The length check keeps close + 2 within the text, where substr would otherwise throw.
  if (close == std::string_view::npos || stat.size() < close + 4) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(blank + 1);
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data() || (end != rest.data() + rest.size() && *end != ' '))
    return std::nullopt;
  return parent;
}

// Finds direct children only, by reading the stat file of every numbered folder in /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr || pid <= 0) {
    if (proc != nullptr) closedir(proc);
    return children;
  }
  while (const dirent* item = readdir(proc)) {
    const std::string_view name(item->d_name);
    pid_t candidate = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), candidate);
    if (ec != std::errc() || end != name.data() + name.size() || candidate <= 0) continue;
    // A process may end between the listing and this read; it is then left out.
    const std::optional<std::string> stat =
        readSmallFile("/proc/" + std::string(name) + "/stat", kMaxStatusBytes);
    if (stat && parentFromStat(*stat) == pid) children.push_back(candidate);
  }
  closedir(proc);
  // readdir promises no order.
  std::sort(children.begin(), children.end());
  return children;
}

OSErr reportInstances(std::time_t now, std::vector<InstanceReport>* reports,
                      const OwnFigures* own) {
  reports->clear();
  // The walk starts from kNoProcess, and each call moves psn on to the next entry.
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err = noErr;
  while ((err = GetNextProcess(&psn)) == noErr) {
    RegisteredProcess entry;
    // An entry whose lookup fails, say because it went away since the step before, is skipped and
    // the walk goes on.
    if (lookupProcess(psn, &entry) == noErr) {
      reports->push_back(fillInstanceReport(entry, now, own));
    }
  }
  // procNotFound is the normal end of the list. After another error the reports gathered so far
  // remain in the vector.
  return err == procNotFound ? noErr : err;
}

// True means only that the event could be built and was handed over: the caller must check *sent
// before it reads reply. On false *sent is not written.
bool sendCoreEvent(const ProcessSerialNumber& psn, AEEventID id, int timeoutSeconds, OSErr* sent,
                   AppleEvent* reply) {
  AEAddressDesc target;
  AppleEvent event;
  if (createProcessTarget(psn, &target) != noErr ||
      AECreateAppleEvent(kCoreEventClass, id, &target, kAutoGenerateReturnID, kAnyTransactionID,
                         &event) != noErr) {
    return false;
  }
  *sent = AESendMessage(&event, reply, kAEWaitReply, timeoutSeconds * kTicksPerSecond);
  return true;
}

std::string formatSerialNumber(const ProcessSerialNumber& psn) {
  return std::to_string(psn.highLongOfPSN) + "." + std::to_string(psn.lowLongOfPSN);
}

}  // namespace trvk::report
