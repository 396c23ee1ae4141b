// Linked into every test program: the dump log of the program and of every
// trvk it runs goes to a private folder of its own, made before main and
// removed at exit, so the tests neither read another user's /tmp/trvk nor
// leave entries in it. A program that names no runtime folder of its own
// gets one inside that folder too (made when first used), so that the
// failure counts and registrations of a test never land in the user's own.
#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "diag/dump_log.h"
#include "platform/runtime_dir_path.h"

namespace {

class PrivateDumpDir {
 public:
  PrivateDumpDir() {
    char pattern[] = "/tmp/trvk-test-dump-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("private dump folder");
      std::abort();
    }
    path_ = pattern;
    setenv(trvk::kDumpFolderVariable, path_.c_str(), 1);
    const std::string runtime = path_ + "/runtime";
    setenv(trvk::kRuntimeDirVariable, runtime.c_str(), 0);
  }
  PrivateDumpDir(const PrivateDumpDir&) = delete;
  PrivateDumpDir& operator=(const PrivateDumpDir&) = delete;
  ~PrivateDumpDir() {
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string path_;
};

const PrivateDumpDir privateDumpDir;

}  // namespace
