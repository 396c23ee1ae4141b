/*
 * Prints requests, child endings, notes and new application log lines to one stream, under one
 * mutex so that the blocks of different threads do not mix. The constructor notes how long each
 * log already is. After that, each request or ending reads what was added past the noted offset,
 * prints the whole lines and moves the offset on.
 */
#include "driver/dev_server/dev_server_terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "diag/dump_log.h"
#include "platform/fd.h"

namespace trvk {
namespace {

std::string clockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string shown(std::string_view text) {
  // The cut comes before the escaping, so the limit counts raw bytes and the printed text may be
  // longer.
  std::string escaped = escapeControlBytes(text.substr(0, kMaxPrintedLine));
  if (text.size() > kMaxPrintedLine) escaped += " [cut]";
  return escaped;
}

}  // namespace

std::string requestLine(std::string_view clock, std::string_view method, std::string_view target,
                        unsigned status, std::chrono::microseconds took) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f ms", double(took.count()) / 1000.0);
  return "[" + std::string(clock) + "] " + shown(method) + " " + shown(target) + " " +
         std::to_string(status) + " " + duration;
}

Terminal::Terminal(std::FILE* out, std::string logs) : out_(out), logs_(std::move(logs)) {
  // What the logs held before the server started was printed by another.
  if (DIR* dir = opendir(logs_.c_str())) {
    while (const dirent* item = readdir(dir)) {
      struct stat info {};
      const std::string name = item->d_name;
      if (name[0] == '.' || stat((logs_ + "/" + name).c_str(), &info) != 0) continue;
      // A log that is not noted here starts at offset 0 when it first turns up, so a file created
      // later is printed from its beginning.
      if (S_ISREG(info.st_mode)) printedUpTo_[name] = info.st_size;
    }
    closedir(dir);
  }
}

void Terminal::request(std::string_view method, std::string_view target, unsigned status,
                       std::chrono::microseconds took, std::string_view entries) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "%s\n", requestLine(clockNow(), method, target, status, took).c_str());
  while (!entries.empty()) {
    const std::size_t end = entries.find('\n');
    const std::string_view entry = entries.substr(0, end);
    if (!entry.empty()) std::fprintf(out_, "    trvk: %s\n", shown(entry).c_str());
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  printNewLogLines();
  std::fflush(out_);
}

void Terminal::ending(const ChildEnding& ending) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "    process %d (%s) %s\n", int(ending.pid), shown(ending.name).c_str(),
               describeChildEnding(ending).c_str());
  printNewLogLines();
  std::fflush(out_);
}

void Terminal::note(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "%.*s\n", int(text.size()), text.data());
  std::fflush(out_);
}

// The caller must hold mutex_, since this changes printedUpTo_ and writes several lines to out_.
void Terminal::printNewLogLines() {
  DIR* dir = opendir(logs_.c_str());
  if (dir == nullptr) return;
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name[0] == '.' || name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW refuses a
    // symbolic link. The type and size are then taken from the open descriptor, so they belong to
    // the file that is read.
    Fd fd(open((logs_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    long long& done = printedUpTo_[name];
    if (info.st_size < done) done = 0;  // rotated or cut
    if (info.st_size == done) continue;
    // With 50000 new bytes, 33616 are reported as not shown and reading starts at the last 16384,
    // possibly in the middle of a line.
    if (info.st_size - done > (long long)kMaxLogBytesPerRequest) {
      std::fprintf(out_, "    %s: [%lld bytes not shown]\n", shown(name).c_str(),
                   info.st_size - done - (long long)kMaxLogBytesPerRequest);
      done = info.st_size - (long long)kMaxLogBytesPerRequest;
    }
    std::string text(std::size_t(info.st_size - done), '\0');
    const ssize_t got = pread(fd.get(), text.data(), text.size(), done);
    if (got <= 0) continue;
    text.resize(std::size_t(got));
    // Only whole lines: the rest waits for its line feed.
    const std::size_t whole = text.rfind('\n');
    if (whole == std::string::npos) continue;
    // For "ab\ncd" the offset moves by 3, and "cd" is read again next time together with the rest
    // of its line.
    done += (long long)whole + 1;
    const std::string app = name.substr(0, name.size() - 4);
    std::string_view lines(text.data(), whole + 1);
    while (!lines.empty()) {
      // The view ends with a line feed, so this find succeeds on each pass and the loop ends with
      // an empty view.
      const std::size_t end = lines.find('\n');
      std::fprintf(out_, "    %s: %s\n", shown(app).c_str(), shown(lines.substr(0, end)).c_str());
      lines.remove_prefix(end + 1);
    }
  }
  closedir(dir);
}

}  // namespace trvk
