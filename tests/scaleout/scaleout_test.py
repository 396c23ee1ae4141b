#!/usr/bin/python3
"""trvk on several hosts behind HAProxy: two lighttpd servers on loopback
ports stand for two web hosts, each with its own document root, its own
runtime folder and so its own resident applications, behind HAProxy running
deploy/haproxy/trvk-hosts.cfg with only its addresses, its socket and its
check timing filled in.

    scaleout_test.py --cmake CMAKE --build-dir BUILD --hello HELLO --trvkctl TRVKCTL

Runs as root only (lighttpd drops to www-data, HAProxy to haproxy), with
lighttpd and haproxy installed; exits with 77, which ctest reports as
skipped, otherwise. Installs the build's trvk into /usr/local/lib/trvk
first, since the lighttpd deploy file names that path.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "web"))

import servers  # noqa: E402
from http_exchange import exchange  # noqa: E402
from web_test import install_trvk  # noqa: E402

SKIPPED = 77
PROGRAMS = {}  # "hello", "trvkctl": the built programs

HAPROXY_CONFIG = os.path.join(servers.DEPLOY, "haproxy", "trvk-hosts.cfg")
SCALING_DOC = os.path.join(servers.REPO, "docs", "scaling.md")
BACKEND = "trvk_hosts"
HOSTS = ("web1", "web2")  # the server names, and cookie values, of the config
APP = "/Hello.acgi"

# Checks every 200 ms, down after 2 failures, up after 1 success: a host's
# state changes within about half a second, where the config's own timing
# takes several seconds.
TEST_CHECK_TIMING = "default-server check inter 200ms fall 2 rise 1"
# Far longer than the check timing above needs to change a host's state.
STATE_DEADLINE_S = 10
# An application asked to quit, or killed, is gone well within this.
GONE_DEADLINE_S = 10
STICKY_REQUESTS = 20
SPREAD_REQUESTS = 10

HELLO_PAGE = re.compile(rb"Process (\d+) has served (\d+) requests?\.")

# Rows of 'show servers state': down; up, its last check passed, in no
# administrative state (neither drain nor maint). HAProxy counts a server up
# before its first check: only a passed check shows that the host answers
# through trvk.
DOWN = {"srv_op_state": "0"}
CHECKED_UP = {"srv_op_state": "2", "srv_check_result": "3", "srv_admin_state": "0"}


def fill(text, old, new):
    """text with the one occurrence of old replaced: a config that no longer
    holds it fails here rather than run unchanged."""
    if text.count(old) != 1:
        raise AssertionError("%s holds %r %d times, not once" %
                             (HAPROXY_CONFIG, old, text.count(old)))
    return text.replace(old, new)


def check_applet():
    """The applet that the config's health check asks each host for."""
    with open(HAPROXY_CONFIG) as f:
        found = re.search(r"^\s*http-check send .*\buri /(\S+)", f.read(), re.M)
    if found is None:
        raise AssertionError("%s holds no http-check send ... uri" % HAPROXY_CONFIG)
    return found.group(1)


def application_pids(runtime_dir):
    """The running processes that trvk launched with this runtime folder:
    the applications of one host. They run detached, in sessions of their
    own; the folder in their environment marks them."""
    marker = b"TRVK_RUNTIME_DIR=" + runtime_dir.encode()
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def wait_until(condition, deadline_s, what):
    """Polls condition; what, a text or a function that gives it, says
    what did not happen."""
    deadline = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s: %s" % (deadline_s,
                                                          what() if callable(what) else what))
        time.sleep(0.05)


