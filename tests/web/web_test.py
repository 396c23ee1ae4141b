#!/usr/bin/python3
"""trvk behind real web servers: lighttpd, Apache and nginx, each running the
configuration from deploy/ as www-data, driven by a real HTTP client over
loopback. The site holds the echo application and the test application
(tests/apps) under the names a web site gives them.

    web_test.py --cmake CMAKE --build-dir BUILD --echo ECHO --testapp TESTAPP
    TRVK_WEB_INSTALLED=1 web_test.py --echo ECHO --testapp TESTAPP

Runs as root only (the servers start as root and drop to www-data); exits
with 77, which ctest reports as skipped, otherwise. Installs the build's trvk
into /usr/local/lib/trvk first, since the deploy files name that path, and
makes the runtime folder they name from deploy/trvk.tmpfiles.conf, as the
boot would (systemd-tmpfiles --create, or mkdir and chown without it).

With TRVK_WEB_INSTALLED=1 (tests/installed/run.sh) it tests the Debian
package as installed and enabled instead (servers.py): it installs nothing,
and makes the runtime folder from the package's tmpfiles entry by its name,
as the package's postinst does.
"""

import argparse
import concurrent.futures
import grp
import os
import pwd
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import http_exchange  # noqa: E402
import servers  # noqa: E402
from http_exchange import exchange  # noqa: E402

SKIPPED = 77
PROGRAMS = {}  # "echo", "testapp": the built applications
# A sanitizer build (--sanitized): its resident sets hold the sanitizers'
# quarantine of freed memory and say nothing about a leak.
OPTIONS = {"sanitized": False}

# The runtime folder's entry for systemd-tmpfiles, which the deploy files
# rely on.
if servers.INSTALLED:
    TMPFILES_CONF = "/usr/lib/tmpfiles.d/trvk.conf"
else:
    TMPFILES_CONF = os.path.join(servers.DEPLOY, "trvk.tmpfiles.conf")

# Read, never made: the servers' trvk writes here when www-data may, else to
# its standard error, which each server logs.
DUMP_FOLDER = "/tmp/trvk"
MSG_COULD_NOT_LAUNCH = b"Could not launch the script or application"
MSG_CANT_SEND = (b"Can't send AppleEvent, the AppleScript or Application may have quit "
                 b"or had an error")
MSG_NO_RESULT = b"There may have been an error in the AppleScript, no result was returned"

UPLOAD_BYTES = 5 << 20
CHUNKED_UPLOAD_BYTES = 100000
# Against one resident FastCGI responder.
CONCURRENT_CLIENTS = 64
LEAVING_CLIENTS = 1000
LEAVING_WARM_UP = 300
# Within every server's limit on one header line (nginx's is 8 KiB).
LEAVING_COOKIE_BYTES = 6 << 10
# What the responder's resident set may grow by after the warm-up (it grows
# by some 1 MiB here): requests that kept their params would pass it within
# a thousand, half of which reach the responder.
LEAVING_RSS_SLACK_KIB = 2 << 10
# The ways of leaving (leave_mid_request), in turn: the one that surely
# reaches the responder twice as often.
LEAVING_KINDS = (0, 1, 2, 1)
# The connections the responder keeps open to one application instance
# between requests (ConnectionPool::kPerInstance): its descriptors may grow
# by these as requests overlap, and by no more.
KEPT_APPLICATION_CONNECTIONS = 16
SLOW_MS = 5000
# The workers of the responder the deploy files start, and more clients.
RESPONDER_WORKERS = 64
SLOW_UPLOAD_CLIENTS = 70
PARALLEL_CLIENTS = 16
PARALLEL_REQUESTS = 500
# How long a server may take to log what trvk wrote on standard error after
# the response has gone out (Apache reads it from its own pipe).
LOG_DEADLINE_S = 10
# A response that has not ended by then waits on the application it launched.
PROMPT_DEADLINE_S = 30


def runtime_folder():
    """The folder the deploy files give trvk: the one the tmpfiles entry makes."""
    entry = tmpfiles_entry()
    return entry["path"]


def runtime_apps_folder():
    return runtime_folder() + "/apps"


def tmpfiles_entry():
    """The one 'd' line of deploy/trvk.tmpfiles.conf: path, mode, user, group."""
    with open(TMPFILES_CONF) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "d":
                return {"path": fields[1], "mode": int(fields[2], 8), "user": fields[3],
                        "group": fields[4]}
    raise RuntimeError("%s holds no 'd' line" % TMPFILES_CONF)


def make_runtime_folder():
    """Makes the runtime folder as the boot does: with systemd-tmpfiles from
    the entry itself when it is installed, else by hand as the entry says.
    Either way an existing folder gets the entry's owner and mode."""
    entry = tmpfiles_entry()
    tmpfiles = shutil.which("systemd-tmpfiles")
    if tmpfiles is not None:
        # The package's entry by its name, which systemd-tmpfiles looks up in
        # its folders; the source tree's by its path.
        conf = os.path.basename(TMPFILES_CONF) if servers.INSTALLED else TMPFILES_CONF
        subprocess.run([tmpfiles, "--create", conf], check=True)
    else:
        if not os.path.isdir(entry["path"]) or os.path.islink(entry["path"]):
            os.mkdir(entry["path"], entry["mode"])
        os.chown(entry["path"], pwd.getpwnam(entry["user"]).pw_uid,
                 grp.getgrnam(entry["group"]).gr_gid)
        os.chmod(entry["path"], entry["mode"])
    info = os.lstat(entry["path"])
    if (not stat.S_ISDIR(info.st_mode) or stat.S_IMODE(info.st_mode) != entry["mode"]
            or info.st_uid != pwd.getpwnam(entry["user"]).pw_uid):
        sys.exit("%s was not made as %s says" % (entry["path"], TMPFILES_CONF))


