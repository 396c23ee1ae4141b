"""The event loop over a real listening socket: what it serves, what it
drops, and that nothing a peer sends ends it."""

import errno
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from trvk import wire  # noqa: E402
from trvk.codes import noErr  # noqa: E402
from trvk.loop import (EventLoop, hand_to_worker, kEvictionGrace, kUntimedHandler,  # noqa: E402
                       listen_at, next_handler_time, peer_uid)

# How long a test waits for something that should happen at once; only a
# broken loop ever waits this long.
kPatience = 10.0


def event_frame(return_id, text=b"hi", event_id=b"sdoc", kind=wire.kKindEvent):
    event = wire.Event(kind, wire.kRequestClass, event_id, return_id)
    event.put(b"kfor", b"TEXT", text)
    return wire.encode_frame(event)[1]


def read_frame(sock):
    """The decoded frame the loop sent, or None when it closed instead."""
    data = b""
    sock.settimeout(kPatience)
    while True:
        need = 12 if len(data) < 12 else 12 + struct.unpack(">I", data[8:12])[0]
        if len(data) == need:
            return wire.decode_frame(data)[1]
        chunk = sock.recv(need - len(data))
        if not chunk:
            return None
        data += chunk


def closed_by_peer(sock):
    sock.settimeout(kPatience)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def closed_within(sock, seconds):
    """Whether the other end closes sock within seconds (sending nothing)."""
    readable, _, _ = select.select([sock], [], [], seconds)
    if not readable:
        return False
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def wait_until(condition, what):
    deadline = time.monotonic() + kPatience
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited in vain: " + what)
        time.sleep(0.005)


class FakeClock:
    """The loop's clock, standing still until a test moves it on; reads
    counts the loop's looks at it."""

    def __init__(self):
        self.now = 1000.0
        self.reads = 0
        self.loop = None

    def __call__(self):
        now = self.now  # taken before the count: a look counted saw this time
        self.reads += 1
        return now

    def advance(self, seconds):
        self.now += seconds
        self.loop.wake()

    def looked_again(self):
        """Waits until the loop has looked at the clock since this call: what
        it did before then was timed before any later advance."""
        seen = self.reads
        wait_until(lambda: self.reads > seen, "the loop to look at its clock")


class ShortOfDescriptors:
    """A listener whose accept fails with EMFILE for its first seconds, as a
    process out of descriptors sees it; counts the refused tries."""

    def __init__(self, listener, seconds):
        self._listener = listener
        self._until = time.monotonic() + seconds
        self.refused = 0

    def fileno(self):
        return self._listener.fileno()

    def _accept(self):  # what the loop calls: (descriptor, address)
        if time.monotonic() < self._until:
            self.refused += 1
            raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        return self._listener._accept()

    def __getattr__(self, name):
        return getattr(self._listener, name)


