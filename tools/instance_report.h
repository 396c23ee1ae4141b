// What an operator sees of the running applications and of trvk's recent
// failures, as JSON (`trvkctl list --json`, the status application's
// ?format=json) and as the Prometheus text exposition format (`trvkctl
// metrics`, for node_exporter's textfile collector). docs/trvkctl.md lists
// every field and metric.
//
// One InstanceReport per live registration: what `trvkctl list`, `list
// --json`, `metrics` and the status application show of it.
// fillInstanceReport is the one place that gathers its figures: the
// registry entry, the application's answer to 'aevt'/'info' (asked once) and
// /proc; a figure that cannot be had stays absent and is written as "-"
// (list), null (JSON) or left out (metrics).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/apple_events.h"
#include "platform/mac_types.h"
#include "platform/process_manager.h"

namespace trvk::report {

struct InstanceReport {
  // --- From the registry entry: always there.
  ProcessSerialNumber psn;
  pid_t pid = 0;
  std::string bundlePath;  // canonical, as registered; any bytes but a line feed
  std::time_t started = 0;  // when it registered, Unix time in seconds
  long long ageSeconds = 0;  // now - started in seconds, never below 0
  // The file the instance runs, as it registered; empty for an entry of an
  // older SDK, which records none.
  std::string executablePath;
  // That file's modification time when the instance registered, in
  // nanoseconds since the epoch; absent with executablePath.
  std::optional<std::int64_t> executableMtimeNs;
  // It left the search for instances: it takes no new requests, answers
  // those that reached it, then quits. The registry tells, whether or not it
  // answers; its own answer can only add to that.
  bool retiring = false;
  // The processes that serve it (the entry's processes line): more than one
  // for a process group, whose members are the registered pid's children.
  int processes = 1;
  // Those members as /proc shows them now, in order of pid; empty for a
  // single process.
  std::vector<pid_t> memberPids;

  // --- From its answer to 'aevt'/'info': each absent when it does not
  // answer within kInfoTimeoutSeconds, answers with an error (it keeps no
  // count), or (an older application) leaves the field out.
  std::optional<std::int64_t> requestsServed;      // requests, failed ones included
  std::optional<std::int64_t> requestsInProgress;  // requests it holds now
  std::optional<int> workers;                      // threads that run its handler

