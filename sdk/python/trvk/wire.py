"""The event wire format: one frame per event or reply.

Every integer is big-endian. A frame is a 12-byte header and a body of
exactly the length the header gives:

    frame header (12 bytes)
      0  4  magic "TRVK"
      4  2  version, 1
      6  2  kind: 1 an event, 2 a reply
      8  4  body length B, kEventHeaderSize to kMaxFrameBody
    body
      0  4  event class            (a four-character code: 4 bytes)
      4  4  event id
      8  2  return id, signed
     10  4  transaction id, signed
     14  4  parameter count N, 0 to kMaxParams
     18     N records: keyword (4), descriptor type (4), data length L (4),
            L bytes of data; no padding, each keyword at most once, and the
            records fill the body exactly

Four-character codes are kept as 4-byte ``bytes`` ('WWW\\xbd', not text),
since 0xBD is a Mac OS Roman character with no meaning in UTF-8.

A valid frame has exactly one encoding, so decoding and encoding give back
the same bytes. Decoding never trusts a length before checking it against
the bytes present; every failure is ``errAECorruptData``.
"""

import struct

from .codes import errAECorruptData, noErr, paramErr

kFrameHeaderSize = 12
kEventHeaderSize = 18
kParamHeaderSize = 12
# Large enough for a 100 MB upload and its environment, small enough that a
# claimed length can never make a peer reserve more than it will accept.
kMaxFrameBody = 1 << 30
# More than any event carries (a request has 22); bounds the decoder's work.
kMaxParams = 1024

kMagic = b"TRVK"
kVersion = 1
kKindEvent = 1
kKindReply = 2

kRequestClass = b"WWW\xbd"
kRequestId = b"sdoc"
kCoreEventClass = b"aevt"
kAnswerId = b"ansr"
kQuitId = b"quit"
kInfoId = b"info"
# Leave the search for instances, answer what still comes, then quit.
kRetireId = b"rtir"
# The info answer's further parameters: requests in hand ('long'), resident
# bytes ('comp'), retiring ('bool'), workers ('long').
keyInfoInProgress = b"ipro"
keyInfoResidentBytes = b"rssz"
keyInfoRetiring = b"rtng"
keyInfoWorkers = b"wrks"

keyDirectObject = b"----"
keyErrorNumber = b"errn"
keyErrorString = b"errs"

typeChar = b"TEXT"
typeUTF8Text = b"utf8"
typeSInt16 = b"shor"
typeSInt32 = b"long"
typeSInt64 = b"comp"
typeIEEE64 = b"doub"
typeBoolean = b"bool"
typeTrue = b"true"
typeFalse = b"fals"
typeScript = b"scpt"
typeFSS = b"fss "
typeType = b"type"

# The largest body decode_body copies whole before taking it apart.
_kCopyWhole = 64 << 10

_header = struct.Struct(">4sHHI")
_event_header = struct.Struct(">4s4shiI")
_param_header = struct.Struct(">4s4sI")


class Param:
    """One parameter: a keyword, a descriptor type and its data bytes."""

    __slots__ = ("keyword", "type", "data")

    def __init__(self, keyword, dtype, data):
        self.keyword = keyword
        self.type = dtype
        self.data = data

    def __eq__(self, other):
        return (isinstance(other, Param) and self.keyword == other.keyword
                and self.type == other.type and self.data == other.data)

    def __repr__(self):
        return "Param(%r, %r, %d bytes)" % (self.keyword, self.type, len(self.data))


def _made(keyword, dtype, data):
    p = object.__new__(Param)  # as Param() makes it, without a call through __init__
    p.keyword = keyword
    p.type = dtype
    p.data = data
    return p


def _record(source, offset):
    """The Param of the record at offset in a checked body."""
    keyword, dtype, length = _param_header.unpack_from(source, offset)
    offset += kParamHeaderSize
    return _made(keyword, dtype, source[offset:offset + length])


class Event:
    """An event or a reply: its codes, ids and parameters in their order.

    A decoded event makes its Param objects when they are asked for: param()
    makes the one it is asked for, params all of them (in their order)."""

    def __init__(self, kind, event_class, event_id, return_id, transaction_id=0):
        self.kind = kind
        self.event_class = event_class
        self.event_id = event_id
        self.return_id = return_id
        self.transaction_id = transaction_id
        self._params = []
        # A decoded event's parameters before they are made: by keyword, in
        # their order, where the record starts in _source, or the Param once
        # made.
        self._index = None
        self._source = None
        self._body_size = kEventHeaderSize

    @property
    def params(self):
        """The parameters, a list of Param in their order."""
        if self._index is not None:
            source = self._source
            self._params = [entry if type(entry) is Param else _record(source, entry)
                            for entry in self._index.values()]
            self._index = None
            self._source = None
        return self._params

    @params.setter
    def params(self, value):
        self._index = None
        self._source = None
        self._params = value

    def param(self, keyword):
        """The parameter of that keyword, or None."""
        index = self._index
        if index is not None:
            entry = index.get(keyword)
            if entry is None or type(entry) is Param:
                return entry
            p = _record(self._source, entry)
            index[keyword] = p
            return p
        for p in self._params:
            if p.keyword == keyword:
                return p
        return None

    def put(self, keyword, dtype, data):
        """Puts a parameter; one whose keyword is already there is replaced
        in its old place. paramErr for a code that is not 4 bytes, or when the
        event would pass kMaxParams or kMaxFrameBody (nothing is changed)."""
        if len(keyword) != 4 or len(dtype) != 4:
            return paramErr
        data = bytes(data)
        params = self.params
        for i, p in enumerate(params):
            if p.keyword == keyword:
                size = self._body_size - len(p.data) + len(data)
                if size > kMaxFrameBody:
                    return paramErr
                params[i] = _made(keyword, dtype, data)
                self._body_size = size
                return noErr
        size = self._body_size + kParamHeaderSize + len(data)
        if len(params) >= kMaxParams or size > kMaxFrameBody:
            return paramErr
        params.append(_made(keyword, dtype, data))
        self._body_size = size
        return noErr


