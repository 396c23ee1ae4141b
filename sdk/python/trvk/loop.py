"""The listening socket and its event loop.

One epoll set watches the listening socket and the connections that wait
for something. Each connection carries event frames one after the other:
the loop reads a frame as its bytes arrive (never reserving room for a
length that has not come), hands the decoded event to the dispatcher,
writes the reply, and only then takes that connection's next frame, so a
peer that does not read its replies holds one reply at most.

What a request costs is kept to its system calls: the caller is accepted
and its event read at once (one recv into the loop's own buffer takes the
header and an ordinary event, decoded where it landed; the bytes of a
next frame read along with it wait for the reply to be written), the reply
goes out in one send, and the connection joins the epoll set only when it
must wait (for more of its frame, for its next one or its end, or for room
to write).

A connection is closed, and nothing else happens, when its peer runs as
another user, sends a bad header, a reply frame or a body that does not
decode, takes longer than the frame time-out to send a frame or to take
its reply, or goes away. No bad input ends the loop.

The frames still arriving hold at most the frame buffer budget together:
past it, the connections whose frames would grow further are left unread
(not closed, and their frame time-out stands still) until a frame completes
or a connection closes. The most advanced frame reads on whatever the
budget, so that a frame larger than the budget completes, and so does a
read that finishes its frame (at most kReadChunk).

When every slot is taken and a caller waits in the backlog, the connection
whose peer has sent the least of its frame (and has had kEvictionGrace to
send) is closed to make room, so that peers that trickle cannot hold the
slots until their time-outs.

Every kRegistrationCheckInterval the loop asks check_registration whether
its registration still leads callers here; once it does not, the loop ends
as stop() does. docs/transport.md gives the rules.

With workers, threads run dispatch, each on one event, while the loop goes
on reading, accepting and writing; the replies go back as they are made, in
any order, and a connection's next frame is read only after its reply is
written. The events the workers hold count against the frame budget.

retire() takes the process out of the search for instances (on_retire),
serves whoever still reaches it for retire_grace seconds, then removes its
entry and socket (on_withdraw), takes what reaches the backlog for
kRetireDrain more, and ends once the frames begun and the requests held are
answered.
"""

import _queue
import _socket
import array
import collections
import errno
import fcntl
import os
import select
import socket
import struct
import sys
import termios
import threading
import time

from .codes import ioErr, noErr
from .stream import send_stream, start_stream
from .wire import (close_files, decode_body, encode_frame, encode_frame_with_files,
                   kEventHeaderSize, kFrameHeaderSize, kKindEvent, kMagic, kMaxFrameBody,
                   kMaxFrameFiles, kVersion, kVersionFiles, parse_frame_header)

# Callers wait in the kernel's queue while the connection limit is reached.
kListenBacklog = 128
# The default limits of a listener; an application may choose others.
kDefaultFrameTimeout = 10.0
kDefaultMaxConnections = 64
# What the frames still arriving may hold together, by default. The loop
# handles one frame at a time, so buffering more at once completes none of
# them sooner; 64 MiB lets each of the 64 connections bring a 1 MiB post at
# once, while larger uploads are read one after the other.
kDefaultFrameBufferBudget = 64 << 20
# The most read from a connection at once, so that a frame buffer grows by
# what arrived rather than by what its header claims.
kReadChunk = 1 << 20
# A connection at the start of a frame is read with one recv of up to this
# many bytes into the loop's own buffer: the header and an ordinary event
# together, decoded where they landed. Only what is left over (a frame not
# yet complete, or bytes of the next one) is kept in the connection, and
# counts against the budget; the read is made only while the budget has
# room for all of it.
kFirstRead = 64 << 10
# A connection this young (since it was accepted or last answered) is not
# closed to make room: a caller writes its event right after connecting.
kEvictionGrace = 0.1
# The pause before accepting again when the process is out of descriptors
# or memory, so that a full table does not spin the loop.
kAcceptPause = 0.1
# accept() errors that say the process, not the caller, is short of something.
_kShortOf = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
# How often the loop checks that its registration still names it: a few
# stat calls every two seconds, so that an application whose runtime folder
# was deleted quits within seconds.
kRegistrationCheckInterval = 2.0
# How long the loop still writes the replies in hand once its registration
# has vanished.
kVanishedWindDown = 5.0
# How long a retiring loop still serves the callers that found its entry
# just before it left the search: a caller connects a moment after.
kDefaultRetireGrace = 3.0
# After the grace the socket is gone; the loop still takes what reached the
# backlog for this long, a connect that found the socket just before.
kRetireDrain = 0.2

