#include "tools/instance_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "diag/dump_entries.h"
#include "diag/dump_log.h"

namespace trvk::report {
namespace {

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

}  // namespace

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

}  // namespace trvk::report
