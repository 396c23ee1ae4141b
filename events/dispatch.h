// Event dispatch: sends the request event, waits for the reply and fetches
// its direct object.
#pragma once

#include <string>

#include "core/failure.h"
#include "platform/services.h"

namespace trvk {

// 300 seconds.
inline constexpr long kReplyTimeoutTicks = 18000;

// Sends event, waits for the reply, and fetches its direct object into a new
// result buffer held by *result; *resultSize is its size. A large answer
// that came in a memory file is mapped into the buffer, not copied. A script comes as
// stored, anything else as text; an object that is not text already (a
// number, a boolean) is fetched as its whole text, not cut to its stored
// size. Disposes of the target, the event and the reply after a successful
// fetch, nothing on failure. 504 when no reply came in time, 502 when the
// send failed or the reply has no usable result, 500 when the result buffer
// cannot be allocated. route: what the steps know of the send beyond the
// event (the entry found, the connection to watch). psn, when given, is the
// target's: a failed send (but one the web server's hang-up cancelled) then
// also logs which application it was, its pid and whether it still runs,
// and how it ended where services.exitStatusOf knows.
StepResult dispatchEvent(const Services& services, AEAddressDesc* target, AppleEvent* event,
                         ResultBuffer* result, Size* resultSize, const SendRoute& route = {},
                         const ProcessSerialNumber* psn = nullptr);

// How a process stands, for that entry: "it still runs"; for a status as
// waitpid gives it, "it exited with status N" or "it was ended by signal N
// (SIGNAME)" (", core dumped" when it was); without one, "it has ended"
// (its status went to whoever reaps it: an application trvk launched is
// nobody's child here).
std::string describeEnding(bool lives, const int* waitStatus);

// The dispatch step after the send, whose result is sent and whose reply is
// *reply: for a caller that sends another way (the SDK's test client
// answers in its own process). The same results and disposals.
// How long a streamed answer may stay silent between two parts: the reply
// wait's 300 seconds, counted from the last part.
inline constexpr long kPartSilenceTicks = kReplyTimeoutTicks;

// The bytes of one part of a streamed answer (its direct object as text;
// none when it has none) into *bytes, which keeps its memory for the next
// part. A part that carries 'errn' ends the stream as the application's
// failure: the dump log gets its number and message, and the Failure says
// so (there is no response left to give: its header went out with the
// first part).
StepResult takePart(const Services& services, const AppleEvent* part, std::string* bytes);

StepResult takeReply(const Services& services, OSErr sent, AppleEvent* reply,
                     AEAddressDesc* target, AppleEvent* event, ResultBuffer* result,
                     Size* resultSize);

}  // namespace trvk
