// Where the dump log's files go: the folder the site gave trvk, which the
// launcher also hands on to the applications it starts, so that a page of
// theirs (the status application's) reads the folder trvk writes to.
#pragma once

#include <cstdlib>
#include <string>

namespace trvk {

inline constexpr char kDumpFolder[] = "/tmp/trvk";
inline constexpr char kDumpFolderVariable[] = "TRVK_DUMP_DIR";

// $TRVK_DUMP_DIR when it is an absolute path, else kDumpFolder.
inline std::string dumpFolderPath() {
  const char* value = std::getenv(kDumpFolderVariable);
  if (value != nullptr && value[0] == '/') return value;
  return kDumpFolder;
}

}  // namespace trvk
