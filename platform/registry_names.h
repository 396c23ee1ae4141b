// The registry's folder layout and the names in it (docs/platform.md,
// "Files in apps/"): pure text, no file is touched here.
//
// <runtime>/apps/ holds, for an application whose serial number is <hex>
// (16 lower-case hexadecimal digits, high word first):
//
//   <hex>.reg                 its published entry
//   <hex>.tmp                 its entry while it is being made
//   <hex>.sock                the socket it listens on
//   index/<hash>/<hex>        a second name of <hex>.reg, in the folder of
//                             its bundle path's hash (bundlePathHash)
//
// A serial number is the 64-bit value of a ProcessSerialNumber: its
// highLongOfPSN the upper 32 bits, its lowLongOfPSN the lower.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mac_types.h"

namespace trvk {

struct RegisteredProcess;

namespace registry {

// Serial numbers below this stay free for {0, kNoProcess}, {0, kSystemProcess},
// {0, kCurrentProcess} and whatever else the Mac reserved low down.
inline constexpr std::uint64_t kFirstSerialNumber = 16;
// The file in the runtime folder that holds the last serial number given.
inline constexpr char kCounterFile[] = "serial";
// The folder in apps/ that holds a folder per bundle-path hash, each with a
// link named <hex> to every published entry of that hash.
inline constexpr char kIndexFolder[] = "index";
inline constexpr std::size_t kHexDigits = 16;

inline std::uint64_t serialOf(const ProcessSerialNumber& psn) {
  return (std::uint64_t(psn.highLongOfPSN) << 32) | psn.lowLongOfPSN;
}
inline ProcessSerialNumber psnOf(std::uint64_t serial) {
  return ProcessSerialNumber{static_cast<std::uint32_t>(serial >> 32),
                             static_cast<std::uint32_t>(serial)};
}

// The 16 lower-case hex digits of a serial number or a hash.
std::string hexName(std::uint64_t value);
// The value of 16 lower-case hex digits, or false.
bool parseHex(std::string_view digits, std::uint64_t* value);
// The serial number of a name "<16 lower-case hex digits><suffix>", or false.
bool parseName(std::string_view name, std::string_view suffix, std::uint64_t* serial);

std::string entryPath(const std::string& apps, std::uint64_t serial);
std::string pendingPath(const std::string& apps, std::uint64_t serial);
std::string socketPathOf(const std::string& apps, std::uint64_t serial);
std::string indexFolderOf(const std::string& apps);
std::string hashFolderOf(const std::string& apps, std::string_view bundlePath);
// A second name of the entry file, in the folder of its bundle path's hash:
// a search by bundle path reads that folder alone.
std::string indexPathOf(const std::string& apps, std::uint64_t serial,
                        std::string_view bundlePath);
// The apps folder an entry lives in: the folder of its socket.
std::string appsFolderOf(const RegisteredProcess& entry);
// The entry's index name in its apps folder.
std::string indexPathOf(const RegisteredProcess& entry);

}  // namespace registry
}  // namespace trvk
