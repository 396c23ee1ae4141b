// A registering application for the launcher tests.
//
// On standard error (the launcher's log) it writes one line
//   started <pid> fds <the descriptors open at start, ascending>
// then registers under $TRVK_BUNDLE_PATH, listens on its socket and waits
// until it is killed. It writes "cannot register" and exits 2 when it cannot.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/launch_services.h"
#include "platform/process_manager.h"

namespace {

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* item = readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    int fd = std::atoi(item->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

int fail(const char* what) {
  std::fprintf(stderr, "cannot register: %s\n", what);
  return 2;
}

}  // namespace

int main() {
  std::string line = "started " + std::to_string(getpid()) + " fds";
  for (int fd : openDescriptors()) line += " " + std::to_string(fd);
  std::fprintf(stderr, "%s\n", line.c_str());

  const char* bundle = std::getenv(trvk::kBundlePathVariable);
  if (bundle == nullptr) return fail("no bundle path");
  trvk::Registration registration;
  if (registration.reserve(bundle) != trvk::noErr) return fail("reserve");

  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = registration.entry().socketPath;
  if (sock < 0 || path.size() >= sizeof addr.sun_path) return fail("socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 8) != 0) {
    return fail("bind");
  }
  if (registration.publish() != trvk::noErr) return fail("publish");
  for (;;) pause();
}
