// Launching an application as a unit of the system's service manager.
//
// Where systemd runs (/run/systemd/system exists) and trvk-launch.socket
// listens, the launcher does not fork the application: it asks
// trvk-launch@.service, over kUnitLaunchSocket, to start it as a transient
// service of its own, trvk-app-<escaped bundle path>-<n>.service in
// trvk-apps.slice, run as the asking user. The application then lives outside
// the web server's control group and outlives a restart of the web server or
// of trvk-fastcgi.service; it ends when it quits or retires, or when the unit
// is stopped. Without systemd, or when the socket is not there, the launcher
// forks as before (launch_services.h).
//
// The request names the application and the launching trvk's own settings,
// nothing else: no command, no unit property. The service resolves the
// executable itself, as the asking user, with locateExecutable, and builds
// every property of the unit from what it found (unitPlanFor).
//
// The messages (SOCK_SEQPACKET, one message each way):
//   request  "trvk-launch=1" (the version), then fields "name=value", each
//            ended by a NUL: bundle= and runtime=
//            (both required), dump=, path=, lang=, lc_all=, new=1; each at
//            most once, values UTF-8 without control characters
//   reply    int32 result (an OSStatus) and int32 pid, host order, then the
//            unit's name; with noErr a pidfd of the started process rides
//            along (SCM_RIGHTS)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mac_types.h"

namespace trvk {

inline constexpr char kSystemdRunningPath[] = "/run/systemd/system";
inline constexpr char kUnitLaunchSocket[] = "/run/trvk-launch.sock";
inline constexpr char kAppsSlice[] = "trvk-apps.slice";
inline constexpr char kAppUnitPrefix[] = "trvk-app-";
// The longest unit name systemd takes, the suffix included.
inline constexpr std::size_t kUnitNameMax = 255;
// A request is at most this long; the longest one trvk sends is far shorter
// (five paths within PATH_MAX and two locale names).
inline constexpr std::size_t kUnitLaunchRequestMax = 6 * 4096;
// How many names trvk-app-<path>-1 ... -<n> the service tries when the
// earlier ones are taken by instances still running (kLSLaunchNewInstance,
// or one that retires).
inline constexpr int kUnitNameTries = 64;
// The journal field that names the application in every line of its output.
inline constexpr char kBundlePathJournalField[] = "TRVK_BUNDLE_PATH";

// What the launcher sends: the application and the launching trvk's settings
// that the application's environment carries (launch_services.h).
struct UnitLaunchRequest {
  std::string bundlePath;
  std::string runtimeDir;
  std::string dumpDir;
  std::string path;
  std::optional<std::string> lang;
  std::optional<std::string> lcAll;
  bool newInstance = false;

  bool operator==(const UnitLaunchRequest&) const = default;
};

std::string encodeUnitLaunchRequest(const UnitLaunchRequest& request);

// The request in bytes, or nothing when they are not one: an unknown or
// repeated field, a field without '=', a missing bundle= or runtime=, a path
// that is not absolute, a value that is not UTF-8 or holds a control
// character, more than kUnitLaunchRequestMax bytes.
std::optional<UnitLaunchRequest> decodeUnitLaunchRequest(std::string_view bytes);

// A path escaped as systemd escapes one for a unit name (systemd-escape
// --path): the slashes at either end dropped, the others made '-', every
// byte outside [A-Za-z0-9:_.] and a leading '.' written \xNN; "/" is "-".
std::string escapeUnitPath(std::string_view path);

// The unit name for the n-th try of the application at bundlePath:
// trvk-app-<escaped bundle path>-<n>.service. A name that would pass
// kUnitNameMax keeps the application's file name, as far as it fits, after
// a hash of the whole path: trvk-app-h<16 hex digits>-<escaped name>-<n>.service.
std::string applicationUnitName(std::string_view bundlePath, int n);

// Everything the unit is made of, decided by the service alone from the
// request, the executable it resolved and the asking user.
struct UnitPlan {
  std::string description;         // "trvk application <bundle path>"
  std::string user;                // the asking user's name, else its number
  std::string group;               // its group's name, else its number
  std::string execPath;            // the file locateExecutable chose
  std::string workingDir;          // the folder that holds the application
  std::string syslogIdentifier;    // the application's file name
  std::vector<std::string> environment;
  // The manager's own defaults that the launching trvk did not have (LANG,
  // LC_ALL): a forked launch passes them only when trvk has them.
  std::vector<std::string> unsetEnvironment;
  std::vector<std::string> logExtraFields;  // TRVK_BUNDLE_PATH=<bundle path>
};

UnitPlan unitPlanFor(const UnitLaunchRequest& request, const std::string& execPath,
                     const std::string& workingDir, const std::string& user, const std::string& group,
                     const std::string& home);

// The reply in bytes and back. decodeUnitLaunchReply gives false for bytes
// that are no reply.
std::string encodeUnitLaunchReply(OSStatus result, pid_t pid, std::string_view unitName);
bool decodeUnitLaunchReply(std::string_view bytes, OSStatus* result, pid_t* pid, std::string* unitName);

}  // namespace trvk

// ---- the launcher's side (unit_launch_linux.cpp) ----------------------------

namespace trvk {

class Fd;

// Asks trvk-launch.socket to start the application. *asked is false when
// launches do not go through the service manager here (systemd does not run,
// or the socket is not there or refuses this user): the caller then forks.
// Otherwise the service's result, and with noErr the started process's pid,
// a pidfd of it and the unit's name.
OSStatus requestUnitLaunch(const UnitLaunchRequest& request, bool* asked, pid_t* pid, Fd* pidfd,
                           std::string* unitName);

// The exchange itself, on a connected socket: sends the request and reads
// the reply (within kLaunchTimeoutMs).
OSStatus exchangeUnitLaunch(const Fd& socket, const UnitLaunchRequest& request, pid_t* pid, Fd* pidfd,
                            std::string* unitName);

// ---- the service's side (unit_launch_service_linux.cpp) ---------------------

// The user who asked, as the socket tells (SO_PEERCRED, SO_PEERGROUPS).
struct UnitLaunchPeer {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Starts the unit the plan describes under one of the names the service
// tries; noErr with the main process's pid, a pidfd of it and the name used.
// The service starts it through systemd's bus (unit_launch_bus_linux.cpp).
using UnitStarter = OSStatus (*)(const UnitPlan& plan, const std::string& bundlePath, pid_t* pid,
                                 int* pidfd, std::string* unitName);

// Serves one connection of trvk-launch.socket: reads the request, checks it
// against the peer (the runtime folder must be the peer's own, a real folder
// closed to others), resolves the executable as the peer, and starts the
// unit through start. Every refusal is answered with its result; nothing the
// peer sent reaches start but the values of UnitLaunchRequest.
void serveUnitLaunch(int connection, UnitStarter start);

}  // namespace trvk
