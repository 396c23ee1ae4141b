"""Templates escape by default, with Jinja2 and with the plain fallback
(the fallback is tested with Jinja2 hidden, as where it is not installed);
uploaded files are saved under a safe name."""

import importlib
import os
import sys
import tempfile
import unittest
from unittest import mock

import trvk
import trvk.templates
from trvk import Markup, Templates, secure_filename
from trvk.forms import UploadedFile
from trvk.testing import Client

PAGE = "<h1>{{ title }}</h1>\n<p>{{ user.name }} {{ note|safe }}{# a comment #}</p>\n"


class TemplatesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        os.mkdir(os.path.join(self.folder.name, "templates"))
        with open(os.path.join(self.folder.name, "templates", "page.html"), "w") as f:
            f.write(PAGE)
        self.script = os.path.join(self.folder.name, "app.acgi")
        open(self.script, "w").close()

    def engines(self):
        """The two ways a page is rendered: Jinja2's where installed, and the
        plain fallback of a trvk.templates imported without Jinja2."""
        yield "plain", Templates(self.script, use_jinja2=False)
        with mock.patch.dict(sys.modules, {"jinja2": None, "markupsafe": None}):
            hidden = importlib.reload(trvk.templates)
            try:
                self.assertIsNone(hidden.jinja2)
                yield "without jinja2", hidden.Templates(self.script)
                with self.assertRaises(hidden.TemplateError):
                    hidden.Templates(self.script, use_jinja2=True)
            finally:
                importlib.reload(trvk.templates)
        if trvk.templates.jinja2 is not None:
            yield "jinja2", Templates(self.script)

    def test_every_value_is_escaped_unless_marked_safe(self):
        context = {"title": "<script>alert('x')</script>", "user": {"name": 'a "b" & c'},
                   "note": "<b>bold</b>"}
        expected = ("<h1>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;</h1>\n"
                    "<p>a &#34;b&#34; &amp; c <b>bold</b></p>\n")
        for name, templates in self.engines():
            with self.subTest(name):
                page = templates.render("page.html", **context)
                self.assertEqual(page.replace("&#39;", "&#x27;").replace("&quot;", "&#34;"),
                                 expected)
                self.assertEqual(templates.render_string("{{ v }}", v=Markup("<i>x</i>")),
                                 "<i>x</i>")
                self.assertEqual(templates.render_string("[{{ missing }}]"), "[]")

    def test_under_a_router_the_request_and_its_session_are_there(self):
        sources = [(False, "{{ request.application_path }} {{ session.user }}", "/Shop.acgi ada")]
        if trvk.templates.jinja2 is not None:
            sources.append((True, "{{ url_for('page') }}", "/Shop.acgi/page"))
        for use_jinja2, source, expected in sources:
            templates = Templates(self.script, use_jinja2=use_jinja2)
            router = trvk.Router(secret_key="k" * 32)

            @router.get("/page")
            def page(request, source=source):
                request.session["user"] = "ada"
                return templates.render_string(source)

            with self.subTest(source=source):
                self.assertEqual(Client(router, "/Shop.acgi").get("/page").text, expected)

    def test_the_fallback_refuses_what_only_jinja2_reads(self):
        templates = Templates(self.script, use_jinja2=False)
        for source in ("{% for x in xs %}{{ x }}{% endfor %}", "{{ x|upper }}", "{{ x + 1 }}",
                       "{{ x() }}"):
            with self.subTest(source=source), self.assertRaisesRegex(Exception, "needs Jinja2"):
                templates.render_string(source, x="a", xs=[1])

    def test_a_template_name_stays_in_its_folder(self):
        templates = Templates(self.script, use_jinja2=False)
        for name in ("../app.acgi", "/etc/passwd/../../x/..", ""):
            with self.subTest(name=name), self.assertRaises(trvk.templates.TemplateError):
                templates.render(name)
        with self.assertRaisesRegex(trvk.templates.TemplateError, "cannot read"):
            templates.render("missing.html")


class UploadTest(unittest.TestCase):
    def test_secure_filename(self):
        cases = [
            ("photo.jpg", "photo.jpg"), ("My Photo (1).jpg", "My_Photo_1.jpg"),
            ("../../etc/passwd", "etc_passwd"), ("..\\..\\boot.ini", "boot.ini"),
            ("/", ""), ("..", ""), (".bashrc", "bashrc"), ("caf\u00e9 cr\u00e8me.txt", "cafe_creme.txt"),
            ("\u65e5\u672c.png", "png"), ("con.txt", "_con.txt"), ("LPT1", "_LPT1"),
            ("a\0b\r\n.txt", "ab.txt"), ("x" * 300 + ".tar", "x" * 196 + ".tar"),
        ]
        for given, safe in cases:
            with self.subTest(given=given):
                self.assertEqual(secure_filename(given), safe)

    def test_save_writes_a_new_file_and_never_through_a_link(self):
        with tempfile.TemporaryDirectory() as folder:
            upload = UploadedFile("f", "../evil name.txt", "text/plain", b"data")
            path = upload.save(folder)
            self.assertEqual(path, os.path.join(folder, "evil_name.txt"))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"data")
            with self.assertRaises(FileExistsError):
                upload.save(folder)
            target = os.path.join(folder, "target")
            os.symlink(target, os.path.join(folder, "link"))
            with self.assertRaises(FileExistsError):
                upload.save(os.path.join(folder, "link"))
            self.assertFalse(os.path.exists(target))
            with self.assertRaises(ValueError):
                UploadedFile("f", "..", "", b"").save(folder)
            self.assertEqual(upload.save(os.path.join(folder, "chosen")),
                             os.path.join(folder, "chosen"))


if __name__ == "__main__":
    unittest.main()
