// trvk-launch: serves one connection of trvk-launch.socket (Accept=yes, the
// connection on standard input) and starts the application it asks for as a
// transient unit of the system manager, through sd-bus.
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/unit_launch.h"

namespace trvk {
namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kServiceInterface[] = "org.freedesktop.systemd1.Service";
constexpr char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";
// How long the start job may take: Type=exec is done once execve succeeded.
constexpr auto kJobWait = std::chrono::seconds(10);
// systemd's exit status of a service whose execve failed.
constexpr int kExitExec = 203;

// Releases what sd-bus hands out.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct Error {
  sd_bus_error e{};  // SD_BUS_ERROR_NULL, without its C compound literal
  ~Error() { sd_bus_error_free(&e); }
};
struct Slot {
  sd_bus_slot* s = nullptr;
  ~Slot() { sd_bus_slot_unref(s); }
};

// The jobs that ended, as JobRemoved reports them: a job may end before its
// caller has read the reply that names it.
using EndedJobs = std::vector<std::pair<std::string, std::string>>;

int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::uint32_t id;
  const char* path;
  const char* unit;
  const char* result;
  if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0) {
    static_cast<EndedJobs*>(userdata)->emplace_back(path, result);
  }
  return 0;
}

int appendString(sd_bus_message* m, const char* name, const std::string& value) {
  return sd_bus_message_append(m, "(sv)", name, "s", value.c_str());
}

int appendStrings(sd_bus_message* m, const char* name, const std::vector<std::string>& values,
                  const char* type, const char* element) {
  int r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", name);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', element);
  for (const std::string& value : values) {
    if (r < 0) break;
    if (element[0] == 's') {
      r = sd_bus_message_append(m, "s", value.c_str());
    } else {
      r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// ExecStartEx: the file alone as its argv, with no "$NAME" expansion, so that
// a path is never read as anything but a path.
int appendExecStart(sd_bus_message* m, const std::string& path) {
  int r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "ExecStartEx");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sasas)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasas)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasas");
  if (r >= 0) r = sd_bus_message_append(m, "s", path.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "as", 1, path.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "as", 1, "no-env-expand");
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  return r;
}

int appendProperties(sd_bus_message* m, const UnitPlan& plan) {
  int r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0) r = appendString(m, "Description", plan.description);
  if (r >= 0) r = appendString(m, "Slice", kAppsSlice);
  if (r >= 0) r = appendString(m, "Type", "exec");
  if (r >= 0) r = appendString(m, "User", plan.user);
  if (r >= 0) r = appendString(m, "Group", plan.group);
  if (r >= 0) r = appendString(m, "WorkingDirectory", plan.workingDir);
  if (r >= 0) r = appendString(m, "StandardInput", "null");
  if (r >= 0) r = appendString(m, "StandardOutput", "journal");
  if (r >= 0) r = appendString(m, "StandardError", "journal");
  if (r >= 0) r = appendString(m, "SyslogIdentifier", plan.syslogIdentifier);
  // A unit that failed goes as one that ended does: its name is free again;
  // but not before this process, which holds a reference, has read why.
  if (r >= 0) r = appendString(m, "CollectMode", "inactive-or-failed");
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "AddRef", "b", 1);
  if (r >= 0) r = appendStrings(m, "Environment", plan.environment, "as", "s");
  if (r >= 0 && !plan.unsetEnvironment.empty()) {
    r = appendStrings(m, "UnsetEnvironment", plan.unsetEnvironment, "as", "s");
  }
  if (r >= 0) r = appendStrings(m, "LogExtraFields", plan.logExtraFields, "aay", "ay");
  if (r >= 0) r = appendExecStart(m, plan.execPath);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Starts the unit under name: 1 and the job's path, 0 when the name is