class Host:
    """One web host: a document root with the application and the check
    applet, a runtime folder of its own, and lighttpd."""

    def __init__(self, name):
        self.name = name
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="trvk-scaleout-%s-" % name))
        os.chmod(self.top, 0o755)
        self.docs = os.path.join(self.top, "docs")
        os.mkdir(self.docs, 0o755)
        for applet in (APP.lstrip("/"), check_applet()):
            self.deploy(applet)
        # Private, as trvk requires: www-data's, closed to everyone else.
        self.runtime_dir = os.path.realpath(tempfile.mkdtemp(prefix="trvk-scaleout-run-"))
        os.chown(self.runtime_dir, *servers.server_ids())
        self.server = servers.Lighttpd(self.docs, runtime_dir=self.runtime_dir)

    def deploy(self, applet):
        """Puts a fresh copy of hello in place, as a deploy would: a new file
        renamed over the old one, which a running instance keeps."""
        path = os.path.join(self.docs, applet)
        shutil.copyfile(PROGRAMS["hello"], path + ".new")
        os.chmod(path + ".new", 0o755)
        os.replace(path + ".new", path)

    def start(self):
        self.server.start()

    def stop(self):
        """Stops the web server and every application of this host."""
        self.server.stop()
        for pid in application_pids(self.runtime_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not application_pids(self.runtime_dir), GONE_DEADLINE_S,
                   "the applications of %s end" % self.name)

    def remove(self):
        self.server.remove()
        shutil.rmtree(self.top, ignore_errors=True)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    def trvkctl(self, *args):
        """trvkctl run on this host as the web server's user, with its
        runtime folder, as docs/scaling.md says."""
        env = dict(servers.SERVER_ENV, TRVK_RUNTIME_DIR=self.runtime_dir)
        return subprocess.run(["setpriv", "--reuid=" + servers.SERVER_USER,
                               "--regid=" + servers.SERVER_USER, "--init-groups",
                               PROGRAMS["trvkctl"]] + list(args),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60)


class Balancer(servers.WebServer):
    """HAProxy with deploy/haproxy/trvk-hosts.cfg: the hosts' loopback ports
    for their addresses, a private stats socket, short checks."""

    name = "haproxy"
    binary = "haproxy"
    apt_package = "haproxy"

    def __init__(self, hosts):
        super().__init__(None)
        self.hosts = hosts
        self.socket = self.path("admin.sock")

    def prepare(self):
        with open(HAPROXY_CONFIG) as f:
            text = f.read()
        text = fill(text, "bind :80", "bind 127.0.0.1:%d" % self.port)
        text = fill(text, "stats socket /run/haproxy/admin.sock", "stats socket " + self.socket)
        text = fill(text, "default-server check inter 2s fall 3 rise 2", TEST_CHECK_TIMING)
        addresses = {"web1": "192.0.2.11:80", "web2": "192.0.2.12:80"}
        for host in self.hosts:
            text = fill(text, "server %s %s " % (host.name, addresses[host.name]),
                        "server %s 127.0.0.1:%d " % (host.name, host.server.port))
        self.config = self.write("haproxy.cfg", text)

    def commands(self):
        # -db: in the foreground, whatever "daemon" says, so that stop() ends it.
        return [(["haproxy", "-db", "-f", self.config], "haproxy.out")]

    def command(self, line):
        """One command on the runtime API, its answer."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.socket)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return answer.decode()
                answer += chunk

    def set_state(self, host, state):
        answer = self.command("set server %s/%s state %s" % (BACKEND, host.name, state))
        if answer.strip():
            raise AssertionError("set server %s state %s: %s" % (host.name, state, answer))

    def server_state(self, host):
        """The host's row of 'show servers state', by column name."""
        lines = self.command("show servers state " + BACKEND).splitlines()
        header = next(line for line in lines if line.startswith("# "))[2:].split()
        for line in lines:
            row = dict(zip(header, line.split()))
            if not line.startswith("#") and row.get("srv_name") == host.name:
                return row
        raise AssertionError("no server %s in:\n%s" % (host.name, "\n".join(lines)))

    def wait_for(self, host, state):
        def reached():
            row = self.server_state(host)
            return all(row.get(k) == v for k, v in state.items())
        wait_until(reached, STATE_DEADLINE_S, lambda: "%s in state %s; it is %s; log:\n%s" %
                   (host.name, state, self.server_state(host), self.log_text()[-2000:]))


