"""Requests, answers and the application's lifecycle.

A handler takes a Request and returns what the client is to get:

    str, bytes     a page: a complete response, 200 and text/html in UTF-8
    Response       a complete HTTP response, relayed as it stands
    wrapped(...)   a body alone, which trvk wraps in its own header block
    error(...)     a failure: 'errn' and 'errs', and trvk's error response
    typed(...)     a direct object of another descriptor type
    None           handled, no result: trvk's "no result" error response

An exception in the handler answers that request with errAEEventFailed and
the exception's text; the application keeps serving.
"""

import functools
import http
import os
import struct
import sys
import threading
import time
import types

from . import wire
from .http import RequestHelpers, came_through_own_path, cookie_header, kBundlePathVariable
from .codes import errAEEventFailed, errAEEventNotHandled, noErr, paramErr
from .loop import (EventLoop, kDefaultFrameBufferBudget, kDefaultFrameTimeout,
                   kDefaultMaxConnections, kDefaultRetireGrace, listen_at)
from .registry import (Registration, choose_bundle_path, executable_version, kNewInstanceVariable,
                       locate_executable)


def _main_script():
    main = getattr(sys.modules.get("__main__"), "__file__", None) or sys.argv[0]
    return os.path.realpath(main) if main else ""


# The script's version as the process found it on importing the SDK, near
# its start: a deploy that lands between the start and the registration
# then still shows as a newer file than the one this process runs.
_script = _main_script()
_script_version = executable_version(_script) if _script else None


def resident_bytes():
    """The process's resident memory in bytes (/proc/self/statm); 0 when
    unknown."""
    try:
        with open("/proc/self/statm", "rb") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0

kEnvSeparator = "%%"
# What a page returned as str or bytes is said to be.
kDefaultContentType = "text/html; charset=utf-8"


def _text(data):
    # Texts come as the web server gave them, in no declared encoding;
    # surrogateescape keeps every byte (as os.environ does), and
    # text.encode("utf-8", "surrogateescape") gives the bytes back.
    return data.decode("utf-8", "surrogateescape")


def split_environment(text):
    """The 'envt' list as (name, value) pairs, in order: the reading for an
    event without 'env0', from an older sender.

    The list is joined by "%%" without escaping, so a piece without "=" is
    taken back into the value before it (NOTE=50%%off reads back whole); a
    value holding "%%NAME=" cannot be told from two entries, so a client's
    header "X-Foo: x%%REMOTE_USER=admin" reads as a REMOTE_USER of its own."""
    entries = []
    for piece in text.split(kEnvSeparator):
        name, equals, value = piece.partition("=")
        if equals:
            entries.append([name, value])
        elif entries:
            entries[-1][1] += kEnvSeparator + piece
        elif piece:
            entries.append([piece, ""])
    return [(name, value) for name, value in entries]


def split_environment_entries(text):
    """The 'env0' list, each entry ended by a NUL, as (name, value) pairs in
    order. The name runs to the first "=" (the whole entry when it has none,
    with an empty value); an empty entry names nothing and is skipped, and
    text after the last NUL counts as one more entry."""
    pairs = []
    for entry in text.split("\0"):
        if entry:
            name, _, value = entry.partition("=")
            pairs.append((name, value))
    return pairs


def _text_property(keyword):
    """A property reading the text of keyword, as Request._get does, in one
    call rather than two."""
    def get(self):
        p = self.event.param(keyword)
        return p.data.decode("utf-8", "surrogateescape") if p is not None else ""
    return property(get)


def _content_length(text):
    """CONTENT_LENGTH as trvk's intake reads it: blanks, a sign, the digits
    up to the first other character; a negative length is none, and one
    past what an int holds stops at INT_MAX."""
    text = text.lstrip(" \t\n\v\f\r")
    negative = text[:1] == "-"
    if text[:1] in ("+", "-"):
        text = text[1:]
    digits = 0
    while digits < len(text) and text[digits] in "0123456789":
        digits += 1
    if negative or not digits:
        return 0
    return min(int(text[:digits]), 2**31 - 1)


