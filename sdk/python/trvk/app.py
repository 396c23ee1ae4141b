"""Requests, answers and the application's lifecycle.

A handler takes a Request and returns what the client is to get:

    str, bytes     a page: a complete response, 200 and text/html in UTF-8
    Response       a complete HTTP response, relayed as it stands
    wrapped(...)   a body alone, which trvk wraps in its own header block
    error(...)     a failure: 'errn' and 'errs', and trvk's error response
    typed(...)     a direct object of another descriptor type
    None           handled, no result: trvk's "no result" error response

An exception in the handler answers that request 500 (trvk.errors: the
traceback too under the development setting), with errAEEventFailed and
the exception's text in the reply; abort(status) answers that status. The
application keeps serving.
"""

import os
import struct
import sys
import threading

from . import wire
from .codes import errAEEventFailed, errAEEventNotHandled, noErr, paramErr
from .loop import (EventLoop, kDefaultFrameBufferBudget, kDefaultFrameTimeout,
                   kDefaultMaxConnections, kDefaultRetireGrace, listen_at)
from .group import ProcessGroup, kMaxProcesses
from .log import log, write_log  # log: the deprecated name, still at home here
from .registry import (Registration, choose_bundle_path, executable_version, kBundlePathVariable,
                       kNewInstanceVariable, locate_executable)
from .errors import HTTPError, failure_response, http_error_response
from .request import Request, came_through_own_path
from .stream import as_stream, first_reply, is_stream, takes_parts, whole_reply
from .response import (ErrorReply, Response, ResponseError, TypedReply, WrappedReply, _bytes,
                       _kPageHead, _page)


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
    application's own path (trvk.request.came_through_own_path with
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
        status = getattr(application, "status", None)
        status = status() if status is not None else None
        served = status["requests_served"] if status else getattr(
            application, "requests_served", 0)
        reply.put(wire.keyDirectObject, wire.typeSInt32, struct.pack(">i", min(served, 2**31 - 1)))
        if status is not None:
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
    if request is None:
        request = Request(event, application)
    try:
        try:
            result = handler(request)
        except HTTPError as e:  # abort() in a handler that is no Router
            result = http_error_response(request, e)
        if type(result) is str:
            # A page, the most common answer: made here, without the round
            # through _direct_object and Event.put.
            data = _kPageHead + result.encode("utf-8", "surrogateescape")
            reply = wire._reply_with(event, wire.keyDirectObject, wire.typeChar, data)
            if reply is not None:
                return reply, True, False
            return _too_large(event, data), True, False
        if is_stream(result):
            # Parts as they come to a caller that relays them, else whole.
            stream = as_stream(result)
            if takes_parts(event):
                return first_reply(event, stream), True, False
            return whole_reply(event, stream), True, False
        err, dtype, data = _direct_object(result)
    except ResponseError as e:
        write_log("trvk application: refused response: %s" % e)
        reply = wire.make_reply(event)
        _put_error(reply, paramErr, str(e))
        return reply, True, False
    except Exception as e:  # the handler's fault ends its request, never the process
        import traceback  # only a failure needs it: not part of every start
        write_log("trvk application: the handler failed\n" + traceback.format_exc())
        # Answered 500 by the SDK itself; errn and errs still say why, for
        # the test client (trvk relays the answer and leaves them).
        reply = wire.make_reply(event)
        _put_error(reply, errAEEventFailed, "".join(
            traceback.format_exception_only(type(e), e)).strip())
        page = failure_response(request, e, getattr(application, "development", None))
        reply.put(wire.keyDirectObject, wire.typeChar, page.to_bytes())
        return reply, True, False
    reply = wire.make_reply(event)
    if err is not None:
        _put_error(reply, err.code, err.message)
    elif dtype is not None and reply.put(wire.keyDirectObject, dtype, data) != noErr:
        return _too_large(event, data), True, False
    return reply, True, False


