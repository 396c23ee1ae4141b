// Encoding and decoding of frames; the layout is at the top of wire_format.h.
//
// Received bytes come from a peer we do not trust: every field is read
// through the bounds-checked readers below, every length is checked against
// the bytes actually present before anything is reserved or copied, and no
// malformed frame does more than return errAECorruptData.
#include "platform/wire_format.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/ae_desc_storage.h"
#include "platform/large_buffer.h"

namespace trvk {

namespace {

// Reads two bytes, high byte first. The offset is compared with the size before the subtraction,
// because the unsigned difference would wrap to a huge number for an offset past the end. With 5
// bytes and offset 4 only one is left, so it returns false and leaves *value alone.
bool readU16(std::string_view bytes, std::size_t offset, std::uint16_t* value) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return false;
  *value = static_cast<std::uint16_t>((std::uint8_t(bytes[offset]) << 8) | std::uint8_t(bytes[offset + 1]));
  return true;
}

// Big-endian like readU16: the bytes 00 00 01 02 give 258. The cast to an unsigned byte keeps a
// byte such as FF from being sign-extended over the bits already gathered.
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

// The shifts 24, 16, 8 and 0 put the high byte first whatever the machine's own byte order, as
// readU32 expects.
void appendU32(std::string* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

// High half first, matching readU64.
void appendU64(std::string* out, std::uint64_t value) {
  appendU32(out, static_cast<std::uint32_t>(value >> 32));
  appendU32(out, static_cast<std::uint32_t>(value));
}

// The size of a parameter's record in the frame: a reference when the
// parameter's value lies in a memory file and the frame takes references.
std::uint64_t recordSize(const AEParam& param, bool references) {
  // A reference costs the same whatever the size of its value. Without references a value in a
  // memory file counts in full, because its bytes are then copied into the frame.
  return kParamHeaderSize + (references && param.file ? kReferenceDataSize : param.size());
}

// Used in both directions: a FrameKind cast from a received number can hold values that are not
// among its enumerators.
bool validKind(FrameKind kind) { return kind == FrameKind::event || kind == FrameKind::reply; }

// The event behind a frame about to be written, with its body length. The
// values count against kMaxFrameBody wherever they travel, so that an event
// fits the limits whichever way it goes.
OSErr checkEncodable(const AppleEvent& event, FrameKind kind, bool references,
                     const AEEventRecord** record, std::uint32_t* bodyLength) {
  OSErr err = noErr;
  *record = eventRecordOf(&event, &err);
  // eventRecordOf has set err to say why there is no record.
  if (*record == nullptr) return err;
  if (!validKind(kind)) return paramErr;
  if (encodedBodySize(**record) > kMaxFrameBody || (*record)->params.size() > kMaxParams)
    return paramErr;
  // The length written in the header is what really travels, so this second sum counts references
  // at their own size, unlike the limit check above.
  std::uint64_t size = kEventHeaderSize;
  std::size_t files = 0;
  for (const AEParam& param : (*record)->params) {
    size += recordSize(param, references);
    files += references && param.file ? 1 : 0;
  }
  // ReceivedFiles holds at most kMaxFrameFiles descriptors, so a frame with more could not be
  // decoded at the other end.
  if (files > kMaxFrameFiles) return paramErr;
  *bodyLength = static_cast<std::uint32_t>(size);
  return noErr;
}

// Writes the 12 bytes that parseFrameHeader reads and then the 18 that decodeBody reads first;
// order and widths must stay in step with both. The version depends on whether references are
// allowed, not on whether the event holds any. Signed IDs travel as their bit patterns, so a
// returnID of -1 goes out as FFFF and is cast back on arrival.
void appendHeads(const AEEventRecord& event, FrameKind kind, bool references,
                 std::uint32_t bodyLength, std::string* out) {
  appendU32(out, kWireMagic);
  appendU16(out, references ? kWireVersionFiles : kWireVersion);
  appendU16(out, static_cast<std::uint16_t>(kind));
  appendU32(out, bodyLength);
  appendU32(out, event.eventClass);
  appendU32(out, event.eventID);
  appendU16(out, static_cast<std::uint16_t>(event.returnID));
  appendU32(out, static_cast<std::uint32_t>(event.transactionID));
  appendU32(out, static_cast<std::uint32_t>(event.params.size()));
}

// The record's header, and for a reference its whole data.
void appendParamHead(const AEParam& param, bool references, std::string* out) {
  appendU32(out, param.keyword);
  // The record keeps its keyword, but its type says "reference"; the value's real type and 64-bit
  // size become the 12 bytes of data, which decodeBody turns back into a parameter.
  if (references && param.file) {
    appendU32(out, typeMemoryFileReference);
    appendU32(out, static_cast<std::uint32_t>(kReferenceDataSize));
    appendU32(out, param.descriptorType);
    appendU64(out, param.file->size());
    return;
  }
  appendU32(out, param.descriptorType);
  appendU32(out, static_cast<std::uint32_t>(param.size()));
}

bool readU64(std::string_view bytes, std::size_t offset, std::uint64_t* value) {
  std::uint32_t high = 0, low = 0;
  if (!readU32(bytes, offset, &high) || !readU32(bytes, offset + 4, &low)) return false;
  *value = (std::uint64_t(high) << 32) | low;
  return true;
}

// Reads the body (everything after the frame header) into *event; files is
// set for a frame of version 2, whose references take its descriptors.
OSErr decodeBody(std::string_view body, AEEventRecord* event, ReceivedFiles* files) {
  // On an error *event may be left partly filled, so the caller must discard it.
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
  std::size_t nextFile = 0;
  std::uint64_t logicalSize = body.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t keyword = 0, type = 0, length = 0;
    if (!readU32(body, offset, &keyword) || !readU32(body, offset + 4, &type) ||
        !readU32(body, offset + 8, &length)) {
      return errAECorruptData;
    }
    offset += kParamHeaderSize;
    // offset never passes the end of the body, since the header just read lay inside it, so the
    // subtraction cannot wrap.
    if (length > body.size() - offset) return errAECorruptData;
    // Only a frame that takes references gives this type its special meaning; otherwise the record
    // is stored like any other value.
    if (files != nullptr && type == typeMemoryFileReference) {
      // A reference: the value's type and size, its bytes in the next file.
      std::uint32_t valueType = 0;
      std::uint64_t valueSize = 0;
      const std::string_view data = body.substr(offset, length);
      // Besides a wrong length, this refuses a reference whose value claims to be a reference
      // itself, and one more reference than there are descriptors.
      if (length != kReferenceDataSize || !readU32(data, 0, &valueType) ||
          !readU64(data, 4, &valueSize) || valueType == typeMemoryFileReference ||
          nextFile >= files->size())
        return errAECorruptData;
      // Counted as if the value stood in the frame: an event sent with
      // references may hold no more than one sent without.
      if (valueSize > kMaxFrameBody) return errAECorruptData;
      // Replaces the reference's bytes by the value's in the running total. A body of 42 bytes
      // with one reference to 1000 bytes counts as 42 - 12 + 1000 = 1030, the size it would have
      // had inline. Checking after each step keeps the sum small enough not to overflow.
      logicalSize = logicalSize - length + valueSize;
      if (logicalSize > kMaxFrameBody) return errAECorruptData;
      std::shared_ptr<const MemoryFile> file;
      // References use the descriptors in order of appearance, the order in which the encoders
      // list the files. take empties the slot, so the set no longer closes this one.
      if (MemoryFile::adopt(files->take(nextFile++), valueSize, kMaxFrameBody, &file) != noErr)
        return errAECorruptData;
      event->params.push_back(AEParam{keyword, valueType, std::string(), std::move(file)});
    } else {
      event->params.push_back(AEParam{keyword, type, copyLargeBytes(body.substr(offset, length)), {}});
    }
    offset += length;
  }
  // The records must fill the body exactly; bytes left over mean that the count and the lengths
  // disagree.
  if (offset != body.size()) return errAECorruptData;
  // A descriptor that no reference claimed makes the frame malformed too.
  if (files != nullptr && nextFile != files->size()) return errAECorruptData;

  // Keywords must be unique within an event. Sorting a copy brings equal ones together, so b, a, b
  // becomes a, b, b, without comparing every pair and without changing the order of the
  // parameters.
  std::vector<AEKeyword> keywords;
  keywords.reserve(count);
  for (const AEParam& param : event->params) keywords.push_back(param.keyword);
  std::sort(keywords.begin(), keywords.end());
  if (std::adjacent_find(keywords.begin(), keywords.end()) != keywords.end()) return errAECorruptData;
  return noErr;
}

}  // namespace

