// Encoding and decoding of frames; the layout is at the top of wire_format.h.
//
// Received bytes come from a peer we do not trust: every field is read
// through the bounds-checked readers below, every length is checked against
// the bytes actually present before anything is reserved or copied, and no
// malformed frame does more than return errAECorruptData.
#include "platform/wire_format.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/ae_desc_storage.h"
#include "platform/large_buffer.h"

namespace trvk {

namespace {

bool readU16(std::string_view bytes, std::size_t offset, std::uint16_t* value) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return false;
  *value = static_cast<std::uint16_t>((std::uint8_t(bytes[offset]) << 8) | std::uint8_t(bytes[offset + 1]));
  return true;
}

bool readU32(std::string_view bytes, std::size_t offset, std::uint32_t* value) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(bytes[offset + i]);
  *value = v;
  return true;
}

void appendU16(std::string* out, std::uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xFF));
}

void appendU32(std::string* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

bool validKind(FrameKind kind) { return kind == FrameKind::event || kind == FrameKind::reply; }

// The event behind a frame about to be written, with its body length.
OSErr checkEncodable(const AppleEvent& event, FrameKind kind, const AEEventRecord** record,
                     std::uint32_t* bodyLength) {
  OSErr err = noErr;
  *record = eventRecordOf(&event, &err);
  if (*record == nullptr) return err;
  if (!validKind(kind)) return paramErr;
  std::uint64_t size = encodedBodySize(**record);
  if (size > kMaxFrameBody || (*record)->params.size() > kMaxParams) return paramErr;
  *bodyLength = static_cast<std::uint32_t>(size);
  return noErr;
}

void appendHeads(const AEEventRecord& event, FrameKind kind, std::uint32_t bodyLength, std::string* out) {
  appendU32(out, kWireMagic);
  appendU16(out, kWireVersion);
  appendU16(out, static_cast<std::uint16_t>(kind));
  appendU32(out, bodyLength);
  appendU32(out, event.eventClass);
  appendU32(out, event.eventID);
  appendU16(out, static_cast<std::uint16_t>(event.returnID));
  appendU32(out, static_cast<std::uint32_t>(event.transactionID));
  appendU32(out, static_cast<std::uint32_t>(event.params.size()));
}

void appendParamHead(const AEParam& param, std::string* out) {
  appendU32(out, param.keyword);
  appendU32(out, param.descriptorType);
  appendU32(out, static_cast<std::uint32_t>(param.data.size()));
}

// Reads the body (everything after the frame header) into *event.
OSErr decodeBody(std::string_view body, AEEventRecord* event) {
  std::uint32_t eventClass = 0, eventID = 0, transactionID = 0, count = 0;
  std::uint16_t returnID = 0;
  if (!readU32(body, 0, &eventClass) || !readU32(body, 4, &eventID) || !readU16(body, 8, &returnID) ||
      !readU32(body, 10, &transactionID) || !readU32(body, 14, &count)) {
    return errAECorruptData;
  }
  std::size_t offset = kEventHeaderSize;
  // Every parameter takes at least its header: a count the bytes cannot hold
  // is refused before anything is reserved for it.
  if (count > kMaxParams || count > (body.size() - offset) / kParamHeaderSize) return errAECorruptData;
  event->eventClass = eventClass;
  event->eventID = eventID;
  event->returnID = static_cast<AEReturnID>(returnID);
  event->transactionID = static_cast<AETransactionID>(transactionID);
  event->params.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t keyword = 0, type = 0, length = 0;
    if (!readU32(body, offset, &keyword) || !readU32(body, offset + 4, &type) ||
        !readU32(body, offset + 8, &length)) {
      return errAECorruptData;
    }
    offset += kParamHeaderSize;
    if (length > body.size() - offset) return errAECorruptData;
    event->params.push_back(AEParam{keyword, type, copyLargeBytes(body.substr(offset, length))});
    offset += length;
  }
  if (offset != body.size()) return errAECorruptData;

  std::vector<AEKeyword> keywords;
  keywords.reserve(count);
  for (const AEParam& param : event->params) keywords.push_back(param.keyword);
  std::sort(keywords.begin(), keywords.end());
  if (std::adjacent_find(keywords.begin(), keywords.end()) != keywords.end()) return errAECorruptData;
  return noErr;
}

}  // namespace

