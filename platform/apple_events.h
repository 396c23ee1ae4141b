// Apple Event Manager: descriptors, events and their parameters.
//
// A descriptor is a type and its data; an event is a descriptor of type
// 'aevt' that holds attributes (class, id, target, return id, transaction id)
// and keyword parameters in the order they were put. Data is always copied in
// and out. AESendMessage (event_transport.h) carries events to applications.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/mac_types.h"

namespace trvk {

class MemoryFile;  // platform/memory_file.h

using AEReturnID = std::int16_t;
using AETransactionID = std::int32_t;
using AESendMode = std::int32_t;

inline constexpr DescType typeNull = fourCharCode("null");
inline constexpr DescType typeWildCard = fourCharCode("****");
inline constexpr DescType typeChar = fourCharCode("TEXT");
inline constexpr DescType typeUTF8Text = fourCharCode("utf8");
inline constexpr DescType typeSInt16 = fourCharCode("shor");
inline constexpr DescType typeSInt32 = fourCharCode("long");
inline constexpr DescType typeSInt64 = fourCharCode("comp");
inline constexpr DescType typeIEEE64BitFloatingPoint = fourCharCode("doub");
inline constexpr DescType typeBoolean = fourCharCode("bool");
inline constexpr DescType typeTrue = fourCharCode("true");
inline constexpr DescType typeFalse = fourCharCode("fals");
inline constexpr DescType typeScript = fourCharCode("scpt");
inline constexpr DescType typeFSS = fourCharCode("fss ");
inline constexpr DescType typeProcessSerialNumber = fourCharCode("psn ");
inline constexpr DescType typeAppleEvent = fourCharCode("aevt");
inline constexpr DescType typeType = fourCharCode("type");

inline constexpr AEKeyword keyDirectObject = fourCharCode("----");
inline constexpr AEKeyword keyErrorNumber = fourCharCode("errn");
inline constexpr AEKeyword keyErrorString = fourCharCode("errs");
inline constexpr AEKeyword keyEventClassAttr = fourCharCode("evcl");
inline constexpr AEKeyword keyEventIDAttr = fourCharCode("evid");
inline constexpr AEKeyword keyAddressAttr = fourCharCode("addr");
inline constexpr AEKeyword keyReturnIDAttr = fourCharCode("rtid");
inline constexpr AEKeyword keyTransactionIDAttr = fourCharCode("tran");

inline constexpr AEEventClass kCoreEventClass = fourCharCode("aevt");
inline constexpr AEEventID kAEQuitApplication = fourCharCode("quit");
// Asks a running application how it is doing: an SDK application answers
// with the count of requests it has served as the direct object (typeSInt32).
inline constexpr AEEventID kAEApplicationInfo = fourCharCode("info");
// The info answer's further parameters, which an older application leaves
// out: requests in hand ('long'), resident memory in bytes ('comp'), whether
// it is retiring ('bool') and its workers ('long').
inline constexpr AEKeyword keyInfoInProgress = fourCharCode("ipro");
inline constexpr AEKeyword keyInfoResidentBytes = fourCharCode("rssz");
inline constexpr AEKeyword keyInfoRetiring = fourCharCode("rtng");
inline constexpr AEKeyword keyInfoWorkers = fourCharCode("wrks");
// Asks a running application to retire: leave the search for instances at
// once, so that the next request starts a new one, answer what still
// reaches it, then quit (trvkctl reload). Answered with an empty reply.
inline constexpr AEEventID kAERetireApplication = fourCharCode("rtir");
inline constexpr AEEventID kAEAnswer = fourCharCode("ansr");
// Streamed answers (docs/wire-format.md, "Streamed answers"). A request
// event that carries keyTakesParts ('true', no data) says that its sender
// relays an answer in parts; a reply or part that carries keyMoreFollows
// ('true', no data) says that another part follows it on the connection.
// Each part after the reply is a reply frame of id kAEAnswerPart.
inline constexpr AEKeyword keyTakesParts = fourCharCode("strm");
inline constexpr AEKeyword keyMoreFollows = fourCharCode("more");
inline constexpr AEEventID kAEAnswerPart = fourCharCode("part");

inline constexpr AEReturnID kAutoGenerateReturnID = -1;
inline constexpr AETransactionID kAnyTransactionID = 0;

inline constexpr AESendMode kAENoReply = 0x00000001;
inline constexpr AESendMode kAEQueueReply = 0x00000002;
inline constexpr AESendMode kAEWaitReply = 0x00000003;

// A tick is 1/60 s.
inline constexpr long kTicksPerSecond = 60;

struct AEDescStorage;  // the data behind a descriptor; apple_events.cpp
struct AEDescStorageDeleter {
  void operator()(AEDescStorage* storage) const noexcept;
};

// Owns its data: a descriptor is moved, not copied; AEDisposeDesc (or the
// destructor) releases it and leaves a null descriptor.
struct AEDesc {
  DescType descriptorType = typeNull;
  std::unique_ptr<AEDescStorage, AEDescStorageDeleter> dataHandle;
};
using AEAddressDesc = AEDesc;
using AppleEvent = AEDesc;

// Copies dataSize bytes (none, with a null dataPtr, for an empty descriptor).
// paramErr for a negative size or a null dataPtr with a positive size.
OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result);