class Site:
    """A document root readable by www-data, holding the applications."""

    PRESET = "trvk preset for the web tests\nappName=Echo.acgi&noReopen\npreset=1\n"

    def __init__(self):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="trvk-web-site-"))
        os.chmod(self.top, 0o755)
        self.docs = os.path.join(self.top, "docs")
        os.mkdir(self.docs, 0o755)
        self.pids = set()
        echo, testapp = PROGRAMS["echo"], PROGRAMS["testapp"]
        for name in ("Echo.acgi", "echo", "Fresh.acgi", "my dir/Echo.acgi",
                     "Bundle.acgi/Contents/MacOS/Bundle"):
            self.install(echo, name)
        for name in ("Test.acgi", "Slow.acgi", "stay"):
            self.install(testapp, name)
        if PROGRAMS.get("streamapp"):
            self.install(PROGRAMS["streamapp"], "Stream.acgi")
        with open(os.path.join(self.docs, "preset.trvk"), "w") as f:
            f.write(self.PRESET)
        os.chmod(os.path.join(self.docs, "preset.trvk"), 0o644)

    def install(self, program, name):
        path = os.path.join(self.docs, name)
        folder = os.path.dirname(path)
        os.makedirs(folder, exist_ok=True)
        while folder != self.docs:
            os.chmod(folder, 0o755)
            folder = os.path.dirname(folder)
        shutil.copyfile(program, path)
        os.chmod(path, 0o755)

    def belongs(self, pid):
        """Whether pid is an application launched from this site: its
        registration names a path in it."""
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            return False
        prefix = b"TRVK_BUNDLE_PATH=" + self.top.encode() + b"/"
        return any(e.startswith(prefix) for e in environ)

    def registered_pids(self):
        pids = []
        folder = runtime_apps_folder()
        try:
            names = os.listdir(folder)
        except OSError:
            return pids
        for name in names:
            if not name.endswith(".reg"):
                continue
            fields = {}
            try:
                with open(os.path.join(folder, name), errors="replace") as f:
                    for line in f:
                        key, _, value = line.rstrip("\n").partition(" ")
                        fields[key] = value
            except OSError:
                continue
            if fields.get("bundle", "").startswith(self.top + "/") and fields.get("pid", "").isdigit():
                pids.append(int(fields["pid"]))
        return pids

    def kill_applications(self):
        for pid in set(self.registered_pids()) | self.pids:
            if self.belongs(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


def empty_dump_folder():
    """Removes the web-server user's dump files from the shared dump folder,
    as `trvkctl clean` would remove old ones: the folder takes at most
    1000 files, past which trvk writes its entries to standard error only,
    and a folder that earlier runs filled would hide this run's entries.
    Only www-data's regular files of the dump log's names go, never a link."""
    try:
        owner = pwd.getpwnam("www-data").pw_uid
        names = os.listdir(DUMP_FOLDER)
    except (KeyError, OSError):
        return
    for name in names:
        if not re.fullmatch(r"dump_[0-9]+\.txt", name):
            continue
        path = os.path.join(DUMP_FOLDER, name)
        try:
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode) and info.st_uid == owner:
                os.unlink(path)
        except OSError:
            pass