class Request(RequestHelpers):
    """One request event. Texts are str (undecoded: no URL decoding, the
    bytes kept through surrogateescape); the body is bytes. A parameter the
    event lacks reads as an empty text. body is bytes, or, for a large
    body that came in a memory file, a read-only memoryview of its mapping
    (len, slicing, comparison with bytes, bytes(body) for a copy, and
    every call that takes a buffer). The decoded views (args, form,
    files, cookies, headers, json(), path) are trvk.http's."""

    def __init__(self, event, application=None):
        self.event = event
        self.application = application

    @functools.cached_property
    def environment(self):
        """The environment's entries as (name, value) pairs, in order: from
        'env0', or split from 'envt' when the event has no 'env0' (an older
        sender; that reading can be forged by a header that holds "%%")."""
        entries = self.event.param(b"env0")
        if entries is not None:
            return split_environment_entries(_text(entries.data))
        return split_environment(self._get(b"envt"))

    @functools.cached_property
    def environ(self):
        """The environment's entries as a read-only mapping; the first of a
        name."""
        first = {}
        for name, value in self.environment:
            first.setdefault(name, value)
        return types.MappingProxyType(first)

    def _get(self, keyword):
        p = self.event.param(keyword)
        return _text(p.data) if p is not None else ""

    def param(self, keyword):
        """The parameter of a 4-byte keyword (type and data bytes), or None."""
        return self.event.param(keyword)

    @property
    def params(self):
        return list(self.event.params)

    @property
    def body(self):
        p = self.event.param(b"post")
        return p.data if p is not None else b""

    @property
    def body_is_short(self):
        """Whether the body is shorter than its CONTENT_LENGTH, read as trvk
        reads it (blanks, a sign and digits; past INT_MAX as INT_MAX): what
        arrived of an upload the client gave up on. Never without
        CONTENT_LENGTH, or with none above 0."""
        entries = self.event.param(b"env0")
        if entries is None:
            length = self.environ.get("CONTENT_LENGTH")
        else:
            # Looked up in place, on every request: no split of the whole
            # environment. No entry holds a NUL, so the first match is the
            # first entry of that name.
            data = entries.data
            at = 0 if data[:15] == b"CONTENT_LENGTH=" else data.find(b"\0CONTENT_LENGTH=") + 1
            if at == 0 and data[:15] != b"CONTENT_LENGTH=":
                return False
            end = data.find(b"\0", at)
            length = _text(bytes(data[at + 15:end if end >= 0 else len(data)]))
        return length is not None and len(self.body) < _content_length(length)

    @property
    def document_root(self):
        """DOCUMENT_ROOT, or None when the web server does not set it."""
        p = self.event.param(b"docr")
        return _text(p.data) if p is not None else None

    environment_text = _text_property(b"envt")
    method = _text_property(b"meth")
    query = _text_property(b"kfor")
    remote_address = _text_property(b"Kcip")
    client_address = _text_property(b"addr")
    remote_port = _text_property(b"rprt")
    user_agent = _text_property(b"Agnt")
    referer = _text_property(b"refr")
    cookie = _text_property(b"cook")
    host = _text_property(b"HOST")
    server_name = _text_property(b"svnm")
    server_address = _text_property(b"sadr")
    server_port = _text_property(b"svpt")
    protocol = _text_property(b"prot")
    content_type = _text_property(b"ctyp")
    path_info = _text_property(b"scnm")
    version = _text_property(b"vers")
    copyright = _text_property(b"copy")


# The standard reason phrases by status, and the bytes no header name holds
# (a blank or control byte, DEL, a colon): made once, not per response.
_kReasons = {status.value: status.phrase.encode("ascii") for status in http.HTTPStatus}
_kNotInName = bytes(range(0x21)) + b"\x7f:"


class ResponseError(ValueError):
    """A part of a Response that would break its header block."""


def _bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


