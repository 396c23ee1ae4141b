/*
 * Keeps a small file of labelled counters that several processes update at once. An add checks its
 * labels, opens the folder and the file in it, takes the lock, parses all records, changes them in
 * memory and writes the whole file back in place; a read takes the same path with a shared lock
 * and stops after parsing. Every step answers with a FailureCountResult, and between the helpers
 * kCounted means only "go on". There is no unlock call: the lock lasts as long as the open file,
 * so it must stay open from the read to the last write.
 */
#include "diag/failure_counts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include "platform/fd.h"
#include "platform/runtime_dir_path.h"

namespace trvk {
namespace {

// Puts the count together byte by byte, so the result does not depend on the machine's byte order:
// 2C 01 and six zero bytes give 44 + 256 = 300. The caller must pass at least 8 bytes. The cast to
// unsigned char keeps a byte above 0x7F from being sign-extended over the higher bits.
std::uint64_t readCount(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i)
    value |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// The inverse of readCount, lowest byte first and 8 bytes whatever the value, which keeps the
// records at their fixed size.
void appendCount(std::uint64_t value, std::string* out) {
  for (std::size_t i = 0; i < 8; ++i) out->push_back(char((value >> (8 * i)) & 0xFF));
}

// The folder opened for the *at calls: a real directory of the effective
// user's closed to group and others, as the runtime folder is held to.
// The folder is never made here: a process that fails may run as another
// user than the site's (root's trvkctl), and the folder would then be its.
FailureCountResult openFolder(const std::string& folder, Fd* dir) {
  // The empty case is tested first because front() needs a character. A relative path would depend
  // on the process's working directory.
  if (folder.empty() || folder.front() != '/') return FailureCountResult::kRefused;
  // A trailing '/' would have a link followed.
  const std::string path = runtime_path::withoutTrailingSlashes(folder);
  dir->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir->valid()) {
    if (errno == ENOENT) return FailureCountResult::kAbsent;
    // A link or a plain file in the folder's place is a refusal, not a failed call, so that the
    // message can name the cause.
    return errno == ELOOP || errno == ENOTDIR ? FailureCountResult::kRefused
                                              : FailureCountResult::kFailed;
  }
  struct stat info;
  // Looks at the opened descriptor, not the path, so the folder that is checked is the one
  // openFile then works in.
  if (fstat(dir->get(), &info) != 0) return FailureCountResult::kFailed;
  if (!runtime_path::isPrivateFolder(info)) return FailureCountResult::kRefused;
  return FailureCountResult::kCounted;
}

// The file opened (made when make), checked and locked; its bytes in *bytes.
FailureCountResult openFile(int dir, bool make, std::chrono::milliseconds wait, Fd* file,
                            std::string* bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the S_ISREG check then
  // refuses it. Only an add creates the file.
  const int flags = (make ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  file->reset(openat(dir, kFailureCountsFile, flags, 0600));
  if (!file->valid()) {
    if (errno == ENOENT) return FailureCountResult::kAbsent;
    // O_NOFOLLOW fails a link with ELOOP; a folder or a socket in its
    // place opened for writing fails with EISDIR or ENXIO.
    return errno == ELOOP || errno == EISDIR || errno == ENXIO ? FailureCountResult::kRefused
                                                                : FailureCountResult::kFailed;
  }
  struct stat info;
  if (fstat(file->get(), &info) != 0) return FailureCountResult::kFailed;
  // A link count other than 1 means the file also has a name elsewhere, so writing here would
  // change that one too.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1 ||
      (info.st_mode & 077) != 0 || info.st_size > off_t(kMaxFailureCountsBytes))
    return FailureCountResult::kRefused;

  // Someone else's lock is waited for in short steps, up to wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // flock has no timeout of its own, so the lock is tried without blocking and the loop does the
  // waiting.
  const int lock = (make ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (flock(file->get(), lock) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return FailureCountResult::kFailed;
    // Tested after a try, so even a wait of 0 makes one attempt. The step is 1 ms, which allows
    // roughly 100 tries in the default wait.
    if (std::chrono::steady_clock::now() >= deadline) return FailureCountResult::kBusy;
    const timespec step{0, 1000000};
    nanosleep(&step, nullptr);
  }

  // One byte past the bound tells a file that grew since the look.
  bytes->assign(kMaxFailureCountsBytes + 1, '\0');
  std::size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t n = pread(file->get(), bytes->data() + have, bytes->size() - have, off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailureCountResult::kFailed;
    if (n == 0) break;
    have += std::size_t(n);
  }
  bytes->resize(have);
  return FailureCountResult::kCounted;
}

}  // namespace

bool isFailureLabel(std::string_view label) {
  // A byte from 0x80 up fails whether char is signed (it is then below 0x20) or not (it is then
  // above 0x7E).
  return !label.empty() && label.size() <= kMaxFailureLabelBytes &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// After false, totals may hold the records before the bad one, so it is to be used only after
// true.
bool parseFailureCounts(std::string_view bytes, std::vector<FailureTotal>* totals) {
  totals->clear();
  if (bytes.empty()) return true;
  // The size is compared with the magic's before the subtraction, which would otherwise wrap. 80
  // bytes hold one record; 100 bytes leave 84, no multiple of 64, and are refused.
  if (bytes.size() > kMaxFailureCountsBytes || bytes.size() < kFailureCountsMagic.size() ||
      bytes.substr(0, kFailureCountsMagic.size()) != kFailureCountsMagic ||
      (bytes.size() - kFailureCountsMagic.size()) % kFailureRecordBytes != 0)
    return false;
  for (std::size_t at = kFailureCountsMagic.size(); at < bytes.size(); at += kFailureRecordBytes) {
    const std::string_view field = bytes.substr(at, kFailureLabelFieldBytes);
    // With no NUL in the field, find gives npos and the label is all 56 bytes, one more than
    // isFailureLabel allows, so an unterminated label is refused.
    const std::string_view label = field.substr(0, field.find('\0'));
    const std::string_view padding = field.substr(label.size());
    if (!isFailureLabel(label) ||
        padding.find_first_not_of('\0') != std::string_view::npos)
      return false;
    for (const FailureTotal& seen : *totals) {
      // An add raises the first record that matches, so a second one with the same label would
      // split the count.
      if (seen.label == label) return false;
    }
    totals->push_back(
        FailureTotal{std::string(label), readCount(bytes.substr(at + kFailureLabelFieldBytes, 8))});
  }
  return true;
}

std::string formatFailureCounts(const std::vector<FailureTotal>& totals) {
  std::string out(kFailureCountsMagic);
  for (const FailureTotal& total : totals) {
    // Cut to 55 bytes, so at least one NUL ends the label in its 56-byte field.
    std::string field = total.label.substr(0, kMaxFailureLabelBytes);
    field.resize(kFailureLabelFieldBytes, '\0');
    out += field;
    appendCount(total.count, &out);
  }
  return out;
}

FailureCountResult addFailureCounts(const std::string& folder,
                                    std::span<const std::string_view> labels,
                                    std::chrono::milliseconds wait) {
  if (labels.empty()) return FailureCountResult::kCounted;
  // Checked before anything is opened, so a bad label does not even leave a new file behind.
  for (const std::string_view label : labels) {
    if (!isFailureLabel(label)) return FailureCountResult::kBadLabel;
  }
  Fd dir;
  if (const FailureCountResult opened = openFolder(folder, &dir);
      opened != FailureCountResult::kCounted)
    return opened;
  Fd file;
  std::string bytes;
  // The exclusive lock is held from before the read until after the write; otherwise two processes
  // could read the same count and one increment would be lost.
  if (const FailureCountResult opened = openFile(dir.get(), true, wait, &file, &bytes);
      opened != FailureCountResult::kCounted)
    return opened;
  std::vector<FailureTotal> totals;
  if (!parseFailureCounts(bytes, &totals)) return FailureCountResult::kCorrupt;
  // A label given twice finds on its second turn the record its first turn added or raised, and so
  // counts two.
  for (const std::string_view label : labels) {
    const auto found = std::find_if(totals.begin(), totals.end(),
                                    [&](const FailureTotal& t) { return t.label == label; });
    if (found != totals.end()) {
      // Stays at the top value, since wrapping to 0 would make a counter go down.
      if (found->count != std::numeric_limits<std::uint64_t>::max()) ++found->count;
    } else if (totals.size() < kMaxFailureCountRecords) {
      totals.push_back(FailureTotal{std::string(label), 1});
    } else {
      // Only the copy in memory has changed so far, so leaving here counts nothing: with 63
      // records and two new labels, the first takes the last place, the second ends here, and the
      // file keeps its 63.
      return FailureCountResult::kFull;
    }
  }
  // One write of the whole file: the records before stay where they were,
  // and a new one only follows them.
  const std::string updated = formatFailureCounts(totals);
  std::size_t written = 0;
  while (written < updated.size()) {
    const ssize_t n =
        pwrite(file.get(), updated.data() + written, updated.size() - written, off_t(written));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too, as trying again might never end.
    if (n <= 0) return FailureCountResult::kFailed;
    written += std::size_t(n);
  }
  return FailureCountResult::kCounted;
}

FailureCountsRead readFailureCounts(const std::string& folder, std::chrono::milliseconds wait) {
  FailureCountsRead read;
  Fd dir;
  read.result = openFolder(folder, &dir);
  if (read.result != FailureCountResult::kCounted) return read;
  Fd file;
  std::string bytes;
  // A shared lock lets several readers in together but keeps them out while an add is writing.
  read.result = openFile(dir.get(), false, wait, &file, &bytes);
  if (read.result != FailureCountResult::kCounted) return read;
  if (!parseFailureCounts(bytes, &read.totals)) read.result = FailureCountResult::kCorrupt;
  return read;
}

std::string describeFailureCountResult(const std::string& folder, FailureCountResult result) {
  const std::string file = folder + "/" + kFailureCountsFile;
  switch (result) {
    case FailureCountResult::kCounted:
    // No counts yet is an ordinary state, not a problem to report.
    case FailureCountResult::kAbsent:
      return "";
    case FailureCountResult::kRefused:
      return "the failure counts " + file +
             " are not in a regular file of this user's, closed to others, within its size, in a "
             "folder of this user's closed to others";
    case FailureCountResult::kCorrupt:
      return "the failure counts " + file + " are no such file; remove it to count from 0";
    case FailureCountResult::kFull:
      return "the failure counts " + file + " hold their most labels";
    case FailureCountResult::kBusy:
      return "the failure counts " + file + " stayed locked by another process";
    case FailureCountResult::kBadLabel:
      return "a failure count's label is no label";
    case FailureCountResult::kFailed:
      return "the failure counts " + file + " cannot be read or written";
  }
  return "";
}

}  // namespace trvk
