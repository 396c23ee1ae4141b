"""The event wire format: one frame per event or reply.

Every integer is big-endian. A frame is a 12-byte header and a body of
exactly the length the header gives:

    frame header (12 bytes)
      0  4  magic "TRVK"
      4  2  version: 1, or 2 for a frame whose large values may lie in
            sealed memory files beside it (see "Memory files" below)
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

Memory files: in a frame of version 2, a record of type 'mfil' is a
reference, 12 bytes of data: the value's own type (4) and its size (8,
unsigned). The value itself lies in a sealed memory file whose descriptor
came with the frame (SCM_RIGHTS), one per reference, in their order. The
receiver checks each file before it reads a byte (adopt_memory_file) and
maps it read-only: such a Param's data is a read-only memoryview of the
mapping rather than bytes. A sender of version 2 puts each value of
kMemoryFileThreshold bytes or more into a file of its own
(encode_frame_with_files).
"""

import mmap
import os

import fcntl as fcntl_module
import stat
import struct

from .codes import errAECorruptData, memFullErr, noErr, paramErr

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
kVersionFiles = 2
# A value of this many bytes or more goes beside a frame of version 2.
kMemoryFileThreshold = 65536
# The most descriptors one frame may bring.
kMaxFrameFiles = 16
typeMemoryFileReference = b"mfil"
_kReferenceSize = 12
_kRequiredSeals = (fcntl_module.F_SEAL_SEAL | fcntl_module.F_SEAL_SHRINK
                   | fcntl_module.F_SEAL_GROW | fcntl_module.F_SEAL_WRITE)
# The shared-memory file system (statfs f_type).
_kTmpfsMagic = 0x01021994
kKindEvent = 1
kKindReply = 2

# The request event's class and id and the keyword of each parameter trvk
# puts, under the names of events/request_keywords.h, which a test holds
# them to.
kRequestClass = b"WWW\xbd"
kRequestId = b"sdoc"
keyEnvironment = b"envt"
keyCopyright = b"copy"
keyVersion = b"vers"
keyServerName = b"svnm"
keyServerAddress = b"sadr"
keyCookie = b"cook"
keyHost = b"HOST"
keyUserAgent = b"Agnt"
keyProtocol = b"prot"
keyServerPort = b"svpt"
keyContentType = b"ctyp"
keyMethod = b"meth"
keyPathInfo = b"scnm"
keyRemotePort = b"rprt"
keyRemoteAddress = b"Kcip"
keySearchText = b"kfor"
keyReferer = b"refr"
keyClientAddress = b"addr"
keyPostText = b"post"
keyDocumentRoot = b"docr"
keyDocumentRootSpec = b"DIRE"
# The environment's entries again, each ended by a NUL; put last.
keyEnvironmentEntries = b"env0"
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
_keyword_and_length = struct.Struct(">4s4xI")
# A frame's header, its body's and one record's, as they follow each other.
_one_param_frame = struct.Struct(">4sHHI4s4shiI4s4sI")
_type_and_length = struct.Struct(">4sI")


_statfs = None


def _file_system_type(fd):
    """The statfs f_type of fd's file system, or None when it cannot be read.
    os.fstatvfs does not give it, so fstatfs is called through ctypes (its
    first field is f_type on Linux)."""
    global _statfs
    if _statfs is None:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        call = libc.fstatfs
        call.argtypes = (ctypes.c_int, ctypes.c_void_p)
        call.restype = ctypes.c_int
        _statfs = (ctypes, call)
    ctypes, call = _statfs
    buf = ctypes.create_string_buffer(256)  # more than any struct statfs
    if call(fd, buf) != 0:
        return None
    return ctypes.c_long.from_buffer(buf).value


def adopt_memory_file(fd, size, max_size=kMaxFrameBody):
    """(err, data): the value in the memory file fd, which must be exactly
    size bytes, a regular file of the shared-memory file system carrying all
    four seals (shrink, grow, write, seal), so that its bytes can change
    neither in size nor under our reading. data is a read-only memoryview of
    a shared read-only mapping (b"" for size 0). fd is always closed: the
    mapping outlives it."""
    try:
        try:
            seals = fcntl_module.fcntl(fd, fcntl_module.F_GET_SEALS)
            st = os.fstat(fd)
        except OSError:
            return errAECorruptData, None
        if ((seals & _kRequiredSeals) != _kRequiredSeals or not stat.S_ISREG(st.st_mode)
                or size > max_size or st.st_size != size or _file_system_type(fd) != _kTmpfsMagic):
            return errAECorruptData, None
        if size == 0:
            return noErr, b""
        try:
            mapping = mmap.mmap(fd, size, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)
        except (OSError, ValueError):
            return errAECorruptData, None
        return noErr, memoryview(mapping)
    finally:
        os.close(fd)


def close_files(fds):
    """Closes each descriptor of fds; the list is emptied."""
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass
    del fds[:]


