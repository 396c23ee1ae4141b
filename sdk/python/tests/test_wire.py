"""The codec against the shared frame vectors and its own encoding limits."""

import os
import re
import struct
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from trvk import request, testing, wire  # noqa: E402
from trvk.codes import errAECorruptData, noErr, paramErr  # noqa: E402

KEYWORDS_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "..", "..", "..", "events", "request_keywords.h")
VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "..", "..", "..", "tests", "vectors", "frames.txt")


def read_vectors():
    vectors = []
    with open(VECTORS, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            tokens = line.split(" ")
            name, verdict, frame = tokens[0], tokens[1], tokens[2]
            fields, params = {}, []
            for token in tokens[3:]:
                key, _, value = token.partition("=")
                if key == "param":
                    keyword, dtype, data = value.split("/")
                    params.append((bytes.fromhex(keyword), bytes.fromhex(dtype),
                                   bytes.fromhex(data)))
                else:
                    fields[key] = value
            vectors.append((name, verdict, b"" if frame == "-" else bytes.fromhex(frame),
                            fields, params))
    return vectors


class SharedVectors(unittest.TestCase):
    def test_file_holds_both_verdicts(self):
        verdicts = {v[1] for v in read_vectors()}
        self.assertEqual(verdicts, {"ok", "corrupt"})

    def test_every_vector(self):
        for name, verdict, frame, fields, params in read_vectors():
            with self.subTest(name):
                err, event = wire.decode_frame(frame)
                if verdict == "corrupt":
                    self.assertEqual(err, errAECorruptData)
                    self.assertIsNone(event)
                    continue
                self.assertEqual(err, noErr)
                kind = {"event": wire.kKindEvent, "reply": wire.kKindReply}[fields["kind"]]
                self.assertEqual(event.kind, kind)
                self.assertEqual(event.event_class, bytes.fromhex(fields["class"]))
                self.assertEqual(event.event_id, bytes.fromhex(fields["id"]))
                self.assertEqual(event.return_id, int(fields["return"]))
                self.assertEqual(event.transaction_id, int(fields["transaction"]))
                self.assertEqual(len(event.params), int(fields["params"]))
                self.assertEqual([(p.keyword, p.type, p.data) for p in event.params], params)
                self.assertEqual(wire.encode_frame(event), (noErr, frame))

    def test_corrupt_header_is_known_from_twelve_bytes(self):
        # A receiver must be able to refuse these before any body arrives.
        for name, verdict, frame, _, _ in read_vectors():
            if name in ("wrong_magic", "version_0", "kind_3", "oversized_body",
                        "body_length_max_u32", "body_under_event_header"):
                with self.subTest(name):
                    self.assertEqual(wire.parse_header(frame[:12])[0], errAECorruptData)


class Decoding(unittest.TestCase):
    def test_data_are_bytes_of_their_own_whatever_the_buffer(self):
        # The loop decodes from a buffer it reads into again: an event that
        # kept a view of it would change under the handler.
        frames = {}
        for name, size in (("small", 300), ("past the whole-body copy", 200000)):
            event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 3)
            event.put(b"kfor", b"TEXT", b"a=1")
            event.put(b"post", b"TEXT", bytes(range(256)) * (size // 256))
            frames[name] = wire.encode_frame(event)[1]
        buffers = {
            "bytes": lambda body: (body, None),
            "bytearray": lambda body: (lambda b: (b, b))(bytearray(body)),
            "a view inside a larger buffer": lambda body: (
                lambda b: (memoryview(b)[5:5 + len(body)], b))(bytearray(b"xxxxx" + body + b"yy")),
        }
        for frame_name, frame in frames.items():
            body = frame[wire.kFrameHeaderSize:]
            for buffer_name, make in buffers.items():
                with self.subTest(frame=frame_name, buffer=buffer_name):
                    given, storage = make(body)
                    err, event = wire.decode_body(wire.kKindEvent, given)
                    self.assertEqual(err, noErr)
                    if storage is not None:
                        storage[:] = bytes(len(storage))  # read into again
                    self.assertEqual([type(p.data) for p in event.params], [bytes, bytes])
                    self.assertEqual(wire.encode_frame(event), (noErr, frame))

    def test_mutated_frames_are_refused_or_decode_to_themselves(self):
        # A frame has one encoding: whatever a hostile peer's bytes decode
        # to must encode back to exactly those bytes, so the decoder can
        # accept nothing malformed (a length past the end, a keyword twice,
        # bytes left over) without this showing it.
        import random
        rng = random.Random(11)
        seeds = [frame for _, verdict, frame, _, _ in read_vectors() if verdict == "ok"]
        event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 3)
        for i in range(20):
            event.put(b"k%03d" % i, b"TEXT", bytes(range(i * 3)))
        seeds.append(wire.encode_frame(event)[1])
        accepted = 0
        for _ in range(4000):
            frame = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 3)):
                where = rng.randrange(len(frame))
                what = rng.random()
                if what < 0.5:
                    frame[where] = rng.randrange(256)
                elif what < 0.7:
                    del frame[where:where + rng.randint(1, 8)]
                elif what < 0.85:
                    frame[where:where] = bytes(rng.randint(1, 8))
                else:  # a record's keyword copied over another's
                    frame[where:where + 4] = frame[30:34]
            if len(frame) >= 12:  # the header's length kept true, to reach the body
                frame[8:12] = struct.pack(">I", len(frame) - 12)
            frame = bytes(frame)
            err, decoded = wire.decode_frame(frame)
            if err == noErr:
                accepted += 1
                self.assertEqual(wire.encode_frame(decoded), (noErr, frame), frame.hex())
            else:
                self.assertEqual((err, decoded), (errAECorruptData, None))
        self.assertGreater(accepted, 100, "the mutations reach the accepting paths too")

    def test_decoded_event_reads_and_changes_like_a_built_one(self):
        built = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 3)
        for keyword, data in ((b"meth", b"GET"), (b"kfor", b"a=1"), (b"post", b"")):
            built.put(keyword, b"TEXT", data)
        frame = wire.encode_frame(built)[1]
        for first in ("param", "params", "put"):
            with self.subTest(first=first):
                event = wire.decode_frame(frame)[1]
                if first == "param":
                    kfor = event.param(b"kfor")
                    self.assertIs(event.param(b"kfor"), kfor)
                    self.assertIs(event.params[1], kfor, "one object, whichever asked first")
                    self.assertIsNone(event.param(b"none"))
                elif first == "params":
                    self.assertEqual(event.params, built.params)
                    self.assertIs(event.param(b"post"), event.params[2])
                else:
                    self.assertEqual(event.put(b"kfor", b"utf8", b"b=22"), noErr)
                    self.assertEqual(event.put(b"addr", b"TEXT", b"1.2.3.4"), noErr)
                    self.assertEqual([(p.keyword, p.type, p.data) for p in event.params],
                                     [(b"meth", b"TEXT", b"GET"), (b"kfor", b"utf8", b"b=22"),
                                      (b"post", b"TEXT", b""), (b"addr", b"TEXT", b"1.2.3.4")])
                    changed = wire.decode_frame(wire.encode_frame(event)[1])[1]
                    self.assertEqual(changed.params, event.params)
                    event.params = []
                    self.assertEqual((event.params, event.param(b"meth")), ([], None))


