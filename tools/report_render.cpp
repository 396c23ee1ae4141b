#include "tools/instance_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "diag/dump_entries.h"
#include "diag/dump_log.h"

namespace trvk::report {
namespace {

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
           ",\"workers\":" + jsonNumberOrNull(r.workers) +
           ",\"processes\":" + std::to_string(r.processes) + ",\"member_pids\":[";
    for (std::size_t k = 0; k < r.memberPids.size(); ++k)
      out += (k > 0 ? "," : "") + std::to_string(r.memberPids[k]);
    out += "]}";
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
                          const FailureReport& failures, bool registryRead,
                          const FailureTotals& totals) {
  Exposition out;
  out.family("trvk_collection_success", "gauge",
             "1 when this collection read the registry, the dump folder and the failure counts, "
             "else 0.");
  out.sample("", registryRead && failures.folderReadable && totals.readable ? "1" : "0");
  out.family("trvk_instances", "gauge", "Live registered application instances.");
  out.sample("", std::to_string(reports.size()));
  instanceFamily(&out, reports, "trvk_instance_start_time_seconds", "gauge",
                 "When the instance registered, in Unix time.", [](const InstanceReport& r) {
                   return std::optional(std::to_string(static_cast<long long>(r.started)));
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
  // Every kind has its sample, 0 when none was seen, so that a series
  // neither appears nor vanishes as failures come and go.
  std::vector<std::string_view> messages;
  for (const DumpEntryKind& kind : kDumpEntryKinds) {
    if (std::find(messages.begin(), messages.end(), kind.message) == messages.end()) {
      messages.push_back(kind.message);
    }
  }
  messages.push_back(kOtherEntryMessage);
  const auto byMessage = [&](const std::vector<FailureCount>& counts) {
    for (const std::string_view message : messages) {
      long long entries = 0;
      for (const FailureCount& count : counts) {
        if (count.message == message) entries = count.entries;
      }
      out.sample("message=\"" + labelEscape(message) + "\"", std::to_string(entries));
    }
  };
  out.family("trvk_failure_entries", "gauge",
             "Failure entries in this user's dump files written within the last hour, by message.");
  byMessage(failures.counts);
  // Counted as each entry is written, full dump folder or not; a label the
  // table does not know (a later version's) is left out.
  out.family("trvk_failures_total", "counter",
             "Failure entries this user's trvk processes have written, by message.");
  if (totals.readable) byMessage(totals.counts);
  return out.take();
}
}  // namespace trvk::report