# With workers: the handler's running time past which an event goes to a
# worker rather than being answered in the loop. The hand-off (a queue, a
# worker woken, the loop woken for the reply) costs the loop more than a
# fast handler runs, and the workers share one interpreter besides.
kWorkerHandOffWorth = 100e-6
# What a loop takes a handler it has not timed to run: slow, so that its
# events go to the workers until some twenty have shown it fast.
kUntimedHandler = 1e-3


def next_handler_time(average, took):
    """The handler's recent running time: average with took weighing an eighth."""
    return average + (took - average) / 8


def hand_to_worker(handler_time):
    """Whether an event goes to a worker: the handler's recent running time is
    kWorkerHandOffWorth or more. Otherwise the loop answers it itself, and
    workers never make a fast handler slower."""
    return handler_time >= kWorkerHandOffWorth


# Where a retiring loop stands.
_IN_SERVICE, _GRACE, _DRAIN, _CLOSING = range(4)

_ucred = struct.Struct("iII")  # pid, uid, gid
_frame_header = struct.Struct(">4sHHI")  # as wire reads it
_IN = select.EPOLLIN
_OUT = select.EPOLLOUT
# A connection's registration is disarmed by the report it gives, so that
# one closed right after it (the peer's close, once the reply is out) leaves
# the poll set as its descriptor is closed, without an epoll_ctl of its own.
_ONESHOT = select.EPOLLONESHOT
# Every call on a connection is non-blocking by its flags, so an accepted
# socket needs no mode of its own; no write raises SIGPIPE. The flags are
# plain ints: socket's are enum members, and every "&" with one made a
# new member through four calls of enum's.
_DONTWAIT = int(socket.MSG_DONTWAIT)
_SEND_FLAGS = int(socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
# A loop that takes frames of version 2 reads with room for one descriptor
# more than a frame may bring, so that too many show as MSG_CTRUNC or as
# one too many, never unseen; each arrives close-on-exec.
_RECV_FILE_FLAGS = int(socket.MSG_DONTWAIT | socket.MSG_CMSG_CLOEXEC)
_kControlSpace = socket.CMSG_SPACE(kMaxFrameFiles * 4)
_SOL_SOCKET = int(socket.SOL_SOCKET)
_SCM_RIGHTS = int(socket.SCM_RIGHTS)
_SO_PEERCRED = int(socket.SO_PEERCRED)
_MSG_CTRUNC = int(socket.MSG_CTRUNC)
_AF_UNIX = int(socket.AF_UNIX)
_SOCK_STREAM = int(socket.SOCK_STREAM)
_ucred_size = _ucred.size
_ucred_unpack = _ucred.unpack


def _received_files(ancdata, flags, into):
    """Appends the descriptors that came in ancdata to into; False when the
    message was cut (MSG_CTRUNC) or brought something else besides."""
    ok = not flags & _MSG_CTRUNC
    for level, kind, data in ancdata:
        whole = len(data) - len(data) % 4
        if level == _SOL_SOCKET and kind == _SCM_RIGHTS:
            into.extend(array.array("i", data[:whole]))
        else:
            ok = False
    return ok


def peer_uid(sock):
    """The effective user id of the process at the other end, or None."""
    try:
        data = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _ucred.size)
    except OSError:
        return None
    if len(data) != _ucred.size:
        return None
    return _ucred.unpack(data)[1]


