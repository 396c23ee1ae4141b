// What a resident caller (the FastCGI responder) remembers of the registry's
// searches by bundle path, so that a request to a running application reads
// no registry file: the instance findProcessByBundlePath found for a path,
// kept while nothing that search read has changed.
//
// A remembered instance is handed out only while
//   - no name changed in the folders the search read: the runtime folder
//     (its mode or owner, or itself removed or moved), apps/ (an entry
//     published, withdrawn or removed), apps/index/ and the path's hash
//     folder in it (an instance registered, retired or withdrawn). An
//     inotify watch on each tells; any event forgets every instance;
//   - its process lives: a pidfd of the registered pid, opened while the
//     process still held its entry's lock, becomes readable when it ends;
//   - it runs the current version of its executable (runsCurrentExecutable,
//     one stat, as the search checks it, or the caller's own stat of that
//     file just before): a deploy that renames a new file over the old, or
//     changes the old, is seen by the next request.
// The watches and the pidfds sit in one epoll set, so the first two checks
// are one epoll_wait that does not wait. A change the kernel could not
// queue (the event queue's overflow) counts as a change too.
//
// Safe for many threads: lookups share a lock; forgetting and remembering
// take it alone, and a generation counter keeps an instance that a thread
// copied out just before a change from being handed out after it. The
// instances are at most kMostRememberedInstances, and only instances a
// search found live are remembered, so a client asking for many paths
// cannot grow it: a path that names no running instance is never kept.
// Without inotify or epoll (a limit on instances reached) nothing is
// remembered, and every find searches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/process_manager.h"

namespace trvk {

inline constexpr std::size_t kMostRememberedInstances = 64;

class InstanceMemory {
 public:
  using Search = OSErr (*)(const std::string& path, RegisteredProcess* entry);

  InstanceMemory();
  InstanceMemory(const InstanceMemory&) = delete;
  InstanceMemory& operator=(const InstanceMemory&) = delete;

  // What search(path, entry) would answer now (findProcessByBundlePath
  // when search is null), from memory when the registry has not changed
  // since an earlier search found the instance. lookedAt: a file the caller
  // has just looked at; a remembered instance whose executable it is is
  // held to its version instead of a stat.
  OSErr find(const std::string& path, RegisteredProcess* entry, Search search = nullptr,
             const ExecutableFile* lookedAt = nullptr);
  // Forgets every instance.
  void forget();
  // The instances remembered now.
  std::size_t remembered() const;
  // Whether the memory works at all (its inotify and epoll descriptors).
  bool usable() const { return events_.valid() && watches_.valid(); }

 private:
  struct Kept {
    RegisteredProcess entry;
    Fd process;  // the pidfd, in events_
  };
  // True when a change is waiting (an event on a watch, an ended process):
  // everything is forgotten then.
  bool changedSinceLastLook();
  // Watches the folders a search of path reads; false when one cannot be
  // watched (the hash folder does not exist: there is nothing to find).
  bool watchFolders(const std::string& apps, const std::string& path);
  OSErr searchAndKeep(const std::string& path, RegisteredProcess* entry, Search search);
  void forgetLocked();

  Fd events_;   // epoll: watches_ and each Kept::process
  Fd watches_;  // inotify
  mutable std::shared_mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace trvk
