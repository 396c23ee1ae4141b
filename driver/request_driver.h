// The request driver: runs one request's steps in order and answers the
// client, with the relayed reply or the error response.
#pragma once

#include <cstdio>

#include "platform/services.h"

namespace trvk {

// Always 0: the process exits with status 0 whatever happened.
int runRequest(const Services& services, std::FILE* in, std::FILE* out);

}  // namespace trvk
