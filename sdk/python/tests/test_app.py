"""Reading a request, building answers, and what each handler result becomes."""

import io
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import trvk  # noqa: E402
from trvk import wire  # noqa: E402
from trvk.app import Application, answer  # noqa: E402
from trvk.codes import errAEEventFailed, errAEEventNotHandled, paramErr  # noqa: E402


def request(**texts):
    """A request event with the given parameters (keyword=bytes)."""
    event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, 9, 0)
    for keyword, data in texts.items():
        event.put(keyword.encode("ascii"), b"TEXT", data)
    return event


def params_of(reply):
    return {p.keyword: (p.type, p.data) for p in reply.params}


def answered(result, event=None):
    """The reply a handler returning result gets, with stderr kept quiet."""
    with mock.patch("sys.stderr", io.StringIO()):
        reply, served, quit = answer(lambda r: result() if callable(result) else result,
                                     event or request())
    return reply, served, quit


def logged_lines(text):
    """Each line of a log as its text behind "<date> <time>.<ms> UTC ", or a
    mark for a line without that."""
    stamp = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC (.*)\Z")
    lines = []
    if not text:
        return lines
    for line in (text[:-1] if text.endswith("\n") else text).split("\n"):
        m = stamp.match(line)
        lines.append(m.group(1) if m else "no timestamp: " + line)
    return lines


class SplitEnvironment(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("", []),
            ("A=1", [("A", "1")]),
            ("A=1%%B=2", [("A", "1"), ("B", "2")]),
            ("NOTE=50%%off%%B=2", [("NOTE", "50%%off"), ("B", "2")]),
            ("A=1%%", [("A", "1%%")]),
            ("A=x=y", [("A", "x=y")]),
            ("A=", [("A", "")]),
            ("junk%%A=1", [("junk", ""), ("A", "1")]),
            ("%%A=1", [("A", "1")]),
            ("A=1%%A=2", [("A", "1"), ("A", "2")]),
        ]
        for text, entries in cases:
            with self.subTest(text):
                self.assertEqual(trvk.split_environment(text), entries)


class SplitEnvironmentEntries(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("", []),
            ("A=1\0B=2\0", [("A", "1"), ("B", "2")]),
            ("NOTE=50%%off\0B=2\0", [("NOTE", "50%%off"), ("B", "2")]),
            ("HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on\0REMOTE_USER=alice\0",
             [("HTTP_X_FOO", "x%%REMOTE_USER=admin%%HTTPS=on"), ("REMOTE_USER", "alice")]),
            ("A=x=y\0", [("A", "x=y")]),
            ("A=\0", [("A", "")]),
            ("NAME\0A=1\0", [("NAME", ""), ("A", "1")]),
            ("\0A=1\0\0", [("A", "1")]),
            ("A=1\0B=2", [("A", "1"), ("B", "2")]),
            ("A=1\0A=2\0", [("A", "1"), ("A", "2")]),
        ]
        for text, entries in cases:
            with self.subTest(text):
                self.assertEqual(trvk.split_environment_entries(text), entries)


