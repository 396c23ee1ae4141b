"""Streamed answers between the real trvk program (CGI mode) and a Python
application: each part reaches the reader as it is sent, and a reader that
goes away frees the application.

TRVK_BINARY names the program (the ctest registration sets it)."""

import os
import select
import subprocess
import time
import unittest

from tests.test_end_to_end import HERE, Site, kPatience, needs_trvk, parse_response
from tests.test_files_end_to_end import open_descriptors


@needs_trvk
class Streams(Site):
    def setUp(self):
        super().setUp()
        self.install(os.path.join(HERE, "apps", "streamapp.py"), "Stream.acgi")

    def environment(self, query):
        return {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "TRVK_RUNTIME_DIR": self.runtime,
            "TRVK_DUMP_DIR": os.path.join(self.top, "dump"),
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": "GET",
            "QUERY_STRING": query,
            "PATH_TRANSLATED": os.path.join(self.docs, "Stream.acgi"),
            "SERVER_NAME": "test.example",
            "SERVER_PORT": "8080",
            "REMOTE_ADDR": "192.0.2.7",
        }

    def start(self, query):
        trvk = subprocess.Popen([os.environ["TRVK_BINARY"]], env=self.environment(query),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(trvk.stdout.close)
        self.addCleanup(lambda: trvk.poll() is None and trvk.kill() or trvk.wait())
        return trvk

    def arrivals(self, trvk, until):
        """(bytes, [(time, chunk)]) read from trvk's output as they come,
        until until(bytes) holds or the output ends."""
        data, chunks = b"", []
        deadline = time.monotonic() + kPatience
        fd = trvk.stdout.fileno()
        while not until(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
            chunks.append((time.monotonic(), chunk))
        return data, chunks

    def test_each_part_reaches_the_reader_as_it_is_sent(self):
        # Warm: the first request launches the application.
        self.ok_text(self.request("Stream.acgi", "mode=closed"))
        began = time.monotonic()
        trvk = self.start("mode=plain&n=20&gap=0.1")
        data, chunks = self.arrivals(trvk, lambda d: d.endswith(b"tick 19\n"))
        self.assertEqual(trvk.wait(kPatience), 0)
        status, headers, body = parse_response(data)
        self.assertIn(" 200 ", status + " ")
        self.assertNotIn("content-length", headers, "a stream's length is not known ahead")
        self.assertEqual(headers.get("x-accel-buffering"), "no")
        self.assertEqual(headers.get("content-type"), "text/plain")
        self.assertEqual(body, b"".join(b"tick %d\n" % i for i in range(20)))
        # The first part came while the application still had 1.9 s of
        # parts to send, and the parts came one by one, not at the end.
        arrived = {}
        seen = b""
        for at, chunk in chunks:
            seen += chunk
            for i in range(20):
                if i not in arrived and (b"tick %d\n" % i) in seen:
                    arrived[i] = at
        self.assertLess(arrived[0] - began, 1.0)
        self.assertGreater(arrived[19] - arrived[0], 1.5)
        distinct = len({round(at, 3) for at in arrived.values()})
        self.assertGreaterEqual(distinct, 18, "the parts arrived together: %r" % arrived)

    def test_the_first_request_to_a_launched_application_streams_too(self):
        trvk = self.start("mode=ticks&n=3&gap=0.3")
        data, chunks = self.arrivals(trvk, lambda d: d.endswith(b"tick 2\n"))
        self.assertEqual(trvk.wait(kPatience), 0)
        self.assertTrue(data.endswith(b"tick 0\ntick 1\ntick 2\n"), data)
        self.assertGreater(chunks[-1][0] - chunks[0][0], 0.4, "parts came at once")

    def test_a_reader_that_goes_away_frees_the_application(self):
        self.ok_text(self.request("Stream.acgi", "mode=closed"))
        [pid] = self.registered_pids()
        before = open_descriptors(pid)
        trvk = self.start("mode=forever&gap=0.05")
        data, _ = self.arrivals(trvk, lambda d: b"tick 2\n" in d)
        self.assertIn(b"tick 2\n", data)
        trvk.stdout.close()  # the client hangs up
        gone = time.monotonic()
        self.assertIsNotNone(trvk.wait(kPatience))
        # The application's next write fails: its generator is closed, and
        # it holds no more descriptors than before, within a second.
        while time.monotonic() - gone < 1.0:
            if (self.ok_text(self.request("Stream.acgi", "mode=closed")) == "1"
                    and open_descriptors(pid) == before):
                break
            time.sleep(0.05)
        self.assertLess(time.monotonic() - gone, 1.0)
        self.assertEqual(self.ok_text(self.request("Stream.acgi", "mode=closed")), "1")
        self.assertEqual(open_descriptors(pid), before)
        self.assertEqual(self.registered_pids(), [pid], "the same process goes on serving")

    def test_a_failure_half_way_ends_the_answer_where_it_stands(self):
        raw = self.request("Stream.acgi", "mode=fail")
        status, headers, body = parse_response(raw)
        self.assertIn(" 200 ", status + " ")
        self.assertEqual(body, b"one\ntwo\n")
        self.assertEqual(self.ok_text(self.request("Stream.acgi")), "plain answer")

    def test_server_sent_events(self):
        raw = self.request("Stream.acgi", "mode=clock&n=3&gap=0.01")
        status, headers, body = parse_response(raw)
        self.assertEqual(headers.get("content-type"), "text/event-stream")
        self.assertEqual(headers.get("cache-control"), "no-cache")
        events = [e for e in body.decode().split("\n\n") if e]
        self.assertEqual([e.split("\n")[:2] for e in events[::2]],
                         [["event: tick", "id: %d" % i] for i in range(3)])
        self.assertEqual(events[1::2], [": ping"] * 3)

    def test_a_large_download_in_parts(self):
        raw = self.request("Stream.acgi", "mode=bytes&n=64")
        status, headers, body = parse_response(raw)
        self.assertEqual(body, b"x" * (64 * 65536))


if __name__ == "__main__":
    unittest.main()
