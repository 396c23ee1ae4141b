// The request driver: runs one request's steps in order and answers the
// client, with the relayed reply or the error response.
#pragma once

#include <cstdio>
#include <string>

#include "core/failure.h"
#include "core/request_state.h"
#include "platform/services.h"

namespace trvk {

// The request's steps in their order, on env (an environ-like array): the
// reply is relayed to out, or the first failure is returned and nothing is
// written. Used by runRequest and by the admin tool's send command.
StepResult runSteps(RequestState& state, const Services& services, char* const* env,
                    std::FILE* in, std::FILE* out);

// The variable that turns the development setting on, for the whole
// process: "1" shows each failed request's dump-log entries in its error
// page. Read from trvk's own environment, never from a request's parameters,
// so that no client can turn it on. Unsafe for a site in production: the
// entries name paths and carry the applications' own messages.
inline constexpr char kDevelopmentVariable[] = "TRVK_DEVELOPMENT";

// Whether trvk's environment turns the development setting on.
bool developmentSetting();

// runSteps, and on a failure the error response, with the request's own
// dump-log entries in its body under the development setting.
void serveRequest(RequestState& state, const Services& services, char* const* env, std::FILE* in,
                  std::FILE* out);

// serveRequest, which also keeps the request's own dump-log entries in
// *entries, whatever the setting (the development server prints them).
// Whether the steps failed, so that the answer is trvk's error response.
bool serveRequest(RequestState& state, const Services& services, char* const* env, std::FILE* in,
                  std::FILE* out, std::string* entries);

// Always 0: the process exits with status 0 whatever happened.
int runRequest(const Services& services, std::FILE* in, std::FILE* out);

}  // namespace trvk