def request_event():
    event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 1)
    return event


class Encoding(unittest.TestCase):
    def test_put_replaces_a_keyword_in_its_old_place(self):
        event = request_event()
        event.put(b"meth", b"TEXT", b"GET")
        event.put(b"kfor", b"TEXT", b"a=1")
        self.assertEqual(event.put(b"meth", b"long", b"\0\0\0\1"), noErr)
        self.assertEqual([(p.keyword, p.type) for p in event.params],
                         [(b"meth", b"long"), (b"kfor", b"TEXT")])

    def test_put_refuses_the_parameter_past_the_count_limit(self):
        event = request_event()
        for i in range(wire.kMaxParams):
            self.assertEqual(event.put(struct.pack(">I", i), b"TEXT", b""), noErr)
        self.assertEqual(event.put(b"last", b"TEXT", b""), paramErr)
        self.assertEqual(len(event.params), wire.kMaxParams)
        self.assertEqual(event.put(struct.pack(">I", 5), b"TEXT", b"x"), noErr,
                         "a replacement adds no parameter")

    def test_put_refuses_data_past_the_body_limit(self):
        # The boundary logic at a small limit; the real limit's value is held
        # by the oversized_body vector.
        with mock.patch.object(wire, "kMaxFrameBody", 100):
            event = request_event()
            room = 100 - wire.kEventHeaderSize - wire.kParamHeaderSize
            self.assertEqual(event.put(b"post", b"TEXT", bytes(room + 1)), paramErr)
            self.assertEqual(event.params, [])
            self.assertEqual(event.put(b"post", b"TEXT", bytes(room)), noErr)
            self.assertEqual(event.put(b"meth", b"TEXT", b""), paramErr)
            self.assertEqual(event.put(b"post", b"TEXT", bytes(room + 1)), paramErr,
                             "a replacement is held to the limit too")
            self.assertEqual(event.put(b"post", b"TEXT", bytes(room - 12)), noErr)
            self.assertEqual(event.put(b"meth", b"TEXT", b""), noErr,
                             "a smaller replacement gives its room back")
            err, frame = wire.encode_frame(event)
            self.assertEqual(err, noErr)
            self.assertEqual(len(frame), wire.kFrameHeaderSize + 100)
            event.params.append(wire.Param(b"more", b"TEXT", b""))
            self.assertEqual(wire.encode_frame(event), (paramErr, None))

    def test_put_refuses_codes_of_another_length(self):
        event = request_event()
        for keyword, dtype in [(b"met", b"TEXT"), (b"meth", b"TEXTS"), (b"", b"")]:
            with self.subTest(keyword=keyword, dtype=dtype):
                self.assertEqual(event.put(keyword, dtype, b""), paramErr)

    def test_encode_refuses_what_a_receiver_would_refuse(self):
        cases = {
            "kind 0": dict(kind=0),
            "kind 3": dict(kind=3),
            "return id past 16 bits": dict(return_id=0x8000),
            "return id under 16 bits": dict(return_id=-0x8001),
            "transaction id past 32 bits": dict(transaction_id=0x80000000),
            "class of three bytes": dict(event_class=b"aev"),
        }
        for name, change in cases.items():
            with self.subTest(name):
                event = request_event()
                for attribute, value in change.items():
                    setattr(event, attribute, value)
                self.assertEqual(wire.encode_frame(event), (paramErr, None))

    def test_encode_refuses_a_keyword_twice(self):
        event = request_event()
        event.params = [wire.Param(b"meth", b"TEXT", b"GET"), wire.Param(b"meth", b"TEXT", b"")]
        self.assertEqual(wire.encode_frame(event), (paramErr, None))

    def test_reply_carries_the_event_ids(self):
        event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, -7, 12345)
        reply = wire.make_reply(event)
        self.assertEqual((reply.kind, reply.event_class, reply.event_id, reply.return_id,
                          reply.transaction_id),
                         (wire.kKindReply, b"aevt", b"ansr", -7, 12345))


