"""Streamed answers in the SDK: the server-sent-event helpers, the frames
of a stream, and the test client that collects its parts."""

import struct
import unittest

from trvk import wire
from trvk.app import answer
from trvk.codes import errAEEventFailed, noErr
from trvk.stream import (Stream, event_stream, first_reply, keyMoreFollows, keyTakesParts,
                         kPartId, part_frames, sse_comment, sse_event, takes_parts)
from trvk.testing import Client


def request(takes_parts_too=True):
    event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 9)
    event.put(wire.keyMethod, wire.typeChar, b"GET")
    if takes_parts_too:
        event.put(keyTakesParts, wire.typeTrue, b"")
    return event


class ServerSentEvents(unittest.TestCase):
    def test_fields_and_lines(self):
        cases = [
            ((("x",), {}), "data: x\n\n"),
            ((("x",), {"event": "tick", "id": 3}), "event: tick\nid: 3\ndata: x\n\n"),
            ((("two\nlines",), {}), "data: two\ndata: lines\n\n"),
            ((("a\r\nb\rc",), {}), "data: a\ndata: b\ndata: c\n\n"),
            ((("",), {"retry": 1500}), "retry: 1500\ndata: \n\n"),
            # A line break would start a field of its own: it is dropped.
            ((("x",), {"event": "a\nid: 9", "id": "1\r\n2"}), "event: aid: 9\nid: 12\ndata: x\n\n"),
            (((b"bytes",), {}), "data: bytes\n\n"),
        ]
        for (args, kwargs), expected in cases:
            self.assertEqual(sse_event(*args, **kwargs), expected, (args, kwargs))
        self.assertEqual(sse_comment(), ":\n\n")
        self.assertEqual(sse_comment("ping\n"), ": ping\n\n")

    def test_event_stream_headers(self):
        head = event_stream(iter(())).header_block()
        self.assertIn(b"Content-Type: text/event-stream\r\n", head)
        self.assertIn(b"Cache-Control: no-cache\r\n", head)
        self.assertIn(b"X-Accel-Buffering: no\r\n", head)
        self.assertNotIn(b"Content-Length", head)
        own = event_stream(iter(()), headers={"Cache-Control": "no-store"}).header_block()
        self.assertEqual(own.count(b"Cache-Control"), 1)


class Frames(unittest.TestCase):
    def test_the_reply_says_more_and_each_part_is_a_part_of_the_same_event(self):
        reply, served, _ = answer(lambda r: (s for s in ["a", "", b"b"]), request())
        self.assertTrue(served)
        self.assertEqual(reply.event_id, wire.kAnswerId)
        self.assertEqual(reply.param(keyMoreFollows).type, wire.typeTrue)
        self.assertTrue(reply.param(wire.keyDirectObject).data.startswith(b"HTTP/1.0 200 OK\r\n"))
        parts = [wire.decode_frame(f)[1] for f in part_frames(reply)]
        self.assertEqual([(p.kind, p.event_class, p.event_id, p.return_id) for p in parts],
                         [(wire.kKindReply, wire.kCoreEventClass, kPartId, 9)] * 4)
        self.assertEqual([p.param(keyMoreFollows) is not None for p in parts],
                         [True, True, True, False])
        self.assertEqual([bytes(p.param(wire.keyDirectObject).data)
                          if p.param(wire.keyDirectObject) else b"" for p in parts],
                         [b"a", b"", b"b", b""])

    def test_a_caller_that_takes_no_parts_gets_the_answer_whole(self):
        reply, _, _ = answer(lambda r: Stream(iter(["a", "b"]), content_type="text/plain"),
                             request(takes_parts_too=False))
        self.assertIsNone(getattr(reply, "stream", None))
        self.assertIsNone(reply.param(keyMoreFollows))
        data = bytes(reply.param(wire.keyDirectObject).data)
        self.assertTrue(data.endswith(b"\r\n\r\nab"), data)

    def test_a_failure_half_way_is_a_last_part_with_errn(self):
        def body():
            yield "a"
            raise ValueError("broken")
        reply = first_reply(request(), Stream(body()))
        parts = [wire.decode_frame(f)[1] for f in part_frames(reply)]
        self.assertEqual(len(parts), 2)
        last = parts[-1]
        self.assertIsNone(last.param(keyMoreFollows))
        self.assertEqual(struct.unpack(">i", last.param(wire.keyErrorNumber).data)[0],
                         errAEEventFailed)
        self.assertIn(b"broken", bytes(last.param(wire.keyErrorString).data))

    def test_takes_parts_only_with_the_true_keyword(self):
        self.assertTrue(takes_parts(request()))
        self.assertFalse(takes_parts(request(takes_parts_too=False)))
        odd = request(takes_parts_too=False)
        odd.put(keyTakesParts, wire.typeBoolean, b"\1")
        self.assertFalse(takes_parts(odd))

    def test_lists_and_other_results_are_no_stream(self):
        reply, _, _ = answer(lambda r: ["a"], request())
        self.assertIsNone(getattr(reply, "stream", None))
        self.assertIsNotNone(reply.param(wire.keyErrorNumber))


class TestClient(unittest.TestCase):
    def test_collects_the_parts(self):
        r = Client(lambda req: (("part %d\n" % i) for i in range(3)), streams=True).get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"part 0\npart 1\npart 2\n")
        self.assertEqual(len(r.parts), 4)
        self.assertTrue(r.parts[0].startswith(b"HTTP/1.0 200 OK"))
        self.assertIsNone(r.header("Content-Length"))
        self.assertEqual(r.header("X-Accel-Buffering"), "no")
        self.assertEqual(r.error_code, noErr)

    def test_a_failure_half_way(self):
        def body():
            yield "a"
            raise ValueError("broken")
        r = Client(lambda req: Stream(body()), streams=True).get("/")
        self.assertEqual(r.body, b"a")
        self.assertEqual(r.error_code, errAEEventFailed)

    def test_without_streams_the_answer_comes_whole(self):
        r = Client(lambda req: (s for s in ["a", "b"])).get("/")
        self.assertIsNone(r.parts)
        self.assertEqual(r.body, b"ab")
        self.assertEqual(r.header("Content-Length"), "2")

    def test_one_reply_has_no_parts(self):
        r = Client(lambda req: "page").get("/")
        self.assertIsNone(r.parts)
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))


if __name__ == "__main__":
    unittest.main()