class ServerTests:
    """The same requests through each server; a subclass names the server."""

    server_class = None

    @classmethod
    def setUpClass(cls):
        reason = cls.server_class.missing()
        if reason:
            raise unittest.SkipTest(reason)
        empty_dump_folder()
        cls.site = Site()
        cls.server = cls.server_class(cls.site.docs)
        try:
            cls.server.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.site.kill_applications()
        cls.server.remove()
        cls.site.remove()

    # --- Requests -------------------------------------------------------------

    def request(self, method, target, body=None, headers=None, deadline_s=None, chunked=False):
        kwargs = {} if deadline_s is None else {"deadline_s": deadline_s}
        r = exchange(self.server.port, method, target, body, headers, chunked=chunked, **kwargs)
        # A second response behind the first would answer the client's next
        # request on a kept connection.
        self.assertEqual(r.trailing.strip(), b"",
                         "%s %s: more follows the response" % (method, target))
        return r

    def get(self, target, **kwargs):
        return self.request("GET", target, **kwargs)

    def post(self, target, body, content_type="application/x-www-form-urlencoded"):
        return self.request("POST", target, body, {"Content-Type": content_type})

    def echo(self, r, what):
        self.assertEqual(r.status, 200, "%s: %r" % (what, r.body[:300]))
        echo = r.echo()
        self.assertIsNotNone(echo, "%s: no echo: %r" % (what, r.body[:300]))
        self.assertGreater(echo.pid, 0)
        self.site.pids.add(echo.pid)
        return echo

    # --- Tests ----------------------------------------------------------------

    def test_get_and_post_reach_the_applet(self):
        got = self.echo(self.get("/Echo.acgi?a=1&b=%20+"), "GET")
        self.assertEqual(got.event_class, "WWW\u00bd")
        self.assertEqual(got.event_id, "sdoc")
        self.assertEqual(got.value("meth"), b"GET")
        self.assertEqual(got.value("kfor"), b"a=1&b=%20+")  # as the client sent it
        self.assertEqual(got.value("scnm"), b"/Echo.acgi")
        self.assertEqual(got.value("docr"), self.site.docs.encode())

        posted = self.echo(self.post("/Echo.acgi", b"x=1&y=%41"), "POST")
        self.assertEqual(posted.value("meth"), b"POST")
        self.assertEqual(posted.value("post"), b"x=1&y=%41")
        self.assertEqual(posted.value("ctyp"), b"application/x-www-form-urlencoded")
        self.assertEqual(posted.pid, got.pid, "the applet stays resident")

    def test_request_paths_find_their_application(self):
        resident = self.echo(self.get("/Echo.acgi?first"), "Echo.acgi").pid
        cases = [
            # target, PATH_INFO, query the application gets, which instance
            ("/connect.trvk?appName=Echo.acgi", "/connect.trvk", b"appName=Echo.acgi", "resident"),
            ("/connectNR.trvk?appName=Echo.acgi", "/connectNR.trvk", b"appName=Echo.acgi",
             "resident"),
            ("/preset.trvk?q=2", "/preset.trvk", b"preset=1&q=2", "resident"),
            ("/echo.trvk?z=1", "/echo.trvk", b"z=1", "other"),
            ("/my%20dir/Echo.acgi?s=1", "/my dir/Echo.acgi", b"s=1", "other"),
            ("/Bundle.acgi?b=1", "/Bundle.acgi", b"b=1", "other"),
        ]
        for target, path_info, query, instance in cases:
            with self.subTest(target=target):
                got = self.echo(self.get(target), target)
                self.assertEqual(got.value("scnm"), path_info.encode())
                self.assertEqual(got.value("kfor"), query)
                if instance == "resident":
                    self.assertEqual(got.pid, resident)
                else:
                    self.assertNotEqual(got.pid, resident)

    def test_path_below_the_application_reaches_it(self):
        resident = self.echo(self.get("/Echo.acgi?first"), "Echo.acgi").pid
        cases = [
            # target, PATH_INFO, query, whether the resident Echo.acgi answers
            ("/Echo.acgi/items/3?x=1", b"/Echo.acgi/items/3", b"x=1", True),
            ("/Echo.acgi/a%20b/", b"/Echo.acgi/a b/", b"", True),
            ("/Bundle.acgi/users/7", b"/Bundle.acgi/users/7", b"", False),
        ]
        for target, path_info, query, same in cases:
            with self.subTest(target=target):
                got = self.echo(self.get(target), target)
                self.assertEqual(got.value("scnm"), path_info)
                self.assertEqual(got.value("kfor"), query)
                self.assertEqual(got.pid == resident, same)
        for target in ("/Missing.acgi/items/3", "/my%20dir/items.acgi/3"):
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, 404, r.body)
                self.assertEqual(r.body, MSG_COULD_NOT_LAUNCH)

    def test_every_method_that_sends_a_body_has_it_in_post(self):
        cases = [("PUT", b"{\"n\": 7}", "application/json"),
                 ("PATCH", bytes(range(256)), "application/octet-stream"),
                 ("DELETE", b"id=3", "application/x-www-form-urlencoded"),
                 ("POST", b"a=1", "application/x-www-form-urlencoded")]
        for method, body, content_type in cases:
            with self.subTest(method=method):
                r = self.request(method, "/Echo.acgi/items/3", body, {"Content-Type": content_type})
                got = self.echo(r, method)
                self.assertEqual(got.value("meth"), method.encode())
                self.assertEqual(got.value("post"), body)
                self.assertEqual(got.value("scnm"), b"/Echo.acgi/items/3")

    def test_plain_reply_is_wrapped_with_status_200(self):
        # The body alone (Reply::wrapped), which trvk wraps in its own block.
        r = self.get("/Test.acgi?mode=big&n=300")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, bytes(i % 256 for i in range(300)))

    def test_text_reply_arrives_with_its_content_type(self):
        cases = [("mode=text", "text/html; charset=utf-8"),
                 ("mode=text&type=text/plain;charset=us-ascii", "text/plain;charset=us-ascii")]
        for query, content_type in cases:
            with self.subTest(query=query):
                r = self.get("/Test.acgi?" + query)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), content_type)
                # A page that reads like a redirect is still the page's body.
                self.assertEqual(r.header("Location"), "")
                self.assertEqual(r.body, b"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nnot a redirect")

    def test_application_status_reaches_the_client(self):
        base = "http://127.0.0.1:%d/Test.acgi" % self.server.port
        cases = [("mode=status&code=404", 404, None), ("mode=redirect", 302, "/x"),
                 # A header that merely holds "Status:" is no Status header.
                 ("mode=status&code=404&upstream=1", 404, None)]
        for query, status, location in cases:
            with self.subTest(query=query):
                r = self.get("/Test.acgi?" + query)
                self.assertEqual(r.status, status)
                if location is not None:
                    # nginx makes a relative Location absolute.
                    resolved = urllib.parse.urlsplit(urllib.parse.urljoin(base, r.header("Location")))
                    self.assertEqual(resolved.path, location)

    def test_failures_show_their_status_and_message(self):
        cases = [
            ("/Missing.acgi", 404, MSG_COULD_NOT_LAUNCH),
            ("/connect.trvk", 404, MSG_COULD_NOT_LAUNCH),  # no appName
            ("/connect.trvk?appName=../docs/Echo.acgi", 404, MSG_COULD_NOT_LAUNCH),
            ("/Test.acgi?mode=exit", 502, MSG_CANT_SEND),
            ("/Test.acgi?mode=noresult", 502, MSG_NO_RESULT),
        ]
        for target, status, message in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, status, r.body)
                self.assertEqual(r.body, message)
                self.assertTrue(r.header("Content-Type").startswith("text/html"))

    def test_failure_entries_are_kept(self):
        self.assertEqual(self.get("/Gone.acgi").status, 404)
        self.wait_for_entry("Error: bad application path: %s/Gone.acgi" % self.site.docs)

    def wait_for_entry(self, entry):
        deadline = time.monotonic() + LOG_DEADLINE_S
        while entry not in self.failure_entries():
            if time.monotonic() > deadline:
                self.fail("no entry %r in the dump log or the server's error log:\n%s" %
                          (entry, self.server.log_text()[-3000:]))
            time.sleep(0.1)

    def test_paths_out_of_the_document_root_reach_no_application(self):
        # Evil.acgi (the echo application) lies beside the document root.
        # A config file climbs out of an uploads folder (a link to storage
        # outside, or a folder of the root), a link in the root leads to its
        # folder, and a link in an application's place is asked for with a
        # path behind it. The deploy file confines trvk to the root.
        top = self.site.top
        evil = os.path.join(top, "outside", "Evil.acgi")
        if not os.path.exists(evil):
            for folder in ("outside", "store", "docs/files"):
                os.makedirs(os.path.join(top, folder), 0o755, exist_ok=True)
            shutil.copyfile(PROGRAMS["echo"], evil)
            os.chmod(evil, 0o755)
            for name, text in (("store/pic.trvk", "trvk\nappName=../outside/Evil.acgi\n\n"),
                               ("docs/files/pic.trvk",
                                "trvk\nappName=../../outside/Evil.acgi\n\n")):
                with open(os.path.join(top, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(top, name), 0o644)
            for name, target in (("uploads", "../store"), ("link", "../outside"),
                                 ("Alias.acgi", "../outside/Evil.acgi")):
                os.symlink(target, os.path.join(self.site.docs, name))
        docs = self.site.docs
        cases = [
            ("/uploads/pic.trvk", docs + "/uploads/../outside/Evil.acgi"),
            ("/files/pic.trvk", docs + "/files/../../outside/Evil.acgi"),
            ("/link/Evil.acgi", docs + "/link/Evil.acgi"),
            ("/Alias.acgi/x", docs + "/Alias.acgi"),
            ("/Alias.acgi", docs + "/Alias.acgi"),
            ("/connectNR.trvk?appName=link/Evil.acgi", docs + "/link/Evil.acgi"),
        ]
        for target, app_path in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertIsNone(r.echo(), "%s reached %r" % (target, r.body[:300]))
                self.assertEqual(r.status, 404, r.body[:300])
                self.assertEqual(r.body, MSG_COULD_NOT_LAUNCH)
                self.wait_for_entry("Error: outside the document roots: %s (real path %s)\n"
                                    "Error: Can not launch: %s\n" % (app_path, evil, app_path))

    def failure_entries(self):
        # The dump log when www-data may write it, else trvk's standard
        # error, which each server logs.
        text = self.server.log_text()
        try:
            names = os.listdir(DUMP_FOLDER)
        except OSError:
            names = []
        for name in names:
            try:
                with open(os.path.join(DUMP_FOLDER, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def test_applications_register_in_the_folder_the_deploy_files_give(self):
        got = self.echo(self.get("/Echo.acgi?where"), "Echo.acgi")
        self.assertIn(got.pid, self.site.registered_pids(),
                      "pid %d has no registration in %s" % (got.pid, runtime_apps_folder()))
        with open("/proc/%d/environ" % got.pid, "rb") as f:
            environ = f.read().split(b"\0")
        self.assertIn(b"TRVK_RUNTIME_DIR=" + runtime_folder().encode(), environ)

    def test_binary_upload_arrives_byte_for_byte(self):
        body = bytes(range(256)) * (UPLOAD_BYTES // 256)
        got = self.echo(self.post("/Echo.acgi", body, "application/octet-stream"), "upload")
        posted = got.value("post")
        self.assertEqual(len(posted), len(body))
        self.assertTrue(posted == body, "the upload arrived changed")

    def test_chunked_upload_arrives_whole_or_is_refused_with_411(self):
        # An upload without a length: every deploy file either hands the
        # application the whole body or has the server refuse it, never a
        # placeholder or a part in its place.
        body = (bytes(range(256)) * (CHUNKED_UPLOAD_BYTES // 256 + 1))[:CHUNKED_UPLOAD_BYTES]
        r = self.request("POST", "/Echo.acgi", body, {"Content-Type": "application/octet-stream"},
                         chunked=True)
        if r.status == 411:
            return
        posted = self.echo(r, "chunked upload").value("post")
        self.assertEqual(len(posted), len(body), posted[:40])
        self.assertTrue(posted == body, "the upload arrived changed")

    def test_parallel_clients_each_get_their_own_answer(self):
        def one(n):
            tag = "client=%d&n=%d" % (n % PARALLEL_CLIENTS, n)
            if n % 2:
                r = exchange(self.server.port, "POST", "/Echo.acgi", tag.encode(),
                             {"Content-Type": "application/x-www-form-urlencoded"})
                keyword = "post"
            else:
                r = exchange(self.server.port, "GET", "/Echo.acgi?" + tag)
                keyword = "kfor"
            echo = r.echo() if r.status == 200 else None
            if echo is None:
                return "%s: status %d, %r" % (tag, r.status, r.body[:200])
            self.site.pids.add(echo.pid)
            if echo.value(keyword) != tag.encode():
                return "%s: answered %r" % (tag, echo.value(keyword))
            return None

        with concurrent.futures.ThreadPoolExecutor(PARALLEL_CLIENTS) as pool:
            outcomes = list(pool.map(one, range(PARALLEL_REQUESTS)))
        wrong = [o for o in outcomes if o is not None]
        self.assertEqual(wrong, [], "%d of %d requests went wrong" % (len(wrong), len(outcomes)))

    def test_program_itself_cannot_be_asked_for(self):
        # Run directly, trvk would launch any executable of the document root
        # named behind it ("echo" is one), or hand out its own file.
        for target in ("/.trvk-bin/trvk/echo", "/.trvk-bin/trvk", "/.trvk-bin/trvk/Echo.acgi",
                       "/.trvk-bin/trvk.trvk", "/trvk-bin/nph-trvk/echo", "/trvk-bin/trvk/echo"):
            with self.subTest(target=target):
                r = self.get(target)
                self.assertIn(r.status, (403, 404), r.body[:300])
                self.assertIsNone(r.echo())

    def test_the_cgi_link_left_in_the_root_runs_no_program(self):
        # lighttpd's CGI file needs a .trvk-bin link into trvk's folder in
        # the document root; a site moved to FastCGI keeps it. Through it,
        # trvk must never run as an application or be handed out: the
        # FastCGI files refuse the path (403), and elsewhere trvk refuses to
        # launch its own program.
        link = os.path.join(self.site.docs, ".trvk-bin")
        made = not os.path.islink(link)
        if made:
            os.symlink(servers.TRVK_LIB, link)
        try:
            fastcgi = issubclass(self.server_class, servers.FastCgiServer)
            for target in ("/.trvk-bin/trvk", "/.trvk-bin/nph-trvk", "/.trvk-bin/trvk.trvk",
                           "/.trvk-bin/trvk/Echo.acgi"):
                with self.subTest(target=target):
                    r = self.get(target)
                    if fastcgi:
                        self.assertEqual(r.status, 403, r.body[:300])
                    else:
                        self.assertIn(r.status, (403, 404, 502), r.body[:300])
                    self.assertNotIn(b"\x7fELF", r.body)
                    self.assertIsNone(r.echo())
        finally:
            if made:
                os.remove(link)

    def test_response_ends_while_the_launched_application_runs(self):
        cases = [
            ("/Fresh.acgi?k=1", "an applet launched by this request"),
            ("/stay.trvk?mode=stay", "a new instance that keeps running"),
        ]
        for target, what in cases:
            with self.subTest(what):
                # Returns only once the server has closed the connection.
                got = self.echo(self.get(target, deadline_s=PROMPT_DEADLINE_S), target)
                self.assertTrue(self.site.belongs(got.pid),
                                "%s: pid %d is no longer running" % (what, got.pid))


    # --- Served only through its own path ----------------------------------------

    # --- Streamed answers -----------------------------------------------------

    def stream_arrivals(self, target, until, deadline_s=30, leave=False):
        """[(time, bytes)] read from a raw HTTP/1.1 exchange as they come,
        until the bytes hold until (then, with leave, the client hangs up
        at once) or the response ends."""
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=deadline_s)
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                     % target.encode())
        arrivals, seen = [], b""
        end = time.monotonic() + deadline_s
        try:
            while until not in seen and time.monotonic() < end:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                arrivals.append((time.monotonic(), chunk))
                seen += chunk
        finally:
            sock.close()
        return arrivals

    def tick_times(self, arrivals, count):
        times, seen = [], b""
        for at, chunk in arrivals:
            seen += chunk
            while len(times) < count and (b"tick %d\n" % len(times)) in seen:
                times.append(at)
        return times

    def closed_streams(self):
        r = self.get("/Stream.acgi?mode=closed")
        self.assertEqual(r.status, 200, r.body[:200])
        return int(r.body.strip() or b"-1")

    # Whether the server passes a CGI program's output on as it comes.
    STREAMS_CGI_OUTPUT = True

    def skip_without_streams(self):
        if not PROGRAMS.get("streamapp"):
            self.skipTest("no stream application given")
        if not self.STREAMS_CGI_OUTPUT:
            self.skipTest("the server holds a CGI program's output until it ends")

    def test_a_stream_reaches_the_client_part_by_part(self):
        self.skip_without_streams()
        self.closed_streams()  # launched and warm
        began = time.monotonic()
        arrivals = self.stream_arrivals("/Stream.acgi?mode=ticks&n=20&gap=100", b"tick 19\n")
        ticks = self.tick_times(arrivals, 20)
        self.assertEqual(len(ticks), 20, b"".join(c for _, c in arrivals)[:500])
        # The first part within half a second, while the application still
        # has 1.9 s of parts to send; the twenty one by one.
        self.assertLess(ticks[0] - began, 0.5)
        self.assertGreater(ticks[-1] - ticks[0], 1.5)
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        self.assertGreater(min(gaps), 0.04, "parts came together: %r" % gaps)

    def test_a_client_that_leaves_a_stream_frees_the_application(self):
        self.skip_without_streams()
        before = self.closed_streams()
        arrivals = self.stream_arrivals("/Stream.acgi?mode=forever&gap=50", b"tick 2\n")
        self.assertEqual(len(self.tick_times(arrivals, 3)), 3)
        left = time.monotonic()
        while self.closed_streams() != before + 1 and time.monotonic() - left < 1.0:
            time.sleep(0.02)
        self.assertEqual(self.closed_streams(), before + 1,
                         "the application still streams to a client that left")
        self.assertLess(time.monotonic() - left, 1.0)

    def test_status_is_served_only_through_its_own_path(self):
        # The status application (examples/status) as the deploy files ship
        # it, its access block commented out: the page answers at its own
        # path, and the ways in that name it from a query or a file, which
        # a location rule for /Status.acgi never sees, are answered 404 by
        # the application itself.
        if "status" not in PROGRAMS:
            self.skipTest("no --status program given")
        preset = os.path.join(self.site.docs, "status.trvk")
        if not os.path.exists(preset):
            self.site.install(PROGRAMS["status"], "Status.acgi")
            with open(preset, "w") as f:
                f.write("trvk the status page through a config file\nappName=Status.acgi\n")
            os.chmod(preset, 0o644)
        for target in ("/Status.acgi", "/Status.acgi?format=json", "/Status.acgi/below"):
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, 200, r.body[:300])
                self.assertEqual(r.header("Cache-Control"), "no-store")
        for target in ("/connect.trvk?appName=Status.acgi", "/connectNR.trvk?appName=Status.acgi",
                       "/status.trvk"):
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual((r.status, r.body), (404, b"Not Found\n"))


class CutUploadTests:
    """A client that gives up halfway through its upload. trvk passes on
    what came of the body, as a CGI program does; the SDK answers 400 for
    the application, whose handler never sees the part. (Apache in CGI mode
    ends the program as it closes its input, so there the part seldom gets
    as far as the application; mod_proxy_fcgi hands the resident responder
    every part it read.)"""

    def settled(self, before):
        """Waits until what the cut request started has ended: its trvk
        (CGI), or the resident responder's hold on it (FastCGI: back to the
        descriptors it had before)."""
        deadline = time.monotonic() + PROMPT_DEADLINE_S
        if before is None:
            while self.trvk_processes():
                self.assertLess(time.monotonic(), deadline, "the cut request's trvk still runs")
                time.sleep(0.05)
            return
        pid = self.responder_pid()
        now = open_descriptors(pid)
        while now is None or now > before:
            self.assertLess(time.monotonic(), deadline, "the responder still holds the cut request")
            time.sleep(0.05)
            now = open_descriptors(pid)

    def trvk_processes(self):
        """The trvk processes (nph-trvk is a link to it) in the sessions of
        the server's processes: the ones running a request now."""
        return trvk_in_sessions_of(self.server)

    def test_cut_upload_never_reaches_the_handler(self):
        self.site.install(PROGRAMS["testapp"], "Cut.acgi")
        first = self.get("/Cut.acgi?mode=count")
        self.assertEqual(first.status, 200, first.body[:300])
        self.assertTrue(first.body.startswith(b"ran 1 pid "), first.body[:300])
        pid = int(first.body.split()[-1])
        self.site.pids.add(pid)

        # A resident responder's descriptors while it holds no request.
        before = (open_descriptors(self.responder_pid()) if hasattr(self, "responder_pid")
                  else None)
        announced, sent = 200000, 100000
        head = ("POST /Cut.acgi?mode=count HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % announced).encode()
        # The client half-closes (and reads what comes), closes, or resets.
        for runs, leaving in enumerate(("half-close", "close", "reset"), start=2):
            with self.subTest(leaving=leaving):
                answer = b""
                with socket.create_connection(("127.0.0.1", self.server.port),
                                              timeout=PROMPT_DEADLINE_S) as s:
                    s.sendall(head + b"u" * sent)
                    if leaving == "half-close":
                        s.shutdown(socket.SHUT_WR)  # no more of the body will come
                        try:
                            while True:
                                chunk = s.recv(65536)
                                if not chunk:
                                    break
                                answer += chunk
                        except OSError:
                            pass  # the server may drop the connection
                    elif leaving == "reset":
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                if answer:
                    self.assertRegex(answer, rb"^HTTP/1\.[01] 400 ", answer[:300])
                # Whatever the cut request's trvk dispatched has been
                # answered once it let go of the request.
                self.settled(before)
                again = self.get("/Cut.acgi?mode=count")
                self.assertEqual(again.body, b"ran %d pid %d" % (runs, pid),
                                 "the handler ran for the cut upload")


class LighttpdTest(ServerTests, unittest.TestCase):
    server_class = servers.Lighttpd


class ApacheTest(ServerTests, CutUploadTests, unittest.TestCase):
    server_class = servers.Apache

    def test_the_site_headers_and_date_reach_trvks_answers(self):
        # trvk answers Apache in CGI's document form: Apache writes the
        # status line, its Date and the site's headers, and the client sees
        # no Status header.
        name, value = servers.Apache.SITE_HEADER
        for target, status in (("/Echo.acgi?k=1", 200), ("/Missing.acgi", 404),
                               ("/Test.acgi?mode=status&code=418&noReopen", 418)):
            with self.subTest(target=target):
                r = self.get(target)
                if status is not None:
                    self.assertEqual(r.status, status, r.body[:300])
                self.assertEqual(r.header(name), value)
                self.assertNotEqual(r.header("Date"), "")
                self.assertEqual(r.header("Status"), "")


class NginxTest(ServerTests, unittest.TestCase):
    server_class = servers.Nginx
    # fcgiwrap, which runs trvk for nginx, sends a CGI program's output on
    # only when its buffer fills or the program ends (docs/deploy.md).
    STREAMS_CGI_OUTPUT = False

    def test_a_path_with_control_bytes_forges_no_dump_entry(self):
        # nginx decodes the path: PATH_TRANSLATED holds the line feed, ESC
        # and BEL the client escaped.
        tag = "forged-%d-%d" % (os.getpid(), time.monotonic_ns())
        forged = "Error: runtime folder /run/%s belongs to uid 1" % tag
        r = self.get("/Missing%0A" + urllib.parse.quote(forged) + "%1B%5B2J%07.acgi")
        self.assertEqual(r.status, 404, r.body)
        shown = "%s/Missing\\n%s\\x1b[2J\\x07.acgi" % (self.site.docs, forged)
        entries = ["Error: bad application path: " + shown, "Error: Can not launch: " + shown]
        deadline = time.monotonic() + LOG_DEADLINE_S
        while not all(e in self.failure_entries() for e in entries):
            if time.monotonic() > deadline:
                self.fail("no entries %r in the dump log or the server's error log:\n%s" %
                          (entries, self.server.log_text()[-3000:]))
            time.sleep(0.1)
        # Every line that holds the path is one of the two entries, and
        # nothing of it reaches a terminal as a command.
        lines = [line for line in self.failure_entries().split("\n") if tag in line]
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertTrue(line.endswith(entries[0]) or line.endswith(entries[1]), line)
            self.assertNotIn("\x1b", line)
            self.assertNotIn("\x07", line)
        # trvkctl metrics counts them as what they are, and no runtime
        # folder failure, from a dump file that holds them.
        dumped = self.dumped_lines(tag)
        if dumped is None:
            return  # www-data may not write the dump folder: the server's log has them
        self.assertIsNotNone(PROGRAMS["trvkctl"], "no trvkctl: give --trvkctl")
        with tempfile.TemporaryDirectory(prefix="trvk-web-metrics-") as top:
            folder = os.path.join(top, "dump")
            runtime = os.path.join(top, "run")
            os.mkdir(folder, 0o755)
            os.mkdir(runtime, 0o700)
            with open(os.path.join(folder, "dump_1.txt"), "wb") as f:
                f.write(dumped)
            metrics = subprocess.run(
                [PROGRAMS["trvkctl"], "metrics"], capture_output=True, check=True,
                env=dict(servers.SERVER_ENV, TRVK_DUMP_DIR=folder, TRVK_RUNTIME_DIR=runtime))
        counted = [line for line in metrics.stdout.decode().split("\n")
                   if line.startswith("trvk_failure_entries{") and not line.endswith("} 0")]
        self.assertEqual(sorted(counted), [
            'trvk_failure_entries{message="Can not launch"} 1',
            'trvk_failure_entries{message="bad application path"} 1'], metrics.stdout)

    def dumped_lines(self, tag):
        """The lines of the dump file that hold tag, as trvk wrote them, or
        None when no dump file holds it."""
        try:
            names = os.listdir(DUMP_FOLDER)
        except OSError:
            return None
        for name in names:
            try:
                with open(os.path.join(DUMP_FOLDER, name), "rb") as f:
                    lines = f.read().split(b"\n")
            except OSError:
                continue
            held = [line + b"\n" for line in lines if tag.encode() in line]
            if held:
                return b"".join(held)
        return None


def proc_status(pid, field):
    """A field of /proc/<pid>/status as a number (VmRSS in kB), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == field:
                    return int(value.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return None


def trvk_in_sessions_of(server):
    """The trvk processes (nph-trvk is a link to it) in the sessions of the
    processes the server class started and that still run."""
    sessions = {p.pid for p in server.processes if p.poll() is None}
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat_fields = f.read().rpartition(")")[2].split()
            name = os.path.basename(os.readlink("/proc/%s/exe" % entry))
        except OSError:
            continue
        if name == "trvk" and int(stat_fields[3]) in sessions:
            found.append(int(entry))
    return found


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def leave_mid_request(port, kind, target):
    """A client that goes away in the middle of its request: after part of
    its headers, after the whole request (while the application works on
    it), or halfway through the body it announced."""
    cookie = "Cookie: c=" + "c" * LEAVING_COOKIE_BYTES + "\r\n"
    head = "Host: 127.0.0.1\r\n" + cookie
    if kind == 2:
        body = b"x" * 65536
        request = ("POST %s HTTP/1.1\r\n%sContent-Type: application/octet-stream\r\n"
                   "Content-Length: %d\r\n\r\n" % (target, head, len(body))).encode()
        request += body[:len(body) // 2]
    else:
        request = ("GET %s HTTP/1.1\r\n%s\r\n" % (target, head)).encode()
        if kind == 0:
            request = request[:len(request) // 2]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        if kind == 1:
            # Long enough for the server to have passed the request on.
            time.sleep(0.002)


class ResidentResponderTests:
    """What only a resident FastCGI responder has to show: many requests at
    once in one process, no application waiting on another, nothing kept
    from the clients that leave, and a stop that loses no answered request."""

    def responder_pid(self):
        """The trvk that serves the server's requests: a process named trvk in
        the session of a process the server class started (the responder
        itself, or lighttpd, which starts it)."""
        found = trvk_in_sessions_of(self.server)
        self.assertEqual(len(found), 1, "one resident trvk, found %r" % found)
        return found[0]

    def test_concurrent_clients_each_get_their_own_answer_from_one_responder(self):
        pid = self.responder_pid()

        def one(n):
            # Half to the test application, held a little so that the
            # requests overlap in the responder, half to the echo application.
            app = "Test.acgi?mode=sleep&ms=50&" if n % 2 == 0 else "Echo.acgi?"
            tag = "noReopen&n=%d" % n
            r = exchange(self.server.port, "GET", "/" + app + tag)
            echo = r.echo() if r.status == 200 else None
            if echo is None:
                return "%d: status %d, %r" % (n, r.status, r.body[:200])
            self.site.pids.add(echo.pid)
            if not echo.value("kfor").endswith(tag.encode()):
                return "%d: answered %r" % (n, echo.value("kfor"))
            return None

        with concurrent.futures.ThreadPoolExecutor(CONCURRENT_CLIENTS) as pool:
            outcomes = list(pool.map(one, range(CONCURRENT_CLIENTS)))
        self.assertEqual([o for o in outcomes if o is not None], [])
        self.assertEqual(self.responder_pid(), pid, "the same responder served them all")

    def test_slow_uploads_hold_no_worker(self):
        # More clients than the responder has workers, each sending its body
        # slowly. A server that relays a body as it comes (Apache's
        # mod_proxy_fcgi) hands trvk requests that are not whole yet; they
        # wait in trvk's intake, and a normal request is answered meanwhile.
        # (lighttpd starts its responder with the first request.)
        self.echo(self.get("/Echo.acgi?first&noReopen"), "the first request")
        pid = self.responder_pid()
        before = open_descriptors(pid)
        slow = []
        try:
            for i in range(SLOW_UPLOAD_CLIENTS):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
                head = ("POST /Echo.acgi?slow=%d&noReopen HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: 1000\r\n\r\n" % i)
                s.sendall(head.encode() + b"x" * 10)
                slow.append(s)
            if self.server_class.STREAMS_BODIES:
                # The slow uploads reached the responder, as many connections
                # at least as it has workers.
                deadline = time.monotonic() + 10
                while (open_descriptors(pid) or 0) < before + RESPONDER_WORKERS:
                    self.assertLess(time.monotonic(), deadline,
                                    "the slow uploads did not reach the responder")
                    time.sleep(0.05)
            self.echo(self.get("/Echo.acgi?normal&noReopen", deadline_s=10), "a normal request")
            for s in slow:
                s.sendall(b"y" * 990)
            for s in slow:
                r = http_exchange.read_response(s, "POST")
                self.assertEqual(self.echo(r, "a slow upload").value("post"),
                                 b"x" * 10 + b"y" * 990)
        finally:
            for s in slow:
                s.close()

    def test_slow_application_delays_no_other(self):
        # The slow application runs already, so that only its answer is slow.
        self.echo(self.get("/Slow.acgi?mode=echo&noReopen"), "Slow.acgi")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            slow = pool.submit(self.get, "/Slow.acgi?mode=sleep&ms=%d&noReopen" % SLOW_MS)
            time.sleep(0.2)
            for i in range(5):
                self.echo(self.get("/Echo.acgi?quick=%d&noReopen" % i), "quick %d" % i)
            self.assertFalse(slow.done(),
                             "the other application's answers waited for the slow one")
            self.echo(slow.result(), "the slow answer")

    def test_clients_that_leave_mid_request_leave_nothing_held(self):
        pid = self.responder_pid()
        target = "/Test.acgi?mode=sleep&ms=2&noReopen"
        self.echo(self.get("/Test.acgi?mode=echo&noReopen"), "Test.acgi")
        descriptors = open_descriptors(pid)
        self.assertIsNotNone(descriptors)

        def settled():
            # Back to the first count, but for the connections kept to the
            # application, once it has answered what reached it (or below:
            # the first request's connection to the application may still
            # have been closing when it was counted).
            deadline = time.monotonic() + 30
            now = open_descriptors(pid)
            while ((now is None or now > descriptors + KEPT_APPLICATION_CONNECTIONS)
                   and time.monotonic() < deadline):
                time.sleep(0.1)
                now = open_descriptors(pid)
            return now

        # The warm-up: the workers' allocator arenas reach the size they keep.
        for i in range(LEAVING_WARM_UP):
            leave_mid_request(self.server.port, LEAVING_KINDS[i % 4], target)
        self.assertLessEqual(settled(), descriptors + KEPT_APPLICATION_CONNECTIONS)
        resident = proc_status(pid, "VmRSS")
        for i in range(LEAVING_CLIENTS):
            leave_mid_request(self.server.port, LEAVING_KINDS[i % 4], target)
        self.assertLessEqual(settled(), descriptors + KEPT_APPLICATION_CONNECTIONS)
        after = proc_status(pid, "VmRSS")
        if not OPTIONS["sanitized"]:
            self.assertLessEqual(after, resident + LEAVING_RSS_SLACK_KIB,
                                 "resident set %d KiB after the warm-up, %d KiB after %d "
                                 "clients left" % (resident, after, LEAVING_CLIENTS))
        self.echo(self.get("/Test.acgi?mode=echo&noReopen"), "after the clients left")
        self.assertEqual(self.responder_pid(), pid)


class StoppedResponderTests:
    """For the servers whose responder the test starts as systemd would:
    SIGTERM while requests keep coming."""

    def test_sigterm_during_load_loses_no_answered_request(self):
        responder = next(p for p in self.server.processes if p.args[0] == "setpriv")
        self.echo(self.get("/Slow.acgi?mode=echo&noReopen"), "Slow.acgi")
        stopped = threading.Event()

        def load(worker):
            outcomes = []
            n = 0
            while not stopped.is_set():
                n += 1
                tag = "w=%d&n=%d&noReopen" % (worker, n)
                # A few slow requests, which the stop finds in flight.
                app = "Slow.acgi?mode=sleep&ms=300&" if worker < 4 else "Echo.acgi?"
                started = time.monotonic()
                r = exchange(self.server.port, "GET", "/" + app + tag)
                outcomes.append((tag, started, time.monotonic(), r))
            return outcomes

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            loads = [pool.submit(load, w) for w in range(16)]
            time.sleep(1)
            stop_time = time.monotonic()
            os.kill(responder.pid, signal.SIGTERM)
            status = responder.wait(60)
            time.sleep(0.5)
            stopped.set()
            outcomes = [o for f in loads for o in f.result()]
        try:
            self.assertEqual(status, 0)
            answered_across_the_stop = 0
            for tag, started, ended, r in outcomes:
                if r.status == 200:
                    # Whole and its own: never an answer cut short.
                    echo = r.echo()
                    self.assertIsNotNone(echo, "%s: %r" % (tag, r.body[:200]))
                    self.site.pids.add(echo.pid)
                    self.assertTrue(echo.value("kfor").endswith(tag.encode()),
                                    "%s answered %r" % (tag, echo.value("kfor")))
                    if started < stop_time < ended:
                        answered_across_the_stop += 1
                else:
                    # Refused by the server once the responder had gone.
                    self.assertGreaterEqual(r.status, 500, "%s: %r" % (tag, r.body[:200]))
            self.assertGreater(answered_across_the_stop, 0,
                               "no request in flight at the stop was answered")
        finally:
            # The tests after this one need a responder again.
            argv, log_name, env = self.server.responder()
            self.server.wait_until_ready(self.server.spawn(argv, log_name, env))


class NginxFastCgiTest(ServerTests, ResidentResponderTests, StoppedResponderTests,
                       unittest.TestCase):
    server_class = servers.NginxFastCgi


class LighttpdFastCgiTest(ServerTests, ResidentResponderTests, unittest.TestCase):
    server_class = servers.LighttpdFastCgi


class ApacheFastCgiTest(ServerTests, ResidentResponderTests, StoppedResponderTests,
                        CutUploadTests, unittest.TestCase):
    server_class = servers.ApacheFastCgi


def install_trvk(cmake, build_dir):
    subprocess.run([cmake, "--install", build_dir, "--component", "trvk"], check=True,
                   stdout=subprocess.DEVNULL)
    check_installed_trvk()


def check_installed_trvk():
    for name in ("trvk", "nph-trvk"):
        path = os.path.join(servers.TRVK_LIB, name)
        if not os.access(path, os.X_OK):
            sys.exit("%s was not installed" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir", required=not servers.INSTALLED)
    parser.add_argument("--echo", required=True)
    parser.add_argument("--testapp", required=True)
    parser.add_argument("--streamapp", help="the stream tests' application")
    parser.add_argument("--trvkctl", default=shutil.which("trvkctl"))
    parser.add_argument("--status", help="the status application (examples/status)")
    parser.add_argument("--sanitized", action="store_true",
                        help="the build is a sanitizer build: no resident-set bounds")
    args, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("skipped: the web servers start as root and drop to %s; run as root" %
              servers.SERVER_USER)
        return SKIPPED
    PROGRAMS["echo"] = args.echo
    PROGRAMS["testapp"] = args.testapp
    PROGRAMS["streamapp"] = args.streamapp
    PROGRAMS["trvkctl"] = args.trvkctl
    if args.status:
        PROGRAMS["status"] = args.status
    OPTIONS["sanitized"] = args.sanitized
    if servers.INSTALLED:
        check_installed_trvk()
    else:
        install_trvk(args.cmake, args.build_dir)
    make_runtime_folder()
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
