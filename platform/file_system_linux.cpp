/*
 * Hands both calls straight to the system, whose result and errno reach the caller.
 */
#include "platform/file_system.h"

#include <fcntl.h>

namespace trvk {

int statItem(const char* path, struct stat* item) { return stat(path, item); }

int openForReading(const char* path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace trvk
