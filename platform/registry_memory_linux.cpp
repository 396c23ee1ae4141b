#include "platform/registry_memory.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/registry_names.h"
#include "platform/registry_read.h"

namespace trvk {

namespace {

// What changes a search's answer in each folder it reads. A directory's
// watch also reports its children's attribute changes, and an entry's link
// count changes as it is withdrawn.
constexpr std::uint32_t kFolderItself = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kNamesIn = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The runtime folder: its trust (mode, owner) and its being there.
constexpr std::uint32_t kRuntimeWatch = kFolderItself | IN_ATTRIB;
// apps/ and the hash folder: every name published, withdrawn or removed.
constexpr std::uint32_t kEntriesWatch = kFolderItself | kNamesIn | IN_ATTRIB;
// apps/index/: a hash folder renamed away or over.
constexpr std::uint32_t kIndexWatch = kFolderItself | IN_MOVED_FROM | IN_MOVED_TO;

int openProcess(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
}

// A change waiting on the set: a watch's event, or a process that ended.
bool pending(int events) {
  epoll_event ready[4];
  int n = 0;
  do {
    n = epoll_wait(events, ready, 4, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // a set that cannot be asked counts as changed
}

}  // namespace

InstanceMemory::InstanceMemory()
    : events_(epoll_create1(EPOLL_CLOEXEC)), watches_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!usable()) return;
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (epoll_ctl(events_.get(), EPOLL_CTL_ADD, watches_.get(), &watch) != 0) {
    events_.reset();
    watches_.reset();
  }
}

OSErr InstanceMemory::find(const std::string& path, RegisteredProcess* entry, Search search,
                           const ExecutableFile* lookedAt) {
  if (search == nullptr) search = &findProcessByBundlePath;
  if (entry == nullptr) return paramErr;
  if (!usable()) return search(path, entry);
  RegisteredProcess kept;
  std::uint64_t generation = 0;
  bool known = false;
  {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    if (const auto found = kept_.find(path); found != kept_.end()) {
      kept = found->second.entry;
      generation = generation_.load();
      known = true;
    }
  }
  // A change forgets under the lock before it drains the events: an
  // instance copied out before it is caught either by the event still
  // waiting or by the generation it bumped.
  const auto current = [&kept, lookedAt] {
    if (lookedAt != nullptr && !kept.executablePath.empty() &&
        lookedAt->path == kept.executablePath)
      return lookedAt->version == kept.executableVersion;
    return runsCurrentExecutable(kept);
  };
  if (known && !changedSinceLastLook() && generation_.load() == generation && current()) {
    *entry = std::move(kept);
    return noErr;
  }
  return searchAndKeep(path, entry, search);
}

void InstanceMemory::forget() {
  std::lock_guard<std::shared_mutex> guard(mutex_);
  forgetLocked();
}

std::size_t InstanceMemory::remembered() const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  return kept_.size();
}

bool InstanceMemory::changedSinceLastLook() {
  if (!pending(events_.get())) return false;
  std::lock_guard<std::shared_mutex> guard(mutex_);
  forgetLocked();
  // Drained after the instances went: an event that comes meanwhile stays
  // for the next look.
  alignas(inotify_event) char buffer[4096];
  while (read(watches_.get(), buffer, sizeof buffer) > 0) {
  }
  return true;
}

void InstanceMemory::forgetLocked() {
  generation_.fetch_add(1);
  kept_.clear();  // closing each pidfd takes it out of the set
}

bool InstanceMemory::watchFolders(const std::string& apps, const std::string& path) {
  const std::size_t slash = apps.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const struct {
    std::string folder;
    std::uint32_t mask;
  } folders[] = {
      {apps.substr(0, slash), kRuntimeWatch},
      {apps, kEntriesWatch},
      {registry::indexFolderOf(apps), kIndexWatch},
      {registry::hashFolderOf(apps, path), kEntriesWatch},
  };
  // A folder watched already keeps its watch: the same inode, the same one.
  for (const auto& f : folders) {
    if (inotify_add_watch(watches_.get(), f.folder.c_str(), f.mask) < 0) return false;
  }
  return true;
}

OSErr InstanceMemory::searchAndKeep(const std::string& path, RegisteredProcess* entry,
                                    Search search) {
  // What changed before this search is settled first, and the generation
  // taken before the folders are watched and searched: a change after it
  // either waits on the set or has bumped it.
  changedSinceLastLook();
  const std::uint64_t generation = generation_.load();
  std::string apps;
  const bool watched = registry::openApps(&apps) == noErr && watchFolders(apps, path);
  RegisteredProcess found;
  if (const OSErr err = search(path, &found); err != noErr) return err;
  *entry = found;
  if (!watched) return noErr;
  Fd process(openProcess(found.pid));
  if (!process.valid()) return noErr;
  // The pid is the registered process's only while that holds its entry's
  // lock: looked at again once the pidfd is open, so that a pid used again
  // by another process is never the one watched.
  RegisteredProcess again;
  if (lookupProcess(found.psn, &again) != noErr || again.pid != found.pid) return noErr;

  std::lock_guard<std::shared_mutex> guard(mutex_);
  // A change since the search: the next find forgets and searches.
  if (generation_.load() != generation || pending(events_.get())) return noErr;
  if (kept_.size() >= kMostRememberedInstances && kept_.find(path) == kept_.end())
    kept_.erase(kept_.begin());
  epoll_event ended{};
  ended.events = EPOLLIN;
  if (epoll_ctl(events_.get(), EPOLL_CTL_ADD, process.get(), &ended) != 0) return noErr;
  kept_.insert_or_assign(path, Kept{std::move(found), std::move(process)});
  return noErr;
}

}  // namespace trvk