def _is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


class MemoryFiles(unittest.TestCase):
    """Frames of version 2: large values beside the frame."""

    def test_large_values_go_beside_and_come_back_the_same(self):
        large, small = os.urandom(wire.kMemoryFileThreshold), b"x" * (wire.kMemoryFileThreshold - 1)
        event = wire.Event(wire.kKindReply, b"aevt", b"ansr", 3)
        event.version = wire.kVersionFiles
        event.put(b"----", b"TEXT", large)
        event.put(b"smal", b"TEXT", small)
        err, frame, files = wire.encode_frame_with_files(event)
        self.assertEqual((err, len(files)), (noErr, 1))
        self.assertLess(len(frame), 12 + 18 + 24 + 12 + len(small) + 1, "only the small value inside")
        self.assertEqual(wire.parse_header(frame[:12])[0], errAECorruptData,
                         "version 2 is refused where it was not offered")
        err, version, kind, length = wire.parse_frame_header(frame[:12], True)
        self.assertEqual((err, version, length), (noErr, 2, len(frame) - 12))
        held = list(files)
        err, decoded = wire.decode_body(kind, frame[12:], version, files)
        self.assertEqual((err, files), (noErr, []))
        self.assertFalse(any(_is_open(fd) for fd in held), "the descriptors are closed")
        self.assertIsInstance(decoded.param(b"----").data, memoryview)
        self.assertTrue(decoded.param(b"----").data == large)
        self.assertEqual(decoded.param(b"smal").data, small)
        # The same event in version 1 holds everything.
        event.version = wire.kVersion
        err, plain, none = wire.encode_frame_with_files(event)
        self.assertEqual((err, none, plain), (noErr, [], wire.encode_frame(event)[1]))

    def test_refusals_close_every_descriptor(self):
        event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 1)
        event.version = wire.kVersionFiles
        event.put(b"post", b"TEXT", b"p" * wire.kMemoryFileThreshold)
        err, frame, files = wire.encode_frame_with_files(event)
        self.assertEqual(err, noErr)
        body = frame[12:]
        reference = body[-12:]
        cases = [
            ("descriptors with version 1", 1, body, 1),
            ("a reference without its descriptor", 2, body, 0),
            ("a descriptor too many", 2, body, 2),
            ("a reference to 'mfil'", 2, body[:-12] + b"mfil" + reference[4:], 1),
            ("a size other than the file's", 2, body[:-8] + struct.pack(">Q", 5), 1),
            ("a size past the frame limit", 2,
             body[:-8] + struct.pack(">Q", wire.kMaxFrameBody + 1), 1),
        ]
        for name, version, given, count in cases:
            with self.subTest(name):
                fds = [os.dup(files[0]) for _ in range(count)]
                held = list(fds)
                self.assertEqual(wire.decode_body(wire.kKindEvent, given, version, fds),
                                 (errAECorruptData, None))
                self.assertFalse(any(_is_open(fd) for fd in held))
        wire.close_files(files)

    def test_encoder_refuses_a_value_typed_as_a_reference(self):
        event = wire.Event(wire.kKindReply, b"aevt", b"ansr", 1)
        event.version = wire.kVersionFiles
        event.put(b"----", wire.typeMemoryFileReference, b"\0" * 12)
        self.assertEqual(wire.encode_frame_with_files(event), (paramErr, None, []))