def memory_file(data):
    """(err, fd): a sealed memory file holding data, or (memFullErr, None)."""
    try:
        fd = os.memfd_create("trvk-value", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    except OSError:
        return memFullErr, None
    try:
        view = memoryview(data)
        done = 0
        while done < len(view):
            done += os.write(fd, view[done:])
        fcntl_module.fcntl(fd, fcntl_module.F_ADD_SEALS, _kRequiredSeals)
    except OSError:
        os.close(fd)
        return memFullErr, None
    return noErr, fd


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
        # The frame version it came in; a reply is sent in its event's.
        self.version = kVersion

    def _replace(self, keyword, param):
        """Puts param in the place of the parameter of its keyword."""
        if self._index is not None:
            self._index[keyword] = param
            return
        for i, p in enumerate(self._params):
            if p.keyword == keyword:
                self._params[i] = param
                return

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
            # _record, without the call: a request asks for a few of these.
            source = self._source
            dtype, length = _type_and_length.unpack_from(source, entry + 4)
            entry += kParamHeaderSize
            p = object.__new__(Param)
            p.keyword = keyword
            p.type = dtype
            p.data = source[entry:entry + length]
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
        # A value mapped read-only from a sealed memory file cannot change:
        # it is kept as it is, not copied.
        if not (type(data) is memoryview and data.readonly and type(data.obj) is mmap.mmap):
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


def _reply_with(event, keyword, dtype, data):
    """make_reply(event) holding one parameter, data bytes (or None when
    the reply would pass kMaxFrameBody): what answering a request makes."""
    size = kEventHeaderSize + kParamHeaderSize + len(data)
    if size > kMaxFrameBody:
        return None
    reply = Event(kKindReply, kCoreEventClass, kAnswerId, event.return_id, event.transaction_id)
    reply.version = getattr(event, "version", kVersion)
    reply._params.append(_made(keyword, dtype, data))
    reply._body_size = size
    return reply


def make_reply(event):
    """The empty reply to event: class 'aevt', id 'ansr', the event's ids,
    to go in the event's frame version."""
    reply = Event(kKindReply, kCoreEventClass, kAnswerId, event.return_id, event.transaction_id)
    reply.version = getattr(event, "version", kVersion)
    return reply


def parse_header(header):
    """(err, kind, body length) from the first kFrameHeaderSize bytes of a
    frame of version 1.

    Everything that makes a frame unacceptable before its body arrives is
    found here, so a receiver never waits for a body it would refuse."""
    err, _, kind, length = parse_frame_header(header, False)
    return err, kind, length


def parse_frame_header(header, takes_files):
    """(err, version, kind, body length), as parse_header; takes_files: a
    frame of version 2 is accepted too."""
    if len(header) != kFrameHeaderSize:
        return errAECorruptData, 0, 0, 0
    magic, version, kind, length = _header.unpack(header)
    if (magic != kMagic or not (version == kVersion or (takes_files and version == kVersionFiles))
            or kind not in (kKindEvent, kKindReply)
            or length < kEventHeaderSize or length > kMaxFrameBody):
        return errAECorruptData, 0, 0, 0
    return noErr, version, kind, length


_reference = struct.Struct(">4sQ")


def _take_files(event, refs, files, size):
    """Puts the value of each memory file of files (descriptors) in the
    place of its reference (the keywords refs, in the records' order);
    every descriptor is closed, whatever the outcome. noErr or
    errAECorruptData."""
    try:
        if len(refs) != len(files) or len(files) > kMaxFrameFiles:
            return errAECorruptData
        taken = []
        for keyword in refs:
            data = event.param(keyword).data
            if len(data) != _kReferenceSize:
                return errAECorruptData
            dtype, value_size = _reference.unpack(data)
            if dtype == typeMemoryFileReference or value_size > kMaxFrameBody:
                return errAECorruptData
            size += value_size - _kReferenceSize
            if size > kMaxFrameBody:
                return errAECorruptData
            taken.append((keyword, dtype, value_size))
        while files:
            keyword, dtype, value_size = taken[len(taken) - len(files)]
            fd = files.pop(0)
            err, value = adopt_memory_file(fd, value_size)
            if err != noErr:
                return err
            event._replace(keyword, _made(keyword, dtype, value))
        event._body_size = size
        return noErr
    finally:
        close_files(files)


def decode_body(kind, body, version=kVersion, files=None):
    """(err, Event) from a body whose header was accepted by parse_header.

    body may be any buffer (bytes, a bytearray, a memoryview of a larger
    one): each datum is copied out of it as bytes, and nothing of the event
    refers to body afterwards. version 2: 'mfil' records are references to
    the memory files of files (descriptors, in their order), which are all
    taken (closed, whatever the outcome; the list is emptied)."""
    if files is None:
        files = []
    if version != kVersionFiles:
        if files:
            close_files(files)
            return errAECorruptData, None
        return _decode(kind, body, None)
    refs = []
    err, event = _decode(kind, body, refs)
    if err != noErr:
        close_files(files)
        return err, None
    event.version = kVersionFiles
    if refs or files:
        err = _take_files(event, refs, files, event._body_size)
        if err != noErr:
            return err, None
    return noErr, event


def _decode(kind, body, refs):
    """decode_body's work; refs, when a list, gets the keywords of the
    'mfil' records in their order."""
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
        # Each record's header lies whole inside the body before it is read
        # (unpack_from refuses one that does not); a length that runs past
        # the end leaves the offset past it for good, which the next record
        # or the final check refuses; a keyword twice leaves fewer names
        # than records.
        index = {}
        walk = _keyword_and_length.unpack_from
        try:
            for _ in range(count):
                keyword, length = walk(body, offset)
                index[keyword] = offset
                offset += 12 + length  # kParamHeaderSize
        except struct.error:
            return errAECorruptData, None
        if offset != size or len(index) != count:
            return errAECorruptData, None
        # A body without those four bytes anywhere holds no reference: the
        # records' types are looked at only when it has them.
        if refs is not None and typeMemoryFileReference in body:
            type_at = _type_and_length.unpack_from
            for keyword, at in index.items():
                if type_at(body, at + 4)[0] == typeMemoryFileReference:
                    refs.append(keyword)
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
        if refs is not None and dtype == typeMemoryFileReference:
            refs.append(keyword)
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
    """(err, frame bytes) of version 1. paramErr for a kind other than event or reply,
    codes that are not 4 bytes, ids outside their signed widths, a keyword
    twice, or an event past kMaxParams or kMaxFrameBody: the encoder never
    builds a frame that a receiver would refuse."""
    return _encode(event, None)


def encode_frame_with_files(event):
    """(err, frame bytes, descriptors) in event.version: for version 2 each
    value of kMemoryFileThreshold bytes or more goes into a sealed memory
    file of its own (its descriptor in the list, to be sent with the frame's
    first byte and then closed by the caller), the frame holding its
    reference. memFullErr when a memory file cannot be made."""
    if getattr(event, "version", kVersion) != kVersionFiles:
        err, frame = _encode(event, None)
        return err, frame, []
    files = []
    err, frame = _encode(event, files)
    if err != noErr:
        close_files(files)
        return err, None, []
    return noErr, frame, files


def _encode(event, files):
    if event.kind not in (kKindEvent, kKindReply):
        return paramErr, None
    if len(event.event_class) != 4 or len(event.event_id) != 4:
        return paramErr, None
    if not (-0x8000 <= event.return_id <= 0x7FFF
            and -0x80000000 <= event.transaction_id <= 0x7FFFFFFF):
        return paramErr, None
    params = event.params
    if len(params) == 1:
        # A reply to a request holds its direct object alone: its three
        # headers are packed in one call, the data joined to them.
        p = params[0]
        keyword, dtype, data = p.keyword, p.type, p.data
        if len(keyword) != 4 or len(dtype) != 4:
            return paramErr, None
        if files is None or len(data) < kMemoryFileThreshold:
            if files is not None and dtype == typeMemoryFileReference:
                return paramErr, None  # it would read as a reference
            size = kEventHeaderSize + kParamHeaderSize + len(data)
            if size > kMaxFrameBody:
                return paramErr, None
            return noErr, _one_param_frame.pack(
                kMagic, kVersion if files is None else kVersionFiles, event.kind, size,
                event.event_class, event.event_id, event.return_id, event.transaction_id, 1,
                keyword, dtype, len(data)) + data
    if len(params) > kMaxParams:
        return paramErr, None
    size = kEventHeaderSize
    keywords = set()
    pack = _param_header.pack
    parts = [b"", b""]  # the two headers, once the size is known
    big = []  # (index in parts, data) of the values to go beside the frame
    for p in params:
        keyword, dtype, data = p.keyword, p.type, p.data
        if len(keyword) != 4 or len(dtype) != 4 or keyword in keywords:
            return paramErr, None
        keywords.add(keyword)
        size += kParamHeaderSize + len(data)
        if files is not None and dtype == typeMemoryFileReference:
            return paramErr, None  # it would read as a reference
        if files is not None and len(data) >= kMemoryFileThreshold and len(big) < kMaxFrameFiles:
            big.append((len(parts), keyword, dtype, data))
            parts.append(b"")
            parts.append(b"")
            continue
        parts.append(pack(keyword, dtype, len(data)))
        parts.append(data)
    # The values beside the frame count as if they stood in it.
    if size > kMaxFrameBody:
        return paramErr, None
    body_size = size
    for at, keyword, dtype, data in big:
        err, fd = memory_file(data)
        if err != noErr:
            return err, None
        files.append(fd)
        parts[at] = pack(keyword, typeMemoryFileReference, _kReferenceSize)
        parts[at + 1] = _reference.pack(dtype, len(data))
        body_size += _kReferenceSize - len(data)
    size = body_size
    version = kVersionFiles if files is not None else kVersion
    parts[0] = _header.pack(kMagic, version, event.kind, size)
    parts[1] = _event_header.pack(event.event_class, event.event_id, event.return_id,
                                  event.transaction_id, len(params))
    return noErr, b"".join(parts)