class Answer:
    """One response through the balancer: which process of which host gave
    it, its count of requests, the cookie HAProxy set."""

    def __init__(self, response, hosts):
        self.status = response.status
        self.body = response.body
        found = HELLO_PAGE.search(response.body)
        self.pid = int(found.group(1)) if found else None
        self.count = int(found.group(2)) if found else None
        self.host = next((h.name for h in hosts if self.pid in application_pids(h.runtime_dir)),
                         None)
        self.cookie = None
        for value in response.headers.get_all("Set-Cookie") or []:
            name, _, rest = value.partition("=")
            if name.strip() == "SERVERID":
                self.cookie = rest.split(";")[0]


# What runs now, balancer first: stopped and removed by the test class that
# made it, and by main() after an interruption.
RUNNING = []


def stop_and_remove(parts):
    while parts:
        part = parts.pop(0)
        try:
            part.stop()
        finally:
            part.remove()


class Farm(unittest.TestCase):
    """Two hosts and the balancer in front of them, for each test class."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.hosts = []
            for name in HOSTS:
                cls.hosts.append(Host(name))
                RUNNING.append(cls.hosts[-1])
                cls.hosts[-1].start()
            cls.balancer = Balancer(cls.hosts)
            RUNNING.insert(0, cls.balancer)
            cls.balancer.start()
            for host in cls.hosts:
                cls.balancer.wait_for(host, CHECKED_UP)
        except BaseException:
            stop_and_remove(RUNNING)
            raise

    @classmethod
    def tearDownClass(cls):
        stop_and_remove(RUNNING)

    def host(self, name):
        return next(h for h in self.hosts if h.name == name)

    def ask(self, cookie=None):
        headers = {"Cookie": "SERVERID=" + cookie} if cookie else None
        answer = Answer(exchange(self.balancer.port, "GET", APP, headers=headers), self.hosts)
        self.assertEqual(answer.status, 200, answer.body[:300])
        self.assertIsNotNone(answer.pid, "no hello page: %r" % answer.body[:300])
        self.assertIsNotNone(answer.host, "pid %d belongs to no host" % answer.pid)
        return answer

    def first_answers(self):
        """host name: the latest answer of that host to a client without a
        cookie, which sets the cookie for it."""
        latest = {}
        for _ in range(2 * len(self.hosts)):
            answer = self.ask()
            latest[answer.host] = answer
        self.assertEqual(sorted(latest), sorted(HOSTS))
        return latest

    def assertStaysWith(self, cookie, host, pid, count):
        """STICKY_REQUESTS requests with the cookie all reach that process,
        whose count grows by one with each."""
        for n in range(1, STICKY_REQUESTS + 1):
            answer = self.ask(cookie)
            self.assertEqual((answer.host, answer.pid, answer.count), (host, pid, count + n),
                             "request %d with cookie %s" % (n, cookie))
            self.assertIsNone(answer.cookie, "the client has its cookie already")


class SpreadAndStickTest(Farm):

    def test_clients_without_a_cookie_spread_over_the_hosts(self):
        pids = {}
        for _ in range(SPREAD_REQUESTS):
            answer = self.ask()
            # The cookie names the host whose application answered.
            self.assertEqual(answer.cookie, answer.host)
            pids.setdefault(answer.host, set()).add(answer.pid)
        self.assertEqual(sorted(pids), sorted(HOSTS), "both hosts' applications answer")
        for name, host_pids in pids.items():
            self.assertEqual(len(host_pids), 1, "%s keeps one resident instance" % name)

    def test_a_client_with_its_cookie_keeps_its_application_process(self):
        for name, first in sorted(self.first_answers().items()):
            with self.subTest(host=name):
                self.assertEqual(first.cookie, name)
                self.assertStaysWith(first.cookie, name, first.pid, first.count)

    def test_a_drained_host_is_deployed_and_comes_back(self):
        # The procedure of docs/scaling.md: drain, maint, deploy, quit, ready.
        first = self.first_answers()
        web1, web2 = self.host("web1"), self.host("web2")
        old_pid, other_pid = first["web1"].pid, first["web2"].pid
        try:
            self.balancer.set_state(web1, "drain")
            for _ in range(SPREAD_REQUESTS):
                self.assertEqual(self.ask().host, "web2", "a new client while web1 drains")
            # Drain keeps the clients that web1's applications know.
            self.assertStaysWith("web1", "web1", old_pid, self.ask("web1").count)

            self.balancer.set_state(web1, "maint")
            moved = self.ask("web1")
            self.assertEqual((moved.host, moved.cookie), ("web2", "web2"))

            web1.deploy(APP.lstrip("/"))
            done = web1.trvkctl("quit", "--all")
            self.assertEqual(done.returncode, 0, done.stdout)
            wait_until(lambda: not application_pids(web1.runtime_dir), GONE_DEADLINE_S,
                       "web1's applications quit")
            self.assertIn(other_pid, application_pids(web2.runtime_dir),
                          "quitting on web1 leaves web2's applications alone")
        finally:
            self.balancer.set_state(web1, "ready")
        self.balancer.wait_for(web1, CHECKED_UP)
        back = self.ask("web1")
        self.assertEqual(back.host, "web1")
        self.assertNotEqual(back.pid, old_pid, "the deployed application runs")
        self.assertEqual(back.count, 1, "a new process knows nothing of the old one")


class HostDownTest(Farm):

    def test_the_other_host_serves_everyone_when_one_is_down(self):
        first = self.first_answers()
        web1 = self.host("web1")
        web1.stop()
        self.balancer.wait_for(web1, DOWN)

        for n in range(STICKY_REQUESTS):
            answer = self.ask()
            self.assertEqual(answer.host, "web2", "request %d" % n)

        # The cookie names a host that is down: HAProxy picks the other and
        # sets its cookie. The application's state stayed on web1.
        moved = self.ask("web1")
        self.assertEqual((moved.host, moved.cookie), ("web2", "web2"))
        self.assertEqual(moved.pid, first["web2"].pid)
        self.assertStaysWith(moved.cookie, "web2", moved.pid, moved.count)


class ConfigurationTest(unittest.TestCase):

    def test_the_configuration_is_valid_as_shipped(self):
        checked = subprocess.run(["haproxy", "-c", "-f", HAPROXY_CONFIG], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=servers.SERVER_ENV)
        self.assertEqual(checked.returncode, 0, checked.stdout.decode(errors="replace"))
        self.assertNotIn(b"WARNING", checked.stdout)

    def test_the_scaling_page_quotes_the_configuration_whole(self):
        with open(HAPROXY_CONFIG) as f:
            config = f.read()
        with open(SCALING_DOC) as f:
            page = f.read()
        self.assertIn(config, page,
                      "docs/scaling.md must show deploy/haproxy/trvk-hosts.cfg as it is")


def missing():
    if os.geteuid() != 0:
        return "lighttpd and HAProxy start as root and drop to their users; run as root"
    for program in (servers.Lighttpd, Balancer):
        reason = program.missing()
        if reason:
            return reason
    if shutil.which("setpriv") is None:
        return "setpriv is not installed (apt-get install util-linux)"
    return None


def interrupt(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--hello", required=True)
    parser.add_argument("--trvkctl", required=True)
    args, rest = parser.parse_known_args()
    reason = missing()
    if reason:
        print("skipped: " + reason)
        return SKIPPED
    PROGRAMS["hello"] = args.hello
    # www-data runs trvkctl; the build folder may be closed to it.
    work = tempfile.mkdtemp(prefix="trvk-scaleout-bin-")
    try:
        os.chmod(work, 0o755)
        PROGRAMS["trvkctl"] = os.path.join(work, "trvkctl")
        shutil.copyfile(args.trvkctl, PROGRAMS["trvkctl"])
        os.chmod(PROGRAMS["trvkctl"], 0o755)
        install_trvk(args.cmake, args.build_dir)
        # A run ended by SIGTERM stops and removes everything, as Ctrl-C does.
        signal.signal(signal.SIGTERM, interrupt)
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        stop_and_remove(RUNNING)
        shutil.rmtree(work, ignore_errors=True)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
