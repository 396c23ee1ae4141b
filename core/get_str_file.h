// A bounded line-wise reader of text streams.
#pragma once

#include <cstdio>

namespace trvk {

// Fills buffer (at least count + 1 bytes) with at most count characters read
// from stream line by line, and a NUL. A NUL byte in the stream ends what
// stays of the read that brought it. Always 0.
int getStrFile(char* buffer, int count, std::FILE* stream);

}  // namespace trvk