def make_reply(event):
    """The empty reply to event: class 'aevt', id 'ansr', the event's ids."""
    return Event(kKindReply, kCoreEventClass, kAnswerId, event.return_id, event.transaction_id)


def parse_header(header):
    """(err, kind, body length) from the first kFrameHeaderSize bytes.

    Everything that makes a frame unacceptable before its body arrives is
    found here, so a receiver never waits for a body it would refuse."""
    if len(header) != kFrameHeaderSize:
        return errAECorruptData, 0, 0
    magic, version, kind, length = _header.unpack(header)
    if (magic != kMagic or version != kVersion or kind not in (kKindEvent, kKindReply)
            or length < kEventHeaderSize or length > kMaxFrameBody):
        return errAECorruptData, 0, 0
    return noErr, kind, length


def decode_body(kind, body):
    """(err, Event) from a body whose header was accepted by parse_header.

    body may be any buffer (bytes, a bytearray, a memoryview of a larger
    one): each datum is copied out of it as bytes, and nothing of the event
    refers to body afterwards."""
    size = len(body)
    if size < kEventHeaderSize or size > kMaxFrameBody:
        return errAECorruptData, None
    event_class, event_id, return_id, transaction_id, count = _event_header.unpack_from(body, 0)
    offset = kEventHeaderSize
    if count > kMaxParams or count > (size - offset) // kParamHeaderSize:
        return errAECorruptData, None
    event = Event(kind, event_class, event_id, return_id, transaction_id)
    unpack = _param_header.unpack_from
    if size <= _kCopyWhole:
        # Copied whole once (when it is no bytes already) and only checked
        # here: each datum is sliced from the copy when it is asked for.
        if type(body) is not bytes:
            body = bytes(body)
        # Each record's header lies whole inside the body before it is read;
        # a length that runs past the end leaves the offset past it for
        # good, which the check before the next record or the final one
        # refuses; a keyword twice leaves fewer names than records.
        index = {}
        last = size - kParamHeaderSize
        for _ in range(count):
            if offset > last:
                return errAECorruptData, None
            keyword, _, length = unpack(body, offset)
            index[keyword] = offset
            offset += kParamHeaderSize + length
        if offset != size or len(index) != count:
            return errAECorruptData, None
        event._index = index
        event._source = body
        event._body_size = size
        return noErr, event
    # A large body is sliced as a view at once, so that each byte is copied
    # once only and nothing refers to the buffer afterwards.
    view = body if type(body) is memoryview else memoryview(body)
    params = event._params
    seen = set()
    for _ in range(count):
        if size - offset < kParamHeaderSize:
            return errAECorruptData, None
        keyword, dtype, length = unpack(view, offset)
        offset += kParamHeaderSize
        end = offset + length
        if end > size or keyword in seen:
            return errAECorruptData, None
        seen.add(keyword)
        params.append(_made(keyword, dtype, view[offset:end].tobytes()))
        offset = end
    if offset != size:
        return errAECorruptData, None
    event._body_size = size
    return noErr, event


def decode_frame(frame):
    """(err, Event) from one whole frame: exactly its header and body."""
    err, kind, length = parse_header(bytes(frame[:kFrameHeaderSize]))
    if err != noErr:
        return err, None
    if len(frame) != kFrameHeaderSize + length:
        return errAECorruptData, None
    return decode_body(kind, memoryview(frame)[kFrameHeaderSize:])


def encode_frame(event):
    """(err, frame bytes). paramErr for a kind other than event or reply,
    codes that are not 4 bytes, ids outside their signed widths, a keyword
    twice, or an event past kMaxParams or kMaxFrameBody: the encoder never
    builds a frame that a receiver would refuse."""
    if event.kind not in (kKindEvent, kKindReply):
        return paramErr, None
    if len(event.event_class) != 4 or len(event.event_id) != 4:
        return paramErr, None
    if not (-0x8000 <= event.return_id <= 0x7FFF
            and -0x80000000 <= event.transaction_id <= 0x7FFFFFFF):
        return paramErr, None
    params = event.params
    if len(params) > kMaxParams:
        return paramErr, None
    size = kEventHeaderSize
    keywords = set()
    pack = _param_header.pack
    parts = [b"", b""]  # the two headers, once the size is known
    for p in params:
        keyword, dtype, data = p.keyword, p.type, p.data
        if len(keyword) != 4 or len(dtype) != 4 or keyword in keywords:
            return paramErr, None
        keywords.add(keyword)
        size += kParamHeaderSize + len(data)
        parts.append(pack(keyword, dtype, len(data)))
        parts.append(data)
    if size > kMaxFrameBody:
        return paramErr, None
    parts[0] = _header.pack(kMagic, kVersion, event.kind, size)
    parts[1] = _event_header.pack(event.event_class, event.event_id, event.return_id,
                                  event.transaction_id, len(params))
    return noErr, b"".join(parts)
