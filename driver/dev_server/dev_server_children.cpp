/*
 * Collects the processes handed to this one and remembers how each ended, so that a thread asking
 * later about a pid can still learn its status. reapChildren moves endings from the kernel into a
 * bounded queue and wakes the waiters; exitStatusOf searches that queue and sleeps until the pid
 * turns up, is gone or the wait runs out. One mutex guards the queue on both sides. exitStatusOf
 * does not reap, so another thread has to call reapChildren for a wait to bear fruit.
 */
#include "driver/dev_server/dev_server_children.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "events/dispatch.h"

namespace trvk {
namespace {

std::mutex gMutex;
std::condition_variable gReaped;
std::deque<std::pair<pid_t, int>> gEndings;  // oldest first

std::string commandName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Call with gMutex held. The search runs from the newest entry back because the kernel gives pids
// out again: with (70, 0) and later (70, 9) kept, pid 70 yields 9.
bool keptEnding(pid_t pid, int* status) {
  for (auto it = gEndings.rbegin(); it != gEndings.rend(); ++it) {
    if (it->first == pid) {
      *status = it->second;
      return true;
    }
  }
  return false;
}

// The parent pid in a /proc/<pid>/stat text: the field after the command
// name in parentheses, which may itself hold blanks and parentheses.
pid_t parentInStat(std::string_view stat) {
  // In "12 (a) b) S 7" the last ')' is at index 8 and the parent begins at 12, which is close + 4.
  // A text too short for that gives 0, which is no process's own pid.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return 0;
  std::string_view rest = stat.substr(close + 4);  // ") S " and the parent
  pid_t parent = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return parent;
}

}  // namespace

bool becomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<ChildEnding> reapChildren() {
  std::vector<ChildEnding> ended;
  // Held from each reap to its record: a process that is gone is then
  // either not reaped yet or kept, never between, for exitStatusOf to miss.
  std::unique_lock<std::mutex> lock(gMutex);
  for (;;) {
    // A look first, without reaping, so that the name is still there.
    siginfo_t info{};
    // waitid fails when there is no child at all, and leaves si_pid 0 when there are children but
    // none has ended; either ends the loop.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
    ChildEnding ending;
    ending.pid = info.si_pid;
    ending.name = commandName(ending.pid);
    if (waitpid(ending.pid, &ending.status, WNOHANG) != ending.pid) continue;
    gEndings.emplace_back(ending.pid, ending.status);
    if (gEndings.size() > kKeptEndings) gEndings.pop_front();
    ended.push_back(ending);
  }
  lock.unlock();
  if (!ended.empty()) gReaped.notify_all();
  return ended;
}

bool exitStatusOf(pid_t pid, int* status, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(gMutex);
  for (;;) {
    if (keptEnding(pid, status)) return true;
    // Gone and not reaped here: someone else's child.
    if (kill(pid, 0) != 0 && errno == ESRCH) return keptEnding(pid, status);
    // A zombie still answers kill(pid, 0), so a child that ended but is not reaped yet keeps the
    // loop going. The wait releases the mutex for reapChildren, and its 50 ms slices let the check
    // above notice a pid that vanished without a notification.
    if (gReaped.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return keptEnding(pid, status);
    }
  }
}

bool reapedExitStatus(pid_t pid, int* status) {
  return exitStatusOf(pid, status, std::chrono::seconds(1));
}

std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = getpid();
  while (const dirent* item = readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = item->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number, so entries such as "self" are passed over.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::ifstream statFile("/proc/" + std::string(name) + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    if (parentInStat(stat) == self) children.push_back(pid);
  }
  closedir(proc);
  return children;
}

void endChildren(std::chrono::milliseconds grace) {
  std::vector<pid_t> children = childProcesses();
  for (const pid_t pid : children) {
    // The negative pid signals the group the child leads; the second call reaches a child that
    // leads none.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
    reapChildren();
    // Listed again each round, since an ended child's own children may have been handed to this
    // process meanwhile.
    children = childProcesses();
    if (!children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const pid_t pid : children) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  // SIGKILL takes effect a little later, so this reaps for up to 100 rounds of 10 ms, about a
  // second, and then gives up.
  for (int tries = 0; tries < 100 && !childProcesses().empty(); ++tries) {
    reapChildren();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reapChildren();
}

std::string describeChildEnding(const ChildEnding& ending) {
  // describeEnding's words, without its "it".
  const std::string text = describeEnding(false, &ending.status);
  // Without a blank, find gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  return text.substr(text.find(' ') + 1);
}

}  // namespace trvk
