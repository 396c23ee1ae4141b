/*
 * Finds, creates and checks the runtime folder and the folders inside it. openFolder takes the
 * path from runtimeDirPath, insists that it is absolute and passes it to checkFolder;
 * openSubfolder does all that first and then holds the inner folder to the same checks. A failure
 * is recorded in a RuntimeDirRefusal, which the public functions hand out whole or cut down to its
 * reason through passReason. Results are not kept, so each call looks at the disk again. User and
 * group come from a direct read of /etc/passwd.
 */
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace trvk {
namespace {

// strerror's text for err. A resident responder checks the folder on several
// threads at once, and strerror may hand each the same buffer.
std::string errnoText(int err) {
  char buffer[256];
  // This strerror_r returns a pointer that may be to the buffer or to a fixed text, so the
  // returned pointer is what counts; the string copies it before the buffer goes.
  return strerror_r(err, buffer, sizeof buffer);
}

inline constexpr mode_t kFolderMode = 0700;

// Sets the path and the reason only; a caller that knows the owner fills in those fields itself
// before calling.
OSErr refuse(RuntimeDirRefusal* refusal, const std::string& path, const std::string& why) {
  refusal->path = path;
  refusal->why = why;
  return kRuntimeFolderNotTrusted;
}

std::string octal(mode_t mode) {
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 040755 becomes
  // 0755, never more than four digits.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

using runtime_path::withoutTrailingSlashes;

// The checks every folder is held to, on what lstat found; "" when it passes.
std::string untrustedBecause(const std::string& path, const struct stat& info) {
  // Asked before the directory test, which a link would fail too, with a less exact reason.
  if (S_ISLNK(info.st_mode)) return "runtime folder " + path + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "runtime folder " + path + " is not a directory";
  if (info.st_uid != geteuid())
    return "runtime folder " + path + " belongs to uid " + std::to_string(info.st_uid) +
           ", not to uid " + std::to_string(geteuid());
  // Only the bits of group and others count: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if ((info.st_mode & 077) != 0)
    return "runtime folder " + path + " is open to group or others (mode " + octal(info.st_mode) +
           ")";
  return "";
}

// Makes the folder when it is absent (unless *absent is to tell that
// instead), then holds it to the checks. lstat comes first so that a folder
// that exists, the usual case, costs one call.
OSErr checkFolder(const std::string& path, RuntimeDirRefusal* refusal, bool* absent = nullptr) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return refuse(refusal, path, "runtime folder " + path + ": " + errnoText(errno));
    // *absent is only ever set to true, so a caller starts it at false. An absent folder is then a
    // success, and nothing is created.
    if (absent != nullptr) {
      *absent = true;
      return noErr;
    }
    // Another process may make the folder between the lstat and the mkdir, so EEXIST is no
    // failure; the second lstat then puts whatever is there through the same checks.
    if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return refuse(refusal, path,
                    "runtime folder " + path + " cannot be created: " + errnoText(errno));
    if (lstat(path.c_str(), &info) != 0)
      return refuse(refusal, path, "runtime folder " + path + ": " + errnoText(errno));
  }
  if (std::string why = untrustedBecause(path, info); !why.empty()) {
    // Set only here, where lstat has found something; every other refusal leaves exists false, and
    // describeRefusal then names no owner.
    refusal->exists = true;
    refusal->owner = info.st_uid;
    refusal->ownerName = userNameOf(info.st_uid);
    return refuse(refusal, path, why);
  }
  return noErr;
}

OSErr openFolder(std::string* path, RuntimeDirRefusal* refusal) {
  std::string folder = runtimeDirPath();
  if (folder.front() != '/')
    return refuse(refusal, folder, "runtime folder " + folder + " is not an absolute path");
  // The slashes must go before lstat: with one at the end it would follow a symbolic link and
  // report the folder behind it.
  folder = withoutTrailingSlashes(folder);
  if (OSErr err = checkFolder(folder, refusal); err != noErr) return err;
  *path = folder;
  return noErr;
}

OSErr openSubfolder(const char* name, std::string* path, RuntimeDirRefusal* refusal) {
  std::string folder;
  if (OSErr err = openFolder(&folder, refusal); err != noErr) return err;
  // The root takes no second slash: "/" gives "/apps", "/run/trvk" gives "/run/trvk/apps".
  folder += folder == "/" ? name : std::string("/") + name;
  if (OSErr err = checkFolder(folder, refusal); err != noErr) return err;
  *path = folder;
  return noErr;
}

OSErr passReason(OSErr err, const RuntimeDirRefusal& refusal, std::string* why) {
  if (err != noErr && why != nullptr) *why = refusal.why;
  return err;
}

}  // namespace

