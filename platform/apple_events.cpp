// Apple Event Manager for Linux: descriptors and events held in memory.
//
// Events are built here and carried by the transport as frames
// (wire_format.h); an event that could not be framed is refused when its
// parameter is put, so that the caller learns it at the put that went too far
// and not only at the send.
#include "platform/apple_events.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/ae_desc_storage.h"
#include "platform/large_buffer.h"
#include "platform/wire_format.h"

namespace trvk {

// Defined out of line because the header only declares AEDescStorage, and a delete needs the
// complete type to run its destructor.
void AEDescStorageDeleter::operator()(AEDescStorage* storage) const noexcept { delete storage; }

// Checks in a fixed order: a null pointer, then a descriptor without data, then one that is no
// event. *err is written on every path, so err must not be null. The record belongs to the
// descriptor and lives no longer than its storage.
const AEEventRecord* eventRecordOf(const AEDesc* desc, OSErr* err) {
  if (desc == nullptr) {
    *err = paramErr;
    return nullptr;
  }
  if (!desc->dataHandle) {
    *err = errAENotAEDesc;
    return nullptr;
  }
  if (!desc->dataHandle->isEvent) {
    *err = errAEWrongDataType;
    return nullptr;
  }
  *err = noErr;
  return &desc->dataHandle->event;
}

// Shares the checks of the const form. Casting const away is sound because the storage behind the
// handle is not const and the caller passed a descriptor it may change.
AEEventRecord* eventRecordOf(AEDesc* desc, OSErr* err) {
  return const_cast<AEEventRecord*>(eventRecordOf(static_cast<const AEDesc*>(desc), err));
}

// The puts compare this size with kMaxFrameBody before they store anything. The sum is kept in 64
// bits, so that adding a new parameter's size is not cut short before the comparison.
std::uint64_t encodedBodySize(const AEEventRecord& event) {
  std::uint64_t size = kEventHeaderSize;
  for (const AEParam& param : event.params) size += kParamHeaderSize + param.size();
  return size;
}

namespace {

// Return ids name an event to its reply. 0 is left out because a reply
// without an id could not be told apart from it, and -1 is the request to
// generate one.
AEReturnID nextReturnID() {
  static std::atomic<std::uint16_t> counter{0};
  for (;;) {
    // Ids run 1 to 32767, then -32768 to -2. The next two counts convert to -1 and 0 and are
    // skipped, so an id comes round again after 65534 events. Relaxed order is enough, as only the
    // counter's own value matters.
    auto id = static_cast<AEReturnID>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
    if (id != 0 && id != kAutoGenerateReturnID) return id;
  }
}

// Reads a big-endian signed integer of N bytes; the size was checked.
template <typename T>
T readSignedBE(std::string_view bytes) {
  // Collected unsigned and narrowed at the end, which brings the sign back: FF FE gives 0xFFFE,
  // which is -2 as a 16-bit integer. Reading through unsigned char keeps a high byte from
  // spreading its sign over the bytes before it.
  std::uint64_t value = 0;
  for (unsigned char c : bytes) value = (value << 8) | c;
  return static_cast<T>(value);
}

// Serves integers and doubles alike. The longest 64-bit integer takes 20 characters and the
// shortest form of a double at most 24, so 32 are enough. to_chars ignores the locale and writes
// no closing null, hence the string is built from the two pointers.
template <typename T>
std::string decimalText(T value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// Gives stored data as text, the only conversion the services offer.
// *text receives the converted form, or data itself is the text.
OSErr coerceToText(DescType stored, std::string_view data, std::string* text, bool* asStored) {
  *asStored = false;
  switch (stored) {
    case typeChar:
    case typeUTF8Text:
      *asStored = true;
      return noErr;
    case typeSInt16:
      // A put accepts any size with any type, so the size has to be checked here before the bytes
      // are read as a number.
      if (data.size() != 2) return errAECoercionFail;
      *text = decimalText(readSignedBE<std::int16_t>(data));
      return noErr;
    case typeSInt32:
      if (data.size() != 4) return errAECoercionFail;
      *text = decimalText(readSignedBE<std::int32_t>(data));
      return noErr;
    case typeSInt64:
      if (data.size() != 8) return errAECoercionFail;
      *text = decimalText(readSignedBE<std::int64_t>(data));
      return noErr;
    case typeIEEE64BitFloatingPoint:
      if (data.size() != 8) return errAECoercionFail;
      // to_chars without a precision gives the shortest text that reads
      // back as the same double.
      *text = decimalText(std::bit_cast<double>(readSignedBE<std::uint64_t>(data)));
      return noErr;
    case typeBoolean:
      if (data.size() != 1) return errAECoercionFail;
      *text = data[0] != 0 ? "true" : "false";
      return noErr;
    // For this type and typeFalse the type alone is the value; any data is ignored.
    case typeTrue:
      *text = "true";
      return noErr;
    case typeFalse:
      *text = "false";
      return noErr;
    default:
      return errAECoercionFail;
  }
}

// Copies (stored, data) in desiredType out to the caller, as AEGetParamPtr
// describes.
OSErr giveData(DescType stored, std::string_view data, DescType desiredType, DescType* actualType,
               void* dataPtr, Size maximumSize, Size* actualSize) {
  // A null dataPtr with size 0 is the question for the size alone. Negative sizes must be turned
  // away before the cast to size_t below, which would make them huge.
  if (maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0)) return paramErr;
  std::string text;
  std::string_view given = data;
  DescType givenType = desiredType;
  if (desiredType == typeWildCard) {
    givenType = stored;
  } else if (desiredType == stored || desiredType == typeScript) {
    // the stored bytes as they are
  } else if (desiredType == typeChar || desiredType == typeUTF8Text) {
    bool asStored = false;
    try {
      if (OSErr err = coerceToText(stored, data, &text, &asStored); err != noErr) return err;
    } catch (const std::bad_alloc&) {
      return memFullErr;
    }
    // given now views text, which is declared outside the try block so that it lives until the
    // copy below.
    if (!asStored) given = text;
  } else {
    return errAECoercionFail;
  }
  // A short buffer is no error: the data is cut and the full size reported. The 'long' 00 00 00 2A
  // asked for as 'TEXT' is "42"; with maximumSize 1 the caller gets "4" and an actual size of 2.
  std::size_t copied = std::min(given.size(), static_cast<std::size_t>(maximumSize));
  // memcpy may not be given a null pointer even for zero bytes, which is what a question for the
  // size would pass.
  if (copied > 0) std::memcpy(dataPtr, given.data(), copied);
  if (actualType != nullptr) *actualType = givenType;
  if (actualSize != nullptr) *actualSize = static_cast<Size>(given.size());
  return noErr;
}

// The same for a parameter. A memory file's bytes given as they are go
// straight from the file into the caller's buffer: they are never mapped
// here, so the caller's copy is the only one in this process.
OSErr giveParam(const AEParam& param, DescType desiredType, DescType* actualType, void* dataPtr,
                Size maximumSize, Size* actualSize) {
  const DescType stored = param.descriptorType;
  // True for the requests that giveData would answer with the stored bytes unchanged; the two
  // lists must agree, or a parameter in a file would answer differently from one held in the
  // event.
  const bool asStored = desiredType == typeWildCard || desiredType == stored ||
                        desiredType == typeScript ||
                        ((desiredType == typeChar || desiredType == typeUTF8Text) &&
                         (stored == typeChar || stored == typeUTF8Text));
  // A real conversion needs the bytes in view, so a file's parameter takes the general path for it
  // as well.
  if (!param.file || !asStored) {
    std::string_view data;
    if (OSErr err = param.bytes(&data); err != noErr) return err;
    return giveData(stored, data, desiredType, actualType, dataPtr, maximumSize, actualSize);
  }
  if (maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0)) return paramErr;
  const std::size_t copied = std::min(param.file->size(), static_cast<std::size_t>(maximumSize));
  // A failed read returns before the type and size are written, though the caller's buffer may
  // have been touched.
  if (OSErr err = param.file->copyOut(0, dataPtr, copied); err != noErr) return err;
  if (actualType != nullptr) *actualType = desiredType == typeWildCard ? stored : desiredType;
  if (actualSize != nullptr) *actualSize = static_cast<Size>(param.file->size());
  return noErr;
}

// Gives the first match, or null. The puts replace a keyword that is already there, so an event
// built through them has at most one.
const AEParam* findParam(const AEEventRecord& event, AEKeyword keyword) {
  for (const AEParam& param : event.params) {
    if (param.keyword == keyword) return &param;
  }
  return nullptr;
}

// Fills from the last byte back, so value 258 in 4 bytes gives 00 00 01 02. Bits above the given
// size are dropped.
std::string bigEndianBytes(std::uint64_t value, int size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (int i = size - 1; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

}  // namespace

OSErr createProcessTarget(const ProcessSerialNumber& psn, AEAddressDesc* target,
                          decltype(&AECreateDesc) create) {
  // The two fields are copied one after the other in the machine's own byte order, not turned
  // big-endian as integer parameters are.
  unsigned char bytes[sizeof psn.highLongOfPSN + sizeof psn.lowLongOfPSN];
  std::memcpy(bytes, &psn.highLongOfPSN, sizeof psn.highLongOfPSN);
  std::memcpy(bytes + sizeof psn.highLongOfPSN, &psn.lowLongOfPSN, sizeof psn.lowLongOfPSN);
  return create(typeProcessSerialNumber, bytes, Size(sizeof bytes), target);
}

OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result) {
  if (result == nullptr || dataSize < 0 || (dataPtr == nullptr && dataSize > 0)) return paramErr;
  try {
    // Built aside, so that running out of memory leaves *result as it was. The old storage goes
    // only at the move below, after the copy, so dataPtr may even point into the data that *result
    // held.
    std::unique_ptr<AEDescStorage, AEDescStorageDeleter> storage(new AEDescStorage);
    if (dataSize > 0) storage->data.assign(static_cast<const char*>(dataPtr), static_cast<std::size_t>(dataSize));
    result->dataHandle = std::move(storage);
    result->descriptorType = typeCode;
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID,
                         const AEAddressDesc* target, AEReturnID returnID,
                         AETransactionID transactionID, AppleEvent* result) {
  if (result == nullptr) return paramErr;
  // A reply is made without a target; any other target is a plain descriptor.
  std::string_view targetData;
  DescType targetType = typeNull;
  // A descriptor without data counts as no target, whatever its type field says; the event then
  // keeps typeNull and empty target data.
  if (target != nullptr && target->dataHandle) {
    if (target->dataHandle->isEvent) return errAEWrongDataType;
    targetType = target->descriptorType;
    targetData = target->dataHandle->data;
  }
  try {
    std::unique_ptr<AEDescStorage, AEDescStorageDeleter> storage(new AEDescStorage);
    storage->isEvent = true;
    AEEventRecord& event = storage->event;
    event.eventClass = theAEEventClass;
    event.eventID = theAEEventID;
    event.targetType = targetType;
    // Copied before *result is replaced below, because targetData only views the target's storage
    // and the target may be the same descriptor as *result.
    event.targetData.assign(targetData);
    event.returnID = returnID == kAutoGenerateReturnID ? nextReturnID() : returnID;
    event.transactionID = transactionID;
    result->dataHandle = std::move(storage);
    result->descriptorType = typeAppleEvent;
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

OSErr AEPutParamPtr(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType typeCode,
                    const void* dataPtr, Size dataSize) {
  OSErr err = noErr;
  AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  if (dataSize < 0 || (dataPtr == nullptr && dataSize > 0)) return paramErr;
  AEParam* existing = const_cast<AEParam*>(findParam(*event, theAEKeyword));
  // The limit on the count concerns new keywords only; a full event still lets its existing
  // parameters be replaced.
  if (existing == nullptr && event->params.size() >= kMaxParams) return paramErr;
  // Works out the body as it would be after the put. Replacing 100 bytes by 40 adds 40 and takes
  // off 100, with the parameter's header already counted; a new keyword adds its data and one
  // header. The subtraction cannot go below zero, since the old size is part of the sum.
  std::uint64_t bodySize = encodedBodySize(*event) + static_cast<std::uint64_t>(dataSize);
  bodySize -= existing != nullptr ? existing->size() : 0;
  bodySize += existing != nullptr ? 0 : kParamHeaderSize;
  if (bodySize > kMaxFrameBody) return paramErr;
  try {
    // Copied aside first: the data may lie inside this very event, and a
    // failed copy must leave the event as it was.
    std::string data = copyLargeBytes(
        std::string_view(static_cast<const char*>(dataPtr), static_cast<std::size_t>(dataSize)));
    if (existing != nullptr) {
      existing->descriptorType = typeCode;
      // From here nothing can throw, so the type, data and file change together. The old bytes go
      // with the local string.
      existing->data.swap(data);
      // A parameter's data lies either in its string or in its file. A file left here would still
      // be read by giveParam in place of the new bytes.
      existing->file.reset();
    } else {
      // Growing the vector may move the parameters, so views and pointers taken from the event
      // earlier no longer hold.
      event->params.push_back(AEParam{theAEKeyword, typeCode, std::move(data), {}});
    }
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

OSErr AEPutParamMemory(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType typeCode,
                       std::shared_ptr<const MemoryFile> file) {
  OSErr err = noErr;
  AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  // The event shares the file and does not copy it, so only a sealed one is taken, whose content
  // can no longer change under the event.
  if (!file || !file->sealed()) return paramErr;
  AEParam* existing = const_cast<AEParam*>(findParam(*event, theAEKeyword));
  if (existing == nullptr && event->params.size() >= kMaxParams) return paramErr;
  // The same sum as in AEPutParamPtr: the file's bytes count in full towards the frame, even
  // though they may travel beside it.
  std::uint64_t bodySize = encodedBodySize(*event) + file->size();
  bodySize -= existing != nullptr ? existing->size() : 0;
  bodySize += existing != nullptr ? 0 : kParamHeaderSize;
  if (bodySize > kMaxFrameBody) return paramErr;
  try {
    if (existing != nullptr) {
      existing->descriptorType = typeCode;
      // Drops bytes from an earlier AEPutParamPtr, so that the file is the only holder of the
      // data.
      existing->data = std::string();
      existing->file = std::move(file);
    } else {
      event->params.push_back(AEParam{theAEKeyword, typeCode, std::string(), std::move(file)});
    }
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

// A parameter whose data lies in the event gives noErr and a null file, so the caller must test
// the pointer as well as the result.
OSErr AEGetParamMemory(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword,
                       std::shared_ptr<const MemoryFile>* file) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  if (file == nullptr) return paramErr;
  const AEParam* param = findParam(*event, theAEKeyword);
  if (param == nullptr) return errAEDescNotFound;
  *file = param->file;
  return noErr;
}

OSErr AEGetMemoryFiles(const AppleEvent* theAppleEvent,
                       std::vector<std::shared_ptr<const MemoryFile>>* files) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  if (files == nullptr) return paramErr;
  try {
    // Adds to what *files already holds. When memory runs out, the files appended up to then stay
    // in it.
    for (const AEParam& param : event->params) {
      if (param.file) files->push_back(param.file);
    }
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

OSErr AETieToMemoryFiles(AppleEvent* theAppleEvent, std::shared_ptr<const void> companion) {
  OSErr err = noErr;
  AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  // Members go in the reverse of their order: the files, then the companion.
  struct Tie {
    std::shared_ptr<const void> companion;
    std::vector<std::shared_ptr<const MemoryFile>> files;
  };
  try {
    auto tie = std::make_shared<Tie>();
    tie->companion = std::move(companion);
    // The tie is filled completely before any parameter is changed. The second loop allocates
    // nothing, so a memory failure leaves the event untouched.
    for (const AEParam& param : event->params) {
      if (param.file) tie->files.push_back(param.file);
    }
    // Each parameter shares the tie and points at its own file in it.
    std::size_t next = 0;
    for (AEParam& param : event->params) {
      if (param.file) {
        // This shared_ptr counts references to the tie but points at the file. Whoever holds one
        // of these files therefore keeps the companion and all the other files of the tie alive
        // too. The original pointer stays in the tie, so a second call nests the earlier tie and
        // its companion lives on.
        param.file = std::shared_ptr<const MemoryFile>(tie, tie->files[next++].get());
      }
    }
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

OSErr AESizeOfParam(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType* typeCode,
                    Size* dataSize) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  const AEParam* param = findParam(*event, theAEKeyword);
  if (param == nullptr) return errAEDescNotFound;
  if (typeCode != nullptr) *typeCode = param->descriptorType;
  // This is the size as stored, not as converted: a 'long' gives 4 even if its text is longer. The
  // length of the text comes from AEGetParamPtr with maximumSize 0.
  if (dataSize != nullptr) *dataSize = static_cast<Size>(param->size());
  return noErr;
}

OSErr AEGetParamPtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                    DescType* actualType, void* dataPtr, Size maximumSize, Size* actualSize) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  const AEParam* param = findParam(*event, theAEKeyword);
  if (param == nullptr) return errAEDescNotFound;
  return giveParam(*param, desiredType, actualType, dataPtr, maximumSize, actualSize);
}

OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword,
                        DescType desiredType, DescType* typeCode, void* dataPtr, Size maximumSize,
                        Size* actualSize) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  DescType stored = typeNull;
  std::string bytes;
  // The attributes are kept as plain integers. They are written out here as the typed big-endian
  // bytes a parameter would hold, so that giveData can convert them alike: return id 258 becomes
  // 01 02 as 'shor', and asked for as 'TEXT' gives "258". Class and id are of typeType, which has
  // no text form, so that request gives errAECoercionFail.
  try {
    switch (theAEKeyword) {
      case keyEventClassAttr:
        stored = typeType;
        bytes = bigEndianBytes(event->eventClass, 4);
        break;
      case keyEventIDAttr:
        stored = typeType;
        bytes = bigEndianBytes(event->eventID, 4);
        break;
      case keyReturnIDAttr:
        stored = typeSInt16;
        bytes = bigEndianBytes(static_cast<std::uint16_t>(event->returnID), 2);
        break;
      case keyTransactionIDAttr:
        stored = typeSInt32;
        bytes = bigEndianBytes(static_cast<std::uint32_t>(event->transactionID), 4);
        break;
      case keyAddressAttr:
        // The target already has a type and bytes of its own. An event without one answers a
        // wildcard request with typeNull and size 0, not with an error.
        return giveData(event->targetType, event->targetData, desiredType, typeCode, dataPtr,
                        maximumSize, actualSize);
      default:
        return errAEDescNotFound;
    }
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return giveData(stored, bytes, desiredType, typeCode, dataPtr, maximumSize, actualSize);
}

OSErr AEDisposeDesc(AEDesc* theAEDesc) {
  if (theAEDesc == nullptr) return paramErr;
  // Resetting an empty handle does nothing, so disposing of a descriptor twice gives noErr both
  // times.
  theAEDesc->dataHandle.reset();
  theAEDesc->descriptorType = typeNull;
  return noErr;
}

OSErr AECountParams(const AppleEvent* theAppleEvent, long* count) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  if (count == nullptr) return paramErr;
  *count = static_cast<long>(event->params.size());
  return noErr;
}

OSErr AEGetNthParamView(const AppleEvent* theAppleEvent, long index, AEKeyword* keyword,
                        DescType* typeCode, std::string_view* data) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  // The lower bound is tested first, because a negative index cast to unsigned would be a very
  // large number.
  if (index < 1 || static_cast<unsigned long>(index) > event->params.size()) return errAEDescNotFound;
  const AEParam& param = event->params[static_cast<std::size_t>(index - 1)];
  if (keyword != nullptr) *keyword = param.keyword;
  if (typeCode != nullptr) *typeCode = param.descriptorType;
  // Only this step can still fail, as the data may lie in a memory file; keyword and type have
  // been written by then.
  if (data != nullptr) return param.bytes(data);
  return noErr;
}

OSErr AEGetDescView(const AEDesc* desc, std::string_view* data) {
  if (desc == nullptr || data == nullptr) return paramErr;
  if (!desc->dataHandle) return errAENotAEDesc;
  // An event has no single run of data to show, so it is refused here; its parameters are read one
  // by one.
  if (desc->dataHandle->isEvent) return errAEWrongDataType;
  *data = desc->dataHandle->data;
  return noErr;
}

OSErr AEGetEventIDs(const AppleEvent* theAppleEvent, AEEventClass* eventClass, AEEventID* eventID,
                    AEReturnID* returnID, AETransactionID* transactionID) {
  OSErr err = noErr;
  const AEEventRecord* event = eventRecordOf(theAppleEvent, &err);
  if (event == nullptr) return err;
  // Each output may be null when the caller does not want it.
  if (eventClass != nullptr) *eventClass = event->eventClass;
  if (eventID != nullptr) *eventID = event->eventID;
  if (returnID != nullptr) *returnID = event->returnID;
  if (transactionID != nullptr) *transactionID = event->transactionID;
  return noErr;
}

OSErr AEPutParamSInt32(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, std::int32_t value) {
  // The cast keeps the two's complement bits: -43 is stored as FF FF FF D5, which readSignedBE
  // turns back into -43.
  const std::string bytes = bigEndianBytes(static_cast<std::uint32_t>(value), 4);
  return AEPutParamPtr(theAppleEvent, theAEKeyword, typeSInt32, bytes.data(), Size(bytes.size()));
}

}  // namespace trvk