// Appends one complete frame to *out, leaving what it already held. A null files asks for a frame
// without references, with every value copied in; otherwise values in memory files are left out
// and their files added to *files. On any error both are cut back to their earlier contents.
OSErr encodeFrame(const AppleEvent& event, FrameKind kind, std::string* out,
                  std::vector<std::shared_ptr<const MemoryFile>>* files) {
  if (out == nullptr) return paramErr;
  const bool references = files != nullptr;
  const AEEventRecord* record = nullptr;
  std::uint32_t bodyLength = 0;
  if (OSErr err = checkEncodable(event, kind, references, &record, &bodyLength); err != noErr)
    return err;
  // Remembered as the point to return to, since *out may already hold data before this frame.
  std::size_t start = out->size();
  const std::size_t filesBefore = references ? files->size() : 0;
  try {
    out->reserve(start + kFrameHeaderSize + bodyLength);
    appendHeads(*record, kind, references, bodyLength, out);
    for (const AEParam& param : record->params) {
      appendParamHead(param, references, out);
      // Only the reference is in the frame; the file goes to *files in parameter order, which is
      // how decodeBody pairs them again.
      if (references && param.file) {
        files->push_back(param.file);
        continue;
      }
      std::string_view data;
      if (OSErr err = param.bytes(&data); err != noErr) {
        out->resize(start);
        if (references) files->resize(filesBefore);
        return err;
      }
      out->append(data);
    }
  } catch (const std::bad_alloc&) {
    // This only ever shrinks the string, so it needs no memory while handling a shortage of it.
    out->resize(std::min(out->size(), start));
    if (references) files->resize(filesBefore);
    return memFullErr;
  }
  return noErr;
}