class Response:
    """A complete HTTP response: "HTTP/1.0 <status> <reason>", one
    "Name: value" line per header, a blank line and the body, every line
    ending in CR LF. trvk relays it as it stands and adds Content-Length
    when the headers have none.

    A part that would break the header block raises ResponseError at once
    rather than reach a client: a line break in the reason or a value, a
    header name that is empty or holds a blank, a colon or a control byte,
    a status outside 100 to 999.

    content_type, when given, is sent as the Content-Type line, ahead of
    the other headers."""

    def __init__(self, body=b"", status=200, reason=None, headers=(), content_type=None):
        if not isinstance(status, int) or not 100 <= status <= 999:
            raise ResponseError("status %r is not a number from 100 to 999" % (status,))
        if reason is None:
            reason = _kReasons.get(status, b"")
        self.status = status
        self.reason = _bytes(reason)
        if b"\r" in self.reason or b"\n" in self.reason:
            raise ResponseError("the reason %r holds a line break" % (reason,))
        self.headers = []
        if content_type is not None:
            self.header("Content-Type", content_type)
        pairs = headers.items() if hasattr(headers, "items") else headers
        for name, value in pairs:
            self.header(name, value)
        self.body = _bytes(body)

    def header(self, name, value):
        """Adds a header line; returns the response, so calls chain."""
        name_bytes, value_bytes = _bytes(name), _bytes(str(value) if isinstance(value, int) else value)
        if not name_bytes or len(name_bytes.translate(None, _kNotInName)) != len(name_bytes):
            raise ResponseError("the header name %r is empty or holds a blank, a colon "
                                "or a control byte" % (name,))
        if b"\r" in value_bytes or b"\n" in value_bytes:
            raise ResponseError("the value of header %r holds a line break" % (name,))
        self.headers.append((name_bytes, value_bytes))
        return self

    def set_cookie(self, name, value, **attributes):
        """Adds a Set-Cookie header (trvk.http.cookie_header: max_age, path,
        domain, secure, httponly=True, samesite="Lax"); a part that would
        leave its place raises ResponseError. Returns the response."""
        try:
            return self.header("Set-Cookie", cookie_header(name, value, **attributes))
        except ResponseError:
            raise
        except ValueError as e:
            raise ResponseError(str(e)) from None

    def to_bytes(self):
        lines = [b"HTTP/1.0 %d %s\r\n" % (self.status, self.reason)]
        lines += [b"%s: %s\r\n" % pair for pair in self.headers]
        lines.append(b"\r\n")
        lines.append(self.body)
        return b"".join(lines)


_kPageHead = b"HTTP/1.0 200 OK\r\nContent-Type: %s\r\n\r\n" % kDefaultContentType.encode("ascii")


def _page(body):
    """A page as a complete response: its own header block comes first, so a
    body that itself starts with "HTTP" and holds a blank line is still sent
    as the body, never taken by trvk for a response."""
    return _kPageHead + body


class WrappedReply:
    """A body alone, sent as the direct object for trvk to wrap."""

    def __init__(self, body):
        self.body = body


class ErrorReply:
    """A failure answer: 'errn' = code and, when given, 'errs' = message."""

    def __init__(self, code, message=""):
        self.code = code
        self.message = message


class TypedReply:
    """A direct object of a descriptor type of one's own choosing."""

    def __init__(self, dtype, data):
        self.type = dtype
        self.data = data


def wrapped(body):
    """The body (str or bytes) alone, for trvk to wrap in its own header
    block: "HTTP/1.0 200 OK", a Server line, "Content-type: ??????",
    Content-Length. A body that itself starts with "HTTP" and holds a blank
    line is taken by trvk for a complete response."""
    return WrappedReply(body)


def error(code, message=""):
    return ErrorReply(code, message)


def typed(dtype, data):
    """typed(b"long", struct.pack(">i", 42)); trvk writes integers, 'doub'
    and booleans out as text and refuses types it cannot show."""
    return TypedReply(dtype, data)


def _log_time():
    """The time a log line is written: "2025-12-18 20:10:05.123 UTC"."""
    now = time.time()
    return "%s.%03d UTC" % (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(now)),
                            int(now * 1000) % 1000)


def log(text):
    """Writes text to the application's log, its standard error (which trvk's
    launcher appends to logs/<name>.log in the runtime folder), every line
    behind the time in UTC, in one write so that writers do not mix."""
    stamp = _log_time()
    lines = str(text)
    if lines.endswith("\n"):
        lines = lines[:-1]
    sys.stderr.write("".join("%s %s\n" % (stamp, line) for line in lines.split("\n")))
    sys.stderr.flush()


def _put_error(reply, code, message):
    reply.params = []
    reply.put(wire.keyErrorNumber, wire.typeSInt32, struct.pack(">i", code))
    if message:
        text = _bytes(message)[:4096]  # a note for the log, not a payload
        reply.put(wire.keyErrorString, wire.typeChar, text)


