// The text of a registry entry (docs/platform.md, "Files in apps/"): pure,
// no file is touched here.
//
// Six lines, or up to nine, each "<key> <value>\n", in this order:
//
//   trvk-registration 1
//   psn <highLongOfPSN> <lowLongOfPSN>
//   pid <process id>
//   bundle <canonical path of the application file or bundle folder>
//   socket <runtime folder>/apps/<hex>.sock
//   started <Unix time of the registration in seconds>
//   executable <st_dev> <st_ino> <st_size> <st_mtime in ns> <path>   (optional)
//   frames 2                                                         (optional)
//   processes <2 to kMaxGroupProcesses>                              (optional)
//   streams 1                                                        (optional)
//
// Numbers are plain decimal digits, no sign. The psn names the serial
// number of the file's own name; bundle and socket are absolute, the socket
// shorter than kSocketPathMax; the executable's path runs to the end of its
// line (it may hold blanks). Anything else, or more than kEntrySizeMax
// bytes, is no entry.
#pragma once

#include <sys/un.h>

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process_manager.h"

namespace trvk::registry {

inline constexpr char kEntryMagic[] = "trvk-registration 1";
// An entry holds three paths of at most PATH_MAX bytes (bundle, socket,
// executable) and a few short lines; a larger file is no entry.
inline constexpr std::size_t kEntrySizeMax = 3 * PATH_MAX + 256;
// A socket path and its NUL must fit in sockaddr_un.
inline constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path);

// A number of plain decimal digits that fits T, the whole of text.
template <typename T>
bool parseNumber(std::string_view text, T* value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string formatEntry(const RegisteredProcess& entry);

// The entry that text, read from the file of serial number serial, holds;
// false when text is no such entry (*entry may then be partly filled). The
// size is the reader's to check, before it parses.
bool parseEntry(std::string_view text, std::uint64_t serial, RegisteredProcess* entry);

}  // namespace trvk::registry
