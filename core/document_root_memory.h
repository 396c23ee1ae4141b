// What a resident responder remembers of the document roots its requests
// name: each root's FSSpec (platform/file_manager.h), which the request
// event carries, by the root's text, so that the next request costs two
// stats instead of the reference's open and close and the same two stats.
//
// A root is remembered only when its reference was its text itself (no
// link on its way, no "." or "..", no '/' at its end), and handed out while
// a look at it (lstat: a folder, not a link, of the same device and inode)
// and at its parent folder (stat: the same device and inode) finds what
// the FSSpec was made from: a root moved, replaced, or put behind a link,
// or a parent folder replaced, is made again. An FSSpec is only a root's
// device, its parent folder's inode and its name, so those looks are the
// whole of what could change it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/file_manager.h"

namespace trvk {

// The most roots remembered; past it the memory starts again empty.
inline constexpr std::size_t kMostRememberedRoots = 64;

// The identity of a root and of its parent folder.
struct RootLook {
  dev_t device = 0;
  ino_t inode = 0;
  dev_t parentDevice = 0;
  ino_t parentInode = 0;
  bool operator==(const RootLook&) const = default;
};

// root's look now; false when it names no folder (or a link), or it or its
// parent cannot be looked at.
bool lookAtRoot(std::string_view root, RootLook* look);

class DocumentRootMemory {
 public:
  // Whether root's FSSpec is remembered and its look still holds;
  // *location gets it.
  bool recall(std::string_view root, FSSpec* location);
  // Keeps location, made for root from a reference whose path was
  // referencePath, when before (the look taken before the reference was
  // made) is still what root looks like.
  void remember(std::string_view root, const RootLook& before, std::string_view referencePath,
                const FSSpec& location);
  std::size_t remembered() const;

 private:
  struct Known {
    RootLook look;
    FSSpec location;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Known> known_;
};

}  // namespace trvk
