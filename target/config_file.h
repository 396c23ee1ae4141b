// Config files: a text file whose first line begins with "trvk", naming the
// application in its argument line and putting its query line and body text in
// front of the request's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "core/request_state.h"
#include "platform/services.h"

namespace trvk {

// Lines 1 to 3 are read with this limit each; a longer line goes on as the
// next one, so a line costs at most one 1024-byte buffer.
inline constexpr int kConfigLineLength = 1023;
// The most of the text behind line 3 that is put in front of the body; the
// rest of the file is ignored, so a large file cannot swell every request.
inline constexpr int kConfigBodyLength = 32768;

// What a stat of a path found: made once the path was looked at; missing
// when nothing of that name was there (ENOENT, or ENOTDIR for a file on its
// way); found, with item what the stat gave, when it succeeded.
struct PathLook {
  bool made = false;
  bool missing = false;
  bool found = false;
  struct stat item {};
};

struct ConfigTexts {
  std::unique_ptr<char[]> configArgs;   // line 2, NUL-terminated
  std::unique_ptr<char[]> configQuery;  // line 3, NUL-terminated
  std::unique_ptr<char[]> configBody;   // the rest, NUL-terminated, kConfigBodyLength + 1 bytes
};

// 1 when the file at path is a config file and all three texts were read,
// else 0 (and texts must not be used). Only a regular file is read: a named
// pipe, a socket or a device is never opened for reading (a pipe would block
// until a writer came), and *specialItem (when given) is set for one.
// *look (when given) is what its stat of path found, so that a caller
// asking the same of the same path need not look again.
int checkForConfigFile(const char* path, const Services& services, ConfigTexts* texts,
                       bool* specialItem = nullptr, PathLook* look = nullptr);

// When appPath names a config file: rewrites appPath from the file's appName,
// merges the texts into queryText and bodyText, sets *branchFlag ("noReopen"
// in the argument line) and returns true. Else returns false, and changes
// nothing but state.specialItem, set when appPath names a pipe, a socket or a
// device.
// *look as checkForConfigFile sets it.
bool applyConfigFile(RequestState& state, std::size_t pathLength, const Services& services,
                     bool* branchFlag, PathLook* look = nullptr);

// prefix, separator (when prefix is not empty) and text (when present), in a
// new heap text kept in owner; absent when it cannot be allocated. text may
// hold NUL bytes: its whole length is kept.
std::optional<std::string_view> prependConfigText(std::string_view prefix, char separator,
                                                  std::optional<std::string_view> text,
                                                  const Services& services,
                                                  std::unique_ptr<char[]>* owner);

}  // namespace trvk
