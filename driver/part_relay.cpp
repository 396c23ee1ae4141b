#include "driver/part_relay.h"

#include <chrono>
#include <string>

#include "diag/dump_entries.h"
#include "diag/dump_log.h"
#include "events/dispatch.h"

namespace trvk {

void relayParts(const Services& services, ReplyStream* stream, std::FILE* out, int hangUpWatch) {
  using Ticks = std::chrono::duration<long long, std::ratio<1, kTicksPerSecond>>;
  const auto silence = std::chrono::duration_cast<SteadyClock::duration>(Ticks(kPartSilenceTicks));
  std::string bytes;
  while (stream->open()) {
    AppleEvent part;
    const OSErr err = stream->next(&part, SteadyClock::now() + silence, hangUpWatch);
    if (err != noErr) {
      // The client's going is nobody's fault; anything else cut the answer
      // short, and the dump log says so.
      if (err != errAEWaitCanceled) writeToDump(dump_entry::kCantSend);
      return;
    }
    if (takePart(services, &part, &bytes)) {
      stream->close();
      return;
    }
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
    if (std::fflush(out) != 0 || std::ferror(out)) {
      stream->close();
      return;
    }
  }
}

}  // namespace trvk
