"""The Python examples as a browser or an API client meets them, through
trvk.testing. Run from the source tree: python3 -m unittest test_examples
(with sdk/python on PYTHONPATH; ctest sets it)."""

import importlib.machinery
import os
import types
import unittest

import trvk  # the SDK under test, ahead of the paths the scripts name
from trvk.testing import Client

here = os.path.dirname(os.path.abspath(__file__))


def load(name):
    """A fresh copy of examples/python/<name>.acgi as a module: its run() is
    guarded, so importing it serves nothing."""
    path = os.path.join(here, name + ".acgi")
    loader = importlib.machinery.SourceFileLoader("example_" + name, path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


class StylesheetTest(unittest.TestCase):
    """Every page is a whole page that takes the site's stylesheet from
    beside the application, also from below it and from a folder."""

    def test_each_page_links_the_stylesheet_beside_the_application(self):
        pages = [("hello", "handle", "/"), ("hello", "handle", "/x/y"),
                 ("form", "handle", "/"), ("form", "handle", "/deep/er"),
                 ("session", "router", "/"), ("go", "router", "/")]
        for name, entry, path in pages:
            for folder in ("", "/demo", "/a b"):
                with self.subTest(name=name, path=path, folder=folder):
                    client = Client(getattr(load(name), entry), folder + "/Page.acgi")
                    r = client.get(path)
                    self.assertEqual(r.status, 200)
                    self.assertTrue(r.body.startswith(b"<!DOCTYPE html>\n"), r.body[:40])
                    link = '<link rel="stylesheet" href="%s/style.css">' % folder.replace(" ", "%20")
                    self.assertIn(link.encode(), r.body)


class ApiTest(unittest.TestCase):
    def test_adds_lists_finds_and_removes_items(self):
        client = Client(load("api").router, "/Api.acgi")
        self.assertEqual(client.get("/items").json(), [])
        added = client.post("/items", json={"name": "pen"})
        self.assertEqual((added.status, added.header("Content-Type")), (201, "application/json"))
        self.assertEqual(added.header("Location"), "items/1")
        self.assertEqual(added.json(), {"id": 1, "name": "pen"})
        client.post("/items", json={"name": "ink"})
        self.assertEqual(client.get("/items/2").json()["name"], "ink")
        self.assertEqual(client.delete("/items/1").status, 204)
        self.assertEqual(client.get("/items/1").status, 404)
        self.assertEqual(client.get("/items").json(), [{"id": 2, "name": "ink"}])

    def test_refuses_what_is_no_item(self):
        client = Client(load("api").router, "/Api.acgi")
        self.assertEqual(client.post("/items", body=b'{"name": ', content_type="application/json").status, 400)
        self.assertEqual(client.post("/items", body=b'{"name": "x"}', content_type="text/plain").status, 400)
        self.assertEqual(client.post("/items", json={"name": 3}).status, 422)
        self.assertEqual(client.get("/items/x").status, 404)
        wrong = client.put("/items")
        self.assertEqual((wrong.status, wrong.header("Allow")), (405, "GET, POST, HEAD"))
        self.assertEqual(client.get("/items").json(), [])


class FormTest(unittest.TestCase):
    def test_shows_fields_and_file_sizes(self):
        client = Client(load("form").handle, "/PyForm.acgi")
        self.assertIn(b"multipart/form-data", client.get("/").body)
        r = client.post("/", data={"name": "<Ada>", "colour": ""})
        self.assertEqual(r.status, 200)
        self.assertIn(b"<tr><th>name</th><td>&lt;Ada&gt;</td></tr>", r.body)
        r = client.post("/", data={"title": "t"}, files={"upload": ("x.bin", b"\0\r\n--\xff" * 100)})
        self.assertIn(b"file x.bin, 600 bytes", r.body)

    def test_answers_a_broken_form_with_the_reason(self):
        client = Client(load("form").handle, "/PyForm.acgi")
        r = client.post("/", body=b"{}", content_type="application/json")
        self.assertEqual(r.status, 415)
        self.assertIn(b"is no form", r.body)
        r = client.post("/", body=b"x", content_type="multipart/form-data")
        self.assertEqual(r.status, 400)
        self.assertIn(b"names no boundary", r.body)


class SessionTest(unittest.TestCase):
    def test_signs_in_and_out_with_a_cookie_and_redirects(self):
        client = Client(load("session").router, "/Session.acgi")
        self.assertIn(b"Not signed in", client.get("/").body)
        r = client.post("/login", data={"name": "<Ada>"})
        self.assertEqual((r.status, r.header("Location")), (303, "/Session.acgi"))
        self.assertIn("; Path=/Session.acgi; HttpOnly; SameSite=Lax", r.set_cookies[0])
        sid = client.cookies["sid"]
        self.assertEqual(len(sid), 32)
        page = client.get("/").body
        self.assertIn(b"Signed in as <b>&lt;Ada&gt;</b>", page)
        self.assertIn(b'action="/Session.acgi/logout"', page)
        self.assertEqual(client.post("/logout", data={}).status, 303)
        self.assertNotIn("sid", client.cookies)
        client.cookies["sid"] = sid
        self.assertIn(b"Not signed in", client.get("/").body)

    def test_refuses_a_sign_in_without_name(self):
        client = Client(load("session").router, "/Session.acgi")
        self.assertEqual(client.post("/login", data={"name": ""}).status, 400)
        self.assertEqual(client.post("/login", body=b"name=x", content_type="text/plain").status, 400)
        self.assertEqual(client.cookies, {})
        self.assertEqual(client.get("/login").status, 405)


class GoTest(unittest.TestCase):
    def test_redirects_a_name_to_its_address(self):
        client = Client(load("go").router, "/Go.acgi")
        r = client.get("/docs")
        self.assertEqual((r.status, r.reason, r.header("Location")),
                         (302, "Found", "https://www.debian.org/doc/"))
        self.assertEqual(client.get("/nothing").status, 404)
        r = client.post("/", data={"name": "q", "url": "https://example.org/?a=1&b=2"})
        self.assertEqual((r.status, r.header("Location")), (303, "/Go.acgi"))
        self.assertEqual(client.get("/q").header("Location"), "https://example.org/?a=1&b=2")
        self.assertIn(b'<a href="/Go.acgi/q">q</a>', client.get("/").body)

    def test_refuses_an_address_that_is_no_web_page(self):
        client = Client(load("go").router, "/Go.acgi")
        for url in ("javascript:alert(1)", "", "ftp://x", "https://x\r\nSet-Cookie: a=1"):
            r = client.post("/", data={"name": "bad", "url": url})
            if r.status == 303:
                followed = client.get("/bad")
                self.assertIsNone(followed.header("Set-Cookie"), url)
                self.assertEqual(followed.status, 500, url)
            else:
                self.assertEqual(r.status, 400, url)


class HelloTest(unittest.TestCase):
    def test_counts_the_requests(self):
        client = Client(load("hello").handle, "/PyHello.acgi")
        client.get("/")
        self.assertIn(b"has served 2 requests", client.get("/", headers={"User-Agent": "<me>"}).body)


if __name__ == "__main__":
    unittest.main()


class ClockTest(unittest.TestCase):
    """The clock: a page, its server-sent events and a generated download,
    streamed part by part."""

    def setUp(self):
        self.client = Client(load("clock").handle, "/clock.acgi", streams=True)

    def test_the_page_listens_to_its_events(self):
        r = self.client.get("/")
        self.assertEqual(r.status, 200)
        self.assertIn(b'new EventSource("/clock.acgi/events")', r.body)
        self.assertIn(b'href="/clock.acgi/download?mb=500"', r.body)

    def test_one_event_a_part_each_with_its_number(self):
        r = self.client.get("/events", query={"count": "3", "fast": "1"})
        self.assertEqual(r.header("Content-Type"), "text/event-stream")
        self.assertEqual(r.header("X-Accel-Buffering"), "no")
        events = r.parts[1:]
        self.assertEqual(len(events), 3)
        for n, event in enumerate(events):
            lines = event.decode().split("\n")
            self.assertEqual(lines[:2], ["event: tick", "id: %d" % n])
            self.assertRegex(lines[2], r"^data: \d\d:\d\d:\d\d$")

    def test_a_download_of_the_size_asked_for(self):
        r = self.client.get("/download", query={"mb": "2"})
        self.assertEqual(r.header("Content-Length"), str(2 << 20))
        self.assertEqual(len(r.body), 2 << 20)
        self.assertEqual(len(r.parts) - 1, 32, "64 KiB a part")
