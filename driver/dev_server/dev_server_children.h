// The applications the development server launched, as its children: the
// server makes itself their subreaper, so that each application, which the
// launcher starts through an intermediate process that exits at once, is
// handed to the server when that process ends instead of to init. The
// server then reaps them and knows how each ended, which the dump log's
// entry of a failed send says (Services::exitStatusOf), and can end them
// all when it stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace trvk {

// The endings kept for exitStatusOf: the latest, one a process.
inline constexpr std::size_t kKeptEndings = 1024;

// Makes this process the subreaper of everything it starts. false when the
// kernel refuses (the endings are then not known).
bool becomeSubreaper();

// One ended child, as reapChildren found it.
struct ChildEnding {
  pid_t pid = 0;
  int status = 0;    // as waitpid gives it
  std::string name;  // its command name, from /proc before it was reaped
};

// Reaps every child that has ended (without waiting), keeps how each ended
// for exitStatusOf, and returns them.
std::vector<ChildEnding> reapChildren();

// How pid ended, when it was this process's child: waits up to wait for it
// to end and be reaped (a dying process closes its sockets just before it
// can be reaped, so a failed send may ask a moment early). false when it is
// not known: pid still runs after the wait, or was never a child here.
bool exitStatusOf(pid_t pid, int* status, std::chrono::milliseconds wait);

// The same with a second's wait, for Services::exitStatusOf.
bool reapedExitStatus(pid_t pid, int* status);

// The processes whose parent is this process.
std::vector<pid_t> childProcesses();

// Ends every child, with the process group each leads (the launcher starts
// an application as the leader of a session of its own): SIGTERM, then
// SIGKILL to those still there after grace; reaps them.
void endChildren(std::chrono::milliseconds grace);

// "exited with status N", "was ended by signal N (SIGNAME)".
std::string describeChildEnding(const ChildEnding& ending);

}  // namespace trvk
