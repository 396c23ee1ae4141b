"""The four applications a web developer writes first (todo, upload,
signin, slow), as a client meets them, through trvk.testing. ctest runs
them twice: with Jinja2, and with it hidden, on the plain templates."""

import io
import os
import tempfile
import unittest
from unittest import mock

import trvk.templates
from trvk.testing import Client
from test_examples import load

JSON = {"Accept": "application/json"}


class TodoTest(unittest.TestCase):
    def setUp(self):
        self.client = Client(load("todo").router, "/Todo.acgi")

    def test_adds_lists_updates_and_removes_to_dos(self):
        c = self.client
        self.assertEqual(c.get("/todos").json(), [])
        r = c.post("/todos", json={"title": "write <docs>"})
        self.assertEqual((r.status, r.header("Location")), (201, "/Todo.acgi/todos/1"))
        self.assertEqual(r.json(), {"id": 1, "title": "write <docs>", "done": False})
        self.assertEqual(c.patch("/todos/1", json={"done": True}).json()["done"], True)
        self.assertEqual(c.get("/todos/1").json()["done"], True)
        head = c.head("/todos")
        self.assertEqual((head.body, head.header("Content-Length")),
                         (b"", str(len(c.get("/todos").body))))
        r = c.delete("/todos/1")
        self.assertEqual((r.status, r.body, r.header("Content-Length")), (204, b"", None))
        self.assertEqual(c.get("/todos").json(), [])

    def test_answers_every_error_in_json(self):
        c = self.client
        cases = [
            ("no such to-do", c.get, "/todos/9", {}, 404, "no such to-do"),
            ("no number", c.get, "/todos/x", {}, 404, "Not Found"),
            ("no JSON", c.post, "/todos", {"body": b'{"title": ', "content_type": "application/json"},
             400, None),
            ("no UTF-8", c.post, "/todos", {"body": b'{"title": "\xff"}',
                                            "content_type": "application/json"}, 400, None),
            ("sent as a form", c.post, "/todos", {"data": {"title": "x"}}, 400, None),
            ("no title", c.post, "/todos", {"json": {"name": "x"}}, 422, 'a to-do needs a "title" text'),
            ("a method it has not", c.put, "/todos", {}, 405, "Method Not Allowed"),
        ]
        for name, send, path, options, status, message in cases:
            with self.subTest(name):
                r = send(path, **options)
                self.assertEqual((r.status, r.header("Content-Type")), (status, "application/json"))
                if message is not None:
                    self.assertEqual(r.json(), {"error": message})
        r = c.post("/todos", json={})
        self.assertEqual(r.reason, "Unprocessable Content")
        self.assertEqual(c.put("/todos").header("Allow"), "GET, POST, HEAD")
        self.assertEqual(c.patch("/todos/9", json={"done": True}).status, 404)
        c.post("/todos", json={"title": "a"})
        self.assertEqual(c.patch("/todos/1", json={"done": "yes"}).status, 422)


class UploadTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.app = load("upload")
        self.app.UPLOADS = self.folder.name
        self.client = Client(self.app.router, "/Upload.acgi")

    def test_saves_a_file_under_a_safe_name(self):
        self.assertIn(b'enctype="multipart/form-data"', self.client.get("/").body)
        r = self.client.post("/", files={"file": ("../<b>notes</b>.txt", b"\0\r\n--" * 100)})
        self.assertEqual(r.status, 200)
        self.assertIn(b"Saved <b>bnotes_b.txt</b>, 500 bytes.", r.body)
        with open(os.path.join(self.folder.name, "bnotes_b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"\0\r\n--" * 100)
        self.assertEqual(os.listdir(self.folder.name), ["bnotes_b.txt"])

    def test_refuses_what_it_cannot_keep(self):
        c = self.client
        c.post("/", files={"file": ("a.txt", b"one")})
        self.assertEqual(c.post("/", files={"file": ("a.txt", b"two")}).status, 409)
        self.assertEqual(c.post("/", files={"file": ("..", b"x")}).status, 400)
        self.assertEqual(c.post("/", data={"title": "no file"}).status, 400)
        self.app.router.max_upload_bytes = 100
        r = c.post("/", files={"file": ("big.bin", b"x" * 200)})
        self.assertEqual((r.status, r.reason), (413, "Content Too Large"))
        self.assertEqual(sorted(os.listdir(self.folder.name)), ["a.txt"])


class SigninTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.app = load("signin")
        self.app.router.secret_key_file = trvk.session.new_key_file(
            os.path.join(folder.name, "signin.key"))
        self.client = Client(self.app.router, "/Signin.acgi")

    def test_signs_in_with_a_password_and_out(self):
        c = self.client
        page = c.get("/").body
        self.assertIn(b'action="/Signin.acgi/login"', page)
        r = c.post("/login", data={"name": "ada", "password": "correct horse"})
        self.assertEqual((r.status, r.header("Location")), (303, "/Signin.acgi"))
        self.assertIn("; Path=/Signin.acgi; HttpOnly; SameSite=Lax", r.set_cookies[0])
        self.assertIn(b"Signed in as <b>ada</b>.", c.get("/").body)
        signed_in = dict(c.cookies)
        c.post("/logout")
        self.assertEqual(c.cookies, {})
        self.assertIn(b"Sign in</h1>", c.get("/").body)
        self.assertIn(b"Signed in as", c.get("/", cookies=signed_in).body,
                      "a cookie session cannot be revoked; it lasts its max_age")

    def test_refuses_a_wrong_password_and_a_forged_cookie(self):
        c = self.client
        for form in ({"name": "ada", "password": "wrong"}, {"name": "bob", "password": ""},
                     {"name": "", "password": ""}, {}):
            with self.subTest(form=form):
                r = c.post("/login", data=form)
                self.assertEqual((r.status, r.set_cookies), (401, []))
                self.assertIn(b"Wrong name or password.", r.body)
        forged = trvk.session.sign({"user": "ada"}, [b"x" * 32])
        self.assertIn(b"Sign in</h1>", c.get("/", cookies={"session": forged}).body)

    def test_escapes_the_name(self):
        self.app.USERS["<i>eve</i>"] = "pw"
        self.client.post("/login", data={"name": "<i>eve</i>", "password": "pw"})
        self.assertIn(b"Signed in as <b>&lt;i&gt;eve&lt;/i&gt;</b>.", self.client.get("/").body)


class SlowTest(unittest.TestCase):
    def test_waits_as_asked_within_bounds(self):
        client = Client(load("slow").slow, "/Slow.acgi")
        cases = [("seconds=0", 200, b"<p>Answered after 0.0 s.</p>"),
                 ("seconds=-5", 200, b"<p>Answered after 0.0 s.</p>"),
                 ("seconds=nan", 200, b"<p>Answered after 0.0 s.</p>"),
                 ("seconds=0.05", 200, b"<p>Answered after 0.1 s.</p>"),
                 ("seconds=soon", 400, b"Bad Request\nseconds is a number\n")]
        for query, status, body in cases:
            with self.subTest(query=query):
                r = client.get("/?" + query)
                self.assertEqual((r.status, r.body), (status, body))
        with mock.patch("time.sleep") as sleep:
            client.get("/?seconds=1e9")
        sleep.assert_called_once_with(10.0)


if __name__ == "__main__":
    unittest.main()
