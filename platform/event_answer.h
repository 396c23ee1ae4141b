// The application's answer to one event: the reply its handler makes, as the
// frame that goes back. The listener (event_listener.h) and the C++ SDK's
// test client both answer through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/apple_events.h"
#include "platform/event_stream.h"
#include "platform/mac_types.h"
#include "platform/memory_file.h"

namespace trvk {

// Handles one event. The reply is created (class 'aevt', id 'ansr', the
// event's ids); the handler puts its parameters. A nonzero result is sent as
// 'errn' unless the handler put one itself.
using EventHandler = std::function<OSErr(const AppleEvent& event, AppleEvent* reply)>;

// Runs the handler on one decoded event and leaves the reply's frame in *out.
// A reply that cannot be encoded (it outgrew the frame limits) is replaced by
// one that carries the reason as 'errn', so that the caller learns of the
// failure at once instead of waiting out its time-out. With files (the
// event's sender takes them), the reply's large values go into memory files
// beside the frame, left in *files. With stream (the event's sender takes
// parts), a handler that answered in parts (answerInParts) leaves its body
// in *stream, for the caller to send after the reply (sendParts); without,
// the body's parts are joined behind the reply's direct object at once.
OSErr answerEvent(const EventHandler& handler, const AppleEvent& event, std::string* out,
                  std::vector<std::shared_ptr<const MemoryFile>>* files,
                  StreamBody* stream = nullptr);

}  // namespace trvk
