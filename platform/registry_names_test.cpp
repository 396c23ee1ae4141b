/*
 * Pins the hash, the paths and the parser to literal values, so that a change to the on-disk names
 * fails here even if the functions still agree with each other. Each test walks a table of cases.
 * No file is touched: the paths are compared as text alone.
 */
#include "platform/registry_names.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/process_manager.h"

namespace trvk::registry {
namespace {

TEST(BundlePathHash, IsFnv1a64OfThePathBytes) {
  // The empty path must give the hash's starting value, since no byte is mixed in.
  const std::pair<std::string, std::uint64_t> vectors[] = {
      {"", 0xcbf29ce484222325u},
      {"a", 0xaf63dc4c8601ec8cu},
      {"foobar", 0x85944171f73967e8u},
      {"/srv/www/Tool.acgi", 0x7a75109261b41d48u},
      {"\xff", 0xaf64724c8602eb6eu},  // bytes count unsigned
  };
  for (const auto& [path, hash] : vectors) EXPECT_EQ(bundlePathHash(path), hash) << path;
}

TEST(RegistryNames, AreTheDocumentedOnes) {
  const std::string apps = "/run/trvk/apps";
  RegisteredProcess entry;
  // Both halves are set and differ, so swapping them would show: {16, 1} would be named
  // 0000001000000001.
  entry.psn = ProcessSerialNumber{1, 16};
  entry.bundlePath = "/srv/www/Tool.acgi";
  entry.socketPath = apps + "/0000000100000010.sock";
  const std::pair<std::string, std::string> names[] = {
      {entryPath(apps, 16), apps + "/0000000000000010.reg"},
      {pendingPath(apps, 0xabcdef), apps + "/0000000000abcdef.tmp"},
      {socketPathOf(apps, serialOf(entry.psn)), entry.socketPath},
      {hashFolderOf(apps, entry.bundlePath), apps + "/index/7a75109261b41d48"},
      {indexPathOf(entry), apps + "/index/7a75109261b41d48/0000000100000010"},
      {appsFolderOf(entry), apps},
  };
  for (const auto& [made, expected] : names) EXPECT_EQ(made, expected);
  EXPECT_EQ(psnOf(0x100000010u), entry.psn);
}

TEST(RegistryNames, OnlyTheirOwnFormParses) {
  // The refused names fail at different checks: a wrong suffix or digit count in the size and
  // suffix test, while the upper-case, 'g' and leading-space names have the right length and fail
  // on a character. For refused names the serial column is a filler that is not compared.
  const struct {
    const char* name;
    const char* suffix;
    bool parses;
    std::uint64_t serial;
  } cases[] = {
      {"0000000000000010.reg", ".reg", true, 16},
      {"ffffffffffffffff.sock", ".sock", true, UINT64_MAX},
      {"0000000100000000", "", true, 0x100000000u},
      {"0000000000000010.reg", ".tmp", false, 0},
      {"0000000000000010", ".reg", false, 0},
      {"000000000000010.reg", ".reg", false, 0},    // 15 digits
      {"00000000000000010.reg", ".reg", false, 0},  // 17 digits
      {"000000000000001A.reg", ".reg", false, 0},   // upper case
      {"000000000000001g.reg", ".reg", false, 0},
      {" 000000000000010.reg", ".reg", false, 0},
      {"notes.txt", ".reg", false, 0},
      {"", "", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t serial = 0;
    EXPECT_EQ(parseName(c.name, c.suffix, &serial), c.parses) << c.name;
    if (c.parses) {
      EXPECT_EQ(serial, c.serial) << c.name;
      // Writing the parsed number again must give the same name, so no second spelling of a serial
      // number is accepted.
      EXPECT_EQ(hexName(serial) + c.suffix, c.name);
    }
  }
}

}  // namespace
}  // namespace trvk::registry
