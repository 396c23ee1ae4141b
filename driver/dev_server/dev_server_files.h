// The development server's files: the private folders it makes for the
// applications' runtime folder and trvk's dump log when the environment
// names none, and the static files it serves from the folder beside the
// applications.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace trvk {

// The folders a run of the server uses: TRVK_RUNTIME_DIR and TRVK_DUMP_DIR
// as the environment gave them, or else, for each one it leaves unset,
// <top>/run and <top>/dumps in a folder of the server's own, top, made by
// mkdtemp under /tmp (mode 0700, as are both inside it). The server sets
// the variables to them, so that trvk's steps and the applications it
// launches use them, and removes top when it stops. Neither root nor a
// web-server user is needed, and no other user can reach them.
struct DevFolders {
  std::string top;  // empty when the environment named both
  std::string runtime;
  std::string dumps;
};

// Makes the folders the environment leaves unset and sets the variables.
// false with *why when a folder cannot be made.
bool prepareDevFolders(DevFolders* folders, std::string* why);

// Removes top and everything in it, when the server made it.
void removeDevFolders(const DevFolders& folders);

// The result of a look for a static file.
struct StaticFile {
  int fd = -1;        // open for reading, the caller's to close; -1 when not served
  struct stat info {};
  std::string indexOf;  // set for a folder without its final '/': where to redirect
};

// Opens root + path (a decoded path beginning with '/') when it is a
// regular file whose real path, links resolved, lies under root's real path
// realRoot; for a folder, the index.html inside it. A path that leaves the
// folder (through "..", which kindOfPath already refused, or a link), that
// names a dotfile after its links are resolved, or that names anything but
// a regular file is not served (fd -1).
StaticFile openStaticFile(const std::string& realRoot, std::string_view path);

// The Content-Type of a file by its name's extension; application/octet-stream
// for one not in the table.
std::string_view contentTypeOf(std::string_view path);

}  // namespace trvk
