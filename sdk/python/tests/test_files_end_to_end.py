"""Large values in sealed memory files beside the frame, between the real
trvk program and a Python application, and what the application does with
descriptors a hostile peer sends it.

TRVK_BINARY names the program (the ctest registration sets it)."""

import array
import fcntl
import hashlib
import json
import os
import socket
import struct
import time
import unittest

from tests.test_end_to_end import HERE, Site, needs_trvk, parse_response
from trvk import wire

kLarge = 3 << 20
kValueSize = 100000
kSeals = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE
# How long a refused connection may take to be closed.
kRefusalWait = 2.0


def pattern(n):
    """The test application's pattern (apps/testapp.py)."""
    return b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(n // 32 + 1))[:n]


def memory_file(size, seals, fill=b"p"):
    fd = os.memfd_create("test-value", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    if size <= 1 << 20:
        os.write(fd, fill * size)
    else:
        os.ftruncate(fd, size)  # sparse: the size is what counts
    if seals:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, seals)
    return fd


def request_event(query, version):
    event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 1)
    event.version = version
    event.put(b"kfor", wire.typeChar, query.encode())
    return event


def file_frame(size):
    """A version 2 request whose 'post' is a reference to a value of size
    bytes, the last 8 bytes of the frame being that size."""
    event = request_event("mode=bodyinfo", wire.kVersionFiles)
    event.put(b"post", wire.typeChar, b"p" * size)
    err, frame, files = wire.encode_frame_with_files(event)
    assert err == wire.noErr and len(files) == 1
    for fd in files:
        os.close(fd)
    return frame


def with_size(frame, size):
    return frame[:-8] + struct.pack(">Q", size)


def connect_and_send(path, data, fds):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
    assert s.sendmsg([data], ancillary) == len(data)
    return s


def closed_by_peer(s):
    s.settimeout(kRefusalWait)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def read_reply(s):
    """(header fields, body bytes, received descriptors) of one reply."""
    s.settimeout(10)
    data, fds = b"", []
    while len(data) < 12 or len(data) < 12 + struct.unpack(">I", data[8:12])[0]:
        chunk, ancdata, flags, _ = s.recvmsg(1 << 20, socket.CMSG_SPACE(17 * 4),
                                             socket.MSG_CMSG_CLOEXEC)
        for level, kind, cdata in ancdata:
            fds.extend(array.array("i", cdata[:len(cdata) - len(cdata) % 4]))
        if not chunk:
            break
        data += chunk
    return struct.unpack(">4sHHI", data[:12]), data[12:], fds


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def descriptors_settle(pid, count):
    """Whether pid holds count descriptors within kRefusalWait: it closes a
    connection when it sees the peer gone."""
    deadline = time.monotonic() + kRefusalWait
    while open_descriptors(pid) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return open_descriptors(pid) == count


