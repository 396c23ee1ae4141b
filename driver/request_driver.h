// The request driver: runs one request's steps in order and answers the
// client, with the relayed reply or the error response.
#pragma once

#include <cstdio>

#include "driver/request_state.h"
#include "output/failure.h"
#include "platform/services.h"

namespace trvk {

// The request's steps in their order, on env (an environ-like array): the
// reply is relayed to out, or the first failure is returned and nothing is
// written. Used by runRequest and by the admin tool's send command.
StepResult runSteps(RequestState& state, const Services& services, char* const* env,
                    std::FILE* in, std::FILE* out);

// Always 0: the process exits with status 0 whatever happened.
int runRequest(const Services& services, std::FILE* in, std::FILE* out);

}  // namespace trvk
