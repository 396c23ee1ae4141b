"""Streamed answers: a response whose body goes out in parts as a handler
makes them (docs/wire-format.md, "Streamed answers"; docs/python.md).

    from trvk.stream import Stream, event_stream, sse_event, sse_comment

    def download(request):
        return Stream((block(i) for i in range(1000)), content_type="application/octet-stream")

    def clock(request):
        def ticks():
            while True:
                yield sse_event(time.strftime("%H:%M:%S"), event="tick")
                time.sleep(1)
        return event_stream(ticks())

A handler may also return a generator (or any iterator) of str or bytes, as
a WSGI application does: it is a Stream of a page. Each item is a part,
written and flushed to the client as it comes; an empty item is a flush
alone. When the caller relays no parts (an older trvk, or an application
run without streams=True), the parts are joined into one reply, and the
client sees the same bytes at once.

A client that hangs up ends the stream: the generator is closed
(GeneratorExit at its yield), and the process goes on serving others. A
stream runs in a thread of its own (with workers, in the worker that ran
the handler), so that the loop goes on serving while it sends.
"""

import socket
import struct
import threading

from . import wire
from .codes import errAEEventFailed, noErr
from .log import write_log
from .response import Response, _bytes, kDefaultContentType

# The request event's keyword that says the caller relays parts, a reply's
# or part's that says another part follows, and the id of a part.
keyTakesParts = b"strm"
keyMoreFollows = b"more"
kPartId = b"part"

# The header a stream adds, so that nginx passes each part at once
# (fastcgi_buffering and proxy_buffering off for this response alone).
kNoBufferingHeader = ("X-Accel-Buffering", "no")

_SEND_FLAGS = int(socket.MSG_NOSIGNAL)
_timeval = struct.Struct("ll")


class Stream:
    """A response whose body is an iterable of str (sent as UTF-8) or bytes,
    each item a part. status, reason, headers and content_type as for
    Response; the header block goes out with the first part, without a
    Content-Length (give one in headers for a download of known size), with
    X-Accel-Buffering: no."""

    def __init__(self, body, status=200, reason=None, headers=(), content_type=None):
        if content_type is None and not _names_type(headers):
            content_type = kDefaultContentType
        self.head = Response(b"", status, reason, headers, content_type)
        if not any(name.lower() == b"x-accel-buffering" for name, _ in self.head.headers):
            self.head.header(*kNoBufferingHeader)
        self.body = body

    def header_block(self):
        """The first part: the status line and the headers, a blank line."""
        return self.head.to_bytes()

    def parts(self):
        """The body's items as bytes."""
        for item in self.body:
            if isinstance(item, str):
                yield item.encode("utf-8", "surrogateescape")
            elif isinstance(item, (bytes, bytearray, memoryview)):
                yield bytes(item)
            else:
                raise TypeError("a stream yields str or bytes, not %s" % type(item).__name__)

    def close(self):
        """Tells the body the stream has ended (a generator's close())."""
        close = getattr(self.body, "close", None)
        if close is not None:
            close()


def _names_type(headers):
    pairs = headers.items() if hasattr(headers, "items") else headers
    return any(_bytes(name).lower() == b"content-type" for name, _ in pairs)


def is_stream(result):
    """Whether a handler's result is a streamed answer: a Stream, or an
    iterator (a generator) that is no text."""
    if isinstance(result, Stream):
        return True
    return (hasattr(result, "__next__") and hasattr(result, "__iter__")
            and not isinstance(result, (str, bytes, bytearray, memoryview)))


def as_stream(result):
    return result if isinstance(result, Stream) else Stream(result)


def _line_safe(text):
    return str(text).replace("\r", "").replace("\n", "")


def sse_event(data, event=None, id=None, retry=None):
    """One server-sent event: "event:", "id:", "retry:" lines when given,
    a "data:" line per line of data, and the blank line that ends it. A
    line break in event or id, which would start a field of its own, is
    dropped."""
    lines = []
    if event is not None:
        lines.append("event: " + _line_safe(event))
    if id is not None:
        lines.append("id: " + _line_safe(id))
    if retry is not None:
        lines.append("retry: %d" % int(retry))
    text = data.decode("utf-8", "surrogateescape") if isinstance(data, bytes) else str(data)
    for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        lines.append("data: " + line)
    return "\n".join(lines) + "\n\n"


