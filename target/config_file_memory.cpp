/*
 * Maps each path to the identity its file had when read, under a reader-writer lock: lookups share
 * it, storing takes it alone.
 */
#include "target/config_file_memory.h"

namespace trvk {

// The mode's permission bits are dropped, yet a chmod still shows through the change time.
FileIdentity identityOf(const struct stat& item) {
  return {item.st_dev, item.st_ino, item.st_size, item.st_mtim, item.st_ctim,
          mode_t(item.st_mode & S_IFMT)};
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.kind == b.kind &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool settledAt(const struct stat& item, const timespec& now) {
  const timespec& changed = item.st_ctim;
  // Equal seconds leave it to the nanoseconds: for a change at 1000 s 500 ns, 1001 s 499 ns is too
  // early, 1001 s 500 ns settled. A clock behind the change gives false.
  if (now.tv_sec - changed.tv_sec != kSettledSeconds) return now.tv_sec - changed.tv_sec > kSettledSeconds;
  return now.tv_nsec >= changed.tv_nsec;
}

bool ConfigFileMemory::knownPlain(std::string_view path, const struct stat& item) {
  // Built before locking, so the allocation holds up no other thread.
  const std::string key(path);
  const FileIdentity identity = identityOf(item);
  std::shared_lock<std::shared_mutex> guard(mutex_);
  const auto found = plain_.find(key);
  // A stale entry stays until overwritten or cleared.
  return found != plain_.end() && sameIdentity(found->second, identity);
}

void ConfigFileMemory::rememberPlain(std::string_view path, const struct stat& looked,
                                     const struct stat& item, const timespec& before) {
  // The file read must be the one looked at, and settled when it was read.
  const FileIdentity identity = identityOf(item);
  if (!sameIdentity(identityOf(looked), identity) || !settledAt(item, before)) return;
  std::string key(path);
  std::lock_guard<std::shared_mutex> guard(mutex_);
  // At the limit, even a path already present empties the table first.
  if (plain_.size() >= kMostRememberedConfigLooks) plain_.clear();
  plain_[std::move(key)] = identity;
}

}  // namespace trvk
