// Streamed answers in the C++ SDK: a response whose body a writer callback
// produces after its header block, each flush a part that trvk relays to
// the client as it comes (docs/sdk.md, "Streamed answers").
//
//   return Reply::stream(Response::status(200).header("Content-Type", "text/plain"),
//                        [](trvk::PartWriter& out) {
//                          for (int i = 0; i < 10 && out.write("tick\n") && out.flush(); ++i)
//                            sleep(1);
//                        });
//
// write adds bytes, flush sends them as a part; both give false once the
// client has gone, and the body should then return. With workers a stream
// occupies the worker that runs it alone. An application offers streams
// with AppOptions::streams; without it, or to a caller that takes no parts,
// the parts go out joined, as one reply.
#pragma once

#include <string>
#include <string_view>

#include "sdk/trvk_app.h"

namespace trvk::sdk {

// The header a stream's header block gets unless it names one: nginx then
// passes each part at once (no buffering of this response).
inline constexpr std::string_view kNoBufferingHeader = "X-Accel-Buffering";

// One server-sent event: "event:" and "id:" lines when not empty, a
// "data:" line per line of data, and the blank line that ends it. A line
// break in event or id is dropped.
std::string sseEvent(std::string_view data, std::string_view event = {}, std::string_view id = {});
// A comment line, which a browser ignores: a ping that keeps the stream alive.
std::string sseComment(std::string_view text = {});
// The head of a stream of server-sent events: 200, text/event-stream, no-cache.
Response eventStreamHead();

// The SDK's answer step for a Reply::stream: the header block as the
// reply's direct object and the body answered in parts when the event
// takes them, else both joined.
OSErr putStream(const Reply& answer, const StreamBody& body, const AppleEvent& event,
                AppleEvent* reply);

}  // namespace trvk::sdk