def listen_at(path):
    """(err, socket): removes what a dead process left at path, then binds,
    restricts the socket file to the user and listens."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    except OSError:
        return ioErr, None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(path)
        os.chmod(path, 0o600)
        sock.listen(kListenBacklog)
        sock.setblocking(False)
    except OSError:
        sock.close()
        return ioErr, None
    return noErr, sock


# The budget's leader is not known yet (None: there is none).
_UNKNOWN = object()


class _Connection:
    __slots__ = ("sock", "fd", "mask", "registered", "buffer", "need", "body_length", "kind", "out",
                 "deadline", "reading", "paused_at", "frame_since", "busy", "pending",
                 "version", "files", "out_files", "kept")

    def __init__(self, sock, fd, now, frame_timeout):
        self.sock = sock
        self.fd = fd
        self.mask = 0  # what the poll set watches it for; 0: nothing (or disarmed)
        self.registered = False  # in the poll set, armed or not
        self.busy = 0  # the bytes of the event a worker holds; 0 when none
        self.deadline = now + frame_timeout
        self.out = None
        self.paused_at = None  # held back by the budget since, out of the poll set
        # Bytes read past the frame in hand (a peer that sends its next
        # event before taking this reply): a memoryview, taken up once the
        # reply is written.
        self.pending = None
        self.buffer = bytearray()
        self.expect_frame(now)
        self.version = kVersion
        # The descriptors that came with the frame being read, and those to
        # go with the reply's first byte.
        self.files = []
        self.out_files = []
        # The last reply's memory files, kept until the peer hangs up or its
        # next frame is complete. The peer drops its own references as it
        # exits, and whoever drops a file's last one frees its pages (some
        # 30 ms per 100 MB): better here, after the answer is out, than in
        # the exit a web server waits for.
        self.kept = []

    def expect_frame(self, now):
        if self.buffer:
            self.buffer = bytearray()
        self.need = kFrameHeaderSize
        self.body_length = -1
        self.kind = 0
        self.reading = True
        self.frame_since = now

    def remaining(self):
        return self.need - len(self.buffer)

    def sent_so_far(self):
        """The bytes of its frame the peer has sent: those read, and those
        waiting in the socket (a connection held back has read little of a
        frame that may be there in full)."""
        try:
            waiting = struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            waiting = 0
        pending = len(self.pending) if self.pending is not None else 0
        return len(self.buffer) + pending + max(0, waiting)


def _encode_plain(reply):
    err, frame = encode_frame(reply)
    return err, frame, []


class EventLoop:
    """Serves the events that arrive at a listening socket.

    dispatch(event) answers one decoded event with (reply Event, stop): stop
    ends the loop once that reply is written. The loop also ends after
    idle_timeout seconds without an event, when that is not None, and when
    check_registration (called every kRegistrationCheckInterval) returns a
    reason: no caller can reach the process any more. The reason then goes
    to standard error and is kept as vanished.

    clock() gives the time in seconds that every time-out, grace and idle
    time is measured on (time.monotonic). A test hands in a clock of its
    own and, having moved it on, calls wake() so that the loop looks at the
    time again."""

    def __init__(self, listener, dispatch, frame_timeout=kDefaultFrameTimeout,
                 max_connections=kDefaultMaxConnections, idle_timeout=None,
                 frame_buffer_budget=kDefaultFrameBufferBudget, check_registration=None,
                 workers=0, answer_in_loop=None, retire_grace=kDefaultRetireGrace,
                 retire_when_idle=False, on_retire=None, on_withdraw=None, takes_files=False,
                 clock=time.monotonic):
        self.listener = listener
        self._clock = clock
        self.dispatch = dispatch
        self.frame_timeout = frame_timeout
        self.max_connections = max(1, max_connections)
        self.idle_timeout = idle_timeout
        self.frame_buffer_budget = max(0, frame_buffer_budget)
        self.check_registration = check_registration
        # Frames of version 2, with large values in memory files beside them.
        self.takes_files = takes_files
        self._encode = encode_frame_with_files if takes_files else _encode_plain
        self.vanished = ""
        self._poll = select.epoll()
        self._connections = {}  # by descriptor
        self._accepting = False
        self._stopping = False
        self._uid = os.geteuid()
        self._held = 0  # what the buffers of incomplete frames hold
        self._leader = _UNKNOWN
        self._paused = set()
        self._room_at = None  # when full: when a connection may give way
        self._accept_paused_until = None  # after running out of descriptors
        self.workers = max(0, workers)
        self.answer_in_loop = answer_in_loop
        self.retire_grace = retire_grace
        self.retire_when_idle = retire_when_idle
        self.on_retire = on_retire
        self.on_withdraw = on_withdraw
        self._retire_asked = False
        self._retirement = _IN_SERVICE
        self._phase_ends = None
        self._busy_held = 0  # what the events in the workers' hands hold
        # The handler's recent running time, on time.perf_counter whatever
        # the loop's clock (hand_to_worker).
        self._handler_time = kUntimedHandler
        self.in_progress = 0
        self._jobs = _queue.SimpleQueue()  # queue.SimpleQueue, without the rest of queue
        self._done = collections.deque()
        self._resume = collections.deque()  # connections with bytes read ahead
        self._threads = []
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        # The first read of every frame lands here (kFirstRead); the loop
        # alone reads, so one buffer serves every connection.
        self._first = bytearray(kFirstRead)
        self._first_view = memoryview(self._first)
        self._first_buffers = (self._first_view,)

    @property
    def retiring(self):
        return self._retire_asked

    def retire(self):
        """Retires the loop as the module says; from any thread."""
        self._retire_asked = True
        self._wake()

    def wake(self):
        """Has the loop look at its clock again; from any thread."""
        self._wake()

    def _wake(self):
        try:
            self._wake_w.send(b"\0")
        except OSError:
            pass  # full: the loop wakes anyway

    def _work(self):
        while True:
            job = self._jobs.get()
            if job is None:
                return
            conn, event = job
            began = time.perf_counter()
            streamed = False
            try:
                reply, stop = self.dispatch(event)
                streamed = getattr(reply, "stream", None) is not None
                err, frame, files = (noErr, b"", []) if streamed else self._encode(reply)
            except Exception as e:  # the dispatcher catches the handler's; anything else ends one request
                print("trvk application: %s" % e, file=sys.stderr)
                err, frame, stop, files = ioErr, None, False, []
            del event
            took = time.perf_counter() - began
            if streamed and err == noErr and not send_stream(conn.sock, reply, self.frame_timeout):
                frame = None  # the caller has gone: the connection closes
            self._done.append((conn, frame if err == noErr else None, stop, files, took))
            self._wake()

    def _retire_step(self, now):
        """Moves the retirement on: into the grace, then the drain, then closing."""
        if self._retirement == _IN_SERVICE and self._retire_asked and not self._stopping:
            if self.on_retire is not None:
                self.on_retire()
            self._retirement = _GRACE
            self._phase_ends = now + self.retire_grace
        if self._retirement == _GRACE and now >= self._phase_ends:
            if self.on_withdraw is not None:
                self.on_withdraw()
            self._retirement = _DRAIN
            self._phase_ends = now + kRetireDrain
        if self._retirement == _DRAIN and now >= self._phase_ends:
            self._retirement = _CLOSING
            self._set_accepting(False)
            self._phase_ends = None
        if self._retirement == _CLOSING:
            # Between frames: nothing more comes; a frame begun is answered.
            for conn in [c for c in self._connections.values()
                         if c.out is None and not c.busy and not c.buffer and c.pending is None]:
                self._close(conn)

    def run(self):
        """Serves until asked to stop or idle; the replies already made are
        written first. Returns noErr."""
        self._set_accepting(True)
        wake_fd = self._wake_r.fileno()
        self._poll.register(wake_fd, _IN)
        for _ in range(self.workers):
            thread = threading.Thread(target=self._work, daemon=True)
            thread.start()
            self._threads.append(thread)
        monotonic = self._clock
        poll = self._poll.poll
        connections = self._connections
        listener_fd = self.listener.fileno()
        last_event = monotonic()
        next_check = last_event + kRegistrationCheckInterval
        wind_down_by = None
        try:
            while not ((self._stopping or self._retirement == _CLOSING) and not connections):
                now = monotonic()
                if wind_down_by is not None and now >= wind_down_by:
                    break
                if self._retire_asked or self._retirement != _IN_SERVICE:
                    self._retire_step(now)
                    if self._retirement == _CLOSING and not connections:
                        break
                if (self.check_registration is not None and not self._stopping
                        and self._retirement == _IN_SERVICE and now >= next_check):
                    next_check = now + kRegistrationCheckInterval
                    reason = self.check_registration()
                    if reason:
                        self.vanished = reason
                        print("trvk application: quitting, no request can reach it: %s" % reason,
                              file=sys.stderr)
                        wind_down_by = now + kVanishedWindDown
                        self.stop()
                        continue
                wait = None
                if (self.idle_timeout is not None and not self._stopping
                        and self._retirement == _IN_SERVICE):
                    wait = last_event + self.idle_timeout
                    if now >= wait and not self.in_progress:
                        if self.retire_when_idle:
                            self._retire_asked = True
                        else:
                            self.stop()
                        continue
                if (self._accepting and self._accept_paused_until is None
                        and len(connections) < self.max_connections and not self._stopping
                        and self._retirement != _CLOSING):
                    self._room_at = None  # what _update_accepting would find
                else:
                    self._update_accepting(now)
                for at in (wind_down_by, self._room_at, self._phase_ends,
                           next_check if self.check_registration is not None
                           and not self._stopping else None):
                    if at is not None and (wait is None or at < wait):
                        wait = at
                # The soonest time-out; none is looked for until it is due.
                due = None
                for conn in connections.values():
                    if conn.paused_at is None and not conn.busy and (
                            due is None or conn.deadline < due):
                        due = conn.deadline
                if due is not None and (wait is None or due < wait):
                    wait = due
                for fd, mask in poll(-1 if wait is None else max(0.0, wait - now)):
                    if fd == listener_fd:
                        if (self._accepting and self._retirement != _CLOSING
                                and self._accept()):
                            last_event = monotonic()
                        continue
                    if fd == wake_fd:
                        try:
                            self._wake_r.recv(4096)
                        except OSError:
                            pass
                        continue
                    conn = connections.get(fd)
                    if conn is None or not conn.mask:
                        continue  # closed or left unwatched earlier in this round
                    armed = conn.mask
                    conn.mask = 0  # the report disarmed it
                    # As the poll reports them: a hang-up or an error makes
                    # a connection both readable and writable.
                    if mask & ~_IN and conn.out is not None:
                        self._write(conn)
                    elif (mask & ~_OUT and conn.reading and conn.paused_at is None
                          and not self._stopping):
                        if self._read(conn):
                            last_event = monotonic()
                    else:
                        self._watch(conn, armed)
                while self._done:
                    self._finish(*self._done.popleft())
                    last_event = monotonic()
                while self._resume:
                    conn = self._resume.popleft()
                    if (connections.get(conn.fd) is conn and conn.pending is not None
                            and conn.reading and not self._stopping and self._read(conn)):
                        last_event = monotonic()
                # A connection let read again in this round, its clock moved
                # on by the time it was held, is looked at in the next.
                if due is not None:
                    now = monotonic()
                    if now >= due:
                        self._expire(now)
        finally:
            for conn in list(self._connections.values()):
                self._close(conn)
            self._set_accepting(False)
            for _ in self._threads:
                self._jobs.put(None)
            for thread in self._threads:
                thread.join()
            self._poll.close()
            self._wake_r.close()
            self._wake_w.close()
        return noErr

    def stop(self):
        """Ends the loop once the replies in hand are written: no further
        peer is served, not even one whose event has already arrived."""
        self._stopping = True
        self._set_accepting(False)
        for conn in [c for c in self._connections.values() if c.out is None and not c.busy]:
            self._close(conn)

    # --- connections --------------------------------------------------------

    def _watch(self, conn, mask):
        """Has the poll set watch conn for mask, once (0: not at all)."""
        if conn.mask == mask:
            return
        if mask:
            if conn.registered:
                self._poll.modify(conn.fd, mask | _ONESHOT)
            else:
                self._poll.register(conn.fd, mask | _ONESHOT)
                conn.registered = True
        elif conn.registered:
            # Armed: out of the set, or it would report while the
            # connection waits for no event of its own.
            self._poll.unregister(conn.fd)
            conn.registered = False
        conn.mask = mask

    def _set_accepting(self, on):
        if on and not self._accepting:
            self._poll.register(self.listener.fileno(), _IN)
        elif not on and self._accepting:
            self._poll.unregister(self.listener.fileno())
        self._accepting = on

    def _update_accepting(self, now):
        """Watches the listener while a waiting caller could have a slot: a
        free one, or one a connection may give way."""
        self._room_at = None
        if self._stopping or self._retirement == _CLOSING:
            return
        if self._accept_paused_until is not None:
            if now < self._accept_paused_until:
                self._set_accepting(False)
                self._room_at = self._accept_paused_until
                return
            self._accept_paused_until = None
        if len(self._connections) < self.max_connections:
            self._set_accepting(True)
            return
        first = None
        leader = self._leader_now()
        for conn in self._connections.values():
            if conn.out is None and not conn.busy and conn is not leader:
                at = conn.frame_since + kEvictionGrace
                first = at if first is None else min(first, at)
        self._set_accepting(first is not None and first <= now)
        if first is not None and first > now:
            self._room_at = first

    def _victim(self, now):
        """The connection to close for a waiting caller: of those that may
        give way and have had their grace, the one whose peer sent the
        fewest bytes of its frame, the oldest of equals; None when none."""
        best = None
        leader = self._leader_now()
        for conn in self._connections.values():
            if (conn.out is not None or conn.busy or conn is leader
                    or conn.frame_since + kEvictionGrace > now):
                continue
            rank = (conn.sent_so_far(), conn.frame_since)
            if best is None or rank < best[0]:
                best = (rank, conn)
        return None if best is None else best[1]

    def _accept(self):
        """Accepts one waiting caller and reads its event at once (a caller
        sends it right after connecting: that saves a round through the
        poll); True when the event was answered. The listener stays in the
        poll set while others wait, so each comes in its own round."""
        now = self._clock()
        victim = None
        if len(self._connections) >= self.max_connections:
            victim = self._victim(now)
            if victim is None:
                return False
        try:
            # What socket.accept() calls: the descriptor alone, made into a
            # socket object below without accept()'s enum conversions.
            fd, _ = self.listener._accept()
        except (BlockingIOError, InterruptedError):
            return False
        except OSError as e:
            # Out of descriptors, or the caller gave up before we got to
            # it: the listener itself is fine.
            print("trvk application: accept: %s" % os.strerror(e.errno), file=sys.stderr)
            if e.errno in _kShortOf:
                self._accept_paused_until = now + kAcceptPause
            return False
        try:
            sock = _socket.socket(_AF_UNIX, _SOCK_STREAM, 0, fd)
        except OSError:
            os.close(fd)
            return False
        # peer_uid(sock), without the call
        try:
            uid = _ucred_unpack(sock.getsockopt(_SOL_SOCKET, _SO_PEERCRED, _ucred_size))[1]
        except (OSError, struct.error):
            uid = None
        if uid != self._uid:
            sock.close()
            return False
        if victim is not None:
            self._close(victim)
        conn = _Connection(sock, fd, now, self.frame_timeout)
        self._connections[fd] = conn
        if self._stopping:
            self._watch(conn, _IN)
            return False
        return self._read(conn)

    def _close(self, conn):
        conn.out = None
        if self._connections.get(conn.fd) is conn:
            del self._connections[conn.fd]
            # A disarmed registration goes with the descriptor; an armed
            # one could still report until then.
            if conn.mask:
                self._poll.unregister(conn.fd)
                conn.mask = 0
            conn.registered = False
            self._paused.discard(conn)
        # The descriptors a peer brought go before the connection does: once
        # it sees the connection closed, none of them is held here.
        if conn.files:
            close_files(conn.files)
        if conn.out_files:
            close_files(conn.out_files)
        if conn.kept:
            close_files(conn.kept)
        conn.sock.close()
        if conn.pending is not None:
            self._held -= len(conn.pending)
            conn.pending = None
        # _release(conn), without the calls when there is nothing to free
        if conn.buffer or conn is self._leader or self._paused:
            self._release(conn)

    def _expire(self, now):
        for conn in [c for c in self._connections.values()
                     if c.paused_at is None and not c.busy and c.deadline <= now]:
            self._close(conn)

    # --- the frame budget ---------------------------------------------------

    def _leader_now(self):
        """The incomplete frame that reads whatever the budget: the most
        advanced one. Once the budget is spent only it grows, so it stays
        the most advanced until it completes or goes; only then is another
        chosen (and, if held back, let read)."""
        if self._leader is _UNKNOWN:
            best = None
            for conn in self._connections.values():
                if conn.reading and conn.body_length >= 0 and conn.remaining() > kReadChunk:
                    if best is None or len(conn.buffer) > len(best.buffer):
                        best = conn
            self._leader = best
        return self._leader

    def _may_read(self, conn, want):
        # The leading frame reads past the budget only while no worker holds
        # an event, so that the workers cannot each hold one larger than it.
        return (conn.remaining() <= kReadChunk or self._held + want <= self.frame_buffer_budget
                or (not self._busy_held and conn is self._leader_now()))

    def _pause(self, conn):
        conn.paused_at = self._clock()
        self._paused.add(conn)
        self._watch(conn, 0)

    def _release(self, conn):
        """conn's buffer no longer counts: its frame completed, or it went.
        The connections held back may read again."""
        self._held -= len(conn.buffer)
        conn.buffer = bytearray()
        if conn is self._leader:
            self._leader = _UNKNOWN
        self._release_paused()

    def _release_paused(self):
        """Lets the connections held back read again, as far as the budget
        allows."""
        if not self._paused:
            return
        now = self._clock()
        for other in sorted(self._paused, key=lambda c: len(c.buffer), reverse=True):
            if self._may_read(other, min(other.remaining(), kReadChunk)):
                self._paused.discard(other)
                other.deadline += now - other.paused_at
                other.paused_at = None
                self._watch(other, _IN)

    # --- reading and answering ----------------------------------------------

    def _read(self, conn):
        """Reads what has arrived, up to kReadChunk in one round so that a
        large frame does not keep the other peers waiting; True when a whole
        event was answered."""
        if conn.pending is not None:
            # Bytes read ahead with the last frame come before the socket's.
            data, conn.pending = conn.pending, None
            self._held -= len(data)
            return self._take(conn, data, len(data))
        if (conn.body_length < 0 and not conn.buffer
                and self._held + kFirstRead <= self.frame_buffer_budget):
            ancdata, flags = None, 0
            try:
                if self.takes_files:
                    n, ancdata, flags, _ = conn.sock.recvmsg_into(
                        self._first_buffers, _kControlSpace, _RECV_FILE_FLAGS)
                else:
                    n = conn.sock.recv_into(self._first, kFirstRead, _DONTWAIT)
            except OSError as error:
                return self._read_failed(conn, error)
            if ancdata or flags & _MSG_CTRUNC:
                if not self._took_files(conn, ancdata, flags):
                    return False
                return self._take(conn, self._first_view, n, bool(ancdata))
            if not n:
                self._close(conn)  # gone, between frames
                return False
            return self._take(conn, self._first_view, n)
        budget = kReadChunk
        while budget > 0:
            want = min(conn.remaining(), budget)
            if not self._may_read(conn, want):
                self._pause(conn)
                return False
            try:
                if self.takes_files:
                    chunk, ancdata, flags, _ = conn.sock.recvmsg(want, _kControlSpace,
                                                                 _RECV_FILE_FLAGS)
                    if ((ancdata or flags & _MSG_CTRUNC)
                            and not self._took_files(conn, ancdata, flags)):
                        return False
                else:
                    chunk = conn.sock.recv(want, _DONTWAIT)
            except OSError as error:
                return self._read_failed(conn, error)
            if not chunk:
                self._close(conn)  # gone, between frames or in the middle of one
                return False
            budget -= len(chunk)
            conn.buffer += chunk
            self._held += len(chunk)
            if len(conn.buffer) < conn.need:
                continue
            if conn.body_length < 0:
                err, version, kind, length = parse_frame_header(conn.buffer, self.takes_files)
                # An application takes events only; a reply sent to it is wrong.
                if err != noErr or kind != kKindEvent:
                    self._close(conn)
                    return False
                conn.version = version
                conn.kind = kind
                conn.body_length = length
                conn.need = kFrameHeaderSize + length
                if self._leader is None:
                    self._leader = _UNKNOWN  # a frame that may lead now
                continue
            if conn.kept:
                close_files(conn.kept)
            err, event = decode_body(conn.kind, memoryview(conn.buffer)[kFrameHeaderSize:],
                                     conn.version, conn.files)
            if err != noErr:
                self._close(conn)
                return False
            conn.reading = False  # no longer a frame in the budget's eyes
            self._release(conn)
            self._answer(conn, event)
            return True
        self._watch(conn, _IN)
        return False

    def _read_failed(self, conn, error):
        """After a read of conn raised error: nothing to read yet (or a
        signal) watches conn again, anything else closes it. Returns False."""
        if isinstance(error, (BlockingIOError, InterruptedError)):
            self._watch(conn, _IN)
        else:
            self._close(conn)
        return False

    def _took_files(self, conn, ancdata, flags):
        """Takes the descriptors that came with a read into conn.files; on
        a cut message or too many, closes conn (and every one of them) and
        returns False."""
        if _received_files(ancdata, flags, conn.files) and len(conn.files) <= kMaxFrameFiles:
            return True
        self._close(conn)
        return False

    def _take(self, conn, view, n, with_files=False):
        """Takes the first n bytes of view, the start of conn's next frame:
        a whole frame is decoded from where it lies and answered (what
        follows it waits in conn.pending for the reply to be written);
        less is kept in conn's buffer to be read on. True when an event was
        answered. with_files: descriptors came in this read, so it must not
        run past the frame (they could be the next frame's)."""
        if n >= kFrameHeaderSize:
            # parse_frame_header's checks, on the header where it lies; an
            # application takes events only.
            magic, version, kind, length = _frame_header.unpack_from(view, 0)
            if (magic != kMagic or kind != kKindEvent
                    or not (version == kVersion or (version == kVersionFiles and self.takes_files))
                    or length < kEventHeaderSize or length > kMaxFrameBody):
                self._close(conn)
                return False
            total = kFrameHeaderSize + length
            if with_files and n > total:
                self._close(conn)
                return False
            conn.version = version
            conn.kind = kind
            conn.body_length = length
            conn.need = total
            if n >= total:
                if conn.kept:
                    close_files(conn.kept)
                err, event = decode_body(kind, view[kFrameHeaderSize:total], version, conn.files)
                if err != noErr:
                    self._close(conn)
                    return False
                if n > total:
                    rest = view[total:n]
                    # The loop's own buffer is read into again: keep a copy.
                    conn.pending = memoryview(bytes(rest)) if view is self._first_view else rest
                    self._held += n - total
                conn.reading = False
                self._answer(conn, event)
                return True
            if self._leader is None:
                self._leader = _UNKNOWN  # a frame that may lead now
        conn.buffer = bytearray(view[:n])
        self._held += n
        self._watch(conn, _IN)
        return False

    def _answer(self, conn, event):
        # The events the loop answers whatever their time do not tell the
        # handler's.
        timed = bool(self._threads) and not (self.answer_in_loop is not None
                                             and self.answer_in_loop(event))
        if timed and hand_to_worker(self._handler_time):
            size = conn.need
            conn.busy = size
            conn.reading = False
            self._held += size
            self._busy_held += size
            self.in_progress += 1
            self._watch(conn, 0)
            self._jobs.put((conn, event))
            return
        others = len(self._connections) > 1
        if others:
            started = self._clock()
        if timed:
            began = time.perf_counter()
        reply, stop = self.dispatch(event)
        del event
        if timed:
            self._handler_time = next_handler_time(self._handler_time,
                                                   time.perf_counter() - began)
        if others:
            # Time in the handler does not count against the other peers (a
            # paused one's clock stands still anyway).
            spent = self._clock() - started
            for other in self._connections.values():
                if other is not conn and other.paused_at is None:
                    other.deadline += spent
        if getattr(reply, "stream", None) is not None:
            self._stream_apart(conn, reply, stop)
            return
        err, frame, files = self._encode(reply)
        if err != noErr:
            # The dispatcher builds its replies within the limits; should one
            # still not encode, the caller learns nothing from a hang.
            self._close(conn)
            if stop:
                self.stop()
            return
        conn.reading = False
        self._send(conn, frame, files)
        if stop:
            self.stop()  # once written; a reply still going out is finished first

    def _stream_apart(self, conn, reply, stop):
        """A streamed answer the loop's handler made: its parts go out from
        a thread of their own (trvk.stream), conn held meanwhile as a
        worker's is, and then taken back as a worker's reply is."""
        conn.busy = 1
        conn.reading = False
        self._held += 1
        self._busy_held += 1
        self.in_progress += 1
        self._watch(conn, 0)

        def done(sent):
            self._done.append((conn, b"" if sent else None, stop, [], self._handler_time))
            self._wake()
        start_stream(conn.sock, reply, self.frame_timeout, done)

    def _finish(self, conn, frame, stop, files, took):
        """A worker's reply to conn: written as the others are."""
        self.in_progress -= 1
        self._handler_time = next_handler_time(self._handler_time, took)
        self._held -= conn.busy
        self._busy_held -= conn.busy
        conn.busy = 0
        if self._connections.get(conn.fd) is not conn:
            close_files(files)
            if stop:
                self.stop()
            self._release_paused()
            return  # closed meanwhile
        if frame is None:
            close_files(files)
            self._close(conn)
            if stop:
                self.stop()
            return
        self._send(conn, frame, files)
        if stop:
            self.stop()
        self._release_paused()

    def _send_files(self, conn, data):
        """Sends from data with conn.out_files attached (they go with the
        first byte sent, and are closed here then); the bytes sent."""
        sent = conn.sock.sendmsg((data,), ((_SOL_SOCKET, _SCM_RIGHTS,
                                            array.array("i", conn.out_files)),), _SEND_FLAGS)
        if sent > 0:
            # In flight: the peer holds them now, and this process until the
            # connection ends or its next frame comes.
            conn.kept.extend(conn.out_files)
            conn.out_files = []
        return sent

    def _send(self, conn, frame, files=()):
        """Writes a reply: in one call when the socket takes it all, else
        the rest as the socket drains. files: descriptors to go with the
        reply's first byte; closed once sent, or with conn."""
        try:
            if files:
                conn.out_files = files
                sent = self._send_files(conn, frame)
            else:
                sent = conn.sock.send(frame, _SEND_FLAGS)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError:
            self._close(conn)  # the peer left before its reply was written
            return
        now = self._clock()
        conn.deadline = now + self.frame_timeout
        if sent < len(frame):
            conn.out = memoryview(frame)[sent:]
            self._watch(conn, _OUT)
            return
        self._written(conn, now)

    def _write(self, conn):
        try:
            if conn.out_files:
                sent = self._send_files(conn, conn.out)
            else:
                sent = conn.sock.send(conn.out, _SEND_FLAGS)
        except (BlockingIOError, InterruptedError):
            self._watch(conn, _OUT)
            return
        except OSError:
            self._close(conn)  # the peer left before its reply was written
            return
        conn.out = conn.out[sent:]
        now = self._clock()
        conn.deadline = now + self.frame_timeout
        if not conn.out:
            self._written(conn, now)
        else:
            self._watch(conn, _OUT)

    def _written(self, conn, now):
        """conn's reply is out: its next frame may come."""
        conn.out = None
        if self._stopping:
            self._close(conn)
            return
        conn.expect_frame(now)
        self._watch(conn, _IN)
        if conn.pending is not None:
            self._resume.append(conn)  # already read: the poll will not report it