// Produces the same bytes as encodeFrame but without copying the values: *segments lists views, in
// order, that make up the frame when joined. They point into *heads and into the event's own
// values, so both must stay unchanged until the views have been used. Unlike encodeFrame it
// replaces the contents of *heads and *segments; *files is still appended to.
OSErr encodeFrameSegments(const AppleEvent& event, FrameKind kind, std::string* heads,
                          std::vector<std::string_view>* segments,
                          std::vector<std::shared_ptr<const MemoryFile>>* files) {
  if (heads == nullptr || segments == nullptr) return paramErr;
  const bool references = files != nullptr;
  const AEEventRecord* record = nullptr;
  std::uint32_t bodyLength = 0;
  if (OSErr err = checkEncodable(event, kind, references, &record, &bodyLength); err != noErr)
    return err;
  const std::size_t filesBefore = references ? files->size() : 0;
  OSErr err = noErr;
  try {
    heads->clear();
    segments->clear();
    // Filled whole before any view is taken, so that no view outlives a
    // reallocation of *heads.
    heads->reserve(kFrameHeaderSize + kEventHeaderSize +
                   (kParamHeaderSize + kReferenceDataSize) * record->params.size());
    appendHeads(*record, kind, references, bodyLength, heads);
    std::vector<std::size_t> ends;  // where each record's part of *heads ends
    ends.reserve(record->params.size());
    for (const AEParam& param : record->params) {
      appendParamHead(param, references, heads);
      ends.push_back(heads->size());
    }
    // At most two views for each parameter, its heads and its data, and one for the heads left at
    // the end.
    segments->reserve(2 * record->params.size() + 1);
    std::string_view all(*heads);
    // Start of the heads not yet listed. Parameters without inline data leave it where it is, so
    // neighbouring heads merge into one view. With a 5-byte value, an empty one and a reference,
    // the heads end at 42, 54 and 78: the views are heads 0 to 42, the 5 bytes, then heads 42 to
    // 78.
    std::size_t pendingStart = 0;
    for (std::size_t i = 0; i < record->params.size(); ++i) {
      const AEParam& param = record->params[i];
      if (references && param.file) {
        files->push_back(param.file);
        continue;
      }
      std::string_view data;
      // Assigns the outer err, so that leaving the loop leads to the common clean-up below.
      if (err = param.bytes(&data); err != noErr) break;
      if (data.empty()) continue;
      segments->push_back(all.substr(pendingStart, ends[i] - pendingStart));
      segments->push_back(data);
      pendingStart = ends[i];
    }
    // Covers heads after the last inline value, and an event with no parameters, whose 30 bytes of
    // heads are the only view. When the last value was inline, nothing is left and no empty view
    // is added.
    if (err == noErr && heads->size() > pendingStart)
      segments->push_back(all.substr(pendingStart, heads->size() - pendingStart));
  } catch (const std::bad_alloc&) {
    err = memFullErr;
  }
  // The views are dropped together with the text they point into; files listed before the call are
  // kept.
  if (err != noErr) {
    heads->clear();
    segments->clear();
    if (references) files->resize(filesBefore);
  }
  return err;
}

