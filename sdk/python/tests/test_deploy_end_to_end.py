"""A new version picked up on deploy, instances recycled on max_requests,
and workers, through the real trvk program under concurrent clients."""

import os
import threading
import time
import unittest

from tests.test_end_to_end import SDK, Site, needs_trvk, parse_response

kClients = 16

# @OPTIONS@ are Application's keyword arguments; @VERSION@ tells the deploys apart.
kScript = """#!/usr/bin/python3
import os, sys, threading, time
sys.path.insert(0, @SDK@)
from trvk import run

VERSION = @VERSION@
inside = [0]
lock = threading.Lock()

def handle(request):
    if request.query.startswith("gather"):
        with lock:
            inside[0] += 1
        deadline = time.monotonic() + float(request.query.split("=")[1])
        while time.monotonic() < deadline and inside[0] < 4:
            time.sleep(0.01)
        met = inside[0] >= 4
        time.sleep(0.2)
        with lock:
            inside[0] -= 1
        return "met" if met else "alone"
    return "version %d pid %d" % (VERSION, os.getpid())

run(handle, @OPTIONS@)
"""


def script(version, options=""):
    return (kScript.replace("@SDK@", repr(SDK)).replace("@VERSION@", str(version))
            .replace("@OPTIONS@", options))


@needs_trvk
class DeployTest(Site):
    def write_app(self, path, version, options=""):
        """Writes the script under a temporary name and renames it into place."""
        text = script(version, options)
        temporary = path + ".new"
        with open(temporary, "w") as f:
            f.write(text)
        os.chmod(temporary, 0o755)
        os.rename(temporary, path)

    def clients(self, path, stop, answers, limit=None):
        sent = [0]
        lock = threading.Lock()

        def client():
            while not stop.is_set():
                with lock:
                    if limit is not None and sent[0] >= limit:
                        return
                    sent[0] += 1
                began = time.monotonic()
                status, _, body = parse_response(self.request(path))
                with lock:
                    answers.append((began, status, body.decode(errors="replace")))

        threads = [threading.Thread(target=client) for _ in range(kClients)]
        for t in threads:
            t.start()
        return threads

    def assert_all_answered(self, answers):
        failed = [a for a in answers if not a[2].startswith("version ")]
        self.assertEqual(failed[:3], [], "%d of %d failed\n%s" % (len(failed), len(answers),
                                                                  self.logs()[-3000:]))

    def test_a_rename_deploy_fails_no_request_and_the_new_version_answers(self):
        path = os.path.join(self.docs, "Version.acgi")
        self.write_app(path, 0)
        deploys = [[time.monotonic(), float("inf")]]
        stop = threading.Event()
        answers = []
        threads = self.clients("Version.acgi", stop, answers)
        try:
            for version in range(1, 11):
                time.sleep(1.5)
                deploys[-1][1] = time.monotonic()
                self.write_app(path, version)
                deploys.append([time.monotonic(), float("inf")])
            time.sleep(1.5)
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assert_all_answered(answers)
        stale = []
        for began, _, body in answers:
            for k, (at, until) in enumerate(deploys):
                # Begun a second after deploy k and before the next: that
                # version or (begun just before a rename) a later one.
                if at + 1.0 <= began < until and int(body.split()[1]) < k:
                    stale.append((k, body))
        self.assertEqual(stale[:3], [])
        self.assertGreater(len(answers), 100)

    def test_a_copy_over_the_file_is_a_new_version_too(self):
        path = os.path.join(self.docs, "Copied.acgi")
        self.write_app(path, 1)
        _, _, first = parse_response(self.request("Copied.acgi"))
        self.assertTrue(first.startswith(b"version 1 "), first)
        # The same file written anew in place: the inode stays, the
        # modification time and size change.
        inode = os.stat(path).st_ino
        with open(path, "w") as f:
            f.write(script(22))
        self.assertEqual(os.stat(path).st_ino, inode)
        _, _, second = parse_response(self.request("Copied.acgi"))
        self.assertTrue(second.startswith(b"version 22 "), second)

    def test_a_new_version_with_a_syntax_error_leaves_the_version_before_serving(self):
        path = os.path.join(self.docs, "Broken.acgi")
        self.write_app(path, 1)
        _, _, first = parse_response(self.request("Broken.acgi"))
        self.assertTrue(first.startswith(b"version 1 "), first)
        old_pid = first.split()[3]
        # The new version counts its starts, then imports a module of its
        # own with a syntax error.
        launches = os.path.join(self.top, "launches")
        with open(os.path.join(self.docs, "broken_part.py"), "w") as f:
            f.write("def broken(:\n")
        broken = script(2).replace(
            "import os, sys", "open(%r, 'a').write('x\\n')\nimport broken_part, os, sys"
            % launches, 1)
        temporary = path + ".new"
        with open(temporary, "w") as f:
            f.write(broken)
        os.chmod(temporary, 0o755)
        os.rename(temporary, path)
        # Past the instance's check of its file, which once retired it.
        time.sleep(2.5)
        bodies = [parse_response(self.request("Broken.acgi"))[2] for _ in range(20)]
        for body in bodies:
            self.assertEqual(body.split()[:2] + body.split()[3:], [b"version", b"1", old_pid],
                             self.logs()[-2000:])
        with open(launches) as f:
            self.assertEqual(f.read(), "x\n", "the broken version started once")
        self.assertIn("SyntaxError", self.logs())
        # The fixed version takes over, and the version before retires.
        self.write_app(path, 3)
        _, _, fixed = parse_response(self.request("Broken.acgi"))
        self.assertTrue(fixed.startswith(b"version 3 "), fixed)
        self.assertTrue(self.wait_gone(int(old_pid)))

    def test_max_requests_recycles_the_instance_and_no_request_fails(self):
        self.write_app(os.path.join(self.docs, "Recycled.acgi"), 1, "max_requests=50")
        answers = []
        threads = self.clients("Recycled.acgi", threading.Event(), answers, limit=1000)
        for t in threads:
            t.join()
        self.assertEqual(len(answers), 1000)
        self.assert_all_answered(answers)
        pids = {body.split()[3] for _, _, body in answers if body.startswith("version ")}
        self.assertGreaterEqual(len(pids), 19)

    def test_requests_meet_in_the_handler_only_with_workers(self):
        for workers, wait, expected in ((4, "5", "met"), (1, "0.5", "alone")):
            with self.subTest(workers=workers):
                name = "Gather%d.acgi" % workers
                self.write_app(os.path.join(self.docs, name), 1, "workers=%d" % workers)
                self.request(name)  # launched before the four arrive
                bodies = []
                threads = [threading.Thread(target=lambda: bodies.append(
                    parse_response(self.request(name, query="gather=" + wait))[2]))
                    for _ in range(4)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(bodies, [expected.encode()] * 4)


if __name__ == "__main__":
    unittest.main()
