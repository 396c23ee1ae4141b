// The cleanup of the registry: what processes that died left in apps/ and
// in its index.
#include "platform/process_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry_held.h"
#include "platform/registry_names.h"
#include "platform/registry_read.h"

namespace trvk {

using namespace registry;

namespace {

// Whether nothing is registered under serial any longer: this process holds
// no registration of it, and neither its pending nor its published entry is
// there. A socket and an index name are made while the pending entry exists,
// which turns into the published one by rename: the order of the checks
// matters.
bool orphaned(const std::string& apps, std::uint64_t serial) {
  return !holdsRegistration(serial) && access(pendingPath(apps, serial).c_str(), F_OK) != 0 &&
         access(entryPath(apps, serial).c_str(), F_OK) != 0;
}

}  // namespace

int removeStaleRegistrations() {
  std::string apps;
  if (openApps(&apps) != noErr) return 0;
  std::vector<std::string> names;
  if (DIR* dir = opendir(apps.c_str())) {
    while (dirent* item = readdir(dir)) names.emplace_back(item->d_name);
    closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    std::uint64_t serial = 0;
    if (parseName(name, ".reg", &serial)) {
      RegisteredProcess ignored;
      if (checkEntry(apps, serial, &ignored) == Liveness::kDead) ++removed;
    } else if (parseName(name, ".tmp", &serial)) {
      if (holdsRegistration(serial)) continue;
      std::string path = pendingPath(apps, serial);
      Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      struct stat info {};
      pid_t holder = 0;
      // The owner locks before it writes a byte: a file with bytes and no
      // lock has lost its owner, an empty one may be a moment old.
      if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || info.st_size == 0 ||
          lockHolder(fd.get(), &holder) != Lock::kFree)
        continue;
      unlink(path.c_str());
      unlink(socketPathOf(apps, serial).c_str());
      ++removed;
    } else if (parseName(name, ".sock", &serial)) {
      if (orphaned(apps, serial)) unlink(socketPathOf(apps, serial).c_str());
    }
  }
  // After the entries, so that the index names of the dead ones removed
  // above go now.
  const std::string index = indexFolderOf(apps);
  std::vector<std::string> hashFolders;
  if (DIR* dir = opendir(index.c_str())) {
    while (dirent* item = readdir(dir)) {
      std::uint64_t hash = 0;
      if (parseHex(item->d_name, &hash)) hashFolders.emplace_back(index + "/" + item->d_name);
    }
    closedir(dir);
  }
  for (const std::string& folder : hashFolders) {
    std::vector<std::uint64_t> serials;
    bool missing = false;
    if (!listHexNames(folder, &serials, &missing)) continue;
    for (std::uint64_t serial : serials) {
      if (orphaned(apps, serial)) unlink((folder + "/" + hexName(serial)).c_str());
    }
    rmdir(folder.c_str());  // fails while it holds a name, as it should
  }
  return removed;
}

}  // namespace trvk