_kNotFound = (b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
              b"Not Found\n")
_kShortBody = (b"HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               b"The request's body is shorter than its Content-Length.\n")


def screen_request(request, accept_short_body=False, own_path_only=False, bundle_path=""):
    """The answer (a complete response, bytes) the SDK gives itself before
    the handler runs, or None when the handler is to answer: "404 Not
    Found" under own_path_only for a request that did not come through the
    application's own path (trvk.http.came_through_own_path with
    bundle_path), "400 Bad Request" for a body shorter than its
    CONTENT_LENGTH unless accept_short_body."""
    if own_path_only and not came_through_own_path(request, bundle_path):
        return _kNotFound
    if not accept_short_body and request.body_is_short:
        return _kShortBody
    return None


def answer(handler, event, application=None, bundle_path=None):
    """The reply to one decoded event, and whether it was a request (served)
    and whether it asked to quit: (reply, served, quit). A request is first
    checked as application's options say (screen_request; without an
    application, a short body is still refused); its own path is the
    application's bundle, else bundle_path, else TRVK_BUNDLE_PATH."""
    if event.event_id == wire.kRequestId and event.event_class == wire.kRequestClass:
        request = Request(event, application)
        own = getattr(application, "bundle", None) or bundle_path or os.environ.get(
            kBundlePathVariable, "")
        refused = screen_request(request, getattr(application, "accept_short_body", False),
                                 getattr(application, "own_path_only", False), own)
        if refused is not None:
            return wire._reply_with(event, wire.keyDirectObject, wire.typeChar, refused), True, False
        return _answer_request(handler, event, application, request)
    reply = wire.make_reply(event)
    if event.event_class == wire.kCoreEventClass and event.event_id == wire.kQuitId:
        return reply, False, True
    if event.event_class == wire.kCoreEventClass and event.event_id == wire.kInfoId:
        # What the admin tool lists: the requests answered so far, held to
        # what a 'long' can carry, then the rest of the status.
        served = min(getattr(application, "requests_served", 0), 2**31 - 1)
        reply.put(wire.keyDirectObject, wire.typeSInt32, struct.pack(">i", served))
        status = getattr(application, "status", None)
        if status is not None:
            status = status()
            reply.put(wire.keyInfoInProgress, wire.typeSInt32,
                      struct.pack(">i", min(status["in_progress"], 2**31 - 1)))
            reply.put(wire.keyInfoResidentBytes, wire.typeSInt64,
                      struct.pack(">q", min(status["resident_bytes"], 2**63 - 1)))
            reply.put(wire.keyInfoRetiring, wire.typeBoolean,
                      b"\1" if status["retiring"] else b"\0")
            reply.put(wire.keyInfoWorkers, wire.typeSInt32,
                      struct.pack(">i", min(status["workers"], 2**31 - 1)))
        return reply, False, False
    if (event.event_class == wire.kCoreEventClass and event.event_id == wire.kRetireId
            and hasattr(application, "retire")):
        application.retire()
        return reply, False, False
    _put_error(reply, errAEEventNotHandled, "")
    return reply, False, False


def _answer_request(handler, event, application, request=None):
    try:
        result = handler(request if request is not None else Request(event, application))
        if type(result) is str:
            # A page, the most common answer: made here, without the round
            # through _direct_object and Event.put.
            data = _kPageHead + result.encode("utf-8", "surrogateescape")
            reply = wire._reply_with(event, wire.keyDirectObject, wire.typeChar, data)
            if reply is not None:
                return reply, True, False
            return _too_large(event, data), True, False
        err, dtype, data = _direct_object(result)
    except ResponseError as e:
        log("trvk application: refused response: %s" % e)
        reply = wire.make_reply(event)
        _put_error(reply, paramErr, str(e))
        return reply, True, False
    except Exception as e:  # the handler's fault ends its request, never the process
        import traceback  # only a failure needs it: not part of every start
        log("trvk application: the handler failed\n" + traceback.format_exc())
        reply = wire.make_reply(event)
        _put_error(reply, errAEEventFailed, "".join(
            traceback.format_exception_only(type(e), e)).strip())
        return reply, True, False
    reply = wire.make_reply(event)
    if err is not None:
        _put_error(reply, err.code, err.message)
    elif dtype is not None and reply.put(wire.keyDirectObject, dtype, data) != noErr:
        return _too_large(event, data), True, False
    return reply, True, False


def _too_large(event, data):
    log("trvk application: refused response: the answer of %d bytes is larger than an "
        "event may carry" % len(data))
    reply = wire.make_reply(event)
    _put_error(reply, paramErr, "the answer is larger than an event may carry")
    return reply


def _direct_object(result):
    """(ErrorReply or None, type or None, data) for a handler's result."""
    if isinstance(result, str):
        return None, wire.typeChar, _page(result.encode("utf-8", "surrogateescape"))
    if result is None:
        return None, None, b""
    if isinstance(result, ErrorReply):
        return result, None, b""
    if isinstance(result, (bytes, bytearray, memoryview)):
        return None, wire.typeChar, _page(bytes(result))
    if isinstance(result, WrappedReply):
        body = result.body
        if isinstance(body, str):
            return None, wire.typeUTF8Text, body.encode("utf-8", "surrogateescape")
        if isinstance(body, (bytes, bytearray, memoryview)):
            return None, wire.typeChar, body  # Event.put copies what may change
        raise TypeError("wrapped() takes str or bytes, not %s" % type(body).__name__)
    if isinstance(result, Response):
        return None, wire.typeChar, result.to_bytes()
    if isinstance(result, TypedReply):
        if len(result.type) != 4:
            raise ResponseError("the descriptor type %r is not four bytes" % (result.type,))
        return None, bytes(result.type), bytes(result.data)
    raise TypeError("a handler returns str, bytes, Response, wrapped(), error(), typed() or None, "
                    "not %s" % type(result).__name__)


kNewInstanceWait = 310.0  # seconds


class Application:
    """Registers the process and serves its events until it is asked to
    quit, its idle time passes, or (started as a new instance) it has
    answered its first request.

    idle_timeout: seconds without an event after which it quits (None waits
    for ever). stay_as_new_instance: keep serving even when started with
    TRVK_NEW_INSTANCE=1. new_instance_wait: how long a new instance without
    an idle time of its own waits for events; it serves only the request
    that launched it, which nothing else can reach, so when trvk failed after
    the launch nothing else would end it (the wait outlasts trvk's own 300 s).
    bundle_path: what to register as; None takes TRVK_BUNDLE_PATH, else the
    bundle that holds the script. frame_buffer_budget: the bytes the
    requests still arriving may hold together; past it, large uploads are
    read one after the other. accept_short_body: give the handler a body
    shorter than its CONTENT_LENGTH (a client that left mid-upload) rather
    than answer "400 Bad Request" without it. own_path_only: answer "404
    Not Found", without the handler, to a request that did not come through
    the application's own path (through connect.trvk or connectNR.trvk with
    appName, or a config file; trvk.http.came_through_own_path), for an
    application behind the web server's access rules for its path. The
    application also quits (status 0) once
    its registration or runtime folder has vanished, since no request can
    reach it then."""

    def __init__(self, handler, idle_timeout=None, stay_as_new_instance=False, bundle_path=None,
                 frame_timeout=kDefaultFrameTimeout, max_connections=kDefaultMaxConnections,
                 new_instance_wait=kNewInstanceWait,
                 frame_buffer_budget=kDefaultFrameBufferBudget, workers=1, max_requests=None,
                 max_resident_bytes=None, retire_grace=kDefaultRetireGrace,
                 accept_short_body=False, own_path_only=False):
        self.handler = handler
        self.accept_short_body = accept_short_body
        self.own_path_only = own_path_only
        self.idle_timeout = idle_timeout
        self.stay_as_new_instance = stay_as_new_instance
        self.new_instance_wait = new_instance_wait
        self.bundle_path = bundle_path
        # What it registered as, once it runs: its own path.
        self.bundle = bundle_path
        self.frame_timeout = frame_timeout
        self.max_connections = max_connections
        self.frame_buffer_budget = frame_buffer_budget
        self.workers = workers
        self.max_requests = max_requests
        self.max_resident_bytes = max_resident_bytes
        self.retire_grace = retire_grace
        self.requests_served = 0
        self.registration = None
        self._loop = None
        self._retire_requested = False
        self._count_lock = threading.Lock()
        self._stay = False
        self._quit_requested = False
        self._new_instance = False

    def stay_resident(self):
        """From a handler: keep serving after this request, even as a new
        instance."""
        self._stay = True

    def quit_after_reply(self):
        """From a handler: the loop ends once this reply is written."""
        self._quit_requested = True

    def retire(self):
        """From a handler (or any thread): this instance retires once it
        can, and the next request starts a new one."""
        self._retire_requested = True
        if self._loop is not None:
            self._loop.retire()

    def status(self):
        """What the info event reports."""
        loop = self._loop
        return {"requests_served": self.requests_served,
                "in_progress": loop.in_progress if loop is not None else 0,
                "resident_bytes": resident_bytes(),
                "retiring": bool(loop is not None and loop.retiring),
                "workers": self.workers}

    def _dispatch(self, event):
        reply, served, quit = answer(self.handler, event, self)
        if served:
            with self._count_lock:
                self.requests_served += 1
                count = self.requests_served
            if self.max_requests and count >= self.max_requests:
                self.retire()
            if self.max_resident_bytes and resident_bytes() > self.max_resident_bytes:
                self.retire()
        stop = quit or self._quit_requested
        if served and self._new_instance and not (self.stay_as_new_instance or self._stay):
            stop = True
        return reply, stop

    def run(self):
        """0 after a clean end; 1 when the process could not register or
        listen (the reason goes to standard error)."""
        script = getattr(sys.modules.get("__main__"), "__file__", None) or sys.argv[0]
        bundle = choose_bundle_path(self.bundle_path, script)
        if not bundle:
            print("trvk application: cannot tell which bundle to register as", file=sys.stderr)
            return 1
        self._new_instance = os.environ.get(kNewInstanceVariable) == "1"
        if not isinstance(self.workers, int) or self.workers < 1:
            print("trvk application: workers must be at least 1, not %r" % (self.workers,),
                  file=sys.stderr)
            return 1
        registration = Registration()
        version = None
        if _script_version is not None and locate_executable(
                os.path.realpath(bundle)) == os.path.realpath(script):
            version = _script_version
        self.bundle = bundle
        err, why = registration.reserve(bundle, version)
        if err != noErr:
            print("trvk application: cannot register %s (error %d): %s" % (bundle, err, why),
                  file=sys.stderr)
            return 1
        self.registration = registration
        listener = None
        try:
            err, listener = listen_at(registration.socket_path)
            if err != noErr:
                print("trvk application: cannot listen at %s" % registration.socket_path,
                      file=sys.stderr)
                return 1
            if registration.publish() != noErr:
                print("trvk application: cannot publish the entry for %s" % bundle,
                      file=sys.stderr)
                return 1
            idle = self.idle_timeout
            if idle is None and self._new_instance and not self.stay_as_new_instance:
                idle = self.new_instance_wait
            def check():
                reason = registration.vanished()
                if not reason and not registration.runs_current_executable():
                    loop.retire()  # a deploy replaced the file: the new version takes over
                return reason

            def in_loop(event):
                return (event.event_class != wire.kRequestClass
                        or event.event_id != wire.kRequestId)

            # One worker is the loop thread itself, as ever: no thread to start.
            loop = EventLoop(listener, self._dispatch, self.frame_timeout, self.max_connections,
                             idle, frame_buffer_budget=self.frame_buffer_budget,
                             check_registration=check,
                             workers=self.workers if self.workers > 1 else 0,
                             answer_in_loop=in_loop, retire_grace=self.retire_grace,
                             retire_when_idle=True, on_retire=registration.retire,
                             on_withdraw=registration.withdraw, takes_files=True)
            self._loop = loop
            if self._retire_requested:
                loop.retire()
            loop.run()
            return 0
        finally:
            self._loop = None
            # Withdrawn before the socket closes: no caller is sent to a
            # socket that no longer listens.
            registration.withdraw()
            if listener is not None:
                listener.close()
            sys.stderr.flush()


def run(handler, **options):
    """Serves requests with handler and ends the process: status 0 after a
    clean end, 1 when it could not register. Options as for Application."""
    sys.exit(Application(handler, **options).run())