OSErr openRuntimeDir(std::string* path, std::string* why) {
  if (path == nullptr) return paramErr;
  RuntimeDirRefusal refusal;
  // refusal goes in by reference, so passReason reads what openFolder has written into it. *why
  // stays as it was on success.
  return passReason(openFolder(path, &refusal), refusal, why);
}

OSErr openRuntimeSubdir(const char* name, std::string* path, std::string* why) {
  // The name must be a single component: with a slash in it, the folders between would go
  // unchecked.
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || path == nullptr)
    return paramErr;
  RuntimeDirRefusal refusal;
  return passReason(openSubfolder(name, path, &refusal), refusal, why);
}

OSErr checkRuntimeDirs(RuntimeDirRefusal* refusal) {
  if (refusal == nullptr) return paramErr;
  *refusal = RuntimeDirRefusal{};
  for (const char* name : {kAppsFolder, kLogsFolder, kLaunchFolder}) {
    std::string path;
    if (OSErr err = openSubfolder(name, &path, refusal); err != noErr) return err;
  }
  return noErr;
}

OSErr inspectRuntimeDirs(RuntimeDirRefusal* refusal, bool* present) {
  if (refusal == nullptr || present == nullptr) return paramErr;
  *refusal = RuntimeDirRefusal{};
  *present = false;
  // openFolder would create the folder, so its steps are repeated here with checkFolder told only
  // to look.
  std::string folder = runtimeDirPath();
  if (folder.front() != '/')
    return refuse(refusal, folder, "runtime folder " + folder + " is not an absolute path");
  folder = withoutTrailingSlashes(folder);
  bool absent = false;
  // An absent folder leaves by this return as well, with noErr and *present still false.
  if (OSErr err = checkFolder(folder, refusal, &absent); err != noErr || absent) return err;
  for (const char* name : {kAppsFolder, kLogsFolder, kLaunchFolder}) {
    const std::string inside = folder + (folder == "/" ? "" : "/") + name;
    bool gone = false;
    if (OSErr err = checkFolder(inside, refusal, &gone); err != noErr) return err;
    // apps/ alone decides, and it comes first: when logs/ or launch/ is then refused, *present is
    // already true beside the error, so the error has to be looked at first.
    if (!gone && std::strcmp(name, kAppsFolder) == 0) *present = true;
  }
  return noErr;
}

std::string describeRefusal(const RuntimeDirRefusal& refusal) {
  const auto user = [](uid_t uid, const std::string& name) {
    return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
  };
  std::string text = refusal.why;
  if (refusal.exists) text += "; owner " + user(refusal.owner, refusal.ownerName);
  text += "; set " + std::string(kRuntimeDirVariable) + " to a folder of " +
          user(geteuid(), userNameOf(geteuid())) + " outside /tmp, mode 0700";
  return text;
}

namespace {

// getline's buffer, freed at the end.
struct LineBuffer {
  // getline may move and enlarge the block, so it is given the address of both fields. A copy
  // would free the same block twice, hence none is allowed.
  char* data = nullptr;
  std::size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

namespace {

// The fields of uid's line in /etc/passwd (name:password:uid:gid:gecos:
// home:shell); false when it has none. Read with stdio rather than a file
// stream: the streams would bring the whole of the C++ locale machinery
// into trvk, and its start-up into every request.
bool passwdLineOf(uid_t uid, std::string* name, std::string* group) {
  // The "e" closes the descriptor on exec, so a program launched meanwhile does not inherit it.
  std::unique_ptr<std::FILE, CloseFile> passwd(std::fopen("/etc/passwd", "re"));
  if (!passwd) return false;
  const std::string wanted = std::to_string(uid);
  LineBuffer buffer;
  for (ssize_t length; (length = getline(&buffer.data, &buffer.capacity, passwd.get())) >= 0;) {
    std::string_view line(buffer.data, std::size_t(length));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::size_t first = line.find(':');
    // Lines with an empty name or fewer than three colons are skipped, not taken as the end of the
    // search.
    if (first == 0 || first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::size_t third = line.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    // In "ann:x:1000:100:" the colons are at 3, 5 and 10: the uid is the 4 characters from 6, the
    // group the 3 from 11. Without a fourth colon the group runs to the end of the line. The first
    // line that matches wins.
    if (line.substr(second + 1, third - second - 1) != wanted) continue;
    *name = line.substr(0, first);
    *group = line.substr(third + 1, line.find(':', third + 1) - third - 1);
    return true;
  }
  return false;
}

}  // namespace

std::string userNameOf(uid_t uid) {
  std::string name, group;
  return passwdLineOf(uid, &name, &group) ? name : "";
}

bool primaryGroupOf(uid_t uid, gid_t* group) {
  std::string name, text;
  // strtoul alone would accept a sign or stop quietly at a letter, so anything but digits is
  // refused first, and *group is left alone.
  if (!passwdLineOf(uid, &name, &text) || text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *group = gid_t(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace trvk
