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

#include "diag/dump_entries.h"
#include "diag/dump_log.h"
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
  if (wantedSize > sizeof bytes ||
      AEGetParamPtr(&reply, keyword, typeWildCard, &type, bytes, Size(sizeof bytes), &size) !=
          noErr ||
      type != wantedType || size != Size(wantedSize)) {
    return std::nullopt;
  }
  if (wantedSize > 1 && (bytes[0] & 0x80) != 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < wantedSize; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Asks the application 'aevt'/'info' and takes what it answers.
void askInfo(const RegisteredProcess& app, InstanceReport* report) {
  AppleEvent reply;
  OSErr sent = noErr;
  if (!sendCoreEvent(app.psn, kAEApplicationInfo, kInfoTimeoutSeconds, &sent, &reply) ||
      sent != noErr || replyErrorNumber(reply) != 0) {
    return;
  }
  readInfoAnswer(reply, report);
}

// The whole of a small file, at most limit bytes; absent when it cannot be
// opened or read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t have = 0;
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

// --- Text for JSON and the exposition format ---------------------------------------

// The length of the valid UTF-8 sequence at the start of text, 0 when it
// starts with none (overlong forms, surrogates and code points past U+10FFFF
// are invalid).
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Walks text one UTF-8 character at a time: each valid one goes through
// escape(character, out), each byte of an invalid sequence becomes U+FFFD.
template <typename Escape>
std::string escapeCharacters(std::string_view text, Escape escape) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      out += kReplacementCharacter;
      text.remove_prefix(1);
      continue;
    }
    escape(text.substr(0, length), out);
    text.remove_prefix(length);
  }
  return out;
}

// Prometheus label values: backslash, double quote and line feed escaped,
// invalid UTF-8 replaced as in JSON. The format has no escape for the other
// control bytes, and a terminal would obey them: they are shown as the dump
// log shows them (ESC as the text \x1b, its backslash escaped).
std::string labelEscape(std::string_view text) {
  return escapeCharacters(text, [](std::string_view character, std::string& out) {
    const auto byte = static_cast<unsigned char>(character.front());
    switch (character.front()) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          for (const char c : escapeControlBytes(character)) {
            if (c == '\\') out += '\\';
            out += c;
          }
        } else {
          out.append(character);
        }
    }
  });
}

template <typename T>
std::string jsonNumberOrNull(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

std::optional<std::int64_t> mtimeSeconds(const InstanceReport& report) {
  if (!report.executableMtimeNs) return std::nullopt;
  return wholeSeconds(*report.executableMtimeNs);
}

// --- The dump files --------------------------------------------------------------------

struct DumpFile {
  std::string name;
  std::time_t modified = 0;
};

// The recent dump files of this user in the folder dirFd, newest first.
bool listRecentDumpFiles(int dirFd, std::time_t since, std::vector<DumpFile>* files) {
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  while (const dirent* entry = readdir(listing)) {
    if (!isDumpFileName(entry->d_name)) continue;
    struct stat info;
    if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_mtime < since)
      continue;
    files->push_back(DumpFile{entry->d_name, info.st_mtime});
  }
  closedir(listing);
  std::sort(files->begin(), files->end(),
            [](const DumpFile& a, const DumpFile& b) { return a.modified > b.modified; });
  return true;
}

// The last kMaxDumpBytesRead bytes of one listed file, from its first whole
// line; absent when it is no longer the regular file of this user it was.
std::optional<std::string> readDumpTail(int dirFd, const std::string& name) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    return std::nullopt;
  }
  const off_t size = info.st_size;
  const off_t start = size > off_t(kMaxDumpBytesRead) ? size - off_t(kMaxDumpBytesRead) : 0;
  std::string text(kMaxDumpBytesRead, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = pread(fd, text.data() + have, text.size() - have, start + off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += std::size_t(n);
  }
  close(fd);
  text.resize(have);
  if (start > 0) {
    // The cut fell inside a line: it is not counted.
    const std::size_t lineEnd = text.find('\n');
    text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
  }
  return text;
}

void addFailure(std::string_view message, FailureReport* report) {
  for (FailureCount& count : report->counts) {
    if (count.message == message) {
      ++count.entries;
      return;
    }
  }
  report->counts.push_back(FailureCount{std::string(message), 1});
}

// The counts in the order of the table, "other" last.
void orderCounts(FailureReport* report) {
  const auto rank = [](const FailureCount& count) {
    for (std::size_t i = 0; i < std::size(kDumpEntryKinds); ++i) {
      if (kDumpEntryKinds[i].message == count.message) return i;
    }
    return std::size(kDumpEntryKinds);
  };
  std::stable_sort(report->counts.begin(), report->counts.end(),
                   [&](const FailureCount& a, const FailureCount& b) { return rank(a) < rank(b); });
}

