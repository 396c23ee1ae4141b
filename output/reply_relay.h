// The reply relay: an application's answer becomes the HTTP response.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/result_buffer.h"

namespace trvk {

// A reply that begins with "HTTP" and holds a header end (LF LF or CR LF CR
// LF) passes through, with a Status header and a Content-Length header added
// when its header part has none; any other reply is wrapped in a fixed header
// block. All bytes of reply are written, NUL bytes included. When reply is
// the content of from, its long runs go out by the kernel from the memory
// file it was mapped from.
void relayReply(std::string_view reply, std::FILE* out, const ResultBuffer* from = nullptr);

// The first part of a streamed answer, whose length nobody knows yet: as
// relayReply, but no Content-Length is added, to a complete response or to
// the wrapping header block. A Content-Length the application gave stands.
// The header block must lie wholly within the first part; when it does not,
// the part is wrapped.
void relayFirstPart(std::string_view part, std::FILE* out, const ResultBuffer* from = nullptr);

}  // namespace trvk
