/*
 * Builds streamed replies and the server-sent event text that such streams often carry.
 * Reply::stream keeps a finished header block together with the body callback; putStream later
 * hands that callback on to be answered in parts, or runs it at once and joins its output to the
 * header block.
 */
#include "sdk/trvk_stream.h"

#include <utility>

namespace trvk::sdk {
namespace {

// Whether the header block names the header, in any case of letters.
bool names(std::string_view head, std::string_view header) {
  // The search begins behind the first line break, so the status line is never taken for a header.
  // The colon must follow at exactly the header's length, which keeps longer names with the same
  // beginning from matching.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    const std::string_view line = head.substr(at + 1);
    if (line.size() > header.size() && line[header.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < header.size() && same; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        same = lower(line[i]) == lower(header[i]);
      }
      if (same) return true;
    }
  }
  return false;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

Reply Reply::stream(const Response& head, StreamBody body) {
  if (!head.error().empty()) return refusal(head.error());
  Response withHeader = head;
  std::string block = head.bytes();
  if (!names(block, kNoBufferingHeader)) {
    withHeader.header(kNoBufferingHeader, "no");
    block = withHeader.bytes();
  }
  Reply r = typed(typeChar, std::move(block));
  // Copies of the reply share this one body.
  r.stream_ = std::make_shared<const StreamBody>(std::move(body));
  return r;
}

std::string sseEvent(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  if (!event.empty()) out.append("event: ").append(oneLine(event)).append("\n");
  if (!id.empty()) out.append("id: ").append(oneLine(id)).append("\n");
  std::size_t start = 0;
  // Runs at least once, so empty data still gives one "data: " line. A break at the end counts
  // too: "x\n" gives "data: x" and then an empty "data: ".
  for (;;) {
    std::size_t end = data.find_first_of("\r\n", start);
    // At the last line end is npos; the length is then larger than what is left and substr cuts it
    // to the rest.
    out.append("data: ").append(data.substr(start, end - start)).append("\n");
    if (end == std::string_view::npos) break;
    // Takes CR LF as one break: in "a\r\nb" end moves from 1 to 2 and the next line starts at 3.
    if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ++end;
    start = end + 1;
  }
  out.append("\n");
  return out;
}

std::string sseComment(std::string_view text) {
  return text.empty() ? std::string(":\n\n") : ": " + oneLine(text) + "\n\n";
}

Response eventStreamHead() {
  return Response::status(200)
      .header("Content-Type", "text/event-stream")
      .header("Cache-Control", "no-cache");
}

OSErr putStream(const Reply& answer, const StreamBody& body, const AppleEvent& event,
                AppleEvent* reply) {
  if (eventTakesParts(event)) {
    if (OSErr err = AEPutParamPtr(reply, keyDirectObject, typeChar, answer.data().data(),
                                  Size(answer.data().size()));
        err != noErr)
      return err;
    answerInParts(reply, body);
    return noErr;
  }
  // Runs the body to its end before anything is put into the reply.
  std::string whole = answer.data() + collectParts(body);
  return AEPutParamPtr(reply, keyDirectObject, typeChar, whole.data(), Size(whole.size()));
}

}  // namespace trvk::sdk
