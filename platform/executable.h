// Which file an application runs, and which version of it.
//
// An application is named by its canonical path: an executable regular file
// (a binary or a "#!" script), or a bundle folder Name.ext whose
// Contents/MacOS/ holds Name, else exactly one executable regular file
// (docs/launching.md). The launcher runs that file; a registration records
// its version, so that a request can tell a running instance of an older
// deploy from one of the file that lies there now.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/mac_types.h"

namespace trvk {

// The version of an executable file: what stat says of it. A deploy that
// renames a new file into place gives another device or inode; one that
// copies over the file keeps the inode but changes its modification time
// (and mostly its size).
struct ExecutableVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const ExecutableVersion&) const = default;
};

struct ExecutableFile {
  std::string path;
  ExecutableVersion version;
};

// A regular file (links followed) with an execute bit that the caller may
// execute.
bool isExecutableFile(const std::string& path);

// The file that runs for the application at appPath, and the folder that
// holds the application (its working folder). fnfErr when the path names
// nothing; permErr when it cannot be looked at; kLSNoLaunchPermissionErr for
// a file that may not be executed; kLSNotAnApplicationErr for a special file
// or a folder that is no bundle; kLSNoExecutableErr for a bundle without an
// executable to pick.
OSStatus locateExecutable(const std::string& appPath, std::string* executable,
                          std::string* workingDir);

// The version of the file at path; fnfErr when it is gone, ioErr when it
// cannot be examined.
OSErr readExecutableVersion(const std::string& path, ExecutableVersion* version);
// The version a stat of the file (links followed) shows.
ExecutableVersion executableVersionOf(const struct stat& item);

// The file the application at bundlePath runs and its version now; false
// when there is none.
bool readExecutableFile(const std::string& bundlePath, ExecutableFile* file);

}  // namespace trvk