  // Resident memory in bytes: as it answers ('rssz'), else VmRSS of
  // /proc/<pid>/status, readable for processes of the same user; for a
  // group, the VmRSS of the registered process and its members together.
  std::optional<std::uint64_t> residentBytes;
};

// How long fillInstanceReport waits for each application to answer
// 'aevt'/'info': an idle one answers at once, one busy with a request only
// after it, and a report does not wait for that.
inline constexpr int kInfoTimeoutSeconds = 1;

// What the calling process knows of itself: while it asks, it cannot answer
// its own 'aevt'/'info'.
struct OwnFigures {
  pid_t pid = 0;
  std::int64_t requestsServed = 0;
  std::int64_t requestsInProgress = 0;
  int workers = 1;
};

// The report of one registration at time now; own, when given and naming
// app's pid, in place of asking it.
InstanceReport fillInstanceReport(const RegisteredProcess& app, std::time_t now,
                                  const OwnFigures* own = nullptr);

// Every live registration in order of serial number, each filled. An error
// of the registry walk, with *reports holding what was read before it.
OSErr reportInstances(std::time_t now, std::vector<InstanceReport>* reports,
                      const OwnFigures* own = nullptr);

// Takes the figures of an answer to 'aevt'/'info' into *report: the count
// (the direct object, 'long'), 'ipro' and 'wrks' ('long'), 'rssz' ('comp')
// and 'rtng' ('bool'). A field that is missing, of another type or size, or
// negative is left as it was; a resident size of 0 (an application that
// could not read its own) too; 'rtng' only ever sets retiring.
void readInfoAnswer(const AppleEvent& reply, InstanceReport* report);

// The handler's error code from a reply: 0 when it carries none, -1 when it
// carries one that is no number.
long replyErrorNumber(const AppleEvent& reply);

// Sends the application psn one event of the core class ('aevt'/id) and
// waits up to timeoutSeconds for its reply. False when the event cannot be
// made; otherwise *sent is the send's result.
bool sendCoreEvent(const ProcessSerialNumber& psn, AEEventID id, int timeoutSeconds, OSErr* sent,
                   AppleEvent* reply);

// The processes whose parent is pid, in order of pid, as /proc lists them.
std::vector<pid_t> childrenOf(pid_t pid);
// The parent pid a /proc/<pid>/stat text names; absent when it names none.
std::optional<pid_t> parentFromStat(std::string_view stat);

// A serial number as trvkctl list shows it and trvkctl quit takes it, and
// as the report names an instance: "0.16".
std::string formatSerialNumber(const ProcessSerialNumber& psn);

// VmRSS of /proc/<pid>/status in bytes; absent when it cannot be read (a
// process of another user, one that ended, a kernel thread).
std::optional<std::uint64_t> residentBytes(pid_t pid);
// The same figure from the text of a status file.
std::optional<std::uint64_t> residentBytesFromStatus(std::string_view status);

// A modification time in nanoseconds as whole seconds, rounded down (also
// before 1970).
std::int64_t wholeSeconds(std::int64_t nanoseconds);

// --- trvk's failures in the dump log ---------------------------------------

// The dump files read: those of this user last written within this long.
inline constexpr std::time_t kFailureWindowSeconds = 60 * 60;
// At most this many of them are read, the most recently written first, so
// that a folder full of failures costs a bounded time.
inline constexpr std::size_t kMaxDumpFilesRead = 10000;
// Of each file only its last bytes are read: a resident responder's file
// grows for its whole life, and its newest entries are at the end.
inline constexpr std::size_t kMaxDumpBytesRead = 64 * 1024;

// The entries trvk writes, each counted under its fixed message; the
// variable part (a path, a folder, a time) is not part of it.
struct FailureCount {
  std::string message;
  long long entries = 0;
};

struct FailureReport {
  // In the order of kDumpEntryKinds (diag/dump_entries.h), only those
  // seen, then "other" for an error line of no kind.
  std::vector<FailureCount> counts;
  // The failed requests, each counted once, by the entry that ends its
  // story (requestEnd): those answered with a client error (404: the path
  // names nothing trvk may launch) apart from those answered with a server
  // error (5xx).
  long long clientErrorRequests = 0;
  long long serverErrorRequests = 0;
  // The newest failed request: when its dump file was last written (entries
  // carry no time of their own; 0 when none failed) and the application
  // path its entries name (empty when they name none).
  std::time_t lastFailureAt = 0;
  std::string lastFailurePath;
  long long filesRead = 0;
  long long filesUnread = 0;  // recent files past kMaxDumpFilesRead
  bool folderReadable = true;  // false: problem says why
  std::string problem;
};

// Adds the entries of text (a dump file's content, or its tail) to *report,
// and its failed requests; the last of them becomes the report's last
// failure when none is there yet (the newest file is read first), at
// modified.
void countFailureEntries(std::string_view text, FailureReport* report,
                         std::time_t modified = 0);

// Reads the dump files of the effective user in folder last written after
// now - kFailureWindowSeconds: regular files named dump_<digits>.txt that it
// owns, in a folder that passes the dump log's own checks, never following
// a symbolic link nor opening anything but a regular file. An absent folder
// holds none.
FailureReport countRecentFailures(const std::string& folder, std::time_t now);

// --- The failure counts that only grow ---------------------------------------

// What the runtime folder's failure counts hold (diag/failure_counts.h): every
// entry of a kind that this user's trvk processes wrote since the file was
// made, whether or not the dump folder took it.
struct FailureTotals {
  // The counts the file holds, by message; none when there is no file yet.
  std::vector<FailureCount> counts;
  // false when the file was refused, does not parse or stayed locked:
  // problem says why, and the counts are not known.
  bool readable = true;
  std::string problem;
};

// Reads them from runtimeFolder, making nothing.
FailureTotals readFailureTotals(const std::string& runtimeFolder);

// --- Rendering -----------------------------------------------------------------

// A JSON array, one object per instance on a line of its own:
//   [
//   {"psn":"0.16","pid":27559,"bundle":"/web/Echo.acgi","started":1766091005,
//    "age_seconds":192,"executable_mtime":1766000000,"requests_served":14,
//    "requests_in_progress":0,"resident_bytes":3407872,"retiring":false,
//    "executable":"/web/Echo.acgi","workers":1,"processes":1,"member_pids":[]}
//   ]
// executable_mtime in whole seconds (Unix time). Text is UTF-8: a byte that
// is not part of a valid sequence is written as U+FFFD.
std::string renderJson(const std::vector<InstanceReport>& reports);

// The failure counts as a JSON array: [{"message":"Can not launch","entries":2}].
std::string renderFailuresJson(const FailureReport& failures);

// The Prometheus text exposition format, version 0.0.4: each family's # HELP
// and # TYPE lines, then one sample a line with the labels app (the bundle
// path) and pid; the failure counts with the label message, one sample for
// every kind of entry (0 when none was seen), so that the label sets stay
// the same from one collection to the next: the recent entries as a gauge,
// and totals as the counter trvk_failures_total (no sample when the counts
// could not be read: a 0 would read as a reset). trvk_collection_success
// says whether registryRead, the dump folder and the counts could be read.
std::string renderMetrics(const std::vector<InstanceReport>& reports,
                          const FailureReport& failures, bool registryRead,
                          const FailureTotals& totals = {});

// text as JSON string contents (no quotes around it).
std::string jsonEscape(std::string_view text);

}  // namespace trvk::report