OSErr encodeFrame(const AppleEvent& event, FrameKind kind, std::string* out) {
  if (out == nullptr) return paramErr;
  const AEEventRecord* record = nullptr;
  std::uint32_t bodyLength = 0;
  if (OSErr err = checkEncodable(event, kind, &record, &bodyLength); err != noErr) return err;
  std::size_t start = out->size();
  try {
    out->reserve(start + kFrameHeaderSize + bodyLength);
    appendHeads(*record, kind, bodyLength, out);
    for (const AEParam& param : record->params) {
      appendParamHead(param, out);
      out->append(param.data);
    }
  } catch (const std::bad_alloc&) {
    out->resize(std::min(out->size(), start));
    return memFullErr;
  }
  return noErr;
}

OSErr encodeFrameSegments(const AppleEvent& event, FrameKind kind, std::string* heads,
                          std::vector<std::string_view>* segments) {
  if (heads == nullptr || segments == nullptr) return paramErr;
  const AEEventRecord* record = nullptr;
  std::uint32_t bodyLength = 0;
  if (OSErr err = checkEncodable(event, kind, &record, &bodyLength); err != noErr) return err;
  try {
    heads->clear();
    segments->clear();
    // Filled whole before any view is taken, so that no view outlives a
    // reallocation of *heads.
    heads->reserve(kFrameHeaderSize + kEventHeaderSize + kParamHeaderSize * record->params.size());
    appendHeads(*record, kind, bodyLength, heads);
    for (const AEParam& param : record->params) appendParamHead(param, heads);
    segments->reserve(2 * record->params.size() + 1);
    std::string_view all(*heads);
    std::size_t pendingStart = 0;
    std::size_t pendingEnd = kFrameHeaderSize + kEventHeaderSize;
    for (const AEParam& param : record->params) {
      pendingEnd += kParamHeaderSize;
      if (param.data.empty()) continue;
      segments->push_back(all.substr(pendingStart, pendingEnd - pendingStart));
      segments->push_back(param.data);
      pendingStart = pendingEnd;
    }
    if (pendingEnd > pendingStart) segments->push_back(all.substr(pendingStart, pendingEnd - pendingStart));
  } catch (const std::bad_alloc&) {
    heads->clear();
    segments->clear();
    return memFullErr;
  }
  return noErr;
}

OSErr parseFrameHeader(std::string_view bytes, bool* needMore, FrameKind* kind, std::uint32_t* bodyLength) {
  if (needMore == nullptr || kind == nullptr || bodyLength == nullptr) return paramErr;
  std::uint32_t magic = 0, length = 0;
  std::uint16_t version = 0, kindCode = 0;
  if (!readU32(bytes, 0, &magic) || !readU16(bytes, 4, &version) || !readU16(bytes, 6, &kindCode) ||
      !readU32(bytes, 8, &length)) {
    *needMore = true;
    return noErr;
  }
  *needMore = false;
  if (magic != kWireMagic || version != kWireVersion) return errAECorruptData;
  auto frameKind = static_cast<FrameKind>(kindCode);
  if (!validKind(frameKind)) return errAECorruptData;
  if (length > kMaxFrameBody || length < kEventHeaderSize) return errAECorruptData;
  *kind = frameKind;
  *bodyLength = length;
  return noErr;
}

OSErr decodeFrame(std::string_view frame, FrameKind* kind, AppleEvent* event) {
  if (kind == nullptr || event == nullptr) return paramErr;
  bool needMore = false;
  FrameKind frameKind = FrameKind::event;
  std::uint32_t bodyLength = 0;
  if (OSErr err = parseFrameHeader(frame, &needMore, &frameKind, &bodyLength); err != noErr) return err;
  if (needMore || frame.size() - kFrameHeaderSize != bodyLength) return errAECorruptData;
  try {
    std::unique_ptr<AEDescStorage, AEDescStorageDeleter> storage(new AEDescStorage);
    storage->isEvent = true;
    if (OSErr err = decodeBody(frame.substr(kFrameHeaderSize), &storage->event); err != noErr) return err;
    event->dataHandle = std::move(storage);
    event->descriptorType = typeAppleEvent;
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  *kind = frameKind;
  return noErr;
}

}  // namespace trvk
