#include "tools/instance_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "diag/dump_entries.h"
#include "diag/dump_log.h"
#include "diag/failure_counts.h"

namespace trvk::report {
namespace {

// --- The dump files --------------------------------------------------------------------

struct DumpFile {
  std::string name;
  std::time_t modified = 0;
};

// The recent dump files of this user in the folder dirFd, newest first.
bool listRecentDumpFiles(int dirFd, std::time_t since, std::vector<DumpFile>* files) {
  const bool read = forEachDumpFile(dirFd, [&](const char* name, const struct stat& info) {
    if (info.st_uid == geteuid() && info.st_mtime >= since) {
      files->push_back(DumpFile{name, info.st_mtime});
    }
  });
  if (!read) return false;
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

// What an entry is to the request that wrote it. Every failed request ends
// its entries with one of the ends below (docs/errors.md gives each story);
// the entries before it may say that the path names nothing trvk may launch,
// which is answered 404, and every other failure with a 5xx. The
// application's error follows the end of its request and counts for none.
enum class RequestRole { none, clientMark, launchEnd, serverEnd };

RequestRole roleOf(std::string_view message) {
  using namespace dump_entry;
  for (const DumpEntryKind* kind : {&kBadPath, &kRefusedPath, &kOutsideRoots, &kRoutesTurnedOff}) {
    if (message == kind->message) return RequestRole::clientMark;
  }
  if (message == kCanNotLaunch.message) return RequestRole::launchEnd;
  for (const DumpEntryKind* kind :
       {&kInputBuffer, &kMallocError, &kTargetDescriptor, &kCreatingEvent, &kSettingParameter,
        &kConvertingRoot, &kCatalogInfo, &kRootParameter, &kCantSend, &kParamSize, &kResultBuffer,
        &kDirectObject}) {
    if (message == kind->message) return RequestRole::serverEnd;
  }
  return RequestRole::none;
}

// The path a launch entry names: what follows its start.
std::string pathOf(std::string_view line, const DumpEntryKind& kind) {
  if (!line.starts_with(kind.start)) return {};
  line.remove_prefix(kind.start.size());
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// --- Failures ---------------------------------------------------------------------------------

void countFailureEntries(std::string_view text, FailureReport* report, std::time_t modified) {
  bool clientError = false;  // in the request whose end is still to come
  bool ended = false;        // a request ended in this text
  std::string path;          // the application path of the last one
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (const std::string_view message = dumpEntryMessage(line); !message.empty()) {
      addFailure(message, report);
      switch (roleOf(message)) {
        case RequestRole::clientMark:
          clientError = true;
          break;
        case RequestRole::launchEnd:
          ++(clientError ? report->clientErrorRequests : report->serverErrorRequests);
          path = pathOf(line, dump_entry::kCanNotLaunch);
          clientError = false;
          ended = true;
          break;
        case RequestRole::serverEnd:
          ++report->serverErrorRequests;
          path.clear();
          clientError = false;
          ended = true;
          break;
        case RequestRole::none:
          break;
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (ended && report->lastFailureAt == 0) {
    report->lastFailureAt = modified;
    report->lastFailurePath = path;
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
      countFailureEntries(*text, &report, files[i].modified);
      ++report.filesRead;
    }
  }
  close(dirFd);
  return report;
}

FailureTotals readFailureTotals(const std::string& runtimeFolder) {
  FailureTotals totals;
  const FailureCountsRead read = readFailureCounts(runtimeFolder);
  if (read.result != FailureCountResult::kCounted && read.result != FailureCountResult::kAbsent) {
    totals.readable = false;
    totals.problem = describeFailureCountResult(runtimeFolder, read.result);
    return totals;
  }
  for (const FailureTotal& total : read.totals) {
    totals.counts.push_back(FailureCount{
        total.label, static_cast<long long>(std::min<std::uint64_t>(
                         total.count, std::uint64_t(std::numeric_limits<long long>::max())))});
  }
  return totals;
}

}  // namespace trvk::report
