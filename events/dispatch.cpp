#include "events/dispatch.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "diag/dump_entries.h"

namespace trvk {
namespace {

// Bytes behind the fetched data in the result buffer.
constexpr std::size_t kResultBufferSlack = 10;

bool isText(DescType type) { return type == typeChar || type == typeUTF8Text; }

Failure noResult() { return Failure{kMsgNoResult, kStatusBadGateway}; }
// The application answered that its handler failed ('errn'): its own fault,
// a 500, where a reply without anything usable is the gateway's 502.
Failure applicationFailed() { return Failure{kMsgNoResult, kStatusInternalError, true}; }

// The most of an application's 'errs' the dump log takes: a note for a
// person, not a payload, and the application is a peer that may send
// anything.
constexpr Size kMaxApplicationMessage = 1024;
// 'errn' as text: a 32-bit number, or whatever short text a peer put there.
constexpr Size kMaxErrorNumberText = 24;

// A parameter of the reply as text, at most limit bytes of it; false when
// the reply has none that reads as text.
bool replyText(const Services& services, const AppleEvent* reply, AEKeyword keyword, Size limit,
               std::string* text, bool* cut) {
  std::string buffer(std::size_t(limit), '\0');
  DescType actualType = typeNull;
  Size actualSize = 0;
  if (services.aeGetParamPtr(reply, keyword, typeChar, &actualType, buffer.data(), limit,
                             &actualSize) != noErr ||
      actualSize < 0) {
    return false;
  }
  buffer.resize(std::size_t(std::min(actualSize, limit)));
  *text = std::move(buffer);
  *cut = actualSize > limit;
  return true;
}

// When the reply says why the application failed ('errn' and, if given,
// 'errs'), the dump log gets it: the fixed response message alone leaves a
// developer guessing. The failure: the application's own when it said so.
Failure logApplicationError(const Services& services, const AppleEvent* reply) {
  std::string number, message;
  bool cut = false;
  if (!replyText(services, reply, keyErrorNumber, kMaxErrorNumberText, &number, &cut)) {
    return noResult();
  }
  std::string entry = escapeControlBytes(number);
  if (replyText(services, reply, keyErrorString, kMaxApplicationMessage, &message, &cut) &&
      !message.empty()) {
    entry.append(": ").append(escapeControlBytes(message));
    if (cut) entry.append(" [cut]");
  }
  writeToDump(dump_entry::kApplicationError, entry);
  return applicationFailed();
}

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

// Fetches the direct object into buffer: text as text, a script as stored.
// An answer that is already what is asked for and lies in a memory file
// goes in as the file's own pages; anything else is copied.
OSErr fetchDirectObject(const Services& services, const AppleEvent* reply, DescType type,
                        Size maximum, ResultBuffer* buffer, Size* actualSize) {
  std::shared_ptr<const MemoryFile> file;
  if ((isText(type) || type == typeScript) && services.aeGetParamMemory != nullptr &&
      services.aeGetParamMemory(reply, keyDirectObject, &file) == noErr && file &&
      file->size() == std::size_t(maximum)) {
    *actualSize = maximum;
    return buffer->fillFrom(std::move(file), std::size_t(maximum));
  }
  const DescType desired = type == typeScript ? typeWildCard : typeChar;
  return services.aeGetParamPtr(reply, keyDirectObject, desired, &type, buffer->get(), maximum,
                                actualSize);
}

// The entry behind a failed send's: which application, its pid, and how it
// stands. The send's own entry says only that it failed, and a crash (a
// segfault, an exit in the handler) looks just like it.
void logNoAnswer(const Services& services, const SendRoute& route, const ProcessSerialNumber* psn) {
  if (services.lookupProcessRecord == nullptr) return;
  RegisteredProcess entry;
  bool lives = false;
  const ProcessSerialNumber wanted = route.entry != nullptr ? route.entry->psn : *psn;
  if (services.lookupProcessRecord(wanted, &entry, &lives) != noErr) {
    if (route.entry == nullptr) return;
    entry = *route.entry;  // its registration is gone: it ended
  }
  int status = 0;
  const bool known =
      !lives && services.exitStatusOf != nullptr && services.exitStatusOf(entry.pid, &status);
  std::string detail = escapeControlBytes(entry.bundlePath);
  detail.append(", pid ").append(std::to_string(entry.pid)).append(": ");
  detail.append(describeEnding(lives, known ? &status : nullptr));
  writeToDump(dump_entry::kNoAnswerFrom, detail);
}

}  // namespace

std::string describeEnding(bool lives, const int* waitStatus) {
  if (lives) return "it still runs";
  if (waitStatus == nullptr) return "it has ended";
  if (WIFEXITED(*waitStatus)) return "it exited with status " + std::to_string(WEXITSTATUS(*waitStatus));
  if (WIFSIGNALED(*waitStatus)) {
    const int sig = WTERMSIG(*waitStatus);
    std::string text = "it was ended by signal " + std::to_string(sig);
    if (const char* name = sigabbrev_np(sig)) text.append(" (SIG").append(name).append(")");
    if (WCOREDUMP(*waitStatus)) text.append(", core dumped");
    return text;
  }
  return "it has ended";
}

StepResult dispatchEvent(const Services& services, AEAddressDesc* target, AppleEvent* event,
                         ResultBuffer* result, Size* resultSize, const SendRoute& route,
                         const ProcessSerialNumber* psn) {
  AppleEvent reply;
  const bool routed = route.entry != nullptr || route.hangUpWatch >= 0;
  const OSErr sent =
      routed && services.sendEventVia != nullptr
          ? services.sendEventVia(route, event, &reply, kAEWaitReply, kReplyTimeoutTicks)
          : services.aeSendMessage(event, &reply, kAEWaitReply, kReplyTimeoutTicks);
  StepResult taken = takeReply(services, sent, &reply, target, event, result, resultSize);
  if (sent != noErr && sent != errAEWaitCanceled && (route.entry != nullptr || psn != nullptr)) {
    logNoAnswer(services, route, psn);
  }
  return taken;
}

StepResult takePart(const Services& services, const AppleEvent* part, std::string* bytes) {
  bytes->clear();
  DescType type = typeNull;
  Size size = 0;
  if (services.aeSizeOfParam(part, keyErrorNumber, &type, &size) == noErr)
    return logApplicationError(services, part);
  if (services.aeSizeOfParam(part, keyDirectObject, &type, &size) != noErr) return std::nullopt;
  const Size wanted = fetchSize(services, part, type, size);
  if (wanted < 0) return noResult();
  bytes->resize(std::size_t(wanted));
  Size actual = 0;
  const DescType desired = type == typeScript ? typeWildCard : typeChar;
  if (services.aeGetParamPtr(part, keyDirectObject, desired, &type, bytes->data(), wanted,
                             &actual) != noErr) {
    writeToDump(dump_entry::kDirectObject);
    return noResult();
  }
  bytes->resize(std::size_t(std::clamp(actual, Size(0), wanted)));
  return std::nullopt;
}

StepResult takeReply(const Services& services, OSErr sent, AppleEvent* reply,
                     AEAddressDesc* target, AppleEvent* event, ResultBuffer* result,
                     Size* resultSize) {
  if (sent != noErr) {
    // The web server has gone: nobody reads the answer, and it is no
    // failure of the application's.
    if (sent == errAEWaitCanceled) return Failure{kMsgCantSend, kStatusBadGateway};
    writeToDump(dump_entry::kCantSend);
    return Failure{kMsgCantSend, sent == errAETimeout ? kStatusGatewayTimeout : kStatusBadGateway};
  }

  DescType type = typeNull;
  Size reportedSize = 0;
  if (services.aeSizeOfParam(reply, keyDirectObject, &type, &reportedSize) != noErr ||
      reportedSize < 0) {
    writeToDump(dump_entry::kParamSize);
    return logApplicationError(services, reply);
  }

  const Size maximum = fetchSize(services, reply, type, reportedSize);
  ResultBuffer buffer = services.allocateResult(std::size_t(maximum) + kResultBufferSlack);
  if (!buffer) {
    writeToDump(dump_entry::kResultBuffer);
    return Failure{kMsgResultBuffer, kStatusInternalError};
  }

  Size actualSize = 0;
  if (fetchDirectObject(services, reply, type, maximum, &buffer, &actualSize) != noErr) {
    writeToDump(dump_entry::kDirectObject);
    return logApplicationError(services, reply);
  }

  services.aeDisposeDesc(target);
  services.aeDisposeDesc(event);
  services.aeDisposeDesc(reply);

  *resultSize = std::clamp(actualSize, Size(0), maximum);
  *result = std::move(buffer);
  return std::nullopt;
}

}  // namespace trvk
