#include "platform/unit_launch.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/executable.h"
#include "platform/fd.h"

namespace trvk {
namespace {

// How long a connection has to send its request.
constexpr int kRequestWaitMs = 5000;

bool readPeer(int connection, UnitLaunchPeer* peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || groups.size() > 65536) return false;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  peer->groups = std::move(groups);
  return true;
}

// The request, or nothing when none came in time or it is too long.
std::optional<std::string> readRequest(int connection) {
  pollfd p{connection, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, kRequestWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  std::string bytes(kUnitLaunchRequestMax + 1, '\0');
  ssize_t n;
  do {
    n = recv(connection, bytes.data(), bytes.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || std::size_t(n) > kUnitLaunchRequestMax) return std::nullopt;
  bytes.resize(std::size_t(n));
  return bytes;
}

void reply(int connection, OSStatus result, pid_t pid, const std::string& unitName, int pidfd) {
  const std::string bytes = encodeUnitLaunchReply(result, pid, unitName);
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pidfd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  (void)!sendmsg(connection, &msg, MSG_NOSIGNAL);
}

// The runtime folder must be the peer's own, as the launcher itself demands
// of it (runtime_dir.h): the application registers there, and a request may
// not point another user's applications at a folder it chose.
bool runtimeFolderIsPeers(const std::string& path, const UnitLaunchPeer& peer) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == peer.uid &&
         (st.st_mode & 077) == 0;
}

// Takes the peer's identity for file access (fsuid, fsgid, groups) while it
// lives, so that the executable is found exactly as the peer would find it:
// a folder the peer may not enter stays closed, whatever root may do.
class AsPeer {
 public:
  explicit AsPeer(const UnitLaunchPeer& peer) {
    if (setgroups(peer.groups.size(), peer.groups.data()) != 0) return;
    setfsgid(peer.gid);
    setfsuid(peer.uid);
    taken_ = setfsuid(uid_t(-1)) == int(peer.uid) && setfsgid(gid_t(-1)) == int(peer.gid);
  }
  ~AsPeer() {
    setfsuid(getuid());
    setfsgid(getgid());
    setgroups(0, nullptr);
  }
  AsPeer(const AsPeer&) = delete;
  AsPeer& operator=(const AsPeer&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

struct Account {
  std::string user;
  std::string group;
  std::string home;
};

Account accountOf(const UnitLaunchPeer& peer) {
  Account account{std::to_string(peer.uid), std::to_string(peer.gid), {}};
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(peer.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    account.user = pw.pw_name;
    account.home = pw.pw_dir;
  }
  group gr{};
  group* foundGroup = nullptr;
  if (getgrgid_r(peer.gid, &gr, buffer.data(), buffer.size(), &foundGroup) == 0 && foundGroup != nullptr) {
    account.group = gr.gr_name;
  }
  return account;
}

}  // namespace

void serveUnitLaunch(int connection, UnitStarter start) {
  UnitLaunchPeer peer;
  if (!readPeer(connection, &peer)) return;
  const std::optional<std::string> bytes = readRequest(connection);
  if (!bytes) return;
  const std::optional<UnitLaunchRequest> request = decodeUnitLaunchRequest(*bytes);
  if (!request) return reply(connection, paramErr, 0, {}, -1);
  std::string execPath;
  std::string workingDir;
  OSStatus found;
  {
    AsPeer as(peer);
    if (!as.taken()) return reply(connection, kLSUnknownErr, 0, {}, -1);
    if (!runtimeFolderIsPeers(request->runtimeDir, peer)) {
      return reply(connection, kRuntimeFolderNotTrusted, 0, {}, -1);
    }
    found = locateExecutable(request->bundlePath, &execPath, &workingDir);
  }
  if (found != noErr) return reply(connection, found, 0, {}, -1);

  const Account account = accountOf(peer);
  const UnitPlan plan =
      unitPlanFor(*request, execPath, workingDir, account.user, account.group, account.home);
  pid_t pid = 0;
  int pidfd = -1;
  std::string unitName;
  const OSStatus started = start(plan, request->bundlePath, &pid, &pidfd, &unitName);
  Fd owned(pidfd);
  if (started != noErr) return reply(connection, started, 0, unitName, -1);
  reply(connection, noErr, pid, unitName, owned.get());
}

}  // namespace trvk
