"""Python applications behind the real trvk program, run the way a web
server runs it: CGI variables in the environment, the body on standard
input, the response read from standard output.

TRVK_BINARY names the program (the ctest registration sets it)."""

import glob
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SDK = os.path.normpath(os.path.join(HERE, ".."))
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "examples", "python"))
sys.path.insert(0, SDK)

from trvk import registry, testing, wire  # noqa: E402

TRVK = os.environ.get("TRVK_BINARY", "")
# The line by which an application finds the installed package; installed
# copies here find the package in the source tree instead.
# The installed SDK's folder in the example scripts' search list, which the
# tests point at the source tree instead.
kPackageLine = '"/usr/local/lib/trvk/python",'
# How long anything here may take before the test counts it as hung.
kPatience = 30.0
kNoResult = b"There may have been an error in the AppleScript, no result was returned"


def parse_response(raw):
    """(status line, {lower-case name: value}, body) of an HTTP response
    whose header lines end in LF or CR LF."""
    for end, size in ((raw.find(b"\r\n\r\n"), 4), (raw.find(b"\n\n"), 2)):
        if end >= 0 and (size == 4 or b"\r\n\r\n" not in raw[:end + 2]):
            break
    head, body = raw[:end], raw[end + size:]
    lines = head.replace(b"\r\n", b"\n").split(b"\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers.setdefault(name.decode().lower(), value.strip().decode())
    return lines[0].decode(), headers, body


needs_trvk = unittest.skipUnless(TRVK and os.access(TRVK, os.X_OK),
                                 "TRVK_BINARY names no trvk program")


class Site(unittest.TestCase):
    """A temporary web folder and runtime folder; every application still
    registered there is killed at the end."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="trvk-py-e2e-")
        os.chmod(self.top, 0o755)
        self.docs = os.path.join(self.top, "docs")
        self.runtime = os.path.join(self.top, "run")
        os.mkdir(self.docs, 0o755)
        os.mkdir(self.runtime, 0o700)
        self.addCleanup(self.clean)

    def clean(self):
        for pid in self.registered_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.top, ignore_errors=True)

    # --- the site -----------------------------------------------------------

    def install(self, script, name):
        """Copies a script into docs/ (name may hold folders: a bundle)."""
        with open(script) as f:
            text = f.read()
        self.assertIn(kPackageLine, text, "%s finds the package another way" % script)
        path = os.path.join(self.docs, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text.replace(kPackageLine, "%r," % SDK))
        os.chmod(path, 0o755)
        return path

    def request(self, path, query="", method="GET", body=b"", first=(), **variables):
        """Runs trvk for docs/<path>. first: (name, value) pairs that stand
        ahead of every other variable in the environment, in their order."""
        env = dict(first)
        env.update({
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "TRVK_RUNTIME_DIR": self.runtime,
            "TRVK_DUMP_DIR": os.path.join(self.top, "dump"),
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": method,
            "QUERY_STRING": query,
            "PATH_TRANSLATED": os.path.join(self.docs, path),
            "SERVER_NAME": "test.example",
            "SERVER_PORT": "8080",
            "REMOTE_ADDR": "192.0.2.7",
        })
        if method == "POST":
            env["CONTENT_LENGTH"] = str(len(body))
        env.update(variables)
        result = subprocess.run([TRVK], env=env, input=body, capture_output=True,
                                timeout=kPatience)
        self.assertEqual(result.returncode, 0)
        return result.stdout

    def logs(self):
        texts = []
        for path in glob.glob(os.path.join(self.runtime, "logs", "*")):
            with open(path, errors="replace") as f:
                texts.append("%s:\n%s" % (path, f.read()))
        return "\n".join(texts)

    def entries(self):
        """{pid: (bundle, socket)} of the published entries."""
        found = {}
        for path in glob.glob(os.path.join(self.runtime, "apps", "*.reg")):
            try:
                with open(path) as f:
                    lines = dict(line.split(" ", 1) for line in f.read().splitlines())
            except OSError:
                continue
            found[int(lines["pid"])] = (lines["bundle"], lines["socket"])
        return found

    def registered_pids(self):
        return list(self.entries())

    def wait_gone(self, pid):
        deadline = time.monotonic() + kPatience
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            time.sleep(0.02)
        return False

    def ok_text(self, raw):
        status, headers, body = parse_response(raw)
        self.assertIn(" 200 ", status + " ", raw + self.logs().encode())
        return body.decode()


# An application whose answers hang on nothing but the query: trvk's
# response to each is what the test client (trvk.testing) gives too.
kSameAnswers = """#!/usr/bin/python3
import sys
sys.path[:0] = [
    "/usr/local/lib/trvk/python",
]
from trvk import Response, error, run, wrapped


def handle(request):
    mode = request.query.split("&")[0]  # trvk may see "&noReopen" after it
    if mode == "wrapped":
        return wrapped("a body alone")
    if mode == "relay":
        return Response(b"relayed", status=201, headers=[("X-Test", "yes")])
    if mode == "lookalike":
        return "HTTP/1.0 302 Found\\r\\nLocation: /x\\r\\n\\r\\nnot a redirect"
    if mode == "none":
        return None
    if mode == "error":
        return error(-1708, "not this one")
    return "<p>a page</p>"


if __name__ == "__main__":
    run(handle)
"""


@needs_trvk
class Requests(Site):
    def test_the_test_client_writes_what_trvk_writes(self):
        script = os.path.join(self.top, "same.py")
        with open(script, "w") as f:
            f.write(kSameAnswers)
        self.install(script, "Same.acgi")
        namespace = {"__name__": "same_answers"}
        exec(compile(kSameAnswers, script, "exec"), namespace)
        client = testing.Client(namespace["handle"], "/Same.acgi")
        for mode in ("page", "wrapped", "relay", "lookalike", "none", "error"):
            with self.subTest(mode):
                self.assertEqual(client.get("/?" + mode).raw,
                                 self.request("Same.acgi", mode + "&noReopen"))

    def test_text_reply_is_a_page(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        cases = [
            ("", r"^pid [0-9]+ served 1$"),
            # A text that reads like a response of its own is the page's body.
            ("mode=lookalike", r"^HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nnot a redirect$"),
        ]
        for query, expected in cases:
            with self.subTest(query):
                status, headers, body = parse_response(self.request("Test.acgi", query))
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertNotIn("location", headers)
                self.assertEqual(headers["content-length"], str(len(body)))
                self.assertRegex(body.decode(), expected)

    def test_wrapped_reply(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        raw = self.request("Test.acgi", "mode=wrapped")
        status, headers, body = parse_response(raw)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers["content-type"], "??????", "a body alone is wrapped by trvk")
        self.assertEqual(headers["content-length"], str(len(body)))
        self.assertRegex(body.decode(), r"^pid [0-9]+ served 1$")

    def test_relayed_reply(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        status, headers, body = parse_response(self.request("Test.acgi", "mode=relay"))
        self.assertEqual(status, "HTTP/1.0 201 Created")
        self.assertEqual(headers["x-test"], "yes")
        self.assertEqual(headers["content-length"], "7")
        self.assertEqual(body, b"relayed")

    def test_post_binary_body(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        payload = bytes(range(256)) * 3
        raw = self.request("Test.acgi", "mode=echo", "POST", payload,
                           CONTENT_TYPE="application/octet-stream")
        status, headers, body = parse_response(raw)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, payload, "every byte value arrives and returns unchanged")

    def test_a_cut_upload_never_reaches_the_handler(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        # trvk passes on what came of the 200 000 bytes announced; the SDK
        # answers for the handler.
        raw = self.request("Test.acgi", "mode=echo", "POST", b"x" * 100000,
                           CONTENT_TYPE="application/octet-stream", CONTENT_LENGTH="200000")
        status, _, body = parse_response(raw)
        self.assertEqual(status, "HTTP/1.0 400 Bad Request", raw[:300] + self.logs().encode())
        self.assertIn(b"shorter than its Content-Length", body)
        # The next request is the first the handler served.
        self.assertRegex(self.ok_text(self.request("Test.acgi")), r"^pid [0-9]+ served 1$")

    def test_own_path_only_refuses_the_connect_endpoints_and_config_files(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Own.acgi")
        with open(os.path.join(self.docs, "own.trvk"), "w") as f:
            f.write("trvk config file\nappName=Own.acgi\n")
        for path, query, status in [
                ("Own.acgi", "", "HTTP/1.0 200 OK"),
                ("Own.acgi/below", "", "HTTP/1.0 200 OK"),
                ("connect.trvk", "appName=Own.acgi", "HTTP/1.0 404 Not Found"),
                ("connectNR.trvk", "appName=Own.acgi", "HTTP/1.0 404 Not Found"),
                ("own.trvk", "", "HTTP/1.0 404 Not Found")]:
            with self.subTest(path=path):
                raw = self.request(path, query, PATH_INFO="/" + path)
                self.assertEqual(parse_response(raw)[0], status, raw[:300] + self.logs().encode())

    def test_request_fields(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        raw = self.request("Test.acgi", "mode=fields&x=%41+b", "POST", b"a=1",
                           CONTENT_TYPE="application/x-www-form-urlencoded",
                           HTTP_USER_AGENT="agent/1.0", PATH_INFO="/more",
                           DOCUMENT_ROOT=self.docs, NOTE="50%%off")
        status, headers, body = parse_response(raw)
        fields = json.loads(body)
        expected = {"method": "POST", "query": "mode=fields&x=%41+b",
                    "content_type": "application/x-www-form-urlencoded",
                    "server_name": "test.example", "server_port": "8080",
                    "remote_address": "192.0.2.7", "client_address": "192.0.2.7",
                    "user_agent": "agent/1.0", "path_info": "/more",
                    "document_root": self.docs, "body_size": 3}
        self.assertEqual({k: fields[k] for k in expected}, expected)
        self.assertTrue(fields["version"].startswith("Trevisk 1.5"))
        self.assertEqual(fields["environ"]["NOTE"], "50%%off")
        self.assertEqual(fields["environ"]["QUERY_STRING"], "mode=fields&x=%41+b")

    def test_header_holding_separators_forges_no_variable(self):
        # A request header is the client's to write; ahead of the server's
        # own variables it used to shadow them in the application's environ.
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        forged = "x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1"
        raw = self.request("Test.acgi", "mode=fields", first=[("HTTP_X_FOO", forged)],
                           AUTH_TYPE="Basic", REMOTE_USER="alice")
        fields = json.loads(parse_response(raw)[2])
        names = [name for name, _ in fields["environment"]]
        self.assertLess(names.index("HTTP_X_FOO"), names.index("REMOTE_USER"),
                        "the header must stand ahead of the real entries")
        self.assertLess(names.index("HTTP_X_FOO"), names.index("REMOTE_ADDR"))
        self.assertEqual(names.count("REMOTE_USER"), 1, fields["environment"])
        environ = fields["environ"]
        self.assertEqual(environ["REMOTE_USER"], "alice")
        self.assertNotIn("HTTPS", environ)
        self.assertEqual(environ["REMOTE_ADDR"], "192.0.2.7")
        self.assertEqual(environ["HTTP_X_FOO"], forged)

    def test_exception_and_no_result_fail_the_request_not_the_application(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        # A handler that raised is the application's fault, answered 500 by
        # the SDK; no answer at all is trvk's 502.
        for mode, line, page in (("raise", "HTTP/1.0 500 Internal Server Error",
                                  b"Internal Server Error\n"),
                                 ("none", "HTTP/1.1 502 Bad Gateway", kNoResult)):
            with self.subTest(mode):
                status, headers, body = parse_response(
                    self.request("Test.acgi", "mode=%s&noReopen" % mode))
                self.assertEqual((status, body), (line, page))
        # The traceback is in the application's log, every line behind its
        # time, and not in the page.
        self.assertRegex(self.logs(), r"\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC "
                         r"RuntimeError: mode=raise asked for it\n")
        status, headers, body = parse_response(
            self.request("Test.acgi", "mode=raise&noReopen", HTTP_ACCEPT="application/json"))
        self.assertEqual(body, b'{"error": "Internal Server Error", "status": 500}')
        body = self.ok_text(self.request("Test.acgi", "noReopen"))
        self.assertRegex(body, r" served 4$", "the same process served on")

    def test_reuse_versus_new_instance(self):
        script = os.path.join(HERE, "apps", "testapp.py")
        self.install(script, "Test.acgi")
        self.install(script, "tool")
        first = self.ok_text(self.request("Test.acgi", "noReopen")).split()
        second = self.ok_text(self.request("Test.acgi", "noReopen")).split()
        self.assertEqual(first[1], second[1], "an .acgi path reuses its instance")
        self.assertEqual((first[3], second[3]), ("1", "2"))

        fresh = [self.ok_text(self.request("tool.trvk")).split() for _ in range(2)]
        self.assertNotEqual(fresh[0][1], fresh[1][1], "a .trvk path starts a new instance")
        self.assertEqual([f[3] for f in fresh], ["1", "1"])
        for f in fresh:
            self.assertTrue(self.wait_gone(int(f[1])), "a new instance quits after its request")
        self.assertEqual(list(self.entries()), [int(first[1])])

    def test_new_instance_may_stay(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "tool")
        pid = int(self.ok_text(self.request("tool.trvk", "mode=stay")).split()[1])
        self.assertIn(pid, self.entries())

    def test_bundle(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Tool.acgi/Contents/MacOS/Tool")
        body = self.ok_text(self.request("Tool.acgi"))
        pid = int(body.split()[1])
        self.assertEqual(self.entries()[pid][0], os.path.join(self.docs, "Tool.acgi"))
        self.assertRegex(self.ok_text(self.request("Tool.acgi", "noReopen")), r" served 2$")

    def test_quit_event(self):
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        pid = int(self.ok_text(self.request("Test.acgi")).split()[1])
        bundle, socket_path = self.entries()[pid]
        quit_event = wire.Event(wire.kKindEvent, b"aevt", b"quit", 4242)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(kPatience)
            sock.connect(socket_path)
            sock.sendall(wire.encode_frame(quit_event)[1])
            data = b""
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        err, reply = wire.decode_frame(data)
        self.assertEqual(err, 0)
        self.assertEqual((reply.kind, reply.event_class, reply.event_id, reply.return_id,
                          reply.params), (wire.kKindReply, b"aevt", b"ansr", 4242, []))
        self.assertTrue(self.wait_gone(pid))
        apps = os.path.join(self.runtime, "apps")
        self.assertEqual(os.listdir(apps), ["index"], "entry and socket withdrawn")
        self.assertEqual(os.listdir(os.path.join(apps, "index")), [], "index name withdrawn")


def peak_resident_kib(pid):
    """VmHWM of the process, in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def exits_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@needs_trvk
class Resident(Site):
    """One resident application under several uploads at once, and after
    its registration vanished."""

    # uploadapp.py lets the requests still arriving hold 8 MiB together.
    kUploadBytes = 48 << 20
    kUploads = 4
    # The upload being read, its decoded copy and what the budget holds of
    # the others, with the interpreter itself; side by side, four uploads
    # would take more.
    kPeakBoundKiB = 3 * kUploadBytes // 1024

    def test_concurrent_uploads_stay_within_the_frame_budget(self):
        self.install(os.path.join(HERE, "apps", "uploadapp.py"), "Upload.acgi")
        self.assertEqual(self.ok_text(self.request("Upload.acgi")),
                         "0 " + hashlib.sha256(b"").hexdigest())
        pids = self.registered_pids()
        self.assertEqual(len(pids), 1)
        shift = 4099
        noise = memoryview(os.urandom(self.kUploadBytes + self.kUploads * shift))
        bodies = [noise[i * shift:i * shift + self.kUploadBytes] for i in range(self.kUploads)]
        answers = [None] * self.kUploads

        def post(i):
            try:
                answers[i] = self.ok_text(self.request(
                    "Upload.acgi", method="POST", body=bodies[i],
                    CONTENT_TYPE="application/octet-stream"))
            except Exception as e:  # reported below, in the test's own thread
                answers[i] = e

        threads = [threading.Thread(target=post, args=(i,)) for i in range(self.kUploads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, body in enumerate(bodies):
            self.assertEqual(answers[i], "%d %s" % (len(body), hashlib.sha256(body).hexdigest()),
                             "upload %d" % i)
        self.assertEqual(self.registered_pids(), pids, "one instance took every upload")
        self.assertLess(peak_resident_kib(pids[0]), self.kPeakBoundKiB)

    def test_trickling_peers_do_not_hold_the_slots_hostage(self):
        # Far more peers than the application serves at once (64) and its
        # backlog holds (128), each sending a frame header and then a byte
        # every half second, and connecting again whenever it is closed.
        count = 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 256:
            if hard != resource.RLIM_INFINITY and hard < count + 256:
                self.skipTest("needs %d descriptors" % (count + 256))
            resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        pid = int(self.ok_text(self.request("Test.acgi")).split()[1])
        socket_path = self.entries()[pid][1]
        header = wire.encode_frame(wire.Event(wire.kKindEvent, wire.kRequestClass, b"sdoc", 1))[1]
        header = header[:8] + struct.pack(">I", 4096)
        stop = threading.Event()

        def trickle():
            peers = [None] * count
            due = [0.0] * count
            while not stop.is_set():
                now = time.monotonic()
                for i in range(count):
                    if now < due[i]:
                        continue
                    data = b"x"
                    if peers[i] is None:
                        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        peer.setblocking(False)
                        try:
                            peer.connect(socket_path)  # queued at once, or EAGAIN while full
                        except OSError:
                            peer.close()
                            due[i] = now + 0.1
                            continue
                        peers[i], data = peer, header
                    try:
                        peers[i].send(data)
                    except BlockingIOError:
                        pass
                    except OSError:  # closed by the application: come again
                        peers[i].close()
                        peers[i] = None
                    due[i] = now + 0.5
                time.sleep(0.01)
            for peer in peers:
                if peer is not None:
                    peer.close()

        thread = threading.Thread(target=trickle)
        thread.start()
        try:
            time.sleep(1.0)  # the slots taken and the backlog full
            for i in range(3):
                started = time.monotonic()
                body = self.ok_text(self.request("Test.acgi"))
                # Callers used to wait for the slow peers' frame time-outs
                # (10 s); a request takes milliseconds. A hang bound.
                self.assertLess(time.monotonic() - started, 3.0, "request %d" % i)
                self.assertEqual(int(body.split()[1]), pid)
        finally:
            stop.set()
            thread.join()

    def test_vanished_registration_quits_and_the_next_request_launches_another(self):
        def index_name(pid):
            bundle, socket_path = self.entries()[pid]
            hex_name = os.path.basename(socket_path)[:-len(".sock")]
            return os.path.join(self.runtime, "apps", "index",
                                "%016x" % registry.bundle_path_hash(bundle), hex_name)

        cases = [
            ("its entry file", lambda pid: self.entries()[pid][1][:-len(".sock")] + ".reg"),
            ("its socket", lambda pid: self.entries()[pid][1]),
            ("its index name", index_name),
            ("the whole runtime folder", lambda pid: self.runtime),
        ]
        self.install(os.path.join(HERE, "apps", "testapp.py"), "Test.acgi")
        for name, path_of in cases:
            with self.subTest(name):
                pid = int(self.ok_text(self.request("Test.acgi")).split()[1])
                path = path_of(pid)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
                # Checked every 2 s; well within this.
                self.assertTrue(exits_within(pid, 10.0), "still running")
                if path != self.runtime:
                    self.assertIn("no request can reach it", self.logs())
                self.assertNotEqual(int(self.ok_text(self.request("Test.acgi")).split()[1]), pid,
                                    "a new instance answers")
                for other in self.registered_pids():
                    os.kill(other, signal.SIGKILL)
                    exits_within(other, 10.0)


@needs_trvk
class Examples(Site):
    """The shipped examples, installed as a user would."""

    def test_hello_counts(self):
        self.install(os.path.join(EXAMPLES, "hello.acgi"), "Hello.acgi")
        for n, word in ((1, "request"), (2, "requests")):
            raw = self.request("Hello.acgi", HTTP_USER_AGENT="<b>me</b>")
            status, headers, body = parse_response(raw)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertIn("has served %d %s." % (n, word), body.decode())
            self.assertIn("&lt;b&gt;me&lt;/b&gt;", body.decode(), "the agent is escaped")

    def test_form_urlencoded(self):
        self.install(os.path.join(EXAMPLES, "form.acgi"), "Form.acgi")
        raw = self.request("Form.acgi", method="POST", body=b"name=J%C3%BCrgen+K&colour=%3Cred%3E",
                           CONTENT_TYPE="application/x-www-form-urlencoded")
        body = self.ok_text(raw)
        self.assertIn("<tr><th>name</th><td>Jürgen K</td></tr>", body)
        self.assertIn("<tr><th>colour</th><td>&lt;red&gt;</td></tr>", body)

    def test_form_multipart_with_files(self):
        self.install(os.path.join(EXAMPLES, "form.acgi"), "Form.acgi")
        data = bytes(range(256)) * 40 + b"\r\n--not the boundary\r\n"
        boundary = b"----b0undary"
        parts = [
            (b'form-data; name="title"', b"", b"Holiday"),
            (b'form-data; name="upload"; filename="a.bin"', b"application/octet-stream", data),
            (b'form-data; name="upload"; filename="empty.txt"', b"text/plain", b""),
        ]
        body = b""
        for disposition, ctype, content in parts:
            body += b"--" + boundary + b"\r\nContent-Disposition: " + disposition + b"\r\n"
            if ctype:
                body += b"Content-Type: " + ctype + b"\r\n"
            body += b"\r\n" + content + b"\r\n"
        body += b"--" + boundary + b"--\r\n"
        page = self.ok_text(self.request(
            "Form.acgi", method="POST", body=body,
            CONTENT_TYPE="multipart/form-data; boundary=" + boundary.decode()))
        self.assertIn("<tr><th>title</th><td>Holiday</td></tr>", page)
        self.assertIn("<td>file a.bin, %d bytes</td>" % len(data), page)
        self.assertIn("<td>file empty.txt, 0 bytes</td>", page)

    def test_form_refuses_other_bodies(self):
        self.install(os.path.join(EXAMPLES, "form.acgi"), "Form.acgi")
        status, _, _ = parse_response(self.request("Form.acgi", method="POST", body=b"{}",
                                                   CONTENT_TYPE="application/json"))
        self.assertIn(" 415 ", status)
        status, _, _ = parse_response(self.request("Form.acgi", method="POST", body=b"x",
                                                   CONTENT_TYPE="multipart/form-data"))
        self.assertIn(" 400 ", status, "a multipart body without its boundary")

    def install_bundle(self, script, name):
        """script as the bundle docs/<name>.acgi, with the package and the
        templates beside it in Contents/MacOS, where Python looks first: a
        script of the four applications names no path of its own."""
        folder = os.path.join(self.docs, name + ".acgi", "Contents", "MacOS")
        os.makedirs(folder)
        shutil.copy(os.path.join(EXAMPLES, script), os.path.join(folder, name))
        os.symlink(os.path.join(SDK, "trvk"), os.path.join(folder, "trvk"))
        os.symlink(os.path.join(EXAMPLES, "templates"), os.path.join(folder, "templates"))

    def test_todo_through_trvk(self):
        self.install_bundle("todo.acgi", "Todo")

        def send(method, path, body=b"", **variables):
            if body:
                variables.update(CONTENT_TYPE="application/json", CONTENT_LENGTH=str(len(body)))
            return parse_response(self.request("Todo.acgi", method=method, body=body,
                                               PATH_INFO="/Todo.acgi" + path, **variables))

        status, headers, body = send("POST", "/todos", b'{"title": "caf\xc3\xa9"}')
        self.assertEqual((status, headers["location"]), ("HTTP/1.0 201 Created",
                                                          "/Todo.acgi/todos/1"), self.logs())
        self.assertEqual(json.loads(body), {"id": 1, "title": "caf\u00e9", "done": False})
        status, headers, body = send("GET", "/todos")
        status, head_headers, head_body = send("HEAD", "/todos")
        self.assertEqual((head_body, head_headers["content-length"]), (b"", str(len(body))))
        status, headers, body = send("POST", "/todos", b'{"title": "\xff"}')
        self.assertEqual((status, headers["content-type"]), ("HTTP/1.0 400 Bad Request",
                                                             "application/json"))
        status, headers, body = send("GET", "/todos/7")
        self.assertEqual((status, json.loads(body)), ("HTTP/1.0 404 Not Found",
                                                      {"error": "no such to-do"}))
        status, headers, body = send("DELETE", "/todos/1")
        self.assertEqual((status, body), ("HTTP/1.0 204 No Content", b""))
        self.assertEqual(json.loads(send("GET", "/todos")[2]), [])
        self.assertEqual(len(self.registered_pids()), 1, "one process answered them all")


if __name__ == "__main__":
    unittest.main()
