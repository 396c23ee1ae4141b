"""The request and answer helpers, the router and the test client, against
tricky requests built as trvk builds them."""

import io
import unittest
from unittest import mock

from trvk import (Response, ResponseError, Router, error, html_response, json_response, redirect,
                  text_response)
from trvk import http, wrapped
from trvk.codes import errAEEventFailed, paramErr
from trvk.testing import Client


def seen_by(check, method="GET", path="/", **options):
    """What check(request) gave, on a request the test client built."""
    found = []

    def handle(request):
        found.append(check(request))
        return "checked"

    Client(handle).request(method, path, **options)
    return found[0]


class QueryTest(unittest.TestCase):
    def test_every_field_in_order(self):
        cases = [
            ("", []),
            ("a=1&b=2&a=3", [("a", "1"), ("b", "2"), ("a", "3")]),
            ("q=fish+%26+chips&x=%2B", [("q", "fish & chips"), ("x", "+")]),
            ("k%3Dv=1%3D2", [("k=v", "1=2")]),
            ("bare&empty=&=novalue", [("bare", ""), ("empty", ""), ("", "novalue")]),
            ("a=%&b=%4&c=%zz&d=%41%42&e=100%",
             [("a", "%"), ("b", "%4"), ("c", "%zz"), ("d", "AB"), ("e", "100%")]),
            ("u=J%C3%BCrgen&bad=%FF", [("u", "J\u00fcrgen"), ("bad", "\ufffd")]),
            ("&&a=1&", [("a", "1")]),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(seen_by(lambda r: r.query_args.pairs, query=query), expected)

    def test_the_mapping_gives_the_first_value(self):
        args = seen_by(lambda r: r.query_args, path="/?t=a&x=1&t=b&t=")
        self.assertEqual(args["t"], "a")
        self.assertEqual(args.all("t"), ["a", "b", ""])
        self.assertEqual(args.get("none", "fallback"), "fallback")
        self.assertEqual(list(args), ["t", "x"])
        self.assertNotIn("T", args)
        with self.assertRaises(KeyError):
            args["none"]

    def test_drops_fields_past_the_limit(self):
        query = "&".join("f=%d" % i for i in range(http.kMaxFields + 5))
        args = seen_by(lambda r: r.query_args, query=query)
        self.assertEqual(len(args.all("f")), http.kMaxFields)


class FormTest(unittest.TestCase):
    def test_reads_the_body_or_a_get_forms_query(self):
        self.assertEqual(seen_by(lambda r: r.form.pairs, path="/?a=1+2"), [("a", "1 2")])
        self.assertEqual(seen_by(lambda r: r.form.pairs, "POST", "/?no=1", body=b"b=%7E",
                                 content_type="application/x-www-form-urlencoded"), [("b", "~")])
        self.assertEqual(seen_by(lambda r: r.form.pairs, "PUT", data={"c": "&"}), [("c", "&")])

    def test_refuses_what_is_no_form(self):
        def reason(r):
            try:
                r.form
            except http.FormError as e:
                return str(e)
        self.assertIn("neither urlencoded", seen_by(reason, "POST", body=b"a=1", content_type="text/plain"))
        self.assertIn("without a Content-Type", seen_by(reason, "POST", body=b"a=1"))
        self.assertIn("closing boundary", seen_by(
            reason, "POST", body=b"--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1",
            content_type="multipart/form-data; boundary=B"))

    def test_multipart_with_an_odd_boundary_and_binary_files(self):
        boundary = "a b'()+_,-./:=?"
        content = b"\0\r\n--a b'()+_,-./:=\r\n\xff"
        body = (b"--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="f"; '
                b'filename="a.bin"\r\nContent-Type: application/octet-stream\r\n\r\n' + content +
                b"\r\n--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="t"'
                b"\r\n\r\n\r\n--" + boundary.encode() + b"--")
        fields, files = seen_by(lambda r: (r.form, r.files), "POST", body=body,
                                content_type='multipart/form-data; boundary="%s"' % boundary)
        self.assertEqual(fields.pairs, [("t", "")])
        self.assertEqual(files["f"].data, content)
        self.assertEqual(files["f"].filename, "a.bin")
        self.assertEqual(files["f"].content_type, "application/octet-stream")
        self.assertNotIn("t", files)

    def test_the_clients_multipart_round_trips(self):
        data = bytes(range(256)) * 3
        fields, files = seen_by(lambda r: (r.form, r.files), "POST", data={"title": "x y"},
                                files={"up": ("r\u00e9sum\u00e9.txt", data, "text/plain")})
        self.assertEqual(fields["title"], "x y")
        self.assertEqual(files["up"].data, data)
        self.assertEqual(files["up"].filename, "r\u00e9sum\u00e9.txt")

    def test_refuses_malformed_multipart(self):
        disposition = "Content-Disposition: form-data; name=a\r\n"
        cases = {
            "no boundary line": "just text",
            "a longer boundary": "--BB\r\n" + disposition + "\r\n1\r\n--BB--",
            "cut inside the headers": "--B\r\n" + disposition,
            "a header block without its end": "--B\r\n" + disposition + "x" * http.kMaxPartHeaderBytes,
            "a part without headers": "--B\r\n\r\n1\r\n--B--",
            "a header line without colon": "--B\r\nContent-Disposition form-data\r\n\r\n1\r\n--B--",
            "another disposition": "--B\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--B--",
            "a part without name": "--B\r\nContent-Disposition: form-data; filename=f\r\n\r\n1\r\n--B--",
            "an unclosed quote": '--B\r\nContent-Disposition: form-data; name="a\r\n\r\n1\r\n--B--',
        }
        for what, body in cases.items():
            with self.subTest(what):
                with self.assertRaises(http.FormError):
                    http.parse_multipart(body.encode(), "B")
        for ctype in ("multipart/form-data", 'multipart/form-data; boundary=""',
                      "multipart/form-data; boundary=" + "b" * 71):
            with self.assertRaises(http.FormError):
                http.parse_form_body(ctype, b"--b--")


class CookiesAndHeadersTest(unittest.TestCase):
    def test_splits_the_cookie_header(self):
        cases = [
            ("", []),
            ("a=1; b=2", [("a", "1"), ("b", "2")]),
            ("  a = 1 ;b=2;;", [("a", "1"), ("b", "2")]),
            ('q="quoted value"; e=""; half="x', [("q", "quoted value"), ("e", ""), ("half", '"x')]),
            ("dup=1; dup=2", [("dup", "1"), ("dup", "2")]),
            ("eq=a=b; enc=%41", [("eq", "a=b"), ("enc", "%41")]),
            ("flag; =anon; ok=1", [("ok", "1")]),
        ]
        for header, expected in cases:
            with self.subTest(header=header):
                self.assertEqual(http.parse_cookies(header).pairs, expected)
        self.assertEqual(seen_by(lambda r: r.cookies["sid"], cookies={"sid": '"abc"'}), "abc")

    def test_headers_by_name_in_any_case(self):
        headers = seen_by(lambda r: r.headers, "POST", body=b"12345", content_type="text/plain",
                          headers={"X-Trace-Id": "t1", "Accept": "text/html"})
        self.assertEqual(headers["x-trace-id"], "t1")
        self.assertEqual(headers["X_TRACE_ID"], "t1")
        self.assertEqual(headers.get("ACCEPT"), "text/html")
        self.assertEqual(headers["Content-Type"], "text/plain")
        self.assertEqual(headers["content-length"], "5")
        for name in ("X-Missing", "", "Trace Id", "X=1", 3):
            self.assertNotIn(name, headers)
        self.assertIn("X-Trace-Id", list(headers))
        self.assertIn("Content-Length", list(headers))


class JsonTest(unittest.TestCase):
    def test_reads_json_sent_as_json_only(self):
        deep = http.kMaxJsonDepth
        cases = [
            ("application/json", b'{"a": [1, "x\\u00e9"], "b": null}', True),
            ("Application/JSON; charset=utf-8", b"[]", True),
            ("application/merge-patch+json", b"{}", True),
            ("application/json", b'{"a": 1,}', False),
            ("application/json", b'{"a": 1} trailing', False),
            ("application/json", b"", False),
            ("application/json", b'"[[[" ', True),
            ("text/plain", b'{"a": 1}', False),
            ("", b"{}", False),
            ("application/json", b"[" * deep + b"]" * deep, True),
            ("application/json", b"[" * 100000 + b"]" * 100000, False),
        ]
        for ctype, body, ok in cases:
            def read(r):
                try:
                    return r.json(), None
                except ValueError as e:
                    return None, str(e)
            with self.subTest(ctype=ctype, body=body[:30]):
                value, why = seen_by(read, "POST", body=body, content_type=ctype or None)
                self.assertEqual(why is None, ok, why)
        self.assertEqual(seen_by(lambda r: r.json(), "POST", json={"k": ["\u00e9"]}), {"k": ["\u00e9"]})


class PathTest(unittest.TestCase):
    def test_splits_off_the_applications_own_path(self):
        cases = [
            ("/App.acgi", "/var/www/App.acgi", ""),
            ("/App.acgi/", "/var/www/App.acgi", "/"),
            ("/App.acgi/items/3", "/var/www/App.acgi", "/items/3"),
            ("/shop/App.acgi/items", "/var/www/shop/App.acgi", "/items"),
            ("/tools.acgi/App.acgi/x", "/var/www/tools.acgi/App.acgi", "/x"),
            ("/App.acgi/App.acgi/x", "/var/www/App.acgi", "/App.acgi/x"),
            ("/Link.ACGI/items/3", "/opt/build/app", "/items/3"),
            ("/Link.acgi/items", "", "/items"),
            ("/preset.trvk", "/var/www/Echo.acgi", ""),
            ("", "/var/www/App.acgi", ""),
            ("/App.acgi//a//b/", "/var/www/App.acgi", "//a//b/"),
        ]
        for asked, bundle, below in cases:
            with self.subTest(asked=asked, bundle=bundle):
                self.assertEqual(http.path_below_application(asked, bundle), below)
        self.assertEqual(seen_by(lambda r: (r.path_below, r.application_path), path="/items/3?x=1"),
                         ("/items/3", "/App.acgi"))
        # Where links and redirects lead back to is never another host.
        for asked, kept in [("//evil.example/App.acgi", "/evil.example/App.acgi"),
                            ("/\\evil.example/App.acgi", "\\evil.example/App.acgi"),
                            ("///App.acgi", "/App.acgi")]:
            found = []

            def handle(request):
                found.append(request.application_path)
                return "checked"

            Client(handle, application_path=asked).request("GET", "/items/3")
            self.assertEqual(found, [kept], asked)

    def test_names_a_file_beside_the_application_on_this_site(self):
        # The same table as the C++ SDK's.
        cases = [
            ("/App.acgi", "/style.css"),
            ("/shop/App.acgi", "/shop/style.css"),
            ("/shop/", "/shop/style.css"),
            ("/connectNR.trvk", "/style.css"),
            ("", "/style.css"),
            ("App.acgi", "/style.css"),
            ("/a//b/App.acgi", "/a//b/style.css"),
            ("/sh~op/it's(1)+x=y;z,@:!$&*/App.acgi", "/sh~op/it's(1)+x=y;z,@:!$&*/style.css"),
            ("//evil.example/App.acgi", "/evil.example/style.css"),
            ("///evil.example/x/App.acgi", "/evil.example/x/style.css"),
            ("/\\evil.example/App.acgi", "/%5Cevil.example/style.css"),
            ("/a b/#?%/App.acgi", "/a%20b/%23%3F%25/style.css"),
            ('/a"<>`{}|^/App.acgi', "/a%22%3C%3E%60%7B%7D%7C%5E/style.css"),
            (b"/Zo\xc3\xab\x01\x7f\xff/App.acgi".decode("utf-8", "surrogateescape"),
             "/Zo%C3%AB%01%7F%FF/style.css"),
        ]
        for application, beside in cases:
            with self.subTest(application=application):
                self.assertEqual(http.beside_application_path(application, "style.css"), beside)
        self.assertEqual(http.beside_application_path("/shop/App.acgi", ""), "/shop/")
        self.assertEqual(seen_by(lambda r: r.beside_application("style.css"), path="/items/3"),
                         "/style.css")


class AnswerTest(unittest.TestCase):
    def test_the_old_names_still_answer_and_say_they_are_deprecated(self):
        import trvk
        cases = [
            ("Request.args", lambda r: r.args.pairs, lambda r: r.query_args.pairs),
            ("Request.path", lambda r: r.path, lambda r: r.path_below),
            ("trvk.html", lambda r: trvk.html("<p>x</p>", 404).to_bytes(),
             lambda r: html_response("<p>x</p>", 404).to_bytes()),
            ("trvk.plain_text", lambda r: trvk.plain_text("x", 418).to_bytes(),
             lambda r: text_response("x", 418).to_bytes()),
        ]
        for name, old, new in cases:
            with self.subTest(name):
                with self.assertWarnsRegex(DeprecationWarning, "deprecated"):
                    seen = seen_by(old, path="/items/3?a=1")
                self.assertEqual(seen, seen_by(new, path="/items/3?a=1"))

    def test_each_kind_names_its_content_type(self):
        def handle(request):
            kind = request.query
            if kind == "json":
                return json_response({"a": 1, "\u00e9": None}, status=201)
            if kind == "text":
                return text_response("<plain>", status=422)
            if kind == "html":
                return html_response("<p>hi</p>", status=404)
            return redirect("/App.acgi/next?a=1&b=2")
        client = Client(handle)
        r = client.get("/?json")
        self.assertEqual((r.status, r.header("content-type")), (201, "application/json"))
        self.assertEqual(r.json(), {"a": 1, "\u00e9": None})
        r = client.get("/?text")
        self.assertEqual((r.status, r.reason, r.body), (422, "Unprocessable Content", b"<plain>"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        r = client.get("/?html")
        self.assertEqual((r.status, r.header("Content-Type")), (404, "text/html; charset=utf-8"))
        r = client.get("/")
        self.assertEqual((r.status, r.reason, r.header("Location")), (303, "See Other", "/App.acgi/next?a=1&b=2"))
        self.assertIn(b'href="/App.acgi/next?a=1&amp;b=2"', r.body)

    # The same cases as trvk_http_test.cpp's kRedirectCases: where a
    # redirect may lead. (location, Location sent for this site only, with
    # allow_other_host); None for a refused one.
    REDIRECTS = [
        # Paths of this site, as a browser reads them.
        ("/App.acgi/next?a=1&b=2", "/App.acgi/next?a=1&b=2", "/App.acgi/next?a=1&b=2"),
        ("next", "next", "next"),
        ("?page=2", "?page=2", "?page=2"),
        ("../up/", "../up/", "../up/"),
        ("  /x\t ", "/x", "/x"),
        ("/a\\b?c\\d", "/a/b?c\\d", "/a/b?c\\d"),
        ("/%2F%2Fevil.example/", "/%2F%2Fevil.example/", "/%2F%2Fevil.example/"),
        ("./https:evil.example", "./https:evil.example", "./https:evil.example"),
        # Another host: only a full URL, and only when allowed.
        ("https://www.debian.org/doc/", None, "https://www.debian.org/doc/"),
        ("HTTP://example.org", None, "HTTP://example.org"),
        ("https:\\\\evil.example/", None, "https://evil.example/"),
        ("//evil.example/", None, None),
        ("/\\evil.example/", None, None),
        ("\\\\evil.example/", None, None),
        ("\t//evil.example/", None, None),
        ("/\t/evil.example/", None, None),
        ("\x01 //evil.example/", None, None),
        ("https:evil.example", None, None),
        ("https:", None, None),
        ("https:///path", None, None),
        ("ftp://example.org/", None, None),
        ("mailto:a@example.org", None, None),
        # Never, whatever is allowed.
        ("javascript:alert(1)", None, None),
        ("JavaScript:alert(1)", None, None),
        ("java\tscript:alert(1)", None, None),
        (" javascript:alert(1)", None, None),
        ("data:text/html,<script>alert(1)</script>", None, None),
        ("", None, None),
        (" \t ", None, None),
        ("/x\x7f", None, None),
        ("/x\x00y", None, None),
    ]

    def test_redirects_only_where_it_is_allowed(self):
        for location, this_site, other_host in self.REDIRECTS:
            for allow, kept in ((False, this_site), (True, other_host)):
                with self.subTest(location=location, allow_other_host=allow):
                    if kept is None:
                        with self.assertRaises(ValueError):
                            http.redirect_location(location, allow)
                    else:
                        self.assertEqual(http.redirect_location(location, allow), kept)
                    # What the client gets.
                    r = Client(lambda request: redirect(location, status=302,
                                                        allow_other_host=allow)).get("/")
                    if kept is None:
                        self.assertEqual((r.status, r.error_code), (500, paramErr))
                        self.assertIsNone(r.header("Location"))
                        self.assertIn("refused", r.error_message)
                    else:
                        self.assertEqual((r.status, r.header("Location")), (302, kept))

    def test_refuses_a_redirect_that_would_add_headers(self):
        r = Client(lambda request: redirect("/x\r\nSet-Cookie: admin=1")).get("/")
        self.assertEqual((r.status, r.error_code), (500, paramErr))
        self.assertIsNone(r.header("Set-Cookie"))
        self.assertIn("line break", r.error_message)

    def test_cookie_attributes(self):
        self.assertEqual(http.cookie_header("sid", "abc", max_age=3600, path="/App.acgi",
                                            domain="example.org", secure=True, samesite="Strict"),
                         "sid=abc; Max-Age=3600; Path=/App.acgi; Domain=example.org; Secure; "
                         "HttpOnly; SameSite=Strict")
        self.assertEqual(http.cookie_header("gone", "", max_age=0, httponly=False, samesite=None),
                         "gone=; Max-Age=0")
        self.assertEqual(http.cookie_header("q", '"v"'), 'q="v"; HttpOnly; SameSite=Lax')

    def test_refuses_a_cookie_that_would_leave_its_place(self):
        cases = [
            ("a;b", "1", {}), ("", "1", {}), ("a b", "1", {}), ("a=b", "1", {}),
            ("a", "1; Domain=x", {}), ("a", "1 2", {}), ("a", "1,2", {}), ("a", "1\\2", {}),
            ("a", 'x"y', {}), ("a", '"x', {}), ("a", "x\r\nSet-Cookie: b=2", {}), ("a", "x\0y", {}),
            ("a", "caf\u00e9", {}), ("a", "1", {"path": "/; Domain=evil"}),
            ("a", "1", {"domain": "a\r\nb"}), ("a", "1", {"samesite": "lax"}),
            ("a", "1", {"samesite": "None"}),
        ]
        for name, value, attributes in cases:
            with self.subTest(name=name, value=value, attributes=attributes):
                with self.assertRaises(ValueError):
                    http.cookie_header(name, value, **attributes)
                with self.assertRaises(ResponseError):
                    Response("x").set_cookie(name, value, **attributes)
        r = Client(lambda request: Response("x").set_cookie("a", "1; Domain=x")).get("/")
        self.assertEqual((r.status, r.error_code), (500, paramErr))


class RouterTest(unittest.TestCase):
    def setUp(self):
        router = Router()
        router.get("/")(lambda r: text_response("home"))
        router.get("/items")(lambda r: text_response("list"))
        router.post("/items")(lambda r: text_response("added " + r.body.decode(), status=201))
        router.get("/items/<id>")(lambda r, id: text_response("item " + id))
        router.delete("/items/<id>")(lambda r, id: Response(status=204))
        router.get("/items/<id>/tags/<tag>")(lambda r, id, tag: text_response(id + ":" + tag))
        router.put("/items/new")(lambda r: text_response("literal first"))
        router.put("/items/<id>")(lambda r, id: text_response("any"))
        self.client = Client(router)
        self.router = router

    def test_leads_each_method_and_path_to_its_handler(self):
        cases = [
            ("GET", "/", 200, b"home"), ("GET", "/items", 200, b"list"),
            ("GET", "/items/42?full=1", 200, b"item 42"), ("GET", "/items/7/tags/red", 200, b"7:red"),
            ("PUT", "/items/new", 200, b"literal first"), ("PUT", "/items/9", 200, b"any"),
            ("DELETE", "/items/9", 204, b""), ("POST", "/items", 201, b"added "),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                r = self.client.request(method, path)
                self.assertEqual((r.status, r.body), (status, body))

    def test_answers_unknown_paths_and_methods_itself(self):
        for path in ("/nothing", "/items/", "/items/1/tags", "/items//tags/x", "/Items"):
            with self.subTest(path=path):
                self.assertEqual(self.client.get(path).status, 404)
        r = self.client.patch("/items/3")
        self.assertEqual((r.status, r.reason, r.header("Allow")),
                         (405, "Method Not Allowed", "GET, DELETE, PUT, HEAD"))
        self.assertEqual(self.client.post("/").header("Allow"), "GET, HEAD")
        self.assertEqual(self.client.request("get", "/items").status, 405)

    def test_answers_head_as_get_without_the_body(self):
        self.router.route("HEAD", "/own")(lambda r: text_response("own head"))
        r = self.client.head("/items/5")
        # The length the GET would get ("item 5"), not that of the empty body.
        self.assertEqual((r.status, r.body, r.header("Content-Length")), (200, b"", "6"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(self.client.head("/own").body, b"own head")
        self.assertEqual(self.client.head("/missing").status, 404)
        page = Router()
        page.get("/")(lambda r: "<p>a page</p>")
        page.get("/own-length")(lambda r: Response("abc", headers={"Content-Length": "3"}))
        page.delete("/gone")(lambda r: Response(status=204))
        r = Client(page).head("/")
        self.assertEqual((r.body, r.header("Content-Length")), (b"", "13"))
        self.assertEqual(Client(page).head("/own-length").raw.lower().count(b"content-length"), 1)

    def test_refuses_a_broken_pattern(self):
        for pattern in ("items", "/items/<>", "/items/<id", "/items/x<id>", ""):
            with self.subTest(pattern=pattern):
                with self.assertRaises(ValueError):
                    Router().get(pattern)(lambda r: "x")


class ClientTest(unittest.TestCase):
    def test_sends_the_request_as_trvk_builds_it(self):
        got = {}

        def handle(request):
            got.update(method=request.method, query=request.query, body=request.body,
                       path_info=request.path_info, cookie=request.cookie,
                       agent=request.user_agent, type=request.content_type,
                       one=request.environ.get("HTTP_X_ONE"),
                       keywords=[p.keyword for p in request.params])
            return "ok"
        client = Client(handle, "/shop/Api.acgi")
        r = client.post("/items/1?x=%41", body=b"a\0b", content_type="application/octet-stream",
                        headers={"User-Agent": "tester", "X-One": "1"}, cookies={"c": "d"})
        self.assertEqual(got["method"], "POST")
        self.assertEqual(got["query"], "x=%41")
        self.assertEqual(got["body"], b"a\0b")
        self.assertEqual(got["path_info"], "/shop/Api.acgi/items/1")
        self.assertEqual((got["cookie"], got["agent"], got["one"]), ("c=d", "tester", "1"))
        self.assertEqual(got["keywords"][0], b"envt")
        self.assertEqual(got["keywords"][-1], b"env0")
        self.assertTrue(r.raw.startswith(b"HTTP/1.0 200 OK\r\nStatus: 200 OK\r\n"))
        self.assertEqual(r.header("content-length"), "2")
        self.assertEqual(r.body, b"ok")

    def test_answers_500_for_a_handler_that_raised_and_trvks_page_for_no_answer(self):
        def handle(request):
            if request.query == "raise":
                raise RuntimeError("the database is gone")
            if request.query == "none":
                return None
            return error(-42, "no such thing")
        client = Client(handle)
        with mock.patch("sys.stderr", io.StringIO()):
            r = client.get("/?raise")
        # The application's own fault: 500, with errn and errs saying why;
        # 502 stays trvk's, for no usable answer.
        self.assertEqual((r.status, r.reason, r.error_code),
                         (500, "Internal Server Error", errAEEventFailed))
        self.assertEqual(r.body, b"Internal Server Error\n")
        self.assertIn("the database is gone", r.error_message)
        r = client.get("/?error")
        self.assertEqual((r.status, r.error_code, r.error_message), (500, -42, "no such thing"))
        self.assertEqual(client.get("/?none").status, 502)

    def test_wraps_a_body_alone_as_trvk_does(self):
        r = Client(lambda request: wrapped(b"plain body")).get("/")
        self.assertEqual((r.status, r.body, r.header("Content-type")), (200, b"plain body", "??????"))

    def test_keeps_the_cookies_it_is_set(self):
        def handle(request):
            if request.query == "login":
                return text_response("in").set_cookie("sid", "s1").set_cookie("theme", "dark")
            if request.query == "logout":
                return text_response("out").set_cookie("sid", "", max_age=0)
            return text_response(request.cookie)
        client = Client(handle)
        self.assertEqual(client.get("/").body, b"")
        client.get("/?login")
        self.assertEqual(client.get("/").body, b"sid=s1; theme=dark")
        client.get("/?logout")
        self.assertEqual(client.get("/").body, b"theme=dark")


if __name__ == "__main__":
    unittest.main()
