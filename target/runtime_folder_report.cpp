#include "target/runtime_folder_report.h"

#include <cstdio>
#include <string>

#include "diag/dump_log.h"

namespace trvk {

void reportRuntimeFolderRefusal(const Services& services) {
  RuntimeDirRefusal refusal;
  if (services.checkRuntimeDirs == nullptr || services.checkRuntimeDirs(&refusal) == noErr) return;
  // The folder's path and its owner's name come from the environment and
  // the system's user list.
  const std::string text = escapeControlBytes(describeRefusal(refusal));
  writeToDump(kRuntimeFolderEntryPrefix, text);
  std::fprintf(stderr, "%s%s\n", kRuntimeFolderEntryPrefix, text.c_str());
  std::fflush(stderr);
}

}  // namespace trvk
