// The searches of the registry: one entry by its number, the first by pid,
// the first by bundle path through the index.
#include "platform/process_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry_held.h"
#include "platform/registry_names.h"
#include "platform/registry_read.h"

namespace trvk {

using namespace registry;

OSErr lookupProcess(const ProcessSerialNumber& psn, RegisteredProcess* entry) {
  if (entry == nullptr) return paramErr;
  ProcessSerialNumber wanted = psn;
  if (wanted == ProcessSerialNumber{0, kCurrentProcess} && !publishedSerialNumber(&wanted))
    return procNotFound;
  std::uint64_t serial = serialOf(wanted);
  if (serial < kFirstSerialNumber) return procNotFound;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  RegisteredProcess found;
  if (checkEntry(apps, serial, &found) != Liveness::kLive) return procNotFound;
  *entry = std::move(found);
  return noErr;
}

OSErr lookupProcessRecord(const ProcessSerialNumber& psn, RegisteredProcess* entry, bool* lives) {
  if (entry == nullptr || lives == nullptr) return paramErr;
  const std::uint64_t serial = serialOf(psn);
  if (serial < kFirstSerialNumber) return procNotFound;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  RegisteredProcess found;
  const Liveness liveness = checkEntry(apps, serial, &found);
  if (liveness != Liveness::kLive && liveness != Liveness::kDead) return procNotFound;
  *lives = liveness == Liveness::kLive;
  *entry = std::move(found);
  return noErr;
}

OSErr findProcessByPID(pid_t pid, RegisteredProcess* entry) {
  if (entry == nullptr) return paramErr;
  if (pid <= 0) return procNotFound;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  std::vector<std::uint64_t> serials;
  if (OSErr err = listEntries(apps, &serials); err != noErr) return err;
  for (std::uint64_t serial : serials) {
    RegisteredProcess found;
    if (checkEntry(apps, serial, &found) == Liveness::kLive && found.pid == pid) {
      *entry = std::move(found);
      return noErr;
    }
  }
  return procNotFound;
}

namespace {

// The live entries of path's hash folder in the index, lowest serial number
// first, until visit returns true: noErr then, else procNotFound.
template <typename Visit>
OSErr visitIndexed(const std::string& path, RegisteredProcess* entry, Visit visit) {
  if (entry == nullptr) return paramErr;
  std::string apps;
  if (OSErr err = openApps(&apps); err != noErr) return err;
  // Every published entry has its index name (a registration that cannot
  // make it fails), so the entries of this hash are all the candidates.
  std::vector<std::uint64_t> serials;
  bool missing = false;
  if (!listHexNames(hashFolderOf(apps, path), &serials, &missing))
    return missing ? procNotFound : ioErr;
  std::sort(serials.begin(), serials.end());
  for (std::uint64_t serial : serials) {
    if (serial < kFirstSerialNumber) continue;
    RegisteredProcess live;
    // Read as the walk reads it: two paths may share a hash, and a name may
    // outlive its entry until the cleanup.
    if (checkEntry(apps, serial, &live) == Liveness::kLive && live.bundlePath == path &&
        visit(live)) {
      *entry = std::move(live);
      return noErr;
    }
  }
  return procNotFound;
}

}  // namespace

OSErr findProcessByBundlePath(const std::string& path, RegisteredProcess* entry) {
  return visitIndexed(path, entry,
                      [](const RegisteredProcess& live) { return runsCurrentExecutable(live); });
}

OSErr findPreviousVersion(const std::string& path, RegisteredProcess* entry) {
  // The newest of them: the one of the last deploy that ran.
  RegisteredProcess newest;
  visitIndexed(path, entry, [&](const RegisteredProcess& live) {
    if (!runsCurrentExecutable(live)) newest = live;
    return false;
  });
  if (newest.pid == 0) return procNotFound;
  *entry = std::move(newest);
  return noErr;
}

bool runsCurrentExecutable(const RegisteredProcess& entry) {
  if (entry.executablePath.empty()) return true;
  ExecutableVersion now;
  // A file that is gone was not replaced: the instance runs the last one
  // that lay there, and its bundle path still names it.
  const OSErr err = readExecutableVersion(entry.executablePath, &now);
  return err != noErr || now == entry.executableVersion;
}

bool isRetiring(const RegisteredProcess& entry) {
  const std::string index = indexPathOf(entry);
  struct stat st {};
  return lstat(index.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace trvk
