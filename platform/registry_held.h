// The registrations this process holds, pending or published.
//
// F_GETLK does not report the caller's own locks, so the registry must know
// which entries this process holds. The owner's pid tells a forked child,
// which inherits this table but not the locks, from the process that
// registered. The entry itself is kept too: the process reads its own entry
// from here, never from the file, since closing any descriptor of that file
// would drop the process's lock on it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/process_manager.h"

namespace trvk::registry {

struct HeldRegistration {
  std::uint64_t serial;
  pid_t owner;
  bool published;
  RegisteredProcess entry;
  dev_t device;  // of the entry file, which a folder made anew may hold
  ino_t inode;   // under the same name for another process
};

// Whether this process holds a registration, pending or published, under
// serial.
bool holdsRegistration(std::uint64_t serial);

// The registration this process holds under serial, when it holds one.
bool heldRegistration(std::uint64_t serial, HeldRegistration* found);

// The serial number of a registration this process has published, when it
// has one.
bool publishedSerialNumber(ProcessSerialNumber* psn);

// Records entry as held by entry.pid, in place of what was held under its
// number. fd: the entry file, locked.
void recordHeld(const RegisteredProcess& entry, int fd, bool published);

void dropHeld(std::uint64_t serial);

}  // namespace trvk::registry