class RequestKeywords(unittest.TestCase):
    """The request event's class, id and keywords are written once, in
    events/request_keywords.h, which trvk and the C++ SDK compile; wire.py
    spells them under the same names."""

    def setUp(self):
        with open(KEYWORDS_HEADER, encoding="utf-8") as f:
            text = self.text = f.read()
        self.keywords = {name: code.encode("ascii") for name, code in re.findall(
            r'inline constexpr AEKeyword (\w+) = fourCharCode\("(.{4})"\);', text)}
        self.event_class = re.search(r"kRequestEventClass = 0x([0-9A-Fa-f]{8});", text).group(1)
        self.event_id = re.search(r'kRequestEventID = fourCharCode\("(.{4})"\);', text).group(1)

    def test_the_class_and_id_are_the_headers(self):
        self.assertEqual(wire.kRequestClass, bytes.fromhex(self.event_class))
        self.assertEqual(wire.kRequestId, self.event_id.encode("ascii"))

    def test_every_keyword_of_the_header_is_in_wire_under_its_name(self):
        self.assertGreaterEqual(len(self.keywords), 22)
        for name, code in self.keywords.items():
            self.assertEqual(getattr(wire, name, None), code, name)

    def test_the_separator_of_envt_is_the_headers(self):
        separator = re.search(r'kEnvSeparator = "([^"]*)";', self.text).group(1)
        self.assertEqual(request.kEnvSeparator, separator)

    def test_the_test_client_puts_only_keywords_of_the_header(self):
        event = testing.Client(lambda request: "")._event("GET", "a=b", b"", [("A", "b")])
        known = set(self.keywords.values())
        for param in event.params:
            self.assertIn(param.keyword, known)
        self.assertEqual(event.params[-1].keyword, wire.keyEnvironmentEntries)


if __name__ == "__main__":
    unittest.main()
