/*
 * Stores one launch failure per bundle path as a small text file and decides whether that failure
 * still blocks a launch. Writing builds the whole text, puts it in a temporary file and renames
 * that over the record. Reading takes in a bounded regular file, splits it into lines and parses
 * them strictly in order, reporting every deviation as fnfErr. No state is kept in memory, so
 * separate processes share failures through the folder alone. Age and version are not judged on
 * reading: a caller passes the record to launchFailureStands for that.
 */
#include "platform/launch_failures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "platform/fd.h"
#include "platform/process_manager.h"
#include "platform/runtime_dir.h"

namespace trvk {
namespace {

// The writer and parseRecord share this line, so raising the number when the layout changes makes
// older files count as no record.
constexpr std::string_view kFirstLine = "trvk-launch-failure 2";
constexpr int kRecordLines = 6;

// The record's lines, taken apart without copying; false unless the text is
// exactly kRecordLines lines, each closed by a line feed.
bool splitLines(std::string_view text, std::string_view (&lines)[kRecordLines]) {
  for (std::string_view& line : lines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  // Text left after the sixth line feed means an extra line, even an empty one.
  return text.empty();
}

// The value behind "key ", or false when the line holds another key.
bool valueOf(std::string_view line, std::string_view key, std::string_view* value) {
  // The length test comes first so that line[key.size()] exists. It also refuses a bare "waited"
  // or "waited " with nothing behind it.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
    return false;
  }
  *value = line.substr(key.size() + 1);
  return true;
}

// A decimal number that is the whole text and fits T; digits only, with a
// '-' in front when negative is allowed.
template <typename T>
bool parseNumber(std::string_view text, bool negative, T* out) {
  // from_chars itself takes no leading blank or '+', and it would accept '-' for a signed T, hence
  // the check here. A value too large for T comes back as an error in ec.
  if (text.empty() || (text.front() == '-' && !negative)) return false;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

// "<st_dev> <st_ino> <st_size> <st_mtime in ns>", one blank between.
bool parseVersion(std::string_view text, ExecutableVersion* version) {
  std::string_view fields[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // The last field takes all that remains, so a fifth number leaves a blank inside fields[3] and
    // parseNumber refuses it. Two blanks in a row give an empty field, refused likewise.
    const std::size_t blank = i < 3 ? text.find(' ') : text.size();
    if (blank == std::string_view::npos) return false;
    fields[i] = text.substr(0, blank);
    text.remove_prefix(i < 3 ? blank + 1 : blank);
  }
  return parseNumber(fields[0], false, &version->device) &&
         parseNumber(fields[1], false, &version->inode) &&
         parseNumber(fields[2], false, &version->size) &&
         parseNumber(fields[3], true, &version->mtimeNs);
}

bool parseRecord(std::string_view text, const std::string& bundlePath, LaunchFailureRecord* record) {
  std::string_view lines[kRecordLines];
  if (!splitLines(text, lines) || lines[0] != kFirstLine) return false;
  std::string_view bundle, version, at, error, waited;
  // The file name carries only a hash, so the full path is compared to tell apart two bundles that
  // share one.
  if (!valueOf(lines[1], "bundle", &bundle) || bundle != bundlePath) return false;
  if (!valueOf(lines[2], "version", &version) || !valueOf(lines[3], "at", &at) ||
      !valueOf(lines[4], "error", &error) || !valueOf(lines[5], "waited", &waited)) {
    return false;
  }
  // Parsed into a local first, so *record stays untouched when a later field fails.
  LaunchFailureRecord parsed;
  if (!parseVersion(version, &parsed.version) || !parseNumber(at, false, &parsed.failedAtMs) ||
      !parseNumber(error, true, &parsed.error) || !parseNumber(waited, false, &parsed.waitedMs)) {
    return false;
  }
  *record = parsed;
  return true;
}

}  // namespace

std::string launchFailurePath(const std::string& launchDir, const std::string& bundlePath) {
  // The longest name takes 25 bytes: a slash, 16 digits, ".failed" and the ending zero.
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx.failed",
                static_cast<unsigned long long>(bundlePathHash(bundlePath)));
  return launchDir + name;
}

OSErr rememberLaunchFailure(const std::string& launchDir, const std::string& bundlePath,
                            const LaunchFailureRecord& record) {
  const ExecutableVersion& v = record.version;
  const std::string text = std::string(kFirstLine) + "\nbundle " + bundlePath + "\nversion " +
                           std::to_string(v.device) + " " + std::to_string(v.inode) + " " +
                           std::to_string(v.size) + " " + std::to_string(v.mtimeNs) + "\nat " +
                           std::to_string(record.failedAtMs) + "\nerror " +
                           std::to_string(record.error) + "\nwaited " +
                           std::to_string(record.waitedMs) + "\n";
  // Refuses what recallLaunchFailure could not read back: a text over its limit, or a path whose
  // line feed would add lines to the record. Nothing on disk has been touched yet, so an older
  // record stays.
  if (text.size() > kMaxLaunchFailureBytes || bundlePath.find('\n') != std::string::npos) {
    return ioErr;
  }
  const std::string path = launchFailurePath(launchDir, bundlePath);
  // The pid keeps two launchers of one path apart: new-instance launches
  // write without the lock.
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  // O_TRUNC reuses a temporary file left by an earlier process with the same pid; O_NOFOLLOW
  // refuses a link in its place.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ioErr;
  const bool written = writeAll(fd, text);
  // close stands first so that it runs even after a failed write, and because it can report a late
  // write error. The rename comes last, so only a fully written file replaces the record.
  if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ioErr;
  }
  return noErr;
}

