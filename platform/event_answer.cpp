#include "platform/event_answer.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/wire_format.h"

namespace trvk {
namespace {

OSErr createReply(AEReturnID returnID, AETransactionID transactionID, AppleEvent* reply) {
  return AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, returnID, transactionID, reply);
}

// Moves the reply's large values into memory files, for a caller that takes
// them: written there once, they are not copied into the frame, nor by the
// caller out of its socket. A value that cannot be moved stays in place.
void moveLargeValues(AppleEvent* reply) {
  long count = 0;
  if (AECountParams(reply, &count) != noErr) return;
  for (long i = 1; i <= count; ++i) {
    AEKeyword keyword = 0;
    DescType type = typeNull;
    std::string_view data;
    std::shared_ptr<const MemoryFile> file;
    if (AEGetNthParamView(reply, i, &keyword, &type, &data) != noErr ||
        data.size() < kMemoryFileThreshold || AEGetParamMemory(reply, keyword, &file) != noErr ||
        file)
      continue;
    if (MemoryFile::copyOf(data, &file) == noErr)
      AEPutParamMemory(reply, keyword, type, std::move(file));
  }
}

// A streamed answer for a caller that takes no parts: the parts joined
// behind the first, and 'more' made false.
void joinParts(AppleEvent* reply, const StreamBody& body) {
  std::string whole;
  DescType type = typeNull;
  Size size = 0;
  if (AESizeOfParam(reply, keyDirectObject, &type, &size) == noErr && size > 0) {
    whole.resize(std::size_t(size));
    if (AEGetParamPtr(reply, keyDirectObject, typeChar, &type, whole.data(), size, &size) != noErr)
      whole.clear();
  }
  whole += collectParts(body);
  AEPutParamPtr(reply, keyDirectObject, typeChar, whole.data(), Size(whole.size()));
  AEPutParamPtr(reply, keyMoreFollows, typeFalse, nullptr, 0);
}

}  // namespace

OSErr answerEvent(const EventHandler& handler, const AppleEvent& event, std::string* out,
                  std::vector<std::shared_ptr<const MemoryFile>>* files, StreamBody* stream) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  if (OSErr err = AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID); err != noErr)
    return err;
  AppleEvent reply;
  if (OSErr err = createReply(returnID, transactionID, &reply); err != noErr) return err;
  takeStreamBody();  // none left over from an answer that failed before its end
  OSErr result = handler(event, &reply);
  if (StreamBody body = takeStreamBody()) {
    if (stream != nullptr && result == noErr) {
      *stream = std::move(body);
    } else {
      joinParts(&reply, body);
    }
  }
  DescType type = typeNull;
  Size size = 0;
  if (result != noErr && AESizeOfParam(&reply, keyErrorNumber, &type, &size) == errAEDescNotFound) {
    if (OSErr err = AEPutParamSInt32(&reply, keyErrorNumber, result); err != noErr) return err;
  }
  out->clear();
  if (files != nullptr) {
    files->clear();
    moveLargeValues(&reply);
  }
  OSErr err = encodeFrame(reply, FrameKind::reply, out, files);
  if (err == noErr) return noErr;
  AppleEvent fallback;
  out->clear();
  if (files != nullptr) files->clear();
  if (OSErr created = createReply(returnID, transactionID, &fallback); created != noErr) return created;
  if (OSErr put = AEPutParamSInt32(&fallback, keyErrorNumber, err); put != noErr) return put;
  return encodeFrame(fallback, FrameKind::reply, out, files);
}

}  // namespace trvk
