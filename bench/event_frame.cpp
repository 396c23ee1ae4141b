// Writes the frame trvk would send for the request in its own environment
// (the same intake, target resolution, search and event building) to the
// file named by its argument, and the application's socket path to standard
// output. bench/bridge.c replays it.
#include <cstdio>
#include <string>

#include "core/request_state.h"
#include "driver/cgi_intake.h"
#include "events/request_event.h"
#include "platform/services.h"
#include "platform/wire_format.h"
#include "target/launcher.h"
#include "target/target_resolution.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: event_frame FILE\n");
    return 2;
  }
  const trvk::Services& services = trvk::systemServices();
  trvk::RequestState state;
  trvk::AEAddressDesc target;
  trvk::AppleEvent event;
  if (trvk::readCgiRequest(state, services, environ, stdin) ||
      (trvk::resolveTarget(state, services), trvk::launchApplicationStep(state, services)) ||
      trvk::buildRequestEvent(state, services, environ, &target, &event)) {
    std::fprintf(stderr, "event_frame: the request fails before its event is sent\n");
    return 1;
  }
  std::string frame;
  trvk::RegisteredProcess entry;
  if (trvk::encodeFrame(event, trvk::FrameKind::event, &frame) != trvk::noErr ||
      trvk::lookupProcess(state.psn, &entry) != trvk::noErr) {
    std::fprintf(stderr, "event_frame: no frame, or the application has gone\n");
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(frame.data(), 1, frame.size(), out) != frame.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%s\n", entry.socketPath.c_str());
  return 0;
}
