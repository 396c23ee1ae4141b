// The error response: a complete HTTP response whose body is a failure's
// message.
#pragma once

#include <cstdio>

#include "output/failure.h"

namespace trvk {

// Writes, each line ended by a bare line feed: the status line with the
// failure's status, a Status header with the same, the Server line,
// Content-Length, Content-Type: text/html, an empty line, and the message.
void deliverResult(const Failure& failure, std::FILE* out);

}  // namespace trvk
