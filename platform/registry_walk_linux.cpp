/*
 * Steps through the live registered processes in ascending order of serial number, and answers for
 * the pid and bundle path of a given one. GetNextProcess keeps its listing and the entry it
 * stopped at in one walk shared by the whole process, guarded by walkMutex. The two lookups answer
 * from that entry when the number matches, and otherwise go to lookupProcess.
 */
#include "platform/registry_walk.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_manager.h"
#include "platform/registry_held.h"
#include "platform/registry_names.h"
#include "platform/registry_read.h"

namespace trvk {
namespace registry {
namespace {

// serials counts only while listed is set, and current only while haveCurrent is; serials stays
// sorted, as the search in GetNextProcess needs.
struct Walk {
  bool listed = false;
  std::string apps;
  std::vector<std::uint64_t> serials;
  bool haveCurrent = false;
  RegisteredProcess current;
};
std::mutex walkMutex;
Walk walk;

OSErr lookupLive(const ProcessSerialNumber& psn, RegisteredProcess* entry) {
  {
    // Held just for the comparison and the copy, so lookupProcess below runs without the lock.
    std::lock_guard<std::mutex> guard(walkMutex);
    if (walk.haveCurrent && walk.current.psn == psn) {
      *entry = walk.current;
      return noErr;
    }
  }
  return lookupProcess(psn, entry);
}

}  // namespace

void forgetWalkedEntry(const ProcessSerialNumber& psn) {
  std::lock_guard<std::mutex> guard(walkMutex);
  // The listing stays, so a walk under way can still go on from this number.
  if (walk.haveCurrent && walk.current.psn == psn) walk.haveCurrent = false;
}

}  // namespace registry

using namespace registry;

OSErr GetCurrentProcess(ProcessSerialNumber* psn) {
  if (psn == nullptr) return paramErr;
  if (!publishedSerialNumber(psn)) *psn = ProcessSerialNumber{0, kCurrentProcess};
  return noErr;
}

OSErr GetProcessPID(const ProcessSerialNumber* psn, pid_t* pid) {
  if (psn == nullptr || pid == nullptr) return paramErr;
  // Answered without the registry, so it also works before this process has published an entry.
  if (*psn == ProcessSerialNumber{0, kCurrentProcess}) {
    *pid = getpid();
    return noErr;
  }
  RegisteredProcess entry;
  if (OSErr err = lookupLive(*psn, &entry); err != noErr) return err;
  *pid = entry.pid;
  return noErr;
}

OSErr GetNextProcess(ProcessSerialNumber* psn) {
  if (psn == nullptr) return paramErr;
  std::lock_guard<std::mutex> guard(walkMutex);
  bool start = *psn == ProcessSerialNumber{0, kNoProcess};
  if (start || !walk.listed) {
    // Cleared first, so that after a failure below the next call lists again instead of walking a
    // half-made listing.
    walk.listed = false;
    walk.haveCurrent = false;
    if (OSErr err = openApps(&walk.apps); err != noErr) return err;
    if (OSErr err = listEntries(walk.apps, &walk.serials); err != noErr) return err;
    walk.listed = true;
  }
  std::uint64_t from = serialOf(*psn);
  // The given number need not be listed: with 16, 18 and 21, both 18 and 19 lead to 21.
  for (auto it = std::upper_bound(walk.serials.begin(), walk.serials.end(), from);
       it != walk.serials.end(); ++it) {
    RegisteredProcess entry;
    // An entry may have gone since the listing was read, so each is checked just before it is
    // handed out.
    if (checkEntry(walk.apps, *it, &entry) != Liveness::kLive) continue;
    walk.current = std::move(entry);
    walk.haveCurrent = true;
    *psn = walk.current.psn;
    return noErr;
  }
  walk.haveCurrent = false;
  return procNotFound;
}

OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location) {
  if (psn == nullptr || location == nullptr) return paramErr;
  RegisteredProcess entry;
  if (OSErr err = lookupLive(*psn, &entry); err != noErr) return err;
  location->path = std::move(entry.bundlePath);
  return noErr;
}

}  // namespace trvk
