/*
 * Caches each root's FSSpec under its text and checks it against the file system before handing it
 * out. remember stores an entry only if looks taken before and after the reference was made agree,
 * and recall compares a fresh look with the stored one. The mutex covers the map alone, so no stat
 * call runs under it.
 */
#include "core/document_root_memory.h"

#include <sys/stat.h>

#include <mutex>

namespace trvk {

bool lookAtRoot(std::string_view root, RootLook* look) {
  if (root.empty() || root.front() != '/') return false;
  const std::string path(root);
  struct stat item {};
  if (lstat(path.c_str(), &item) != 0 || !S_ISDIR(item.st_mode)) return false;
  // The parent as FSGetCatalogInfo takes it: the root is its own.
  const std::size_t slash = path.find_last_of('/');
  // "/www" has its only slash at 0, so its parent is "/"; "/srv/www" gives "/srv".
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat folder {};
  if (stat(parent.c_str(), &folder) != 0) return false;
  *look = RootLook{item.st_dev, item.st_ino, folder.st_dev, folder.st_ino};
  return true;
}

bool DocumentRootMemory::recall(std::string_view root, FSSpec* location) {
  Known known;
  {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    const auto found = known_.find(std::string(root));
    if (found == known_.end()) return false;
    // Copied out because another thread may clear the map once the lock is released.
    known = found->second;
  }
  RootLook now;
  if (!lookAtRoot(root, &now) || !(now == known.look)) return false;
  *location = known.location;
  return true;
}

void DocumentRootMemory::remember(std::string_view root, const RootLook& before,
                                  std::string_view referencePath, const FSSpec& location) {
  // A reference that went by another path (a link, a '/' at the end) is
  // made again each time.
  if (referencePath != root) return;
  RootLook after;
  // Without this second look, a root replaced meanwhile could have one folder's location stored
  // under another's identity.
  if (!lookAtRoot(root, &after) || !(after == before)) return;
  std::lock_guard<std::shared_mutex> guard(mutex_);
  // With 64 entries held, the next call leaves just one, even if its root was already known.
  if (known_.size() >= kMostRememberedRoots) known_.clear();
  known_.insert_or_assign(std::string(root), Known{after, location});
}

std::size_t DocumentRootMemory::remembered() const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  return known_.size();
}

}  // namespace trvk