// The target descriptor of the process psn: type 'psn ', its data the number
// as the record lies in memory (highLongOfPSN, then lowLongOfPSN), which the
// send reads back. create is AECreateDesc, or a step's Services entry for it.
OSErr createProcessTarget(const ProcessSerialNumber& psn, AEAddressDesc* target,
                          decltype(&AECreateDesc) create = AECreateDesc);

// The target is copied; a null target (or a null descriptor) makes an event
// without one, as replies are. kAutoGenerateReturnID gives the next id of the
// process, never 0 or -1; any other return id and the transaction id are kept.
// errAEWrongDataType when the target is itself an event.
OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID,
                         const AEAddressDesc* target, AEReturnID returnID,
                         AETransactionID transactionID, AppleEvent* result);

// Copies the data in; a parameter of the same keyword is replaced in place
// (its type and data; it keeps its position). errAENotAEDesc for a null
// descriptor, errAEWrongDataType for one that is no event; paramErr for a
// negative size, for a parameter past kMaxParams, or for one that would take
// the event's frame body past kMaxFrameBody (wire_format.h): an event that
// could not be sent is refused at the put that overfills it.
OSErr AEPutParamPtr(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType typeCode,
                    const void* dataPtr, Size dataSize);

// The parameter's stored type and size. errAEDescNotFound when absent.
OSErr AESizeOfParam(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType* typeCode,
                    Size* dataSize);

// Copies at most maximumSize bytes of the parameter, coerced to desiredType;
// *actualSize is the full size in that type, which may exceed maximumSize.
// Coercions: to 'TEXT' (or 'utf8') from 'TEXT' and 'utf8' as the same bytes,
// from 'shor', 'long', 'comp', 'doub', 'bool', 'true' and 'fals' as their
// text; 'scpt' and typeWildCard give the stored bytes; anything else
// errAECoercionFail. A missing keyword gives errAEDescNotFound.
// *actualType is desiredType, except that typeWildCard reports the stored
// type. maximumSize 0 with a null dataPtr asks for the size alone; a
// negative maximumSize, or a null dataPtr with a positive one, is paramErr.
// The output pointers may be null when the caller does not want them.
OSErr AEGetParamPtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                    DescType* actualType, void* dataPtr, Size maximumSize, Size* actualSize);

// The event's attributes: keyEventClassAttr and keyEventIDAttr (typeType, 4
// bytes), keyReturnIDAttr (typeSInt16), keyTransactionIDAttr (typeSInt32),
// keyAddressAttr (the target's type and data). Coerced as AEGetParamPtr.
OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword,
                        DescType desiredType, DescType* typeCode, void* dataPtr, Size maximumSize,
                        Size* actualSize);

OSErr AEDisposeDesc(AEDesc* theAEDesc);

// Linux additions, for applications and tests that walk an event whole.

// The number of parameters of the event.
OSErr AECountParams(const AppleEvent* theAppleEvent, long* count);

// The index-th parameter (1 = the first put), without a copy: the view stays
// valid until the event is changed or disposed of.
OSErr AEGetNthParamView(const AppleEvent* theAppleEvent, long index, AEKeyword* keyword,
                        DescType* typeCode, std::string_view* data);

// The data of a plain descriptor (no event), without a copy.
OSErr AEGetDescView(const AEDesc* desc, std::string_view* data);

// Puts a sealed memory file as the parameter's data without copying it: the
// event shares the file. Checks and replaces as AEPutParamPtr does, with the
// file's size as the data size; paramErr for a null or unsealed file. The
// transport sends it beside the frame to a peer that takes such files, and
// inside the frame to any other.
OSErr AEPutParamMemory(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType typeCode,
                       std::shared_ptr<const MemoryFile> file);

// The memory file that holds the parameter's data, or null when its data
// lies in the event itself. errAEDescNotFound when absent.
OSErr AEGetParamMemory(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword,
                       std::shared_ptr<const MemoryFile>* file);

// Every memory file the event's parameters hold, appended to *files in the
// parameters' order.
OSErr AEGetMemoryFiles(const AppleEvent* theAppleEvent,
                       std::vector<std::shared_ptr<const MemoryFile>>* files);

// Keeps companion alive until every memory file of the event's parameters
// has gone, wherever they were shared to meanwhile, and lets it go only
// after the last of them is closed. An event without memory files drops it
// at once.
OSErr AETieToMemoryFiles(AppleEvent* theAppleEvent, std::shared_ptr<const void> companion);

// The event's return id and transaction id as it was created or received.
OSErr AEGetEventIDs(const AppleEvent* theAppleEvent, AEEventClass* eventClass, AEEventID* eventID,
                    AEReturnID* returnID, AETransactionID* transactionID);

// Puts value as a typeSInt32 parameter: four bytes, big-endian, as the event
// keeps every integer (an error code as keyErrorNumber, a count).
OSErr AEPutParamSInt32(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, std::int32_t value);

}  // namespace trvk