def sse_comment(text=""):
    """A comment line, which a browser ignores: a ping that keeps the
    connection (and the stream's silence limit) alive."""
    return ":" + (" " + _line_safe(text) if text else "") + "\n\n"


def event_stream(events, headers=()):
    """A Stream of server-sent events (text/event-stream, not cached), each
    item a text sse_event or sse_comment made."""
    pairs = list(headers.items() if hasattr(headers, "items") else headers)
    if not any(_bytes(name).lower() == b"cache-control" for name, _ in pairs):
        pairs.append(("Cache-Control", "no-cache"))
    return Stream(events, headers=pairs, content_type="text/event-stream")


def takes_parts(event):
    """Whether the request event's sender relays an answer in parts."""
    p = event.param(keyTakesParts)
    return p is not None and p.type == wire.typeTrue


def first_reply(event, stream):
    """The reply that opens a stream: the header block as the direct
    object, and 'more'. Its .stream is the Stream, for the loop."""
    reply = wire._reply_with(event, wire.keyDirectObject, wire.typeChar, stream.header_block())
    reply.put(keyMoreFollows, wire.typeTrue, b"")
    reply.stream = stream
    return reply


def whole_reply(event, stream):
    """The reply for a caller that takes no parts: the header block and
    every part joined (trvk adds the Content-Length)."""
    try:
        body = b"".join(stream.parts())
    finally:
        stream.close()
    return wire._reply_with(event, wire.keyDirectObject, wire.typeChar,
                            stream.header_block() + body)


def _part(reply, data, more, failure=None):
    part = wire.Event(wire.kKindReply, wire.kCoreEventClass, kPartId, reply.return_id,
                      reply.transaction_id)
    if data:
        part.put(wire.keyDirectObject, wire.typeChar, data)
    if more:
        part.put(keyMoreFollows, wire.typeTrue, b"")
    if failure is not None:
        part.put(wire.keyErrorNumber, wire.typeSInt32, struct.pack(">i", errAEEventFailed))
        part.put(wire.keyErrorString, wire.typeChar, failure.encode("utf-8", "replace"))
    err, frame = wire.encode_frame(part)
    return frame if err == noErr else None


def part_frames(reply):
    """The frames of a stream after its first reply: a part per item, a last
    part without 'more'; a body that fails half-way ends with a part that
    carries 'errn' (the answer ends where it stands)."""
    stream = reply.stream
    try:
        for data in stream.parts():
            frame = _part(reply, data, True)
            if frame is None:
                raise ValueError("a part of %d bytes is larger than a frame may carry" % len(data))
            yield frame
    except GeneratorExit:
        raise
    except Exception as e:
        import traceback
        write_log("trvk application: the stream failed\n" + traceback.format_exc())
        yield _part(reply, b"", False, "".join(traceback.format_exception_only(type(e), e)).strip())
        return
    yield _part(reply, b"", False)


def send_stream(sock, reply, timeout):
    """Writes the first reply and every part on sock, each as it comes,
    waiting at most timeout seconds for the caller to take a frame. True
    when the last part went out; False when the caller went away or stopped
    reading (the body is closed: a generator sees GeneratorExit)."""
    err, first = wire.encode_frame(reply)
    if err != noErr:
        reply.stream.close()
        return False
    seconds = max(0.0, float(timeout))
    limit = _timeval.pack(int(seconds), int((seconds % 1) * 1e6))
    frames = part_frames(reply)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, limit)
        sock.sendall(first, _SEND_FLAGS)
        for frame in frames:
            sock.sendall(frame, _SEND_FLAGS)
        return True
    except OSError:
        frames.close()
        reply.stream.close()
        return False
    finally:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, _timeval.pack(0, 0))
        except OSError:
            pass


def start_stream(sock, reply, timeout, done):
    """send_stream in a thread of its own; done(sent) is called at its end."""
    thread = threading.Thread(target=lambda: done(send_stream(sock, reply, timeout)),
                              daemon=True)
    thread.start()
    return thread
