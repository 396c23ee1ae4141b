#include "events/dispatch.h"

#include <algorithm>

#include "diag/dump_log.h"
#include "platform/large_buffer.h"

namespace trvk {
namespace {

// Bytes behind the fetched data in the result buffer.
constexpr std::size_t kResultBufferSlack = 10;

bool isText(DescType type) { return type == typeChar || type == typeUTF8Text; }

Failure noResult() { return Failure{kMsgNoResult, kStatusBadGateway}; }

// How many bytes to fetch. Text and scripts are fetched as stored. Any other
// object (a number, a boolean) is converted to text, and its text is longer
// or shorter than its stored form: cutting "1234567" to the 4 bytes of a
// 'long' would give a wrong answer, so ask for the text's own size. When even
// that fails, the fetch fails the same way and says so.
Size fetchSize(const Services& services, const AppleEvent* reply, DescType reportedType,
               Size reportedSize) {
  if (isText(reportedType) || reportedType == typeScript) return reportedSize;
  DescType actualType = typeNull;
  Size textSize = 0;
  char none = 0;
  if (services.aeGetParamPtr(reply, keyDirectObject, typeChar, &actualType, &none, 0,
                             &textSize) != noErr ||
      textSize < 0) {
    return reportedSize;
  }
  return textSize;
}

}  // namespace

StepResult dispatchEvent(const Services& services, AEAddressDesc* target, AppleEvent* event,
                         std::unique_ptr<char[]>* result, Size* resultSize) {
  AppleEvent reply;
  const OSErr sent = services.aeSendMessage(event, &reply, kAEWaitReply, kReplyTimeoutTicks);
  if (sent != noErr) {
    // The web server has gone: nobody reads the answer, and it is no
    // failure of the application's.
    if (sent == errAEWaitCanceled) return Failure{kMsgCantSend, kStatusBadGateway};
    writeToDump("Error: ", "can't send AppleEvent\n");
    return Failure{kMsgCantSend, sent == errAETimeout ? kStatusGatewayTimeout : kStatusBadGateway};
  }

  DescType type = typeNull;
  Size reportedSize = 0;
  if (services.aeSizeOfParam(&reply, keyDirectObject, &type, &reportedSize) != noErr ||
      reportedSize < 0) {
    writeToDump("Error: ", "param size");
    return noResult();
  }

  const Size maximum = fetchSize(services, &reply, type, reportedSize);
  std::unique_ptr<char[]> buffer = services.allocate(std::size_t(maximum) + kResultBufferSlack);
  if (!buffer) {
    writeToDump("Error: ", "malloc error");
    return Failure{kMsgResultBuffer, kStatusInternalError};
  }

  adviseLargeBuffer(buffer.get(), std::size_t(maximum) + kResultBufferSlack);
  const DescType desired = type == typeScript ? typeWildCard : typeChar;
  Size actualSize = 0;
  if (services.aeGetParamPtr(&reply, keyDirectObject, desired, &type, buffer.get(), maximum,
                             &actualSize) != noErr) {
    writeToDump("Error: ", "Can not get keyDirectObject ParamPtr");
    return noResult();
  }

  services.aeDisposeDesc(target);
  services.aeDisposeDesc(event);
  services.aeDisposeDesc(&reply);

  *resultSize = std::clamp(actualSize, Size(0), maximum);
  *result = std::move(buffer);
  return std::nullopt;
}

}  // namespace trvk
