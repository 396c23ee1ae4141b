/*
 * Keeps this process's table of held registrations in memory, behind one mutex. recordHeld and
 * dropHeld change it by serial number alone, while the lookups also compare the owner with
 * getpid(), so a forked child finds none of its parent's records.
 */
#include "platform/registry_held.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/registry_names.h"

namespace trvk::registry {
namespace {

std::mutex heldMutex;
// Holds at most one record for a serial, as recordHeld replaces before it adds. Touch it only with
// heldMutex locked.
std::vector<HeldRegistration> held;

}  // namespace

bool holdsRegistration(std::uint64_t serial) {
  std::lock_guard<std::mutex> guard(heldMutex);
  pid_t self = getpid();
  return std::any_of(held.begin(), held.end(), [&](const HeldRegistration& h) {
    return h.serial == serial && h.owner == self;
  });
}

// Hands out a copy made under the lock, so later changes to the table don't reach the caller.
// *found is left alone when there is no match.
bool heldRegistration(std::uint64_t serial, HeldRegistration* found) {
  std::lock_guard<std::mutex> guard(heldMutex);
  const pid_t self = getpid();
  for (const HeldRegistration& h : held) {
    if (h.serial == serial && h.owner == self) {
      *found = h;
      return true;
    }
  }
  return false;
}

void recordHeld(const RegisteredProcess& entry, int fd, bool published) {
  const std::uint64_t serial = serialOf(entry.psn);
  struct stat file {};
  fstat(fd, &file);
  std::lock_guard<std::mutex> guard(heldMutex);
  // The owner is not compared: a record inherited through fork is overwritten too.
  for (HeldRegistration& h : held) {
    if (h.serial == serial) {
      h = HeldRegistration{serial, entry.pid, published, entry, file.st_dev, file.st_ino};
      return;
    }
  }
  held.push_back(HeldRegistration{serial, entry.pid, published, entry, file.st_dev, file.st_ino});
}

void dropHeld(std::uint64_t serial) {
  std::lock_guard<std::mutex> guard(heldMutex);
  held.erase(std::remove_if(held.begin(), held.end(),
                            [&](const HeldRegistration& h) { return h.serial == serial; }),
             held.end());
}

// With several published registrations, the one recorded earliest in the table is given.
bool publishedSerialNumber(ProcessSerialNumber* psn) {
  std::lock_guard<std::mutex> guard(heldMutex);
  pid_t self = getpid();
  for (const HeldRegistration& h : held) {
    if (h.owner == self && h.published) {
      *psn = psnOf(h.serial);
      return true;
    }
  }
  return false;
}

}  // namespace trvk::registry
