// registry_crowd: fills the registry with cheap live applications, to measure
// what a crowded registry costs a request.
//
//   registry_crowd COUNT BUNDLE_FOLDER
//
// Forks COUNT children; each registers a bundle path of its own (a file made
// in BUNDLE_FOLDER), publishes it and sleeps until it is killed. The parent
// prints "ready" once all are published and then waits; killing the parent's
// process group ends them all, and their entries with them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process_manager.h"

namespace {

// Enough for the benchmark, few enough that a typo cannot fork-bomb the host.
constexpr int kMaxCrowd = 5000;

int serve(const std::string& bundle, int ready) {
  trvk::Registration registration;
  if (registration.reserve(bundle) != trvk::noErr || registration.publish() != trvk::noErr) {
    return 1;
  }
  const char ok = 1;
  if (write(ready, &ok, 1) != 1) return 1;
  close(ready);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registry_crowd COUNT BUNDLE_FOLDER\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  if (count < 1 || count > kMaxCrowd) {
    std::fprintf(stderr, "registry_crowd: COUNT must be 1 to %d\n", kMaxCrowd);
    return 2;
  }
  int ready[2];
  if (pipe(ready) != 0) return 1;
  for (int i = 0; i < count; ++i) {
    const std::string bundle = std::string(argv[2]) + "/App" + std::to_string(i) + ".acgi";
    if (std::FILE* f = std::fopen(bundle.c_str(), "w")) std::fclose(f);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(ready[0]);
      _exit(serve(bundle, ready[1]));
    }
  }
  close(ready[1]);
  int published = 0;
  char byte = 0;
  while (published < count && read(ready[0], &byte, 1) == 1) ++published;
  std::printf("%s %d\n", published == count ? "ready" : "short", published);
  std::fflush(stdout);
  for (;;) pause();
}
