// The relay of a streamed answer's parts: each part goes out as it comes
// and is flushed, so that the client has it before the next exists.
#pragma once

#include <cstdio>

#include "platform/reply_stream.h"
#include "platform/services.h"

namespace trvk {

// Writes each part of *stream to out and flushes it, until the last part,
// a failure, or a silence of kPartSilenceTicks between two parts. The
// answer then ends where it stands: its header went out with the first
// part. A write that fails (the client, or the web server, has gone) or a
// hang-up of hangUpWatch (-1 for none) closes the stream at once, so that
// the application's next write of a part fails. Holds one part at a time.
void relayParts(const Services& services, ReplyStream* stream, std::FILE* out, int hangUpWatch);

}  // namespace trvk