class RequestFields(unittest.TestCase):
    def test_each_accessor_reads_its_keyword(self):
        keywords = {
            "method": "meth", "query": "kfor", "environment_text": "envt",
            "remote_address": "Kcip", "client_address": "addr", "remote_port": "rprt",
            "user_agent": "Agnt", "referer": "refr", "cookie": "cook", "host": "HOST",
            "server_name": "svnm", "server_address": "sadr", "server_port": "svpt",
            "protocol": "prot", "content_type": "ctyp", "path_info": "scnm",
            "version": "vers", "copyright": "copy", "document_root": "docr",
        }
        event = request(**{kw: ("value of " + kw).encode() for kw in keywords.values()})
        r = trvk.Request(event)
        for attribute, keyword in keywords.items():
            with self.subTest(attribute):
                self.assertEqual(getattr(r, attribute), "value of " + keyword)

    def test_absent_parameters(self):
        r = trvk.Request(request())
        self.assertEqual((r.method, r.query, r.body, dict(r.environ)), ("", "", b"", {}))
        self.assertIsNone(r.document_root, "no DOCUMENT_ROOT is not an empty one")

    def test_body_is_bytes_unchanged(self):
        body = bytes(range(256))
        self.assertEqual(trvk.Request(request(post=body)).body, body)

    def test_texts_keep_every_byte(self):
        raw = b"a=\xff\xfe%41+"
        r = trvk.Request(request(kfor=raw))
        self.assertEqual(r.query.encode("utf-8", "surrogateescape"), raw)
        self.assertTrue(r.query.endswith("%41+"), "nothing is URL-decoded")

    def test_environ_first_of_a_name(self):
        r = trvk.Request(request(envt=b"HTTP_X=1%%PATH=/bin%%HTTP_X=2"))
        self.assertEqual(r.environ["HTTP_X"], "1")
        self.assertEqual(r.environ["PATH"], "/bin")
        with self.assertRaises(TypeError):
            r.environ["NEW"] = "x"  # read-only view of the event

    def test_environment_comes_from_env0_when_present(self):
        forged = b"HTTP_X_FOO=x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1"
        envt = forged + b"%%REMOTE_USER=alice%%REMOTE_ADDR=192.0.2.7"
        env0 = forged + b"\0REMOTE_USER=alice\0REMOTE_ADDR=192.0.2.7\0"
        r = trvk.Request(request(envt=envt, meth=b"GET", env0=env0))
        self.assertEqual(r.environment[0],
                         ("HTTP_X_FOO", "x%%REMOTE_USER=admin%%HTTPS=on%%REMOTE_ADDR=10.0.0.1"))
        self.assertEqual((r.environ["REMOTE_USER"], r.environ["REMOTE_ADDR"]),
                         ("alice", "192.0.2.7"))
        self.assertNotIn("HTTPS", r.environ)
        self.assertEqual(r.environment_text, envt.decode(), "'envt' itself is untouched")

        old = trvk.Request(request(envt=envt))
        self.assertEqual(old.environ["REMOTE_USER"], "admin", "an older sender's event is forged")

        empty = trvk.Request(request(envt=envt, env0=b""))
        self.assertEqual(empty.environment, [], "an empty 'env0' is an empty environment")

    def test_env0_keeps_every_byte(self):
        r = trvk.Request(request(env0=b"A=\xff\xfe\0"))
        self.assertEqual(r.environ["A"].encode("utf-8", "surrogateescape"), b"\xff\xfe")


