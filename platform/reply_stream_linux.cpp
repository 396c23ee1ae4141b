#include "platform/reply_stream.h"

#include <poll.h>

#include <utility>

#include "platform/wire_format.h"

namespace trvk {

OSErr readAnswerFrame(int fd, AEReturnID returnID, AEEventID expectedID, bool takesFiles,
                      std::size_t firstRead, SteadyClock::time_point deadline, int hangUpWatch,
                      AppleEvent* out) {
  FrameReader reader(firstRead, takesFiles);
  // The peer has only just been sent the event, or has just sent a part:
  // wait before the first read rather than find the socket empty.
  bool wouldBlock = true;
  while (!reader.complete()) {
    if (wouldBlock) {
      if (OSErr err = waitFor(fd, POLLIN, deadline, hangUpWatch); err != noErr) return err;
    }
    if (OSErr err = reader.readSome(fd, &wouldBlock); err != noErr) return err;
  }
  if (reader.kind() != FrameKind::reply) return errAEReplyNotValid;
  AppleEvent decoded;
  FrameKind kind = FrameKind::event;
  if (decodeFrame(reader.frame(), &kind, &decoded, reader.files()) != noErr) return errAECorruptData;
  AEEventClass answerClass = 0;
  AEEventID answerID = 0;
  AEReturnID answered = 0;
  AETransactionID transaction = 0;
  if (AEGetEventIDs(&decoded, &answerClass, &answerID, &answered, &transaction) != noErr)
    return errAECorruptData;
  if (answered != returnID) return errAEReplyNotValid;
  // A plain reply's class and id are taken as they come, as they always
  // were; a part must name itself one.
  if (expectedID == kAEAnswerPart && (answerClass != kCoreEventClass || answerID != expectedID))
    return errAEReplyNotValid;
  *out = std::move(decoded);
  return noErr;
}

bool moreFollows(const AppleEvent& answer) {
  DescType type = typeNull;
  Size size = 0;
  if (AESizeOfParam(&answer, keyErrorNumber, &type, &size) == noErr) return false;
  return AESizeOfParam(&answer, keyMoreFollows, &type, &size) == noErr && type == typeTrue;
}

void ReplyStream::begin(Fd fd, AEReturnID returnID, bool takesFiles) {
  fd_ = std::move(fd);
  returnID_ = returnID;
  takesFiles_ = takesFiles;
}

OSErr ReplyStream::next(AppleEvent* part, SteadyClock::time_point deadline, int hangUpWatch) {
  if (!open()) return connectionInvalid;
  const OSErr err = readAnswerFrame(fd_.get(), returnID_, kAEAnswerPart, takesFiles_,
                                    kFrameHeaderSize, deadline, hangUpWatch, part);
  if (err != noErr || !moreFollows(*part)) close();
  return err;
}

}  // namespace trvk