OSErr recallLaunchFailure(const std::string& launchDir, const std::string& bundlePath,
                          LaunchFailureRecord* record) {
  const std::string path = launchFailurePath(launchDir, bundlePath);
  // O_NONBLOCK: a pipe in the record's place is read as empty, not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fnfErr;
  struct stat info {};
  char buffer[kMaxLaunchFailureBytes + 1];
  std::size_t size = 0;
  // fstat asks about the opened descriptor, so the file checked is the file read. Anything not
  // regular leaves size at 0 and ends as fnfErr.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // One byte more than a record may hold tells a file that is too large.
    while (size < sizeof buffer) {
      const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the loop like the end of the file; a text cut short then fails in
      // splitLines.
      if (n <= 0) break;
      size += std::size_t(n);
    }
  }
  close(fd);
  if (size == 0 || size > kMaxLaunchFailureBytes) return fnfErr;
  return parseRecord(std::string_view(buffer, size), bundlePath, record) ? noErr : fnfErr;
}

void forgetLaunchFailure(const std::string& launchDir, const std::string& bundlePath) {
  unlink(launchFailurePath(launchDir, bundlePath).c_str());
}

bool launchFailureStands(const LaunchFailureRecord& record, std::int64_t nowMs) {
  // The window is half open: a failure at 1000 stands from 1000 to 5999 and no longer at 6000.
  return nowMs >= record.failedAtMs && nowMs - record.failedAtMs < kLaunchFailureMemoryMs;
}

bool launchFailureStands(const LaunchFailureRecord& record, const ExecutableVersion& version,
                         std::int64_t nowMs) {
  return record.version == version && launchFailureStands(record, nowMs);
}

std::int64_t unixTimeMs() {
  // Wall-clock time, because the value is written to disk and compared by other processes, even
  // after a restart, when a monotonic clock would have begun again.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

OSErr lastLaunchFailure(const std::string& bundlePath, LaunchFailureRecord* record) {
  if (record == nullptr) return paramErr;
  std::string launchDir;
  // The folder's own error is passed on, so a caller can tell an unusable folder from a missing
  // record.
  if (OSErr err = openRuntimeSubdir(kLaunchFolder, &launchDir, nullptr); err != noErr) return err;
  return recallLaunchFailure(launchDir, bundlePath, record);
}

}  // namespace trvk