// --- The exposition format ---------------------------------------------------------------

class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view labels, std::string_view value) {
    text_.append(name_);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
  }
  std::string take() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

std::string instanceLabels(const InstanceReport& report) {
  return "app=\"" + labelEscape(report.bundlePath) + "\",pid=\"" + std::to_string(report.pid) +
         "\"";
}

// One family with a sample for each instance that has the figure.
template <typename Figure>
void instanceFamily(Exposition* out, const std::vector<InstanceReport>& reports,
                    std::string_view name, std::string_view type, std::string_view help,
                    Figure figure) {
  out->family(name, type, help);
  for (const InstanceReport& report : reports) {
    if (const std::optional<std::string> value = figure(report)) {
      out->sample(instanceLabels(report), *value);
    }
  }
}

template <typename T>
std::optional<std::string> numberText(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

}  // namespace

// --- Figures ---------------------------------------------------------------------------------

long replyErrorNumber(const AppleEvent& reply) {
  char text[32];
  Size size = 0;
  if (AEGetParamPtr(&reply, keyErrorNumber, typeChar, nullptr, text, Size(sizeof text), &size) !=
          noErr ||
      size <= 0 || std::size_t(size) >= sizeof text) {
    return 0;
  }
  long value = 0;
  const auto [end, ec] = std::from_chars(text, text + size, value);
  return ec == std::errc() && end == text + size ? value : -1;
}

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
  if (const auto resident = readInteger(reply, keyInfoResidentBytes, typeSInt64, 8);
      resident && *resident > 0) {
    report->residentBytes = *resident;
  }
  if (const auto retiring = readInteger(reply, keyInfoRetiring, typeBoolean, 1);
      retiring && *retiring != 0) {
    report->retiring = true;
  }
}

std::int64_t wholeSeconds(std::int64_t nanoseconds) {
  constexpr std::int64_t kPerSecond = 1000000000;
  std::int64_t seconds = nanoseconds / kPerSecond;
  if (nanoseconds % kPerSecond < 0) --seconds;
  return seconds;
}

std::optional<std::uint64_t> residentBytesFromStatus(std::string_view status) {
  // "VmRSS:\t    3328 kB"
  constexpr std::string_view kField = "VmRSS:", kUnit = " kB";
  while (!status.empty()) {
    const std::size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    if (line.substr(0, kField.size()) != kField) continue;
    line.remove_prefix(kField.size());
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
  if (!report.residentBytes) report.residentBytes = residentBytes(app.pid);
  return report;
}

OSErr reportInstances(std::time_t now, std::vector<InstanceReport>* reports,
                      const OwnFigures* own) {
  reports->clear();
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err = noErr;
  while ((err = GetNextProcess(&psn)) == noErr) {
    RegisteredProcess entry;
    if (lookupProcess(psn, &entry) == noErr) {
      reports->push_back(fillInstanceReport(entry, now, own));
    }
  }
  return err == procNotFound ? noErr : err;
}

// --- Failures ---------------------------------------------------------------------------------

void countFailureEntries(std::string_view text, FailureReport* report) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (const std::string_view message = dumpEntryMessage(line); !message.empty()) {
      addFailure(message, report);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  orderCounts(report);
}

FailureReport countRecentFailures(const std::string& folder, std::time_t now) {
  FailureReport report;
  const int dirFd = openDumpFolder(folder);
  if (dirFd < 0) {
    if (errno != ENOENT) {
      report.folderReadable = false;
      report.problem = describeDumpFolderProblem(folder, errno);
    }
    return report;
  }
  std::vector<DumpFile> files;
  if (!listRecentDumpFiles(dirFd, now - kFailureWindowSeconds, &files)) {
    report.folderReadable = false;
    report.problem = "the dump folder " + folder + " cannot be read: " + std::strerror(errno);
    close(dirFd);
    return report;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == kMaxDumpFilesRead) {
      report.filesUnread = static_cast<long long>(files.size() - i);
      break;
    }
    if (const std::optional<std::string> text = readDumpTail(dirFd, files[i].name)) {
      countFailureEntries(*text, &report);
      ++report.filesRead;
    }
  }
  close(dirFd);
  return report;
}

// --- Rendering ---------------------------------------------------------------------------------