class LoopFixture(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.path = self.top + "/app.sock"
        self.events = []

    def start(self, handler_delay=0.0, clock=None, **options):
        """Runs a loop whose handler echoes the query back as '----'; the
        query "quit" stops it. With a FakeClock the handler's delay moves
        that clock on instead of taking time."""
        err, self.listener = listen_at(self.path)
        self.assertEqual(err, noErr)
        if clock is not None:
            options["clock"] = clock

        def dispatch(event):
            self.events.append(event)
            if handler_delay and clock is not None:
                clock.now += handler_delay
            elif handler_delay:
                time.sleep(handler_delay)
            reply = wire.make_reply(event)
            text = event.param(b"kfor").data
            reply.put(b"----", b"TEXT", text)
            return reply, text == b"quit"

        self.loop = EventLoop(self.listener, dispatch, **options)
        if clock is not None:
            clock.loop = self.loop
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        self.addCleanup(self.finish)

    def finish(self):
        if self.thread.is_alive():
            with self.connect() as sock:
                self.ask(sock, 1, b"quit")
            self.thread.join(kPatience)
        self.listener.close()

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(kPatience)
        sock.connect(self.path)
        return sock

    def ask(self, sock, return_id, text=b"hi"):
        sock.sendall(event_frame(return_id, text))
        return read_frame(sock)

    def assert_serves(self):
        with self.connect() as sock:
            reply = self.ask(sock, 77, b"still here")
        self.assertIsNotNone(reply, "the loop goes on serving")
        self.assertEqual(reply.param(b"----").data, b"still here")


class Serving(LoopFixture):
    def test_socket_file_is_the_users_alone(self):
        open(self.path, "w").close()  # a leftover of a dead process
        self.start()
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)
        self.assert_serves()

    def test_events_one_after_the_other_on_one_connection(self):
        self.start()
        with self.connect() as sock:
            for return_id in (1, -2, 300):
                reply = self.ask(sock, return_id, b"n%d" % return_id)
                self.assertEqual((reply.kind, reply.return_id, reply.param(b"----").data),
                                 (wire.kKindReply, return_id, b"n%d" % return_id))

    def test_frames_sent_ahead_of_their_replies(self):
        # A peer may send its next events before it reads a reply: each is
        # answered in its turn, however the bytes fall into reads, and the
        # start of a frame read along with another is not lost.
        small = [event_frame(i, b"n%d" % i) for i in range(1, 6)]
        large = event_frame(6, b"L" * 200000)  # more than one read takes
        cases = [
            ("five whole frames at once", small, b""),
            ("a frame and the start of the next", small[:1], small[1][:7]),
            ("a frame and half a header... then the rest", small[:2], b""),
            ("a frame, a large one and another", [small[0], large, small[2]], b""),
        ]
        for workers, (name, frames, tail) in [(w, c) for w in (0, 2) for c in cases]:
            if name == cases[0][0]:
                if workers:
                    self.finish()
                self.start(workers=workers)
            with self.subTest(name, workers=workers), self.connect() as sock:
                data = b"".join(frames) + tail
                if name.endswith("the rest"):
                    parts = [data[:len(small[0]) + 5], data[len(small[0]) + 5:]]
                else:
                    parts = [data]
                for part in parts:
                    sock.sendall(part)
                    time.sleep(0.05)
                for frame in frames:
                    sent = wire.decode_frame(frame)[1]
                    reply = read_frame(sock)
                    self.assertIsNotNone(reply)
                    self.assertEqual((reply.return_id, reply.param(b"----").data),
                                     (sent.return_id, sent.param(b"kfor").data))
                readable, _, _ = select.select([sock], [], [], 0.2)
                self.assertEqual(readable, [], "a reply to a frame never sent")
                if tail:
                    sock.sendall(small[1][len(tail):])
                    self.assertEqual(read_frame(sock).return_id, 2)
            # Once the peers are gone, what they had sent ahead no longer
            # counts against the frame budget.
            deadline = time.monotonic() + kPatience
            # (The loop thread lets go of a peer's bytes just after it drops
            # the connection: wait for both.)
            while ((self.loop._connections or self.loop._held or self.loop._busy_held)
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            self.assertEqual((self.loop._held, self.loop._busy_held), (0, 0))
        self.assert_serves()

    def test_frames_read_ahead_of_a_peer_that_left_are_let_go(self):
        # The reply (8 MiB) fills the socket; the peer leaves without taking
        # it, its next frame read ahead with the first. Counted against the
        # budget for ever, those bytes would end up holding back every reader.
        err, self.listener = listen_at(self.path)
        self.assertEqual(err, noErr)

        def dispatch(event):
            reply = wire.make_reply(event)
            reply.put(b"----", b"TEXT", bytes(8 << 20))
            return reply, event.param(b"kfor").data == b"quit"

        self.loop = EventLoop(self.listener, dispatch)
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        self.addCleanup(self.finish)
        with self.connect() as sock:
            sock.sendall(event_frame(1) + event_frame(2))
            wait_until(lambda: any(c.out is not None and c.pending is not None
                                   for c in list(self.loop._connections.values())),
                       "the reply under way, the next frame read ahead")
        deadline = time.monotonic() + kPatience
        while (self.loop._connections or self.loop._held) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.loop._held, 0)

    def test_frame_arriving_in_pieces(self):
        self.start()
        text = bytes(range(256)) * 20000  # 5 MB, many reads
        frame = event_frame(5, text)
        with self.connect() as sock:
            for i in range(0, len(frame), 1 << 19):
                sock.sendall(frame[i:i + (1 << 19)])
            reply = read_frame(sock)
        self.assertEqual(reply.param(b"----").data, text)

    def test_quit_answers_then_ends(self):
        self.start()
        with self.connect() as sock:
            reply = self.ask(sock, 9, b"quit")
            self.assertEqual(reply.return_id, 9)
        self.thread.join(kPatience)
        self.assertFalse(self.thread.is_alive())

    def test_idle_time_ends_the_loop(self):
        clock = FakeClock()
        self.start(idle_timeout=0.2, clock=clock)
        wait_until(lambda: clock.reads, "the loop to start its idle time")
        clock.advance(0.1)
        self.thread.join(0.2)
        self.assertTrue(self.thread.is_alive(), "ended before its idle time")
        clock.advance(0.1)
        self.thread.join(kPatience)
        self.assertFalse(self.thread.is_alive())


