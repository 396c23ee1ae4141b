// The reply relay: an application's answer becomes the HTTP response.
#pragma once

#include <cstdio>
#include <string_view>

namespace trvk {

// A reply that begins with "HTTP" and holds a header end (LF LF or CR LF CR
// LF) passes through, with a Status header and a Content-Length header added
// when its header part has none; any other reply is wrapped in a fixed header
// block. All bytes of reply are written, NUL bytes included.
void relayReply(std::string_view reply, std::FILE* out);

}  // namespace trvk
