// Process Manager: the registry of running applications that take events.
//
// An application registers itself with its serial number, pid, bundle path
// and the Unix-domain socket it listens on (docs/platform.md gives the
// registry's layout). An entry whose process died is never handed out, and a
// serial number is never given to a second process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/executable.h"
#include "platform/file_manager.h"
#include "platform/mac_types.h"

namespace trvk {

// The calling process's number: its registered serial number when it
// registered, else {0, kCurrentProcess}.
OSErr GetCurrentProcess(ProcessSerialNumber* psn);

// The pid of the process psn names ({0, kCurrentProcess} is the caller).
OSErr GetProcessPID(const ProcessSerialNumber* psn, pid_t* pid);

// Steps psn on to the next live registered application, from {0, kNoProcess}
// to the first, in order of serial number; from a number that names nothing
// to the next higher live one. procNotFound after the last. A walk reads the
// registry's listing once, when it starts from {0, kNoProcess}.
OSErr GetNextProcess(ProcessSerialNumber* psn);

// The bundle location the application registered with.
OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location);

// The most processes one registration has (RegisteredProcess::processes).
inline constexpr int kMaxGroupProcesses = 256;

// What the registry holds of one live application.
struct RegisteredProcess {
  ProcessSerialNumber psn;
  pid_t pid = 0;
  std::string bundlePath;  // canonical path of the application file or bundle folder
  std::string socketPath;  // where it listens for events
  std::time_t started = 0;  // when it registered, Unix time in seconds
  // The file the application runs and its version when it registered;
  // empty for an entry written without them (an older SDK), which counts as
  // running the current version.
  std::string executablePath;
  ExecutableVersion executableVersion;
  // It reads frames of version 2, with large values in sealed memory files
  // beside them (wire_format.h): its entry says "frames 2".
  bool takesFiles = false;
  // The processes that serve its socket: more than one for a process group
  // (platform/process_group.h), whose members are this pid's children. Its
  // entry says "processes N" then.
  int processes = 1;
  // It answers a request in parts when the request event asks for it
  // (docs/wire-format.md, "Streamed answers"): its entry says "streams 1".
  bool takesStreams = false;
};

// Whether the entry's application still runs the file that lies at its
// executable path now: false once a deploy put another file there or
// changed that one. An entry without an executable, a file that is gone (no
// file at the path) and one that cannot be examined count as current. One
// stat.
bool runsCurrentExecutable(const RegisteredProcess& entry);

// Whether a live entry is retiring: it withdrew its index name, so that no
// search by bundle path finds it, while it still answers the connections
// that reached it (Registration::retire).
bool isRetiring(const RegisteredProcess& entry);

// The entry of a live application, procNotFound when psn names none.
OSErr lookupProcess(const ProcessSerialNumber& psn, RegisteredProcess* entry);

// The entry of psn's application whether its process still runs or has
// ended (*lives says which), for a report after a send to it failed. An
// entry found dead is removed, as every reader removes one.
// procNotFound when psn names no entry at all.
OSErr lookupProcessRecord(const ProcessSerialNumber& psn, RegisteredProcess* entry, bool* lives);

// The first live application (lowest serial number) with this pid.
OSErr findProcessByPID(pid_t pid, RegisteredProcess* entry);

// The first live application (lowest serial number) whose registered bundle
// path is exactly path, byte for byte, and that runs the current version of
// its executable (runsCurrentExecutable): the entry a walk of GetNextProcess
// and GetProcessBundleLocation would stop at, less the instances of an
// older deploy. Reads only the folder of path's hash in the registry's index
// and the entries named there.
OSErr findProcessByBundlePath(const std::string& path, RegisteredProcess* entry);

// The instance of an older version of path's executable that the search by
// bundle path passes over: the live entry in the index (not retiring) of
// the highest serial number that does not run the current executable.
// procNotFound when there is none. The launcher keeps it serving while the
// current version starts, and when that fails (launch_services.h).
OSErr findPreviousVersion(const std::string& path, RegisteredProcess* entry);

// The hash that names an entry's folder in the index: 64-bit FNV-1a of the bundle path's
// bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t bundlePathHash(std::string_view path);

// Registers the calling process. Keeps the registration for the life of the
// process (it ends with the process, also when it is killed), hands out a new
// serial number and the path on which the caller is to listen, *before* the
// entry is visible: the caller binds socketPath, then calls
// publishRegistration. bundlePath is made canonical here.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

  // Reserves a serial number and a socket path for bundlePath. fnfErr when
  // it names nothing, bdNamErr when its canonical form holds a line feed or
  // the socket path would not fit sockaddr_un, paramErr when this object
  // holds a registration already.
  // startedAs: the executable's version as the process found it when it
  // started, recorded when it names the file the bundle runs.
  // takesFiles: the process reads frames of version 2 (RegisteredProcess).
  // processes: RegisteredProcess::processes, at least 1. takesStreams: it
  // answers in parts (RegisteredProcess::takesStreams).
  OSErr reserve(const std::string& bundlePath, const ExecutableFile* startedAs = nullptr,
                bool takesFiles = false, int processes = 1, bool takesStreams = false);
  // Makes the entry visible to GetNextProcess and the launcher. The caller
  // has bound socketPath by now: the socket found there is the one verify()
  // and withdraw() take for this registration's own.
  OSErr publish();
  // Removes the entry (also done by the destructor): each of its names only
  // while it still names this registration's file or socket, so that a
  // registration whose runtime folder was deleted and made anew never
  // removes what a later process registered under the same names.
  void withdraw();
  // Whether callers can still reach the published entry: its entry file and
  // index name are still the file this registration holds, and socketPath is
  // still the socket it bound. noErr while they are; fnfErr when one was
  // removed or replaced (the runtime folder deleted, say), with *why naming
  // it; paramErr when nothing is published. A name that cannot be examined
  // for another reason (a transient error) does not count as gone. A few
  // stat calls: meant for a periodic check, not for every event.
  // withIndex false leaves the index name out: a member of a process group
  // checks that callers reach the socket, while the index name is the
  // registered process's to remove when the group retires.
  OSErr verify(std::string* why, bool withIndex = true) const;
  // Withdraws the entry from the search by bundle path (its index name) and
  // keeps the rest: the entry file, still locked, and the socket, so that a
  // caller that found the entry a moment before still reaches it, and a walk
  // of the registry still lists it. withdraw() later removes the rest.
  // paramErr when nothing is published.
  OSErr retire();
  bool retiring() const { return retired_; }

  const RegisteredProcess& entry() const { return entry_; }

 private:
  RegisteredProcess entry_;
  int fd_ = -1;  // the entry's file, locked for the life of the registration
  std::string filePath_;
  bool published_ = false;
  bool retired_ = false;
  // The socket file found at socketPath on publishing; unknown (a caller
  // that published before binding) leaves the socket unchecked.
  bool socketKnown_ = false;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
};

// Removes the entries of processes that died. Returns how many it removed.
int removeStaleRegistrations();

}  // namespace trvk