// taken, negative on any other failure.
int startTransient(sd_bus* bus, const std::string& name, const UnitPlan& plan, std::string* job) {
  Message call;
  int r = sd_bus_message_new_method_call(bus, &call.m, kDestination, kManagerPath, kManager,
                                         "StartTransientUnit");
  if (r >= 0) r = sd_bus_message_append(call.m, "ss", name.c_str(), "fail");
  if (r >= 0) r = appendProperties(call.m, plan);
  if (r >= 0) r = sd_bus_message_append(call.m, "a(sa(sv))", 0);
  if (r < 0) return r;
  Error error;
  Message answer;
  r = sd_bus_call(bus, call.m, 0, &error.e, &answer.m);
  if (r < 0) return sd_bus_error_has_name(&error.e, kUnitExists) ? 0 : r;
  const char* path = nullptr;
  r = sd_bus_message_read(answer.m, "o", &path);
  if (r < 0) return r;
  *job = path;
  return 1;
}

// The job's result ("done" when the unit started), or empty when it did not
// end within kJobWait.
std::string awaitJob(sd_bus* bus, const EndedJobs& ended, const std::string& job) {
  const auto deadline = std::chrono::steady_clock::now() + kJobWait;
  for (;;) {
    for (const auto& [path, result] : ended) {
      if (path == job) return result;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return {};
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return {};
    if (r > 0) continue;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (sd_bus_wait(bus, std::uint64_t(us)) < 0) return {};
  }
}

template <typename T>
bool serviceProperty(sd_bus* bus, const std::string& unitPath, const char* name, char type, T* value) {
  Error error;
  return sd_bus_get_property_trivial(bus, kDestination, unitPath.c_str(), kServiceInterface, name,
                                     &error.e, type, value) >= 0;
}

std::string unitObjectPath(sd_bus* bus, const std::string& name) {
  Error error;
  Message answer;
  if (sd_bus_call_method(bus, kDestination, kManagerPath, kManager, "GetUnit", &error.e, &answer.m, "s",
                         name.c_str()) < 0) {
    return {};
  }
  const char* path = nullptr;
  if (sd_bus_message_read(answer.m, "o", &path) < 0) return {};
  return path;
}

OSStatus startOnBus(const UnitPlan& plan, const std::string& bundlePath, pid_t* pid, int* pidfd,
                    std::string* unitName) {
  Bus bus;
  if (sd_bus_open_system(&bus.bus) < 0) return kLSUnknownErr;
  EndedJobs ended;
  Slot slot;
  if (sd_bus_match_signal(bus.bus, &slot.s, kDestination, kManagerPath, kManager, "JobRemoved",
                          onJobRemoved, &ended) < 0) {
    return kLSUnknownErr;
  }
  std::string job;
  for (int n = 1; n <= kUnitNameTries && job.empty(); ++n) {
    *unitName = applicationUnitName(bundlePath, n);
    const int r = startTransient(bus.bus, *unitName, plan, &job);
    if (r < 0) return kLSUnknownErr;
  }
  if (job.empty()) return kLSUnknownErr;
  const std::string result = awaitJob(bus.bus, ended, job);
  const std::string unitPath = unitObjectPath(bus.bus, *unitName);
  if (result != "done") {
    std::int32_t status = 0;
    if (!unitPath.empty() && serviceProperty(bus.bus, unitPath, "ExecMainStatus", 'i', &status) &&
        status == kExitExec) {
      return kLSNotAnApplicationErr;
    }
    return kLSUnknownErr;
  }
  // The pidfd is of the process the unit runs only if the unit still names
  // it once the pidfd is open: a pid read before may have been reused.
  std::uint32_t mainPid = 0;
  if (unitPath.empty() || !serviceProperty(bus.bus, unitPath, "MainPID", 'u', &mainPid) || mainPid == 0) {
    return kLSApplicationExitedErr;
  }
  const int fd = int(syscall(SYS_pidfd_open, pid_t(mainPid), 0));
  if (fd < 0) return kLSApplicationExitedErr;
  std::uint32_t again = 0;
  if (!serviceProperty(bus.bus, unitPath, "MainPID", 'u', &again) || again != mainPid) {
    close(fd);
    return kLSApplicationExitedErr;
  }
  *pid = pid_t(mainPid);
  *pidfd = fd;
  return noErr;
}

}  // namespace
}  // namespace trvk

int main() {
  trvk::serveUnitLaunch(0, trvk::startOnBus);
  return 0;
}
