#!/usr/bin/env python3
"""Writes frames.txt: encoded frames, valid and malformed, that every
implementation of the event wire format (docs/wire-format.md) is checked
against. Run it from anywhere; it rewrites the file beside it.

Each line of frames.txt is one vector, tokens separated by single spaces:

    name result frame [field=value ...]

result is "ok" or "corrupt"; frame is the whole frame in lower-case hex, or
"-" for no bytes at all. A valid frame is followed by what it decodes to:

    kind=event|reply class=<8 hex> id=<8 hex> return=<signed decimal>
    transaction=<signed decimal> params=<count>
    param=<keyword 8 hex>/<type 8 hex>/<data hex, possibly empty>   (in order)

A valid frame is canonical: encoding the decoded event gives the same bytes.
Lines that start with "#" and empty lines are comments.
"""

import os
import struct

MAGIC = b"TRVK"
VERSION = 1
EVENT, REPLY = 1, 2
MAX_FRAME_BODY = 1 << 30
MAX_PARAMS = 1024


def code(text):
    """A four-character code from four Mac OS Roman characters."""
    data = text.encode("mac_roman")
    assert len(data) == 4
    return struct.unpack(">I", data)[0]


def param(keyword, dtype, data):
    return struct.pack(">III", code(keyword), code(dtype), len(data)) + data


def body(event_class, event_id, return_id, transaction_id, params, count=None):
    head = struct.pack(">IIhiI", code(event_class), code(event_id), return_id,
                       transaction_id, len(params) if count is None else count)
    return head + b"".join(params)


def frame(body_bytes, kind=EVENT, magic=MAGIC, version=VERSION, length=None):
    size = len(body_bytes) if length is None else length
    return magic + struct.pack(">HHI", version, kind, size) + body_bytes


def describe(kind, event_class, event_id, return_id, transaction_id, params):
    fields = [
        "kind=" + ("event" if kind == EVENT else "reply"),
        "class=%08x" % code(event_class),
        "id=%08x" % code(event_id),
        "return=%d" % return_id,
        "transaction=%d" % transaction_id,
        "params=%d" % len(params),
    ]
    for keyword, dtype, data in params:
        fields.append("param=%08x/%08x/%s" % (code(keyword), code(dtype), data.hex()))
    return " ".join(fields)


def valid(name, kind, event_class, event_id, return_id, transaction_id, params):
    encoded = frame(body(event_class, event_id, return_id, transaction_id,
                         [param(*p) for p in params]), kind)
    return "%s ok %s %s" % (name, encoded.hex(),
                            describe(kind, event_class, event_id, return_id, transaction_id, params))


def corrupt(name, data):
    return "%s corrupt %s" % (name, data.hex() if data else "-")


SDOC = ("WWW\u03a9", "sdoc")
TEXT_PARAM = param("----", "TEXT", b"hi")
GOOD = frame(body("aevt", "ansr", 7, 0, [TEXT_PARAM]), REPLY)


