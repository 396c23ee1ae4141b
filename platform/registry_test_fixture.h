// The fixture and helpers the registry's tests share: a private runtime
// folder, bundles to register for, and the names the registry gives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lock_holder.h"

#include "platform/process_manager.h"
#include "platform/runtime_dir.h"
#include "platform/scratch_dir.h"

namespace trvk::registry_test {

using testing::ScopedEnv;
using testing::ScratchDir;

inline bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string hex16(const ProcessSerialNumber& psn) {
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", psn.highLongOfPSN, psn.lowLongOfPSN);
  return text;
}

inline std::uint64_t countOf(const ProcessSerialNumber& psn) {
  return (std::uint64_t(psn.highLongOfPSN) << 32) | psn.lowLongOfPSN;
}

// All live serial numbers, in the order of a walk.
inline std::vector<std::uint64_t> walkAll() {
  std::vector<std::uint64_t> seen;
  ProcessSerialNumber psn{0, kNoProcess};
  OSErr err;
  while ((err = GetNextProcess(&psn)) == noErr) seen.push_back(countOf(psn));
  EXPECT_EQ(err, procNotFound);
  return seen;
}

// A process apart from the test that holds a lock as a registered
// application does; its pid is what the file's entry must name.
using trvk::testing::LockHolder;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    runtime = dir / "run";
    env = std::make_unique<ScopedEnv>(kRuntimeDirVariable, runtime);
    apps = runtime + "/apps";
    // Bundles to register for, one behind a link.
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    bundleDir = real;
    free(real);
    ASSERT_EQ(mkdir((bundleDir + "/Tool.acgi").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bundleDir + "/Other.acgi").c_str(), 0755), 0);
    ASSERT_EQ(symlink("Tool.acgi", (bundleDir + "/Alias.acgi").c_str()), 0);
  }

  std::string entryFile(const ProcessSerialNumber& psn) const {
    return apps + "/" + hex16(psn) + ".reg";
  }
  std::string hashFolder(const std::string& bundle) const {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(bundlePathHash(bundle)));
    return apps + "/index/" + hash;
  }
  std::string indexFile(const ProcessSerialNumber& psn, const std::string& bundle) const {
    return hashFolder(bundle) + "/" + hex16(psn);
  }

  // The entry text as an application writes it.
  std::string entryText(std::uint64_t count, pid_t pid, const std::string& bundle) const {
    std::ostringstream text;
    text << "trvk-registration 1\npsn " << (count >> 32) << " " << (count & 0xFFFFFFFF)
         << "\npid " << pid << "\nbundle " << bundle << "\nsocket " << apps << "/"
         << hex16(ProcessSerialNumber{std::uint32_t(count >> 32), std::uint32_t(count)})
         << ".sock\nstarted 1700000000\n";
    return text.str();
  }

  ScratchDir dir;
  std::unique_ptr<ScopedEnv> env;
  std::string runtime, apps, bundleDir;
};

// Runs fn in a child; returns its pid. The child reports on report[1].
template <typename Fn>
pid_t spawn(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

}  // namespace trvk::registry_test
