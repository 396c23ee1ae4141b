"""The signed cookie session: kept between requests, tamper-proof, its
keys rotated, its age and size limited."""

import base64
import io
import json
import os
import tempfile
import unittest
from unittest import mock

from trvk import Router, redirect
from trvk import session as sessions
from trvk.testing import Client

KEY = "k" * 32
OLD_KEY = "o" * 32


def app(**settings):
    router = Router(**settings)

    @router.get("/")
    def show(request):
        return "user=%s" % request.session.get("user")

    @router.post("/login")
    def login(request):
        request.session["user"] = request.form["name"]
        return redirect(router.url_for("show"))

    @router.post("/logout")
    def logout(request):
        request.session.clear()
        return redirect(router.url_for("show"))

    @router.post("/visit")
    def visit(request):
        if "pages" not in request.session:
            request.session["pages"] = []
        request.session["pages"].append(request.query)
        request.session.modified = True  # a change inside a value
        return "pages=%s" % ",".join(request.session["pages"])

    @router.post("/big")
    def big(request):
        request.session["blob"] = "x" * 5000
        return "kept?"

    return router


def quiet():
    return mock.patch("sys.stderr", io.StringIO())


class SessionTest(unittest.TestCase):
    def test_a_session_lasts_between_requests_and_ends_at_logout(self):
        client = Client(app(secret_key=KEY), "/Shop.acgi")
        self.assertEqual(client.get("/").body, b"user=None")
        self.assertEqual(client.get("/").set_cookies, [], "nothing changed, no cookie")
        r = client.post("/login", data={"name": "ada"})
        self.assertEqual((r.status, r.header("Location")), (303, "/Shop.acgi"))
        (cookie,) = r.set_cookies
        self.assertRegex(cookie, r"^session=[\w-]+\.[0-9a-f]+\.[\w-]+; Path=/Shop.acgi; "
                                 r"HttpOnly; SameSite=Lax$")
        self.assertEqual(client.get("/").body, b"user=ada")
        r = client.post("/logout")
        self.assertEqual(r.set_cookies, ["session=; Max-Age=0; Path=/Shop.acgi; HttpOnly; "
                                         "SameSite=Lax"])
        self.assertEqual(client.get("/").body, b"user=None")

    def test_a_change_inside_a_value_is_kept_once_marked(self):
        client = Client(app(secret_key=KEY))
        client.post("/visit?a")
        client.post("/visit?b")
        self.assertEqual(client.post("/visit?c").body, b"pages=a,b,c")

    def test_a_changed_or_foreign_cookie_reads_as_no_session(self):
        client = Client(app(secret_key=KEY))
        client.post("/login", data={"name": "ada"})
        good = client.cookies["session"]
        payload, issued, signature = good.split(".")
        admin = base64.urlsafe_b64encode(json.dumps({"user": "admin"}).encode()).decode().rstrip("=")
        cases = {
            "values changed": "%s.%s.%s" % (admin, issued, signature),
            "time changed": "%s.%x.%s" % (payload, int(issued, 16) + 1, signature),
            "signature cut": good[:-2],
            "another key's": sessions.sign({"user": "admin"}, [b"e" * 32]),
            "another cookie name's": sessions.sign({"user": "admin"}, [KEY.encode()], "other"),
            "no signature": admin,
            "garbage": "%%%.x.y",
        }
        for name, value in cases.items():
            with self.subTest(name):
                r = Client(app(secret_key=KEY)).get("/", cookies={"session": value})
                self.assertEqual(r.body, b"user=None")
        self.assertEqual(Client(app(secret_key=KEY)).get("/", cookies={"session": good}).body,
                         b"user=ada")

    def test_rotated_keys_are_accepted_and_the_first_signs(self):
        old = Client(app(secret_key=OLD_KEY))
        old.post("/login", data={"name": "ada"})
        rotated = Client(app(secret_key=[KEY, OLD_KEY]))
        self.assertEqual(rotated.get("/", cookies=old.cookies).body, b"user=ada")
        rotated.post("/login", data={"name": "bob"})
        self.assertEqual(Client(app(secret_key=KEY)).get("/", cookies=rotated.cookies).body,
                         b"user=bob")
        self.assertEqual(Client(app(secret_key=OLD_KEY)).get("/", cookies=rotated.cookies).body,
                         b"user=None")

    def test_keys_come_from_a_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = sessions.new_key_file(os.path.join(folder, "app.key"))
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                new = f.read().strip()
            with open(path, "w") as f:
                f.write("%s\n\n%s\n" % (new, OLD_KEY))
            self.assertEqual(sessions.read_keys(None, path), [new.encode(), OLD_KEY.encode()])
            client = Client(app(secret_key_file=path))
            client.post("/login", data={"name": "ada"})
            self.assertEqual(Client(app(secret_key=new)).get("/", cookies=client.cookies).body,
                             b"user=ada")

    def test_an_old_cookie_is_refused(self):
        value = sessions.sign({"user": "ada"}, [KEY.encode()], now=1000)
        self.assertEqual(sessions.unsign(value, [KEY.encode()], now=1000 + 59), {"user": "ada"})
        self.assertIsNone(sessions.unsign(value, [KEY.encode()], max_age=60, now=1000 + 61))
        self.assertIsNone(sessions.unsign(value, [KEY.encode()], now=1000 - 3600),
                          "written in the future")

    def test_no_key_a_short_key_and_a_large_session_are_errors(self):
        cases = [("no key", {}, "/login"), ("a short key", {"secret_key": "short"}, "/login"),
                 ("too large", {"secret_key": KEY}, "/big")]
        for name, settings, path in cases:
            with self.subTest(name), quiet() as log:
                r = Client(app(**settings)).post(path, data={"name": "ada"})
                self.assertEqual((r.status, r.set_cookies), (500, []))
                self.assertIn("SessionError", log.getvalue())
        # Reading needs no key: a site without sessions still serves.
        self.assertEqual(Client(app()).get("/").status, 200)

    def test_secure_over_https(self):
        client = Client(app(secret_key=KEY))
        client.variables["HTTPS"] = "on"
        self.assertIn("; Secure", client.post("/login", data={"name": "a"}).set_cookies[0])


if __name__ == "__main__":
    unittest.main()