// Judges the first 12 bytes of a frame, which may arrive in pieces. With fewer than 12 it returns
// noErr with *needMore set and the other outputs untouched, so callers must look at *needMore
// before using them. Bytes after the header are ignored.
OSErr parseFrameHeader(std::string_view bytes, bool* needMore, FrameKind* kind, std::uint32_t* bodyLength,
                       std::uint16_t* versionOut) {
  if (needMore == nullptr || kind == nullptr || bodyLength == nullptr) return paramErr;
  std::uint32_t magic = 0, length = 0;
  std::uint16_t version = 0, kindCode = 0;
  if (!readU32(bytes, 0, &magic) || !readU16(bytes, 4, &version) || !readU16(bytes, 6, &kindCode) ||
      !readU32(bytes, 8, &length)) {
    *needMore = true;
    return noErr;
  }
  *needMore = false;
  if (magic != kWireMagic) return errAECorruptData;
  // A caller that passes no versionOut cannot tell the two versions apart, so for it the one with
  // references is refused.
  if (version != kWireVersion && (versionOut == nullptr || version != kWireVersionFiles))
    return errAECorruptData;
  auto frameKind = static_cast<FrameKind>(kindCode);
  if (!validKind(frameKind)) return errAECorruptData;
  // Refused from the header alone, so that a caller need not gather a body that is too long or too
  // short to hold the event's fixed fields.
  if (length > kMaxFrameBody || length < kEventHeaderSize) return errAECorruptData;
  *kind = frameKind;
  *bodyLength = length;
  if (versionOut != nullptr) *versionOut = version;
  return noErr;
}

// Decodes exactly one whole frame. *kind and *event change only on success, and *files ends up
// empty in every case: its descriptors are either taken by references or closed.
OSErr decodeFrame(std::string_view frame, FrameKind* kind, AppleEvent* event, ReceivedFiles* files) {
  if (kind == nullptr || event == nullptr) {
    if (files != nullptr) files->clear();
    return paramErr;
  }
  // Whatever happens below, no descriptor outlives the decode untaken.
  struct CloseRest {
    ReceivedFiles* files;
    ~CloseRest() {
      if (files != nullptr) files->clear();
    }
  } closeRest{files};
  bool needMore = false;
  FrameKind frameKind = FrameKind::event;
  std::uint32_t bodyLength = 0;
  std::uint16_t version = kWireVersion;
  // Passing a version only when there is a set of files makes the parser refuse a frame with
  // references that has nowhere to take them from.
  if (OSErr err = parseFrameHeader(frame, &needMore, &frameKind, &bodyLength,
                                   files != nullptr ? &version : nullptr);
      err != noErr)
    return err;
  // Once needMore is false the frame has at least its header, so the subtraction cannot wrap. Both
  // a cut-off body and extra bytes after it are refused.
  if (needMore || frame.size() - kFrameHeaderSize != bodyLength) return errAECorruptData;
  // A frame without references has no use for descriptors, so any that came with it make it
  // malformed.
  if (version == kWireVersion && files != nullptr && !files->empty()) return errAECorruptData;
  try {
    // Built apart from *event and owned here, so a failed decode frees the partial record and
    // leaves the caller's event as it was.
    std::unique_ptr<AEDescStorage, AEDescStorageDeleter> storage(new AEDescStorage);
    storage->isEvent = true;
    if (OSErr err = decodeBody(frame.substr(kFrameHeaderSize), &storage->event,
                               version == kWireVersionFiles ? files : nullptr);
        err != noErr)
      return err;
    event->dataHandle = std::move(storage);
    event->descriptorType = typeAppleEvent;
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  *kind = frameKind;
  return noErr;
}

// Closes the descriptors already held before taking over the others. The check for self-assignment
// matters, since clear would otherwise close the very ones to be kept. The source is emptied so
// that no descriptor is closed by both.
ReceivedFiles& ReceivedFiles::operator=(ReceivedFiles&& other) noexcept {
  if (this != &other) {
    clear();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

// Takes charge of fd even when it returns false: a full set or a shortage of memory closes it, so
// the caller must not close it again. A negative fd is refused with nothing to close.
bool ReceivedFiles::add(int fd) {
  if (fd < 0) return false;
  if (fds_.size() >= kMaxFrameFiles) {
    ::close(fd);
    return false;
  }
  try {
    fds_.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return false;
  }
  return true;
}

// Hands the descriptor to the caller, who must close it from then on. The slot keeps its place as
// -1, so later indexes and size() do not shift; a second take of the same slot, or an index past
// the end, gives -1.
int ReceivedFiles::take(std::size_t i) {
  if (i >= fds_.size()) return -1;
  return std::exchange(fds_[i], -1);
}

// Skips the slots that take has emptied, so descriptors handed out stay open.
void ReceivedFiles::clear() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  fds_.clear();
}

}  // namespace trvk
