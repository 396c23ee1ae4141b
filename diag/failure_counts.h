// The failure counts that only grow: for every kind of dump-log entry
// (dump_entries.h), how many entries of it this user's trvk processes have
// written since the file was made, whether or not the dump folder had room
// for them. trvkctl metrics shows them as trvk_failures_total, a counter
// that a flood of failures, a full dump folder or a clean leaves standing.
//
// One small file in the runtime folder (the registry's, runtime_dir.h, which
// is private to its user), kFailureCountsFile, byte by byte:
//   0   16 bytes   kFailureCountsMagic, "trvk failures 1\n" (the 1 is the
//                  format's version)
//   16  records, at most kMaxFailureCountRecords, kFailureRecordBytes each:
//       +0   56 bytes  the label: 1 to kMaxFailureLabelBytes bytes of
//                      printable ASCII (0x20-0x7E), then NUL bytes to the end
//                      of the field; no label twice in a file
//       +56  8 bytes   the count, unsigned, little-endian; it stops at its top
// So the file is 16 + 64 * n bytes, at most kMaxFailureCountsBytes; an empty
// file holds no records (one just made). The labels are the table's fixed
// messages, never a text from outside. Nothing is counted before the folder
// exists (trvk makes it at its first launch, the package's tmpfiles entry at
// boot).
//
// The file is opened without following a link and used only when it is a
// regular file of the effective user's with one link, closed to group and
// others and no larger than its bounds; it is updated under an exclusive
// flock, and read under a shared one. A file that fails a check or does not
// parse is left as it is and the count skipped (trvkctl metrics says why;
// removing the file starts the counts again from 0), and a lock that
// someone holds is waited for only kFailureCountsWait: a request never hangs
// on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trvk {

inline constexpr char kFailureCountsFile[] = "failure-counts";
inline constexpr std::string_view kFailureCountsMagic = "trvk failures 1\n";
inline constexpr std::size_t kFailureLabelFieldBytes = 56;
inline constexpr std::size_t kMaxFailureLabelBytes = kFailureLabelFieldBytes - 1;
inline constexpr std::size_t kFailureRecordBytes = kFailureLabelFieldBytes + 8;
inline constexpr std::size_t kMaxFailureCountRecords = 64;
inline constexpr std::size_t kMaxFailureCountsBytes =
    kFailureCountsMagic.size() + kMaxFailureCountRecords * kFailureRecordBytes;
inline constexpr std::chrono::milliseconds kFailureCountsWait{100};

struct FailureTotal {
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const FailureTotal&) const = default;
};

// A label the file may hold: 1 to kMaxFailureLabelBytes bytes of printable
// ASCII.
bool isFailureLabel(std::string_view label);

// The records of a file's bytes, in their order. false when the bytes are
// no such file: a size that is no whole number of records behind the magic,
// another magic, a label that is none or is padded with other bytes than
// NUL, a label twice, or more than kMaxFailureCountRecords records. No
// bytes at all are a file with no records.
bool parseFailureCounts(std::string_view bytes, std::vector<FailureTotal>* totals);

// The bytes of a file that holds totals, in their order.
std::string formatFailureCounts(const std::vector<FailureTotal>& totals);

enum class FailureCountResult {
  kCounted,    // every label's count went up by one
  kAbsent,     // there is no folder, or (reading) no file
  kRefused,    // the folder or the file failed a check
  kCorrupt,    // the file does not parse
  kFull,       // a label is new and the file holds its most records: nothing counted
  kBusy,       // the lock was held past the wait
  kBadLabel,   // a label is no label
  kFailed,     // a call failed
};

// Adds one to the count of each of labels (a label twice: two) in folder's
// file, making the file (0600) when absent, never the folder; all or
// nothing, under one lock.
FailureCountResult addFailureCounts(const std::string& folder,
                                    std::span<const std::string_view> labels,
                                    std::chrono::milliseconds wait = kFailureCountsWait);

// What folder's file holds, as read under its lock. Nothing is made: an
// absent folder or file is kAbsent, with no totals.
struct FailureCountsRead {
  FailureCountResult result = FailureCountResult::kAbsent;
  std::vector<FailureTotal> totals;
};
FailureCountsRead readFailureCounts(const std::string& folder,
                                    std::chrono::milliseconds wait = kFailureCountsWait);

// Why a read or an add gave result, for trvkctl: "" for kCounted and
// kAbsent.
std::string describeFailureCountResult(const std::string& folder, FailureCountResult result);

}  // namespace trvk