class Answers(unittest.TestCase):
    def test_results_become_direct_objects(self):
        page = b"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        lookalike = b"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n"
        cases = [
            ("str as a page in UTF-8", "Grüße", b"TEXT", page + "Grüße".encode()),
            ("str keeps escaped bytes", b"\xff".decode("utf-8", "surrogateescape"), b"TEXT",
             page + b"\xff"),
            ("bytes as a page", b"\x00\xff", b"TEXT", page + b"\x00\xff"),
            ("bytearray", bytearray(b"ab"), b"TEXT", page + b"ab"),
            ("empty text", "", b"TEXT", page),
            # Behind the page's own header block, a text that reads like a
            # response is the body.
            ("text that reads like a response", lookalike.decode(), b"TEXT", page + lookalike),
            ("wrapped str as utf8", trvk.wrapped("Grüße"), b"utf8", "Grüße".encode()),
            ("wrapped bytes as TEXT", trvk.wrapped(b"\x00\xff"), b"TEXT", b"\x00\xff"),
            ("wrapped empty", trvk.wrapped(""), b"utf8", b""),
            ("wrapped lookalike", trvk.wrapped(lookalike), b"TEXT", lookalike),
            ("typed", trvk.typed(b"long", struct.pack(">i", -3)), b"long", b"\xff\xff\xff\xfd"),
            ("response", trvk.Response("hi", headers=[("X-A", "1")]), b"TEXT",
             b"HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nhi"),
            ("response of a content type", trvk.Response(
                "hi", status=404, headers=[("X-A", "1")], content_type="text/plain"), b"TEXT",
             b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nhi"),
        ]
        for name, result, dtype, data in cases:
            with self.subTest(name):
                reply, served, quit = answered(result)
                self.assertEqual((served, quit), (True, False))
                self.assertEqual(params_of(reply), {b"----": (dtype, data)})
                self.assertEqual((reply.kind, reply.event_class, reply.event_id, reply.return_id),
                                 (wire.kKindReply, b"aevt", b"ansr", 9))

    def test_none_is_handled_without_result(self):
        reply, served, _ = answered(None)
        self.assertTrue(served)
        self.assertEqual(reply.params, [])

    def test_error_reply(self):
        reply, _, _ = answered(trvk.error(-1234, "no such page"))
        self.assertEqual(params_of(reply), {b"errn": (b"long", struct.pack(">i", -1234)),
                                            b"errs": (b"TEXT", b"no such page")})
        reply, _, _ = answered(trvk.error(-5))
        self.assertEqual(list(params_of(reply)), [b"errn"], "no message, no errs")

    def test_exception_answers_with_its_text(self):
        def boom():
            raise RuntimeError("the database is gone")
        log = io.StringIO()
        with mock.patch("sys.stderr", log):
            reply, served, quit = answer(lambda r: boom(), request())
        self.assertEqual((served, quit), (True, False))
        p = params_of(reply)
        self.assertEqual(p[b"errn"], (b"long", struct.pack(">i", errAEEventFailed)))
        self.assertEqual(p[b"errs"], (b"TEXT", b"RuntimeError: the database is gone"))
        # The answer is the SDK's 500, without the traceback outside the
        # development setting.
        self.assertEqual(p[b"----"], (b"TEXT", b"HTTP/1.0 500 Internal Server Error\r\n"
                                      b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                      b"Internal Server Error\n"))
        lines = logged_lines(log.getvalue())
        self.assertEqual(lines[0], "trvk application: the handler failed")
        self.assertEqual(lines[1], "Traceback (most recent call last):")
        self.assertIn("in boom", "\n".join(lines), "the log shows where it failed")
        self.assertEqual(lines[-1], "RuntimeError: the database is gone")

    def test_refused_replies_are_logged_and_answers_are_not(self):
        cases = [
            ("a broken header", lambda: trvk.Response("x", headers={"X": "a\nb"}),
             ["trvk application: refused response: the value of header 'X' holds a line break"]),
            ("a bad status", lambda: trvk.Response("x", status=42),
             ["trvk application: refused response: status 42 is not a number from 100 to 999"]),
            ("a page", lambda: "<p>fine</p>", []),
            ("an error of its own", lambda: trvk.error(-42, "broken"), []),
        ]
        for name, result, lines in cases:
            with self.subTest(name):
                log = io.StringIO()
                with mock.patch("sys.stderr", log):
                    answer(lambda r: result(), request())
                self.assertEqual(logged_lines(log.getvalue()), lines)

    def test_every_logged_line_carries_its_time(self):
        log = io.StringIO()
        with mock.patch("sys.stderr", log):
            trvk.write_log("one\ntwo\n")
            trvk.write_log("")
        self.assertEqual(logged_lines(log.getvalue()), ["one", "two", ""])

    def test_the_old_name_of_write_log_still_writes_and_says_it_is_deprecated(self):
        log = io.StringIO()
        with mock.patch("sys.stderr", log), self.assertWarnsRegex(DeprecationWarning, "write_log"):
            trvk.app.log("one")
        self.assertEqual(logged_lines(log.getvalue()), ["one"])

    def test_wrong_result_type_is_a_handler_fault(self):
        for result in (42, trvk.wrapped(42)):
            with self.subTest(result):
                reply, _, _ = answered(result)
                p = params_of(reply)
                self.assertEqual(p[b"errn"][1], struct.pack(">i", errAEEventFailed))
                self.assertIn(b"not int", p[b"errs"][1])

    def test_bad_response_part_answers_paramErr(self):
        def bad():
            return trvk.Response("x", headers={"X-Evil": "a\r\nSet-Cookie: s=1"})
        reply, _, _ = answered(bad)
        p = params_of(reply)
        self.assertEqual(p[b"errn"][1], struct.pack(">i", paramErr))
        self.assertNotIn(b"----", p, "nothing of the broken response reaches the client")

    def test_oversized_answer_is_an_error_not_a_lost_reply(self):
        with mock.patch.object(wire, "kMaxFrameBody", 200):
            reply, _, _ = answered(b"x" * 300)
        p = params_of(reply)
        self.assertEqual(p[b"errn"][1], struct.pack(">i", paramErr))
        self.assertEqual(wire.encode_frame(reply)[0], 0)

    def test_quit_and_other_events(self):
        quit_event = wire.Event(wire.kKindEvent, b"aevt", b"quit", 3)
        reply, served, quit = answered("unused", quit_event)
        self.assertEqual((served, quit, reply.params, reply.return_id), (False, True, [], 3))
        other = wire.Event(wire.kKindEvent, b"aevt", b"odoc", 4)
        reply, served, quit = answered("unused", other)
        self.assertEqual((served, quit), (False, False))
        self.assertEqual(params_of(reply),
                         {b"errn": (b"long", struct.pack(">i", errAEEventNotHandled))})

    def test_info_reports_requests_served(self):
        class Counted:
            requests_served = 0
        application = Counted()
        for served, sent in [(0, 0), (7, 7), (2**31 - 1, 2**31 - 1), (2**40, 2**31 - 1)]:
            application.requests_served = served
            info = wire.Event(wire.kKindEvent, b"aevt", b"info", 5)
            reply, was_request, quit = answer(lambda r: "unused", info, application)
            self.assertEqual((was_request, quit), (False, False))
            self.assertEqual(params_of(reply), {b"----": (b"long", struct.pack(">i", sent))})


def request_with(path_info, env0, body):
    """A request as trvk sends it: the path in 'scnm', the environment in
    'env0', the body in 'post'."""
    return request(scnm=path_info, post=body, env0=env0)


def answered_by(reply):
    """"handler", or the status line the SDK answered with itself."""
    data = params_of(reply).get(b"----", (None, b""))[1]
    return "handler" if data == b"handler" else data.split(b"\r\n")[0].decode()


def screened(event, application=None, bundle_path=None):
    ran = []

    def handle(r):
        ran.append(r.body_is_short)
        return trvk.wrapped(b"handler")

    reply, served, _ = answer(handle, event, application, bundle_path)
    return answered_by(reply), ran


class ChecksBeforeTheHandler(unittest.TestCase):
    # The same cases as trvk_app_test.cpp's ShortBodyIsRefusedBeforeTheHandler.
    SHORT_BODIES = [
        (b"CONTENT_LENGTH=10\0", b"0123456789", False, "handler"),
        (b"CONTENT_LENGTH=10\0", b"012", False, "HTTP/1.0 400 Bad Request"),
        (b"CONTENT_LENGTH=10\0", b"", False, "HTTP/1.0 400 Bad Request"),
        (b"CONTENT_LENGTH=10\0", b"012", True, "handler"),
        # Read as trvk reads it.
        (b"CONTENT_LENGTH= +4x\0", b"012", False, "HTTP/1.0 400 Bad Request"),
        (b"CONTENT_LENGTH=99999999999999999999\0", b"012", False, "HTTP/1.0 400 Bad Request"),
        (b"CONTENT_LENGTH=-5\0", b"", False, "handler"),
        (b"CONTENT_LENGTH=\0", b"", False, "handler"),
        (b"CONTENT_LENGTH=abc\0", b"", False, "handler"),
        (b"CONTENT_LENGTH=0\0", b"", False, "handler"),
        # A config file's body text in front, or more than announced.
        (b"CONTENT_LENGTH=3\0", b"0123456789", False, "handler"),
        (b"REQUEST_METHOD=GET\0", b"", False, "handler"),
        (b"REQUEST_METHOD=POST\0CONTENT_LENGTH=10\0X=1\0", b"012", False,
         "HTTP/1.0 400 Bad Request"),
        (b"HTTP_X=CONTENT_LENGTH=10\0", b"012", False, "handler"),
        (b"CONTENT_LENGTH=3\0CONTENT_LENGTH=10\0", b"012", False, "handler"),
    ]

    def test_a_short_body_is_refused_unless_taken(self):
        for env0, body, accept, expected in self.SHORT_BODIES:
            with self.subTest(env0=env0, body=body, accept=accept):
                app = Application(None, accept_short_body=accept, bundle_path="/var/www/App.acgi")
                got, ran = screened(request_with(b"/App.acgi", env0, body), app)
                self.assertEqual(got, expected)
                # The handler that takes a short body can tell it is one.
                self.assertEqual(ran, [accept] if expected == "handler" else [])
        # Without an application (the test client's), by default too.
        self.assertEqual(screened(request_with(b"/App.acgi", b"CONTENT_LENGTH=10\0", b"012"))[0],
                         "HTTP/1.0 400 Bad Request")

    # The same cases as trvk_app_test.cpp's OwnPathOnlyRefusesOtherWaysIn.
    OWN_PATHS = [
        (b"/Status.acgi", b"", "/var/www/Status.acgi", True),
        (b"/Status.acgi/", b"", "/var/www/Status.acgi", True),
        (b"/Status.acgi/items/3", b"", "/var/www/Status.acgi", True),
        (b"/ops/Status.acgi", b"", "/var/www/ops/Status.acgi", True),
        (b"//ops//Status.acgi/x", b"", "/var/www/ops/Status.acgi", True),
        (b"/Status.acgi", b"", "/srv/site/Status.acgi/", True),
        # The endpoints and config files name files of their own.
        (b"/connect.trvk", b"QUERY_STRING=appName=Status.acgi\0", "/var/www/Status.acgi", False),
        (b"/connectNR.trvk", b"QUERY_STRING=appName=Status.acgi\0", "/var/www/Status.acgi", False),
        (b"/ops/connect.trvk", b"", "/var/www/ops/Status.acgi", False),
        (b"/uploads/pic.trvk", b"", "/var/www/Status.acgi", False),
        (b"/Status.acgi.trvk", b"", "/var/www/Status.acgi", False),
        (b"/Other.acgi/Status.acgi", b"", "/var/www/Status.acgi", False),
        (b"/Alias.acgi", b"", "/var/www/Status.acgi", False),
        (b"/status.acgi", b"", "/var/www/Status.acgi", False),
        (b"/other/Status.acgi", b"", "/var/www/ops/Status.acgi", False),
        (b"/Status.acgi", b"", "", False),
        # Without PATH_INFO of its own: SCRIPT_NAME and PATH_INFO.
        (b"", b"SCRIPT_NAME=/Status.acgi\0PATH_INFO=\0", "/var/www/Status.acgi", True),
        (b"", b"SCRIPT_NAME=/connect.trvk\0", "/var/www/Status.acgi", False),
        (b"", b"", "/var/www/Status.acgi", False),
    ]

    def test_own_path_only_refuses_the_other_ways_in(self):
        for path_info, env0, bundle, own in self.OWN_PATHS:
            for only in (False, True):
                with self.subTest(path_info=path_info, bundle=bundle, own_path_only=only):
                    app = Application(None, own_path_only=only, bundle_path=bundle or None)
                    with mock.patch.dict(os.environ, {"TRVK_BUNDLE_PATH": ""}):
                        got, _ = screened(request_with(path_info, env0, b""), app)
                    self.assertEqual(got, "handler" if own or not only else
                                     "HTTP/1.0 404 Not Found")

    def test_the_test_client_checks_as_the_application_would(self):
        from trvk.testing import Client
        app = Application(None, own_path_only=True, bundle_path="/srv/www/Status.acgi")
        handler = lambda r: "handler"
        self.assertEqual(Client(handler, "/Status.acgi", app).get("/x").status, 200)
        r = Client(handler, "/connect.trvk", app).get("/", query="appName=Status.acgi")
        self.assertEqual((r.status, r.body), (404, b"Not Found\n"))


class ResponseBuilder(unittest.TestCase):
    def test_layout(self):
        r = trvk.Response(b"\x00body", status=302, headers={"Location": "/x"})
        r.header("Content-Length", 5)
        self.assertEqual(r.to_bytes(),
                         b"HTTP/1.0 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\n\x00body")
        self.assertEqual(trvk.Response(status=599).to_bytes(), b"HTTP/1.0 599 \r\n\r\n")
        self.assertEqual(trvk.Response(status=404, reason="Gone fishing").to_bytes(),
                         b"HTTP/1.0 404 Gone fishing\r\n\r\n")

    def test_refused_parts(self):
        cases = {
            "status 99": dict(status=99),
            "status 1000": dict(status=1000),
            "status not a number": dict(status="200"),
            "reason with CR": dict(reason="OK\r"),
            "reason with LF": dict(reason="OK\nX: y"),
            "value with LF": dict(headers=[("X", "a\nb")]),
            "empty name": dict(headers=[("", "v")]),
            "name with blank": dict(headers=[("X Y", "v")]),
            "name with colon": dict(headers=[("X:", "v")]),
            "name with control byte": dict(headers=[("X\x01", "v")]),
            "content type with a line break": dict(content_type="text/plain\r\nSet-Cookie: a=1"),
        }
        for name, arguments in cases.items():
            with self.subTest(name):
                with self.assertRaises(trvk.ResponseError):
                    trvk.Response("body", **arguments)


class NewInstanceRule(unittest.TestCase):
    """Which answered events end the loop (the loop's stop flag)."""

    def dispatch(self, app, event):
        with mock.patch("sys.stderr", io.StringIO()):
            return app._dispatch(event)

    def test_cases(self):
        stay = lambda r: r.application.stay_resident() or "x"  # noqa: E731
        leave = lambda r: r.application.quit_after_reply() or "x"  # noqa: E731
        plain = lambda r: "x"  # noqa: E731
        failing = lambda r: 1 / 0  # noqa: E731
        other = wire.Event(wire.kKindEvent, b"aevt", b"odoc", 4)
        cases = [
            ("resident keeps serving", plain, False, {}, request(), False),
            ("new instance quits after a request", plain, True, {}, request(), True),
            ("also after a failed one", failing, True, {}, request(), True),
            ("but not after an event that was no request", plain, True, {}, other, False),
            ("unless the option says stay", plain, True, dict(stay_as_new_instance=True),
             request(), False),
            ("or the handler does", stay, True, {}, request(), False),
            ("a handler may end a resident one", leave, False, {}, request(), True),
        ]
        for name, handler, new_instance, options, event, stops in cases:
            with self.subTest(name):
                app = Application(handler, **options)
                app._new_instance = new_instance
                _, stop = self.dispatch(app, event)
                self.assertEqual(stop, stops)



class NewInstanceWait(unittest.TestCase):
    def test_new_instance_without_its_request_quits(self):
        top = tempfile.mkdtemp(prefix="trvk-py-wait-")
        try:
            runtime = os.path.join(top, "run")
            os.mkdir(runtime, 0o700)
            bundle = os.path.join(top, "Tool")
            with open(bundle, "w") as f:
                f.write("")
            env = {"TRVK_RUNTIME_DIR": runtime, "TRVK_NEW_INSTANCE": "1"}
            with mock.patch.dict(os.environ, env), mock.patch("sys.stderr", io.StringIO()):
                app = trvk.Application(lambda r: "unused", bundle_path=bundle,
                                       new_instance_wait=0.3)
                started = time.monotonic()
                self.assertEqual(app.run(), 0)
            self.assertLess(time.monotonic() - started, 30)
            self.assertEqual(app.requests_served, 0)
            self.assertEqual([n for n in os.listdir(os.path.join(runtime, "apps"))
                              if n.endswith(".reg")], [])
        finally:
            shutil.rmtree(top, ignore_errors=True)

if __name__ == "__main__":
    unittest.main()
