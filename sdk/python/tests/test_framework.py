"""The framework pieces around the router: typed routes, url_for, abort
and error handlers, hooks, the upload limit, and the answers for errors
and failures, through the test client as trvk would send the requests."""

import io
import os
import re
import unittest
from unittest import mock

import trvk
from trvk import (BadRequest, Response, Router, abort, json_response, text_response, url_for)
from trvk.codes import errAEEventFailed
from trvk.errors import wants_json
from trvk.response import kReasonPhrases
from trvk.testing import Client

CPP_HTTP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "trvk_http.cpp")


def quiet():
    """The log a failing handler writes, kept out of the test's output."""
    return mock.patch("sys.stderr", io.StringIO())


class ReasonPhraseTest(unittest.TestCase):
    def test_the_phrases_are_the_cpp_sdks(self):
        with open(CPP_HTTP, encoding="utf-8") as f:
            source = f.read()
        table = source[source.index("reasonPhrase(int code)"):]
        table = table[:table.index("default:")]
        cpp = {int(code): phrase.encode() for code, phrase in
               re.findall(r'case (\d+): return "([^"]*)";', table)}
        self.assertGreater(len(cpp), 40)
        self.assertEqual(kReasonPhrases, cpp)
        r = Client(lambda request: Response("x", status=422)).get("/")
        self.assertEqual(r.reason, "Unprocessable Content")
        self.assertEqual(Client(lambda request: Response("x", status=413)).get("/").reason,
                         "Content Too Large")


class NoContentTest(unittest.TestCase):
    def test_a_204_carries_no_length_and_no_body(self):
        cases = [
            ("plain", Response(status=204)),
            ("with a body and a length of its own",
             Response(b"oops", status=204, headers={"Content-Length": "4"})),
        ]
        for name, response in cases:
            with self.subTest(name):
                r = Client(lambda request: response).delete("/")
                self.assertEqual((r.status, r.body), (204, b""))
                self.assertNotIn(b"content-length", r.raw.lower())

    def test_a_304_gets_no_length_added_and_other_statuses_do(self):
        r = Client(lambda request: Response(status=304, headers={"ETag": '"a"'})).get("/")
        self.assertNotIn(b"content-length", r.raw.lower())
        r = Client(lambda request: Response(status=200)).get("/")
        self.assertEqual(r.header("Content-Length"), "0")


