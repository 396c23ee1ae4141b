// trvkctl: the administrator's tool for the applications that trvk runs.
//
// It walks the same registry, launches through the same launcher, builds the
// same request event and writes the same replies as trvk itself; the code
// here only reads the command line and reports. docs/trvkctl.md is its
// manual page; trvkctl_manual.cpp the page --help prints; trvkctl_send.cpp
// the send command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mac_types.h"
#include "platform/process_manager.h"
#include "tools/instance_report.h"

namespace trvk::ctl {

inline constexpr int kExitOk = 0;
// The command ran, and something it was asked to do failed: an application
// that did not answer, an error response, a folder that is not trusted.
inline constexpr int kExitFailed = 1;
// The command line could not be read.
inline constexpr int kExitUsage = 2;

// How long an application has to answer 'quit' and withdraw its
// registration: a resident application that is idle answers at once, and an
// administrator waits for a list of them.
inline constexpr int kQuitTimeoutSeconds = 5;

// What `quit` was given: a serial number "high.low" as `list` shows it, a
// pid, or a bundle path (anything that holds a '/').
struct QuitTarget {
  enum class Kind { kSerialNumber, kPid, kBundlePath };
  Kind kind = Kind::kSerialNumber;
  ProcessSerialNumber psn;
  pid_t pid = 0;
  std::string bundlePath;
};

// false, with the reason in *why, when text is none of the three forms.
bool parseQuitTarget(std::string_view text, QuitTarget* target, std::string* why);

// A serial number as `list` shows it and `quit` takes it: "0.16".
using report::formatSerialNumber;

// A duration for the age column: "42s", "5m07s", "3h02m", "2d05h". A
// negative duration (a clock set back) shows as "0s".
std::string formatAge(long long seconds);

// How long `reload` waits for each application to take the retire event
// and leave the search for instances.
inline constexpr int kReloadTimeoutSeconds = 5;

// `list`, `list --json` and `metrics` show the instances as
// report::reportInstances gathers them (tools/instance_report.h).

// A modification time for the version column, UTC: "2025-12-18T20:10:05Z".
std::string formatVersion(std::int64_t mtimeNs);

// Bytes for the memory column: "812K", "12.3M", "1.5G".
std::string formatBytes(std::uint64_t bytes);

// The options of `send`.
struct SendRequest {
  std::string path;                   // as trvk takes PATH_TRANSLATED
  std::optional<std::string> method;  // REQUEST_METHOD; chosen from the body when absent
  std::optional<std::string> query;   // QUERY_STRING, unset when absent
  std::optional<std::string> body;    // a file name, or "-" for standard input
  std::vector<std::pair<std::string, std::string>> variables;  // in the order given
};

// Reads the arguments that follow "send". false, with the reason in *why,
// for a missing path or option value, an unknown option, or a --var that is
// no NAME=VALUE or names a variable the options themselves set.
bool parseSendArguments(const std::vector<std::string_view>& args, SendRequest* request,
                        std::string* why);

// A command: its name, what it runs (with the arguments after the name),
// and its line of the usage text after "trvkctl ", empty for another name
// of a command above it. The manual's synopses name each command with the
// same arguments (trvkctl_test.cpp checks the three manuals against it).
struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
             std::FILE* err);
};

// trvkctl's commands, in the order the usage text lists them.
std::span<const Command> commands();

// Runs one command line (args without the program's name). The reply or
// report goes to out, errors to err. Returns the exit status.
int runTrvkctl(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
               std::FILE* err);

// The manual page that --help prints.
std::string_view helpText();

}  // namespace trvk::ctl