def vectors():
    yield "# Valid frames."
    yield valid("zero_params", EVENT, *SDOC, 1, 0, [])
    yield valid("handled_no_result", REPLY, "aevt", "ansr", 1, 0, [])
    yield valid("doc_example_event", EVENT, *SDOC, 1, 0,
                [("meth", "TEXT", b"GET"), ("kfor", "TEXT", b"a=1")])
    yield valid("doc_example_reply", REPLY, "aevt", "ansr", 1, 0,
                [("----", "TEXT", b"Hello")])
    yield valid("empty_data", EVENT, *SDOC, 2, 0,
                [("post", "TEXT", b""), ("meth", "TEXT", b"GET")])
    yield valid("all_byte_values", REPLY, "aevt", "ansr", 3, 0,
                [("----", "scpt", bytes(range(256)))])
    yield valid("error_reply", REPLY, "aevt", "ansr", 4, 0,
                [("errn", "long", struct.pack(">i", -1708)),
                 ("errs", "TEXT", b"no handler")])
    yield valid("quit_event", EVENT, "aevt", "quit", 5, 0, [])
    yield valid("signed_ids", EVENT, *SDOC, -2, -5, [("----", "long", struct.pack(">i", -1))])
    yield valid("other_types", EVENT, *SDOC, 32767, 2147483647,
                [("DIRE", "fss ", bytes(70)), ("doub", "doub", struct.pack(">d", 0.5)),
                 ("flag", "bool", b"\x01")])

    yield "# Malformed headers."
    yield corrupt("no_bytes", b"")
    yield corrupt("truncated_header", GOOD[:11])
    yield corrupt("wrong_magic", b"TRVX" + GOOD[4:])
    yield corrupt("lower_case_magic", b"trvk" + GOOD[4:])
    yield corrupt("version_0", frame(GOOD[12:], REPLY, version=0))
    yield corrupt("version_2", frame(GOOD[12:], REPLY, version=2))
    yield corrupt("kind_0", frame(GOOD[12:], 0))
    yield corrupt("kind_3", frame(GOOD[12:], 3))
    yield corrupt("kind_ffff", frame(GOOD[12:], 0xFFFF))
    yield corrupt("oversized_body", frame(GOOD[12:], REPLY, length=MAX_FRAME_BODY + 1))
    yield corrupt("body_length_max_u32", frame(GOOD[12:], REPLY, length=0xFFFFFFFF))
    yield corrupt("body_under_event_header", frame(GOOD[12:12 + 17], REPLY))
    yield corrupt("header_only", frame(b"", REPLY))

    yield "# Bodies that do not match their frame."
    yield corrupt("truncated_body", GOOD[:-1])
    yield corrupt("body_longer_than_declared", GOOD + b"\x00")
    yield corrupt("declared_longer_than_body", frame(GOOD[12:], REPLY, length=len(GOOD) - 12 + 4))

    yield "# Parameter counts and records that do not fill the body exactly."
    yield corrupt("count_larger_than_present",
                  frame(body("aevt", "ansr", 1, 0, [TEXT_PARAM], count=2), REPLY))
    yield corrupt("count_smaller_than_present",
                  frame(body("aevt", "ansr", 1, 0, [TEXT_PARAM, param("errs", "TEXT", b"x")],
                             count=1), REPLY))
    yield corrupt("count_zero_with_bytes_left",
                  frame(body("aevt", "ansr", 1, 0, [TEXT_PARAM], count=0), REPLY))
    yield corrupt("count_over_max_nothing_present",
                  frame(body("aevt", "ansr", 1, 0, [], count=MAX_PARAMS + 1), REPLY))
    yield corrupt("count_max_u32", frame(body("aevt", "ansr", 1, 0, [], count=0xFFFFFFFF), REPLY))
    yield corrupt("count_over_max_all_present",
                  frame(body("aevt", "ansr", 1, 0,
                             [struct.pack(">III", i, code("TEXT"), 0) for i in range(MAX_PARAMS + 1)]),
                        REPLY))
    yield corrupt("param_header_truncated",
                  frame(body("aevt", "ansr", 1, 0, [TEXT_PARAM[:8]], count=1), REPLY))
    yield corrupt("param_length_past_end",
                  frame(body("aevt", "ansr", 1, 0,
                             [struct.pack(">III", code("----"), code("TEXT"), 10) + b"abc"]), REPLY))
    yield corrupt("param_length_max_u32",
                  frame(body("aevt", "ansr", 1, 0,
                             [struct.pack(">III", code("----"), code("TEXT"), 0xFFFFFFFF) + b"abc"]),
                        REPLY))
    yield corrupt("param_length_one_short",
                  frame(body("aevt", "ansr", 1, 0,
                             [struct.pack(">III", code("----"), code("TEXT"), 1) + b"ab"], count=1),
                        REPLY))
    yield corrupt("duplicate_keyword",
                  frame(body("aevt", "ansr", 1, 0, [TEXT_PARAM, param("----", "long", bytes(4))]),
                        REPLY))
    yield corrupt("duplicate_keyword_apart",
                  frame(body(*SDOC, 1, 0, [param("meth", "TEXT", b"GET"), param("kfor", "TEXT", b""),
                                           param("meth", "TEXT", b"POST")])))


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frames.txt")
    with open(path, "w", encoding="ascii") as out:
        out.write("# Event wire-format vectors; written by make_frames.py, whose top says how\n"
                  "# to read a line. Do not edit by hand.\n")
        for line in vectors():
            out.write(line + "\n")


if __name__ == "__main__":
    main()
