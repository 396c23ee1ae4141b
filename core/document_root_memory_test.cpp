// The document roots a resident responder remembers: an FSSpec is handed
// out only while the root and its parent folder are the ones it was made
// from, and equals what FSGetCatalogInfo makes of the root then.
#include "core/document_root_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

class DocumentRootMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = realpath(scratch.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    top = real;
    free(real);
    ASSERT_EQ(mkdir((top + "/site").c_str(), 0700), 0);
    root = top + "/site/www";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  }
  // root's FSSpec as a request without the memory makes it.
  FSSpec made(const std::string& path) {
    FSRef ref;
    FSSpec location{};
    EXPECT_EQ(FSPathMakeRef(path.c_str(), &ref, nullptr), noErr) << path;
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &location), noErr) << path;
    return location;
  }
  // Remembers path's FSSpec as the request event's step does: a path that
  // names no folder of its own is not looked at further.
  void remember(DocumentRootMemory& memory, const std::string& path) {
    RootLook before;
    if (!lookAtRoot(path, &before)) return;
    FSRef ref;
    FSSpec location{};
    ASSERT_EQ(FSPathMakeRef(path.c_str(), &ref, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, &location), noErr);
    memory.remember(path, before, ref.path, location);
  }

  testing::ScratchDir scratch;
  std::string top, root;
};

TEST_F(DocumentRootMemoryTest, ARootIsRecalledWhileItAndItsFolderStand) {
  DocumentRootMemory memory;
  FSSpec location{};
  EXPECT_FALSE(memory.recall(root, &location));
  remember(memory, root);
  ASSERT_TRUE(memory.recall(root, &location));
  EXPECT_EQ(location, made(root));
  // Files coming and going inside it change nothing of its FSSpec.
  ASSERT_EQ(mkdir((root + "/new").c_str(), 0700), 0);
  EXPECT_TRUE(memory.recall(root, &location));
}

// Each change that could give the root another FSSpec: the next recall
// fails, and the request makes it afresh.
TEST_F(DocumentRootMemoryTest, NoRootIsRecalledPastAChangeOfItOrItsFolder) {
  const std::string site = top + "/site";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the root replaced by another folder",
       [&] {
         ASSERT_EQ(rename(root.c_str(), (top + "/old").c_str()), 0);
         ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
       }},
      {"the root replaced by a link to itself moved",
       [&] {
         ASSERT_EQ(rename(root.c_str(), (site + "/real").c_str()), 0);
         ASSERT_EQ(symlink("real", root.c_str()), 0);
       }},
      {"the parent folder replaced, the root moved along",
       [&] {
         ASSERT_EQ(rename(site.c_str(), (top + "/moved").c_str()), 0);
         ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
         ASSERT_EQ(rename((top + "/moved/www").c_str(), root.c_str()), 0);
       }},
      {"the root removed", [&] { ASSERT_EQ(rmdir(root.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("rm -rf '" + top + "/site' '" + top + "/old' '" + top + "/moved'").c_str()), 0);
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    DocumentRootMemory memory;
    remember(memory, root);
    FSSpec location{};
    ASSERT_TRUE(memory.recall(root, &location));
    c.change();
    EXPECT_FALSE(memory.recall(root, &location));
  }
}

// Only a root whose reference is its own text is remembered, and at most
// kMostRememberedRoots of them.
TEST_F(DocumentRootMemoryTest, OnlyRootsReachedByTheirOwnTextAreKeptAndFewOfThem) {
  ASSERT_EQ(symlink("site/www", (top + "/link").c_str()), 0);
  DocumentRootMemory memory;
  for (const std::string& path : {top + "/link", root + "/", top + "/site/../site/www"}) {
    remember(memory, path);
    FSSpec location{};
    EXPECT_FALSE(memory.recall(path, &location)) << path;
  }
  EXPECT_EQ(memory.remembered(), 0u);
  for (std::size_t i = 0; i < kMostRememberedRoots + 5; ++i) {
    const std::string path = root + "/r" + std::to_string(i);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    remember(memory, path);
    EXPECT_LE(memory.remembered(), kMostRememberedRoots);
  }
}

}  // namespace
}  // namespace trvk
