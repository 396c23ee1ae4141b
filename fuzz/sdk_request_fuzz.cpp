// An application's reading of the events a local peer may send: any frame
// that decodes to an event is read by the SDK as a request and described as
// the echo application describes it. Every environment entry lies inside the
// text it was read from ('env0' when the event has it, else 'envt'), in
// order, and its name holds no '='; entries read from 'env0' hold no NUL. The
// description is plain printable JSON, whatever bytes the event carries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/apple_events.h"
#include "platform/wire_format.h"
#include "sdk/event_json.h"
#include "sdk/trvk_app.h"

using trvk::fuzz::require;

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

void checkEnvironment(const trvk::sdk::Request& request) {
  const std::optional<trvk::sdk::Param> entries =
      request.param(trvk::sdk::keyEnvironmentEntries);
  const std::string_view list = entries ? entries->data : request.environmentText();
  const char* previous = list.data();
  for (const trvk::sdk::EnvEntry& entry : request.environment()) {
    require(within(entry.name, list) && within(entry.value, list), "entries lie in the list");
    require(entry.name.find('=') == std::string_view::npos, "a name holds no '='");
    if (entries) {
      require(entry.name.find('\0') == std::string_view::npos &&
                  entry.value.find('\0') == std::string_view::npos,
              "an 'env0' entry holds no NUL");
    }
    require(entry.name.empty() || entry.name.data() >= previous, "entries in the list's order");
    if (!entry.name.empty()) previous = entry.name.data();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trvk::AppleEvent event;
  trvk::FrameKind kind = trvk::FrameKind::event;
  if (trvk::decodeFrame(trvk::fuzz::asText(data, size), &kind, &event) != trvk::noErr) return 0;

  trvk::sdk::Request request;
  require(trvk::sdk::Request::parse(event, &request) == trvk::noErr, "a decoded event parses");
  long count = 0;
  trvk::AECountParams(&event, &count);
  require(request.params().size() == std::size_t(count), "every parameter is seen");
  checkEnvironment(request);

  const std::string json = trvk::sdk::describeEvent(request, 4242);
  for (char c : json) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte < 0x7F, "the description is printable");
  }
  return 0;
}
