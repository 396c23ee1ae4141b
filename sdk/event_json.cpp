/*
 * Turns a request event into one line of ASCII JSON: describeEvent walks the parameters in order
 * and passes each code and value through appendJsonBytes, which works on single bytes and so needs
 * no valid UTF-8.
 */
#include "sdk/event_json.h"

#include "platform/apple_events.h"

namespace trvk::sdk {

void appendJsonBytes(std::string* out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (byte < 0x20 || byte >= 0x7F) {
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out->append(escape, sizeof escape);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

std::string fourCharText(FourCharCode code) {
  // The list form keeps zero bytes, so the text is four bytes long for any code.
  return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

std::string describeEvent(const Request& request, long pid) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  AEGetEventIDs(&request.event(), &eventClass, &eventID, &returnID, &transactionID);

  std::size_t expected = 64;
  for (const Param& p : request.params()) expected += 24 + p.data.size() + p.data.size() / 4;
  std::string out;
  out.reserve(expected);
  out.append("{\"class\": ");
  appendJsonBytes(&out, fourCharText(eventClass));
  out.append(", \"id\": ");
  appendJsonBytes(&out, fourCharText(eventID));
  out.append(", \"pid\": ").append(std::to_string(pid)).append(", \"params\": [");
  bool first = true;
  for (const Param& p : request.params()) {
    out.append(first ? "[" : ", [");
    first = false;
    appendJsonBytes(&out, fourCharText(p.keyword));
    out.append(", ");
    appendJsonBytes(&out, fourCharText(p.type));
    out.append(", ");
    appendJsonBytes(&out, p.data);
    out.push_back(']');
  }
  out.append("]}");
  return out;
}

}  // namespace trvk::sdk
