#include "platform/process_manager.h"

#include <unistd.h>

namespace trvk {

OSErr GetCurrentProcess(ProcessSerialNumber* psn) {
  if (psn == nullptr) return paramErr;
  *psn = ProcessSerialNumber{0, kCurrentProcess};
  return noErr;
}

OSErr GetProcessPID(const ProcessSerialNumber* psn, pid_t* pid) {
  if (psn == nullptr || pid == nullptr) return paramErr;
  if (psn->highLongOfPSN == 0 && psn->lowLongOfPSN == kCurrentProcess) {
    *pid = getpid();
    return noErr;
  }
  return procNotFound;
}

}  // namespace trvk