class RouteTest(unittest.TestCase):
    def setUp(self):
        router = Router()

        @router.route("/items/<int:id>", methods=["GET", "PUT"])
        def item(request, id):
            return text_response("%s %r" % (request.method, id))

        @router.get("/prices/<float:price>")
        def price(request, price):
            return text_response(repr(price))

        @router.get("/files/<path:name>")
        def file(request, name):
            return text_response(name)

        @router.get("/tags/<str:tag>")
        def tag(request, tag):
            return text_response(tag)

        @router.route("/")
        def home(request):
            return text_response(url_for("item", id=7) + " " + router.url_for("home"))

        self.router = router
        self.client = Client(router, "/shop/App.acgi")

    def test_typed_parameters_match_and_convert(self):
        cases = [
            ("GET", "/items/42", 200, b"GET 42"),
            ("PUT", "/items/007", 200, b"PUT 7"),
            ("GET", "/items/x", 404, None),
            ("GET", "/items/-1", 404, None),
            ("GET", "/items/\u0663", 404, None),  # a digit, but no ASCII one
            ("GET", "/prices/2.5", 200, b"2.5"),
            ("GET", "/prices/2", 404, None),
            ("GET", "/files/a/b%20c.txt", 200, b"a/b c.txt"),
            ("GET", "/files/", 404, None),
            ("GET", "/files/a//b", 404, None),
            ("GET", "/tags/caf%C3%A9", 200, "caf\u00e9".encode()),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                r = self.client.request(method, path)
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(r.body, body)

    def test_several_methods_on_one_route_and_405_names_them(self):
        r = self.client.delete("/items/3")
        self.assertEqual((r.status, r.header("Allow")), (405, "GET, PUT, HEAD"))
        self.assertEqual(self.client.head("/prices/2.5").header("Content-Length"), "3")

    def test_url_for_builds_below_the_application(self):
        self.assertEqual(self.client.get("/").body, b"/shop/App.acgi/items/7 /shop/App.acgi")
        self.assertEqual(self.router.url_for("item", id=3), "/items/3")
        self.assertEqual(self.router.url_for("file", name="a b/c"), "/files/a%20b/c")
        self.assertEqual(self.router.url_for("tag", tag="a/b", page=2), "/tags/a%2Fb?page=2")
        for name, params in (("nothing", {}), ("item", {})):
            with self.subTest(name=name), self.assertRaises(ValueError):
                self.router.url_for(name, **params)
        with self.assertRaises(RuntimeError):
            url_for("item", id=1)

    def test_refuses_a_broken_pattern(self):
        for pattern in ("/items/<long:id>", "/items/<int:>", "/<path:p>/x", "/a/<int:1d>"):
            with self.subTest(pattern=pattern), self.assertRaises(ValueError):
                Router().get(pattern)(lambda r: "x")


class ErrorTest(unittest.TestCase):
    def test_abort_from_anywhere_in_a_handler(self):
        def check(id):
            if id != "1":
                abort(404, "no item %s" % id)

        router = Router()

        @router.get("/items/<id>")
        def item(request, id):
            check(id)
            return "found"

        client = Client(router)
        self.assertEqual(client.get("/items/1").body, b"found")
        r = client.get("/items/2")
        self.assertEqual((r.status, r.header("Content-Type"), r.body),
                         (404, "text/plain; charset=utf-8", b"Not Found\nno item 2\n"))
        r = client.get("/items/2", headers={"Accept": "application/json"})
        self.assertEqual(r.json(), {"error": "Not Found", "status": 404, "message": "no item 2"})
        # abort() works in a plain handler too.
        r = Client(lambda request: abort(403)).get("/")
        self.assertEqual((r.status, r.body), (403, b"Forbidden\n"))

    def test_a_handler_that_raises_is_answered_500_in_the_form_asked_for(self):
        def boom(request):
            raise KeyError("secret")
        router = Router()
        router.get("/")(boom)
        for name, handler in (("plain handler", boom), ("router", router)):
            for accept, kind in (("", "text/plain; charset=utf-8"),
                                 ("text/html,application/json;q=0.9", "text/plain; charset=utf-8"),
                                 ("application/json", "application/json")):
                with self.subTest(name, accept=accept), quiet() as log:
                    r = Client(handler).get("/", headers={"Accept": accept} if accept else None)
                    self.assertEqual((r.status, r.header("Content-Type")), (500, kind))
                    self.assertNotIn(b"secret", r.body, "no traceback outside development")
                    if handler is boom:
                        self.assertEqual(r.error_code, errAEEventFailed)
                    self.assertIn("KeyError: 'secret'", log.getvalue())

    def test_the_development_setting_shows_the_traceback(self):
        def inner():
            raise ValueError("the database is gone")
        router = Router()
        router.get("/")(lambda request: inner())
        for name, handler in (("plain", lambda request: inner()), ("router", router)):
            with self.subTest(name), quiet(), mock.patch.dict(os.environ, TRVK_DEVELOPMENT="1"):
                r = Client(handler).get("/")
                self.assertEqual(r.status, 500)
                self.assertIn(b"Traceback (most recent call last):", r.body)
                self.assertIn(b"in inner", r.body)
                self.assertIn(b"ValueError: the database is gone", r.body)
                r = Client(handler).get("/", headers={"Accept": "application/json"})
                self.assertIn("in inner", r.json()["traceback"])
        for value in ("0", "yes", ""):
            with self.subTest(value=value), quiet(), mock.patch.dict(os.environ,
                                                                     TRVK_DEVELOPMENT=value):
                self.assertNotIn(b"Traceback", Client(router).get("/").body)
        # A router's own setting, whatever the environment says.
        router = Router(development=True)
        router.get("/")(lambda request: 1 / 0)
        with quiet():
            self.assertIn(b"ZeroDivisionError", Client(router).get("/").body)

    def test_a_body_that_cannot_be_read_is_400(self):
        router = Router()
        router.post("/")(lambda request: json_response(request.json()))
        router.post("/form")(lambda request: request.form.get("a", ""))
        client = Client(router)
        cases = [
            ("invalid UTF-8 in a string", b'{"name": "\xff\xfe"}', "application/json"),
            ("a lone continuation byte", b'["\x80"]', "application/json"),
            ("an overlong encoding", b'["\xc0\xaf"]', "application/json"),
            ("no JSON", b'{"name": ', "application/json"),
            ("not sent as JSON", b'{"a": 1}', "text/plain"),
        ]
        for name, body, kind in cases:
            with self.subTest(name):
                r = client.post("/", body=body, content_type=kind)
                self.assertEqual(r.status, 400, r.body)
        self.assertEqual(client.post("/", json={"a": "\u00e9"}).json(), {"a": "\u00e9"})
        r = client.post("/form", body=b"--x\r\n", content_type="multipart/form-data; boundary=x")
        self.assertEqual(r.status, 400)
        with self.assertRaises(ValueError):  # still a ValueError for a handler that catches it
            trvk.forms.parse_json(b'"\xff"')
        self.assertTrue(issubclass(trvk.FormError, BadRequest))

    def test_error_handlers_answer_their_status(self):
        router = Router()
        router.get("/items")(lambda request: "items")
        router.get("/fail")(lambda request: 1 / 0)
        router.get("/teapot")(lambda request: abort(418))

        @router.errorhandler(404)
        def not_found(request, error):
            return json_response({"missing": request.path_below}, status=404)

        @router.errorhandler(405)
        def not_allowed(request, error):
            return text_response("no " + request.method, status=405, headers=error.headers)

        @router.errorhandler(500)
        def failed(request, error):
            return text_response("sorry: " + type(error.original).__name__, status=500)

        client = Client(router)
        self.assertEqual(client.get("/nothing").json(), {"missing": "/nothing"})
        r = client.post("/items")
        self.assertEqual((r.status, r.body, r.header("Allow")), (405, b"no POST", "GET, HEAD"))
        with quiet():
            r = client.get("/fail")
        self.assertEqual((r.status, r.body), (500, b"sorry: ZeroDivisionError"))
        self.assertEqual(client.get("/teapot").status, 418, "no handler: the default answer")

    def test_an_error_handler_that_fails_gives_the_default_500(self):
        router = Router()

        @router.errorhandler(404)
        def broken(request, error):
            raise RuntimeError("in the handler of 404")

        @router.errorhandler(500)
        def broken_too(request, error):
            raise RuntimeError("in the handler of 500")

        with quiet():
            r = Client(router).get("/nothing")
        self.assertEqual((r.status, r.body), (500, b"Internal Server Error\n"))

    def test_json_is_for_a_request_that_prefers_it(self):
        cases = [("application/json", True), ("application/problem+json", True),
                 ("text/html", False), ("*/*", False), ("", False),
                 ("text/html;q=0.5, application/json", True),
                 ("application/json;q=0.5, */*", False), ("application/json;q=0", False),
                 ("application/json;q=x", False)]
        for accept, json in cases:
            with self.subTest(accept=accept):
                request = mock.Mock(headers={"Accept": accept} if accept else {})
                self.assertEqual(wants_json(request), json)


class HookTest(unittest.TestCase):
    def test_before_and_after_hooks_run_around_every_handler(self):
        router = Router()
        seen = []
        router.get("/")(lambda request: seen.append("handler") or "page")
        router.get("/json")(lambda request: json_response({}))

        @router.before_request
        def sign_in_first(request):
            seen.append("before")
            if request.query == "anonymous":
                return text_response("sign in first", status=401)

        @router.after_request
        def frame_options(request, response):
            seen.append("after")
            return response.header("X-Frame-Options", "DENY")

        client = Client(router)
        r = client.get("/")
        self.assertEqual((r.body, r.header("X-Frame-Options")), (b"page", "DENY"))
        self.assertEqual(seen, ["before", "handler", "after"])
        r = client.get("/?anonymous")
        self.assertEqual((r.status, r.header("X-Frame-Options")), (401, "DENY"))
        self.assertEqual(client.get("/nothing").header("X-Frame-Options"), "DENY")
        self.assertEqual(client.get("/json").header("X-Frame-Options"), "DENY")


class UploadLimitTest(unittest.TestCase):
    def test_a_body_past_the_limit_is_413_before_the_handler(self):
        router = Router(max_upload_bytes=10)
        ran = []
        router.post("/")(lambda request: ran.append(1) or "taken")
        client = Client(router)
        self.assertEqual(client.post("/", body=b"x" * 10).body, b"taken")
        r = client.post("/", files={"f": ("a.txt", b"x" * 100)})
        self.assertEqual((r.status, r.reason), (413, "Content Too Large"))
        self.assertEqual(ran, [1])


if __name__ == "__main__":
    unittest.main()
