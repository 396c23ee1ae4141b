#include "driver/request_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/request_state.h"
#include "diag/dump_log.h"
#include "driver/cgi_intake.h"
#include "driver/part_relay.h"
#include "events/dispatch.h"
#include "events/request_event.h"
#include "output/error_response.h"
#include "output/reply_relay.h"
#include "target/launcher.h"
#include "target/target_resolution.h"

extern char** environ;

namespace trvk {
namespace {

// The pipe size asked for around a large answer (the most an unprivileged
// process may set by default).
constexpr int kLargePipeSize = 1 << 20;

// Whether the application offers streamed answers. A process the launch
// step started has its entry read here, which the send then takes instead
// of reading it itself.
bool offersStreams(RequestState& state, const Services& services) {
  if (!state.found && services.lookupProcess != nullptr) {
    RegisteredProcess entry;
    if (services.lookupProcess(state.psn, &entry) == noErr) state.found = std::move(entry);
  }
  return state.found && state.found->takesStreams;
}

}  // namespace

StepResult runSteps(RequestState& state, const Services& services, char* const* env,
                    std::FILE* in, std::FILE* out) {
  // The journal's copies of the request's dump entries name the path it
  // asked for and the application chosen for it.
  DumpRequestScope named;
  if (StepResult failed = readCgiRequest(state, services, env, in)) return failed;
  named.setRequest(state.appPathText());
  resolveTarget(state, services);
  named.setApplication(state.appPathText());
  if (StepResult failed = launchApplicationStep(state, services)) return failed;

  AEAddressDesc target;
  AppleEvent event;
  if (StepResult failed = buildRequestEvent(state, services, env, &target, &event)) {
    return failed;
  }
  ResultBuffer result;
  Size resultSize = 0;
  ReplyStream stream;
  const bool streams = state.relaysParts && services.aePutParamPtr != nullptr &&
                       offersStreams(state, services) &&
                       services.aePutParamPtr(&event, keyTakesParts, typeTrue, nullptr, 0) == noErr;
  const SendRoute route{state.found ? &*state.found : nullptr, state.hangUpWatch,
                        state.connections, streams ? &stream : nullptr};
  if (StepResult failed =
          dispatchEvent(services, &target, &event, &result, &resultSize, route, &state.psn)) {
    return failed;
  }
  if (stream.open()) {
    // A client that hangs up ends the stream with a failed write, not the
    // process.
    ::signal(SIGPIPE, SIG_IGN);
    relayFirstPart(std::string_view(result.get(), std::size_t(resultSize)), out, &result);
    result = ResultBuffer();
    if (std::fflush(out) != 0) return std::nullopt;
    // A resident server's connection to the web server, else the output
    // itself (a pipe's reader that closes shows as an error on it).
    relayParts(services, &stream, out, state.hangUpWatch >= 0 ? state.hangUpWatch : ::fileno(out));
    return std::nullopt;
  }
  // A large answer leaves through a larger pipe where the kernel allows one:
  // fewer, longer writes, and fewer wake-ups of the web server reading it.
  if (std::size_t(resultSize) >= kMemoryFileThreshold) {
    if (const int fd = ::fileno(out); fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, kLargePipeSize);
  }
  relayReply(std::string_view(result.get(), std::size_t(resultSize)), out, &result);
  return std::nullopt;
}

bool developmentSetting() {
  const char* value = std::getenv(kDevelopmentVariable);
  return value != nullptr && std::string_view(value) == "1";
}

namespace {

// Whether the request's Accept header asks for JSON.
bool asksForJson(char* const* env) {
  constexpr std::string_view kAccept = "HTTP_ACCEPT=";
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kAccept)) return acceptsJson(entry.substr(kAccept.size()));
  }
  return false;
}

}  // namespace

void serveRequest(RequestState& state, const Services& services, char* const* env, std::FILE* in,
                  std::FILE* out) {
  if (!developmentSetting()) {
    if (StepResult failed = runSteps(state, services, env, in, out)) {
      deliverResult(*failed, out, {}, failed->applicationFault && asksForJson(env));
    }
    return;
  }
  DumpCapture entries;
  if (StepResult failed = runSteps(state, services, env, in, out)) {
    deliverResult(*failed, out, entries.text(), failed->applicationFault && asksForJson(env));
  }
}

bool serveRequest(RequestState& state, const Services& services, char* const* env, std::FILE* in,
                  std::FILE* out, std::string* entries) {
  DumpCapture capture;
  const StepResult failed = runSteps(state, services, env, in, out);
  if (failed) deliverResult(*failed, out, developmentSetting() ? capture.text() : std::string());
  *entries = capture.text();
  return failed.has_value();
}

int runRequest(const Services& services, std::FILE* in, std::FILE* out) {
  RequestState state;
  state.relaysParts = true;
  serveRequest(state, services, environ, in, out);
  std::fflush(out);
  return 0;
}

}  // namespace trvk
