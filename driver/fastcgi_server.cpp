#include "driver/fastcgi_server.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "driver/fastcgi_intake.h"
#include "driver/fastcgi_listen.h"
#include "driver/fastcgi_options.h"
#include "core/document_root_memory.h"
#include "platform/registry_memory.h"
#include "target/config_file_memory.h"

extern char** environ;

namespace trvk {
namespace {

volatile sig_atomic_t gStopRequested = 0;
void requestStop(int) { gStopRequested = 1; }

// A web server that closes its connection early must not end the process;
// SIGTERM and SIGINT ask it to stop. Only the sweep (the process's own
// thread) takes the stop signals, and only while it waits in ppoll (the
// mask returned); the serving threads never see them, so no step is
// interrupted.
sigset_t takeStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  return waitMask;
}

}  // namespace

bool startedAsCgi(int argc, char** argv) {
  if (std::getenv("GATEWAY_INTERFACE") != nullptr) return true;
  if (argc > 1 && std::strncmp(argv[1], "-", 1) == 0) return false;
  if (systemdSocket(std::getenv("LISTEN_FDS"), std::getenv("LISTEN_PID"))) return false;
  return !isListeningSocket(0);
}

int runFastCgi(int argc, char** argv, const Services& services) {
  FastCgiOptions options;
  std::string why;
  if (!parseFastCgiOptions(argc, argv, environ, &options, &why)) {
    std::fprintf(stderr, "trvk: %s\n%s", why.c_str(), kFastCgiUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kFastCgiUsage, stdout);
    return 0;
  }
  FastCgiListener listener;
  if (const int status = openFastCgiListener(options.listen, &listener); status != 0) {
    return status;
  }
  const sigset_t waitMask = takeStopSignals();
  // What the responder's requests find out about files, kept between them.
  ConfigFileMemory configFiles;
  InstanceMemory instances;
  DocumentRootMemory documentRoots;
  Services resident = services;
  resident.configFileMemory = &configFiles;
  resident.instanceMemory = &instances;
  resident.documentRootMemory = &documentRoots;
  const std::optional<std::size_t> peakBody =
      serveFastCgiConnections(listener, options, resident, waitMask, gStopRequested);
  if (!peakBody) return 1;
  closeFastCgiListener(listener);
  if (*peakBody > 0) {
    std::fprintf(stderr,
                 "trvk: request bodies held in memory at once: at most %zu bytes (budget %zu)\n",
                 *peakBody, options.bodyBudget);
  }
  return 0;
}

}  // namespace trvk