std::string jsonEscape(std::string_view text) {
  return escapeCharacters(text, [](std::string_view character, std::string& out) {
    const unsigned char c = static_cast<unsigned char>(character.front());
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
      out += escaped;
    } else {
      out.append(character);
    }
  });
}

std::string renderJson(const std::vector<InstanceReport>& reports) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const InstanceReport& r = reports[i];
    out += "{\"psn\":\"" + formatSerialNumber(r.psn) + "\",\"pid\":" + std::to_string(r.pid) +
           ",\"bundle\":\"" + jsonEscape(r.bundlePath) + "\",\"started\":" +
           std::to_string(static_cast<long long>(r.started)) +
           ",\"age_seconds\":" + std::to_string(r.ageSeconds) +
           ",\"executable_mtime\":" + jsonNumberOrNull(mtimeSeconds(r)) +
           ",\"requests_served\":" + jsonNumberOrNull(r.requestsServed) +
           ",\"requests_in_progress\":" + jsonNumberOrNull(r.requestsInProgress) +
           ",\"resident_bytes\":" + jsonNumberOrNull(r.residentBytes) +
           ",\"retiring\":" + (r.retiring ? "true" : "false") + ",\"executable\":" +
           (r.executablePath.empty() ? "null" : "\"" + jsonEscape(r.executablePath) + "\"") +
           ",\"workers\":" + jsonNumberOrNull(r.workers) + "}";
    out += i + 1 < reports.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

std::string renderFailuresJson(const FailureReport& failures) {
  std::string out = "[";
  for (std::size_t i = 0; i < failures.counts.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"message\":\"" + jsonEscape(failures.counts[i].message) +
           "\",\"entries\":" + std::to_string(failures.counts[i].entries) + "}";
  }
  return out + "]";
}

std::string renderMetrics(const std::vector<InstanceReport>& reports,
                          const FailureReport& failures) {
  Exposition out;
  out.family("trvk_instances", "gauge", "Live registered application instances.");
  out.sample("", std::to_string(reports.size()));
  instanceFamily(&out, reports, "trvk_instance_start_time_seconds", "gauge",
                 "When the instance registered, in Unix time.", [](const InstanceReport& r) {
                   return std::optional(std::to_string(static_cast<long long>(r.started)));
                 });
  instanceFamily(&out, reports, "trvk_instance_age_seconds", "gauge",
                 "Seconds since the instance registered.",
                 [](const InstanceReport& r) {
                   return std::optional(std::to_string(r.ageSeconds));
                 });
  instanceFamily(&out, reports, "trvk_instance_executable_mtime_seconds", "gauge",
                 "Modification time of the executable the instance runs, in Unix time.",
                 [](const InstanceReport& r) { return numberText(mtimeSeconds(r)); });
  instanceFamily(&out, reports, "trvk_instance_requests_served_total", "counter",
                 "Requests the instance has served, as it reports them.",
                 [](const InstanceReport& r) { return numberText(r.requestsServed); });
  instanceFamily(&out, reports, "trvk_instance_requests_in_progress", "gauge",
                 "Requests the instance is serving now.",
                 [](const InstanceReport& r) { return numberText(r.requestsInProgress); });
  instanceFamily(&out, reports, "trvk_instance_resident_memory_bytes", "gauge",
                 "Resident memory of the instance's process, in bytes.",
                 [](const InstanceReport& r) { return numberText(r.residentBytes); });
  instanceFamily(&out, reports, "trvk_instance_retiring", "gauge",
                 "1 while the instance takes no new requests and ends after those in hand.",
                 [](const InstanceReport& r) {
                   return std::optional(std::string(r.retiring ? "1" : "0"));
                 });
  instanceFamily(&out, reports, "trvk_instance_workers", "gauge",
                 "Threads that run the instance's handler, as it reports them.",
                 [](const InstanceReport& r) { return numberText(r.workers); });

  out.family("trvk_dump_folder_readable", "gauge",
             "1 when the dump folder could be read (or does not exist), else 0.");
  out.sample("", failures.folderReadable ? "1" : "0");
  out.family("trvk_dump_files_recent", "gauge",
             "This user's dump files written within the last hour that were read.");
  out.sample("", std::to_string(failures.filesRead));
  out.family("trvk_dump_files_unread", "gauge",
             "This user's dump files written within the last hour left unread past the limit.");
  out.sample("", std::to_string(failures.filesUnread));
  out.family("trvk_failure_entries", "gauge",
             "Failure entries in this user's dump files written within the last hour, by message.");
  for (const FailureCount& count : failures.counts) {
    out.sample("message=\"" + labelEscape(count.message) + "\"", std::to_string(count.entries));
  }
  return out.take();
}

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