@needs_trvk
class LargeValues(Site):
    def setUp(self):
        super().setUp()
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        self.ok_text(self.request("Test.acgi"))
        [(self.pid, (_, self.socket_path))] = self.entries().items()

    def test_the_entry_offers_frames_of_version_2(self):
        [path] = [p for p in os.listdir(os.path.join(self.runtime, "apps")) if p.endswith(".reg")]
        with open(os.path.join(self.runtime, "apps", path)) as f:
            self.assertEqual(f.read().splitlines()[-1], "frames 2")

    def test_large_body_and_reply_through_trvk(self):
        body = os.urandom(kLarge)
        raw = self.request("Test.acgi", "mode=echo", "POST", body,
                           CONTENT_TYPE="application/octet-stream")
        status, headers, echoed = parse_response(raw)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(len(echoed), kLarge)
        self.assertTrue(echoed == body, "every byte of the body comes back unchanged")
        # The body reached the handler as a mapping of the memory file.
        info = json.loads(parse_response(self.request(
            "Test.acgi", "mode=bodyinfo", "POST", body,
            CONTENT_TYPE="application/octet-stream"))[2])
        self.assertEqual(info, {"type": "memoryview", "size": kLarge,
                                "sha256": hashlib.sha256(body).hexdigest()})
        status, headers, big = parse_response(self.request("Test.acgi", "mode=big&n=%d" % kLarge))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertTrue(big == pattern(kLarge), "the large reply arrives byte for byte")

    def test_a_large_reply_is_let_go_only_after_its_caller(self):
        """Whoever closes a memory file last frees its pages: the application
        keeps a large reply's file until its caller hangs up."""
        err, frame, files = wire.encode_frame_with_files(
            request_event("mode=big&n=%d" % kLarge, wire.kVersionFiles))
        self.assertEqual((err, files), (wire.noErr, []))
        idle = open_descriptors(self.pid)
        s = connect_and_send(self.socket_path, frame, [])
        (_, _, kind, _), body, fds = read_reply(s)
        self.assertEqual(len(fds), 1)
        for fd in fds:
            os.close(fd)
        memory_files = [name for name in os.listdir("/proc/%d/fd" % self.pid)
                        if os.readlink("/proc/%d/fd/%s" % (self.pid, name)).startswith(
                            "/memfd:trvk-value")]
        self.assertEqual(len(memory_files), 1, "the application holds the reply's file")
        s.close()
        self.assertTrue(descriptors_settle(self.pid, idle),
                        "the file and the connection go once the caller hangs up")

    def test_reply_goes_in_the_version_of_its_event(self):
        for version in (wire.kVersion, wire.kVersionFiles):
            with self.subTest(version=version):
                err, frame, files = wire.encode_frame_with_files(
                    request_event("mode=big&n=%d" % kLarge, version))
                self.assertEqual((err, files), (wire.noErr, []))
                s = connect_and_send(self.socket_path, frame, [])
                (magic, got_version, kind, length), body, fds = read_reply(s)
                s.close()
                try:
                    self.assertEqual((magic, got_version, kind),
                                     (b"TRVK", version, wire.kKindReply))
                    self.assertEqual(len(body), length)
                    err, reply = wire.decode_body(kind, body, version, list(fds))
                    fds = []  # decode_body took them
                    self.assertEqual(err, wire.noErr)
                    self.assertTrue(reply.param(b"----").data == pattern(kLarge))
                    if version == wire.kVersion:
                        self.assertLess(kLarge, length, "a version 1 reply holds its value")
                    else:
                        self.assertLess(length, 4096, "the value went beside the frame")
                        self.assertIsInstance(reply.param(b"----").data, memoryview)
                finally:
                    for fd in fds:
                        os.close(fd)

    def test_bad_descriptors_close_their_connection_and_are_closed(self):
        good = file_frame(kValueSize)
        plain = wire.encode_frame(request_event("mode=bodyinfo", wire.kVersion))[1]
        plain_v2 = plain[:4] + struct.pack(">H", wire.kVersionFiles) + plain[6:]
        mine = []
        self.addCleanup(lambda: [os.close(fd) for fd in mine])

        def keep(*fds):
            mine.extend(fds)
            return fds[0] if len(fds) == 1 else fds

        pipe_read, _ = keep(*os.pipe())
        sealed = keep(memory_file(kValueSize, kSeals))
        sealed_too = keep(memory_file(kValueSize, kSeals))
        unsealed = keep(memory_file(kValueSize, 0))
        writable = keep(memory_file(kValueSize, kSeals & ~fcntl.F_SEAL_WRITE))
        longer = keep(memory_file(kValueSize + 1, kSeals))
        huge = keep(memory_file(wire.kMaxFrameBody + 1, kSeals))
        cases = [
            ("a pipe", good, [pipe_read]),
            ("a memory file without seals", good, [unsealed]),
            ("a memory file that may still be written", good, [writable]),
            ("a file larger than the reference says", good, [longer]),
            ("a reference over the frame limit", with_size(good, wire.kMaxFrameBody + 1), [huge]),
            ("a reference without its descriptor", good, []),
            ("two descriptors for one reference", good, [sealed, sealed_too]),
            ("a descriptor without a reference", plain_v2, [sealed]),
            ("a descriptor with a frame of version 1", plain, [sealed]),
            ("more descriptors than a frame may bring", good, [sealed] * 17),
        ]
        before = open_descriptors(self.pid)
        for name, frame, fds in cases:
            with self.subTest(name):
                s = connect_and_send(self.socket_path, frame, fds)
                self.assertTrue(closed_by_peer(s), name)
                s.close()
                self.assertEqual(open_descriptors(self.pid), before,
                                 "%s: every descriptor it brought is closed" % name)
        # A proper frame with its file is answered, and so is trvk.
        s = connect_and_send(self.socket_path, good, [sealed])
        header, body, fds = read_reply(s)
        s.close()
        self.assertEqual(fds, [])
        err, reply = wire.decode_body(wire.kKindReply, body, header[1])
        _, _, page = parse_response(bytes(reply.param(b"----").data))
        self.assertEqual(json.loads(page), {"type": "memoryview", "size": kValueSize,
                                            "sha256": hashlib.sha256(b"p" * kValueSize).hexdigest()})
        self.assertTrue(descriptors_settle(self.pid, before),
                        "the mapping holds no descriptor, and the connection is closed")
        self.ok_text(self.request("Test.acgi"))
        self.assertEqual(list(self.entries()), [self.pid], "the same process serves on")


if __name__ == "__main__":
    unittest.main()