class WorkerHandOff(unittest.TestCase):
    def test_a_slow_handler_goes_to_the_workers_and_a_fast_one_stays_in_the_loop(self):
        # The handler's times in microseconds, and where the next event goes.
        cases = [
            ("nothing measured yet", [], True),
            ("one fast event", [30], True),
            ("a fast handler", [30] * 20, False),
            ("a handler that waits 50 ms", [50000], True),
            ("a fast handler that once waited", [30, 30, 50000], True),
            ("and was fast again for a while", [50000] + [30] * 45, False),
            ("just at the worth", [100] * 40, True),
        ]
        for what, took, to_worker in cases:
            with self.subTest(what):
                average = kUntimedHandler
                for t in took:
                    average = next_handler_time(average, t * 1e-6)
                self.assertEqual(hand_to_worker(average), to_worker)


class Dropping(LoopFixture):
    def test_bad_frames_close_only_their_connection(self):
        good = event_frame(1)
        body = good[12:]
        cases = {
            "wrong magic": b"TRVX" + good[4:],
            "version 2": good[:4] + b"\x00\x02" + good[6:],
            "a reply frame": event_frame(1, kind=wire.kKindReply),
            "oversized length": good[:8] + struct.pack(">I", wire.kMaxFrameBody + 1),
            "length under the event header": good[:8] + struct.pack(">I", 17) + body[:17],
            "count past the records": good[:12] + body[:14] + struct.pack(">I", 2) + body[18:],
            "duplicate keyword": (good[:8] + struct.pack(">I", len(body) + 14) + body[:14]
                                  + struct.pack(">I", 2) + body[18:] + body[18:]),
        }
        self.start()
        for name, data in cases.items():
            with self.subTest(name), self.connect() as sock:
                sock.sendall(data)
                self.assertTrue(closed_by_peer(sock))
        self.assertEqual(self.events, [], "no bad frame reached the handler")
        self.assert_serves()

    def test_peer_leaving_mid_frame_or_before_its_reply(self):
        self.start(handler_delay=0.2)
        with self.connect() as sock:
            sock.sendall(event_frame(1)[:20])
        with self.connect() as sock:
            sock.sendall(event_frame(2))
        self.assert_serves()

    def test_frame_time_out(self):
        clock = FakeClock()
        self.start(frame_timeout=0.3, clock=clock)
        with self.connect() as sock:
            sock.sendall(event_frame(1)[:5])
            wait_until(lambda: self.loop._connections, "the loop to accept")
            clock.advance(0.2)
            self.assertFalse(closed_within(sock, 0.1), "dropped before its time-out")
            clock.advance(0.1)
            self.assertTrue(closed_by_peer(sock))
        with self.connect() as sock:
            reply = self.ask(sock, 2)
            self.assertIsNotNone(reply)
            clock.looked_again()
            clock.advance(0.3)  # past the time-out after its reply: dropped
            self.assertTrue(closed_by_peer(sock))

    def test_handler_time_does_not_count_against_other_peers(self):
        self.start(frame_timeout=1.0, handler_delay=2.0, clock=FakeClock())
        with self.connect() as waiting, self.connect() as busy:
            wait_until(lambda: len(self.loop._connections) == 2,
                       "both accepted before the long handler starts")
            self.assertIsNotNone(self.ask(busy, 1))
            reply = self.ask(waiting, 2)
        self.assertIsNotNone(reply, "the 2 s in the handler were not the waiting peer's")

    def test_connection_limit(self):
        self.start(max_connections=1)
        holder = self.connect()
        # A reply larger than the socket takes, which the holder leaves
        # unread: a slot that is busy, not one to give away.
        holder.sendall(event_frame(1, b"x" * (8 << 20)))
        wait_until(lambda: any(c.out is not None for c in list(self.loop._connections.values())),
                   "the holder's reply under way")
        with self.connect() as queued:
            queued.sendall(event_frame(2))
            readable, _, _ = select.select([queued], [], [], 0.5)
            self.assertEqual(readable, [], "the second caller waits for a slot")
            holder.close()
            reply = read_frame(queued)
        self.assertEqual(reply.return_id, 2)

    def test_running_out_of_descriptors_pauses_accepting_instead_of_spinning(self):
        err, listener = listen_at(self.path)
        self.assertEqual(err, noErr)
        short = ShortOfDescriptors(listener, seconds=0.6)
        self.listener = short
        self.loop = EventLoop(short, lambda event: (wire.make_reply(event), True))
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        self.addCleanup(self.thread.join, kPatience)
        self.addCleanup(listener.close)
        with self.connect() as sock:
            reply = self.ask(sock, 9)  # waits out the shortage, then is served
        self.assertEqual(reply.return_id, 9)
        # A pause of a tenth of a second between tries; a spinning loop makes
        # thousands in that time.
        self.assertLess(short.refused, 20)

    @unittest.skipUnless(os.geteuid() == 0, "needs another user to connect from")
    def test_other_users_are_turned_away(self):
        self.start()
        os.chmod(self.top, 0o755)
        os.chmod(self.path, 0o666)  # only so that the other user can reach it
        script = "\n".join([
            "import socket",
            "s = socket.socket(socket.AF_UNIX)",
            "s.connect(%r)" % self.path,
            "s.settimeout(%r)" % kPatience,
            "try:",
            "    s.sendall(bytes.fromhex(%r))" % event_frame(1).hex(),
            "    print(repr(s.recv(100)))",
            "except (BrokenPipeError, ConnectionResetError):  # closed at once",
            "    print(repr(b''))",
        ])
        result = subprocess.run([sys.executable, "-c", script], user=65534, group=65534,
                                capture_output=True, text=True, timeout=kPatience * 2)
        self.assertEqual(result.stdout.strip(), "b''", result.stderr)
        self.assertEqual(self.events, [])
        self.assert_serves()

    def test_waiting_caller_takes_the_slot_of_the_peer_that_sent_least(self):
        # What each peer holding a slot has sent when a caller comes; the
        # budget (1 MiB) leaves "large" reading and holds "held back" after
        # its header.
        large = event_frame(3, b"L" * (4 << 20))
        sent = {"nothing": b"", "header and a byte": large[:13],
                "half a large frame": large[:len(large) // 2], "held back": large[:64 * 1024]}
        cases = [
            ("a silent peer, not a large frame under way", ["half a large frame", "nothing"], 1),
            ("a trickling peer, not a large frame under way",
             ["half a large frame", "header and a byte"], 1),
            ("a silent peer before a trickling one", ["header and a byte", "nothing"], 1),
            ("a trickling peer, not one the budget holds back",
             ["half a large frame", "held back", "header and a byte"], 2),
        ]
        for name, slots, gives_way in cases:
            with self.subTest(name):
                clock = FakeClock()
                self.start(max_connections=len(slots), frame_buffer_budget=1 << 20, clock=clock)
                peers = []
                for what in slots:
                    peers.append(self.connect())
                    peers[-1].sendall(sent[what])
                    wait_until(lambda: len(self.loop._connections) == len(peers),
                               "the peers accepted in this order")
                clock.advance(kEvictionGrace)  # past the grace of a new connection
                started = time.monotonic()
                with self.connect() as caller:
                    # Without a slot it would wait out the frame time-out (10 s).
                    self.assertIsNotNone(self.ask(caller, 9))
                self.assertLess(time.monotonic() - started, 2.0)
                for i, peer in enumerate(peers):
                    self.assertEqual(closed_within(peer, 1.0 if i == gives_way else 0.1),
                                     i == gives_way, "slot %d" % i)
                if slots[0] == "half a large frame":
                    peers[0].sendall(large[len(large) // 2:])
                    self.assertIsNotNone(read_frame(peers[0]), "the large frame lost its slot")
                for peer in peers:
                    peer.close()
                self.finish()

    def test_frame_budget_holds_large_frames_back_without_dropping_them(self):
        clock = FakeClock()
        self.start(frame_buffer_budget=1 << 20, frame_timeout=1.0, clock=clock)
        # The leader: it spends the budget, then stalls, and its frame
        # time-out runs as ever.
        leader = self.connect()
        leader.sendall(event_frame(1, b"x" * (4 << 20))[:2 << 20])
        wait_until(lambda: any(len(c.buffer) >= 1 << 20
                               for c in list(self.loop._connections.values())),
                   "the leader past the budget")
        # Held back from its first body byte until the leader is gone;
        # larger than the whole budget, and completed past its own time-out.
        text = bytes(range(256)) * (3 << 12)
        frame = event_frame(2, text)
        held = self.connect()
        held.sendall(frame[:100 * 1024])
        wait_until(lambda: self.loop._paused, "the second large frame held back")
        with self.connect() as small:
            self.assertIsNotNone(self.ask(small, 3), "small events pass meanwhile")
        clock.advance(1.0)  # the leader's time-out, the held frame's too had it run
        self.assertTrue(closed_by_peer(leader), "the stalled leader was kept")
        leader.close()
        clock.advance(0.5)
        held.sendall(frame[100 * 1024:])
        reply = read_frame(held)
        held.close()
        self.assertIsNotNone(reply, "the held-back frame was dropped")
        self.assertEqual(reply.param(b"----").data, text)

    def test_peer_uid(self):
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with a, b:
            self.assertEqual(peer_uid(a), os.geteuid())


if __name__ == "__main__":
    unittest.main()
