// What the resident responder remembers of the files it looked at for a
// config file: a regular file or a folder that was no config file, by its
// identity (device, inode, size, modification and change time to the
// nanosecond), so that the next request for it costs a stat instead of an
// open and a read of its first 4 KiB. Anything that differs in the stat
// (a deploy that renames a new file over it, a rewrite) is read again.
//
// A rewrite in place that keeps the size, within one tick of the file
// system's clock, leaves every field of the stat as it was and cannot be
// told from the stat alone; so a file is remembered only once its last
// change is kSettledSeconds old at the time it was read: a change after
// that read has a later change time.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trvk {

inline constexpr int kSettledSeconds = 1;
// The most paths remembered; past it the memory starts again empty, so a
// crawl over many paths cannot grow it.
inline constexpr std::size_t kMostRememberedConfigLooks = 4096;

// What of a stat says whether a file is the one that was read.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  mode_t kind = 0;  // S_IFMT bits
};

FileIdentity identityOf(const struct stat& item);
bool sameIdentity(const FileIdentity& a, const FileIdentity& b);
// Whether item's last change lies kSettledSeconds or more before now
// (CLOCK_REALTIME, the clock of the file system's times).
bool settledAt(const struct stat& item, const timespec& now);

class ConfigFileMemory {
 public:
  // Whether path, as item shows it now, is the file found to be no config
  // file before.
  bool knownPlain(std::string_view path, const struct stat& item);
  // path, as item showed it when it was read (looked is the stat before the
  // open, item the fstat of what was read, before is the time taken before
  // both), is no config file.
  void rememberPlain(std::string_view path, const struct stat& looked, const struct stat& item,
                     const timespec& before);

 private:
  // Every worker of the responder looks; few remember.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, FileIdentity> plain_;
};

}  // namespace trvk
