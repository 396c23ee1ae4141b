// File Manager: references to existing files and folders.
//
// An FSRef names an existing item by its canonical absolute path, symbolic
// links resolved. An FSSpec is the 70-byte record that carries an item's
// location in an event (docs/platform.md gives its Linux layout).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mac_types.h"

namespace trvk {

struct FSRef {
  std::string path;  // canonical absolute path; empty in a reference never filled
};

// The wire form of an FSSpec, 70 bytes:
//   bytes 0-1   vRefNum, signed 16-bit big-endian: a volume number from the device
//   bytes 2-5   parID, signed 32-bit big-endian: the parent folder's inode, cut to 32 bits
//   bytes 6-69  name, a Pascal string: a length byte (at most 63) and the name's bytes
inline constexpr std::size_t kFSSpecSize = 70;
using FSSpec = std::array<std::uint8_t, kFSSpecSize>;

using FSCatalogInfoBitmap = std::uint32_t;
inline constexpr FSCatalogInfoBitmap kFSCatInfoNone = 0;

// Fills ref from path. fnfErr when the path names nothing (the empty path
// included). isDirectory, when given, is set to whether the item is a folder.
OSStatus FSPathMakeRef(const char* path, FSRef* ref, bool* isDirectory);

// Writes ref's path and a NUL into buffer; fails (bdNamErr) when it does not
// fit in maxPathSize bytes, fnfErr for an empty reference.
OSStatus FSRefMakePath(const FSRef* ref, char* buffer, std::uint32_t maxPathSize);

// Fills location with the item's FSSpec. Only whichInfo == kFSCatInfoNone is
// supported; the other outputs of the Mac OS X call are not offered.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSSpec* location);

// The real path of path: absolute, every symbolic link on its way resolved,
// no "." or ".." left. For a path whose last items name nothing (a file that
// was removed, a folder not made yet), the real path of the part that exists
// with the missing names behind it, as the path would resolve once they were
// made. A relative path is taken from the working folder. Fails, and leaves
// *real alone, when no such path can be given: fnfErr for the empty path, a
// symbolic link that leads nowhere or a loop of links; bdNamErr for a "." or
// ".." among the missing names or a path too long; permErr when a folder on
// the way may not be searched; ioErr else.
OSErr realPathOf(const char* path, std::string* real);

}  // namespace trvk
