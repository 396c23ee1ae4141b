// The caller's reading of a streamed answer on arbitrary bytes from the
// application, and the relay of a first part. Every part the reader hands
// out is a reply of id 'part' that answers the stream's event; the stream
// ends (closed, and closed for good) at its last part, at the first part
// it refuses, or where the bytes end, after no more parts than the bytes
// can hold; and the first part's relay adds no Content-Length of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "output/reply_relay.h"
#include "platform/reply_stream.h"
#include "platform/wire_format.h"
#include "text/text_match.h"

using trvk::fuzz::require;

namespace {

// What a socket pair's buffer takes without a reader on the other side.
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr trvk::AEReturnID kStreamID = 7;

void checkFirstPartRelay(std::string_view part) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  require(out != nullptr, "memory stream opens");
  trvk::relayFirstPart(part, out);
  std::fclose(out);
  const std::string relayed(buffer, length);
  std::free(buffer);
  require(relayed.size() >= part.size(), "the part is written whole");
  require(relayed.compare(relayed.size() - part.size(), part.size(), part) == 0 ||
              trvk::fuzz::isSubsequence(part, relayed),
          "the part's bytes go out in order");
  // Counted as header lines: the Status line the relay adds repeats the
  // status line's text, which may hold the words.
  require(trvk::fuzz::countLinesStartingWith(relayed, "Content-Length:") ==
              trvk::fuzz::countLinesStartingWith(part, "Content-Length:"),
          "a first part gets no Content-Length of the relay's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = trvk::fuzz::asText(data, size < kMaxInput ? size : kMaxInput);
  checkFirstPartRelay(bytes);

  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0,
          "socket pair");
  trvk::Fd application(ends[0]);
  trvk::ReplyStream stream;
  stream.begin(trvk::Fd(ends[1]), kStreamID, false);
  if (!bytes.empty()) {
    require(::write(application.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size()),
            "the pair takes the input");
  }
  application.reset();  // the bytes end here: the reader never waits

  std::size_t parts = 0;
  while (stream.open()) {
    trvk::AppleEvent part;
    const auto deadline = trvk::SteadyClock::now() + std::chrono::seconds(5);
    const trvk::OSErr err = stream.next(&part, deadline);
    require(err != trvk::errAETimeout, "a closed peer is never waited for");
    if (err != trvk::noErr) {
      require(!stream.open(), "a refused part ends the stream");
      break;
    }
    ++parts;
    trvk::AEEventClass eventClass = 0;
    trvk::AEEventID eventID = 0;
    trvk::AEReturnID returnID = 0;
    trvk::AETransactionID transaction = 0;
    require(trvk::AEGetEventIDs(&part, &eventClass, &eventID, &returnID, &transaction) ==
                trvk::noErr,
            "a part has its ids");
    require(eventClass == trvk::kCoreEventClass && eventID == trvk::kAEAnswerPart &&
                returnID == kStreamID,
            "a part handed out is a part of this stream");
    require(stream.open() == trvk::moreFollows(part), "the stream ends at its last part");
  }
  require(parts * (trvk::kFrameHeaderSize + trvk::kEventHeaderSize) <= bytes.size(),
          "no more parts than the bytes hold");
  trvk::AppleEvent after;
  require(stream.next(&after, trvk::SteadyClock::now()) == trvk::connectionInvalid,
          "an ended stream stays ended");
  return 0;
}