def _too_large(event, data):
    write_log("trvk application: refused response: the answer of %d bytes is larger than an "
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
    appName, or a config file; trvk.request.came_through_own_path), for an
    application behind the web server's access rules for its path.
    processes: the processes that serve it under one registration, each
    with its own event loop and workers (trvk.group): past 1, the registered
    process forks them once it listens and supervises them (it serves
    nothing itself), forking again one that crashed. The handler then runs
    in several processes, which share nothing but what they had at the fork.
    max_requests, the idle time and retiring count for the group; a new
    instance (TRVK_NEW_INSTANCE=1) runs as one process.
    streams: offer streamed answers in the registry entry, so that trvk
    relays each part of a handler's Stream or generator as it comes
    (trvk.stream); without it such an answer goes out whole. The
    application also quits (status 0) once
    its registration or runtime folder has vanished, since no request can
    reach it then."""

    def __init__(self, handler, idle_timeout=None, stay_as_new_instance=False, bundle_path=None,
                 frame_timeout=kDefaultFrameTimeout, max_connections=kDefaultMaxConnections,
                 new_instance_wait=kNewInstanceWait,
                 frame_buffer_budget=kDefaultFrameBufferBudget, workers=1, max_requests=None,
                 max_resident_bytes=None, retire_grace=kDefaultRetireGrace,
                 accept_short_body=False, own_path_only=False, processes=1, streams=False):
        self.handler = handler
        self.streams = streams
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
        self.processes = processes
        self._group = None  # in a member of a process group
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
        group = self._group
        return {"requests_served": group.served() if group else self.requests_served,
                "in_progress": loop.in_progress if loop is not None else 0,
                "resident_bytes": resident_bytes(),
                "retiring": bool(loop is not None and loop.retiring),
                "workers": self.workers}

    def _dispatch(self, event):
        reply, served, quit = answer(self.handler, event, self)
        group = self._group
        if group is not None:
            group.note_event(served)
        if served:
            with self._count_lock:
                self.requests_served += 1
                count = self.requests_served
            if group is not None and self.max_requests:
                count = group.served()  # the group's requests together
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
        registration = self._register(script)
        if registration is None:
            return 1
        listener = None
        try:
            listener = self._listen(registration)
            if listener is None or not self._publish(registration):
                return 1
            group = None
            if self._group_size() > 1:
                group = ProcessGroup(self.processes, self.retire_grace, self.idle_timeout)
                if group.run(registration) is None:
                    if group.vanished:
                        print("trvk application: quitting, no request can reach it: %s"
                              % group.vanished, file=sys.stderr)
                    return 1 if group.failed else 0
                self._group = group
            loop = self._make_loop(listener, registration)
            if group is not None:
                group.join(loop)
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

    def _register(self, script):
        """The registration reserved for the bundle this process serves, or
        None (the reason written to standard error)."""
        bundle = choose_bundle_path(self.bundle_path, script)
        if not bundle:
            print("trvk application: cannot tell which bundle to register as", file=sys.stderr)
            return None
        self._new_instance = os.environ.get(kNewInstanceVariable) == "1"
        if (not isinstance(self.processes, int) or self.processes < 1
                or self.processes > kMaxProcesses):
            print("trvk application: processes must be 1 to %d, not %r"
                  % (kMaxProcesses, self.processes), file=sys.stderr)
            return None
        if not isinstance(self.workers, int) or self.workers < 1:
            print("trvk application: workers must be at least 1, not %r" % (self.workers,),
                  file=sys.stderr)
            return None
        registration = Registration()
        version = None
        if _script_version is not None and locate_executable(
                os.path.realpath(bundle)) == os.path.realpath(script):
            version = _script_version
        self.bundle = bundle
        err, why = registration.reserve(bundle, version, processes=self._group_size(),
                                        takes_streams=bool(self.streams))
        if err != noErr:
            print("trvk application: cannot register %s (error %d): %s" % (bundle, err, why),
                  file=sys.stderr)
            return None
        self.registration = registration
        return registration

    def _group_size(self):
        """The processes to serve with: a new instance serves the one request
        that launched it, as one process."""
        if self._new_instance and not self.stay_as_new_instance:
            return 1
        return self.processes

    def _listen(self, registration):
        """The listening socket at the registration's path, or None (the
        reason written to standard error)."""
        err, listener = listen_at(registration.socket_path)
        if err != noErr:
            print("trvk application: cannot listen at %s" % registration.socket_path,
                  file=sys.stderr)
            return None
        return listener

    def _publish(self, registration):
        """Whether the entry that leads callers to the socket is published
        (the reason for a failure written to standard error)."""
        if registration.publish() != noErr:
            print("trvk application: cannot publish the entry for %s" % self.bundle,
                  file=sys.stderr)
            return False
        return True

    def _make_loop(self, listener, registration):
        """The event loop that serves listener under this application's
        options, its registration checked and retired through hooks."""
        idle = self.idle_timeout
        if idle is None and self._new_instance and not self.stay_as_new_instance:
            idle = self.new_instance_wait
        group = self._group
        if group is not None:
            idle = None  # the group keeps the idle time

        def check():
            reason = registration.vanished(with_index=group is None)
            # A deploy replaced the file: the new version takes over once it
            # has registered; until then, and when it fails to start, this
            # instance serves on.
            if (not reason and not registration.runs_current_executable()
                    and registration.newer_version_registered()):
                loop.retire()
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
                         retire_when_idle=True,
                         on_retire=group.tell_group if group else registration.retire,
                         on_withdraw=None if group else registration.withdraw, takes_files=True)
        return loop

def run(handler, **options):
    """Serves requests with handler and ends the process: status 0 after a
    clean end, 1 when it could not register. Options as for Application."""
    sys.exit(Application(handler, **options).run())
