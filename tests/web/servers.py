"""The three web servers, each started from a small main configuration that
includes its file from deploy/ unchanged, on a free loopback port, running as
www-data, with its pid, logs and temporary files in a folder of its own.

The deploy files name trvk by its installed path, /usr/local/lib/trvk; the
test runner installs the build there before the servers start.

With TRVK_WEB_INSTALLED=1 the main configurations include the files that the
Debian package installed, as Debian's commands enable them (lighttpd's
conf-enabled link, Apache's conf-enabled link at server level serving a
virtual host, nginx's snippet; the same for the FastCGI files, each
included on its own), trvk is the package's, /usr/lib/trvk, and the resident
responder is started as the package's systemd unit says.
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(REPO, "deploy")
INSTALLED = os.environ.get("TRVK_WEB_INSTALLED") == "1"
TRVK_LIB = "/usr/lib/trvk" if INSTALLED else "/usr/local/lib/trvk"
# What lighttpd-enable-mod trvk and a2enconf trvk make, and the snippet a
# server block includes.
ENABLED_LIGHTTPD = "/etc/lighttpd/conf-enabled/50-trvk.conf"
ENABLED_APACHE = "/etc/apache2/conf-enabled/trvk.conf"
NGINX_SNIPPET = "/etc/nginx/snippets/trvk.conf"
# The same for the FastCGI files, and the unit that starts the responder.
ENABLED_LIGHTTPD_FASTCGI = "/etc/lighttpd/conf-enabled/50-trvk-fastcgi.conf"
ENABLED_APACHE_FASTCGI = "/etc/apache2/conf-enabled/trvk-fastcgi.conf"
NGINX_FASTCGI_SNIPPET = "/etc/nginx/snippets/trvk-fastcgi.conf"
NGINX_FASTCGI_UPSTREAM = "/etc/nginx/conf.d/trvk-fastcgi-upstream.conf"
FASTCGI_UNIT = "/usr/lib/systemd/system/trvk-fastcgi.service"
SERVER_USER = "www-data"
# The setting that confines trvk to the document roots; each deploy file
# turns it on.
DOCUMENT_ROOTS = "TRVK_DOCUMENT_ROOTS"

# Long enough for a loaded CI machine to start a server; a server that is not
# listening by then has failed, and its error log says why.
START_DEADLINE_S = 20
STOP_DEADLINE_S = 10

# The servers get a small environment of their own, not the test's: trvk
# hands the whole environment to the applications ('envt').
SERVER_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
              "LANG": "C"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_ids():
    entry = pwd.getpwnam(SERVER_USER)
    return entry.pw_uid, entry.pw_gid


def make_private_dir(parent, name, owner=None):
    path = os.path.join(parent, name)
    os.mkdir(path, 0o755)
    if owner is not None:
        os.chown(path, *owner)
    return path


def write_lighttpd_config(server, enabled, deploy_file, extra=""):
    """lighttpd's main configuration for server: its own port, pid and log,
    the extra lines, then the deploy file, or in an installed run the file
    the package enabled (after the modules Debian's lighttpd.conf loads
    ahead of the enabled files)."""
    if INSTALLED:
        modules = 'server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")\n'
        include = enabled
    else:
        modules = ""
        include = deploy_file
    return server.write("lighttpd.conf", f"""\
{modules}server.port = {server.port}
server.bind = "127.0.0.1"
server.document-root = "{server.document_root}"
server.username = "{SERVER_USER}"
server.groupname = "{SERVER_USER}"
server.pid-file = "{server.path('lighttpd.pid')}"
server.errorlog = "{server.path('error.log')}"
{extra}include "{include}"
""")


def write_nginx_config(server, upstream, include, upstream_file=None):
    """nginx's main configuration for server: its own pid, logs and
    temporary folders, the upstream named upstream on server.socket (the
    text of upstream_file, when given, with server.socket in place of the
    socket it names), and one server block that includes the deploy file."""
    block = "upstream %s { server unix:%s; }" % (upstream, server.socket)
    if upstream_file:
        with open(upstream_file) as f:
            block = re.sub(r"server unix:\S+;", "server unix:%s;" % server.socket, f.read())
    temp = {k: make_private_dir(server.dir, k) for k in
            ("body", "fastcgi", "proxy", "uwsgi", "scgi")}
    server.logs.append(server.path("error.log"))
    return server.write("nginx.conf", f"""\
daemon off;
user {SERVER_USER} {SERVER_USER};
worker_processes 2;
pid {server.path('nginx.pid')};
error_log {server.path('error.log')} info;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {temp['body']};
  fastcgi_temp_path {temp['fastcgi']};
  proxy_temp_path {temp['proxy']};
  uwsgi_temp_path {temp['uwsgi']};
  scgi_temp_path {temp['scgi']};
  {block}
  server {{
    listen 127.0.0.1:{server.port};
    root {server.document_root};
    include {include};
  }}
}}
""")


def write_apache_config(server, modules, main_root, site, extra=""):
    """Apache's main configuration for server: the modules, its own pid,
    log and runtime folder, the document root open and all else closed,
    then the site's lines."""
    return server.write("apache2.conf", f"""\
ServerRoot /etc/apache2
{modules}
ServerName 127.0.0.1
Listen 127.0.0.1:{server.port}
User {SERVER_USER}
Group {SERVER_USER}
DefaultRuntimeDir {server.dir}
PidFile {server.path('apache2.pid')}
ErrorLog {server.path('error.log')}
{extra}DocumentRoot {main_root}
<Directory />
  Require all denied
</Directory>
<Directory {server.document_root}>
  Require all granted
</Directory>
{site}""")


class WebServer:
    """One server process (and its helpers). Subclasses write the main config
    and name the command."""

    name = ""
    binary = ""
    apt_package = ""
    # Whether the server hands a request on before its body has come whole.
    STREAMS_BODIES = False

    def __init__(self, document_root):
        self.document_root = document_root
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="trvk-web-%s-" % self.name)
        os.chmod(self.dir, 0o755)
        self.processes = []
        self.logs = []

    @classmethod
    def missing(cls):
        """Why this server cannot run here, or None."""
        if shutil.which(cls.binary) is None:
            return "%s is not installed (apt-get install %s)" % (cls.binary, cls.apt_package)
        return None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def spawn(self, argv, log_name, env=None):
        log = open(self.path(log_name), "ab")
        self.logs.append(self.path(log_name))
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   env=SERVER_ENV if env is None else env,
                                   start_new_session=True, cwd=self.dir)
        log.close()
        self.processes.append(process)
        return process

    def start(self):
        self.prepare()
        for command in self.commands():
            argv, log_name = command[0], command[1]
            process = self.spawn(argv, log_name, *command[2:])
            self.wait_until_ready(process)

    def wait_until_ready(self, process):
        deadline = time.monotonic() + START_DEADLINE_S
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError("%s exited with %s:\n%s" %
                                   (process.args[0], process.returncode, self.log_text()))
            if self.ready(process):
                return
            time.sleep(0.05)
        raise RuntimeError("%s did not start:\n%s" % (process.args[0], self.log_text()))

    def ready(self, process):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(STOP_DEADLINE_S)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self.processes = []

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # nginx logs what trvk writes to standard error inside a line of its own,
    # 'FastCGI sent in stderr: "<text>" while reading ..., request: ...', its
    # last line feed cut: given back as trvk wrote it, each entry on its own
    # lines, without the rest of nginx's line (which repeats the request).
    NGINX_STDERR = re.compile(r'FastCGI sent in stderr: "(.*?)" while [^\n]*', re.S)

    def log_text(self):
        """Everything the server and its helpers logged, trvk's standard error
        among it."""
        text = ""
        for name in sorted(set(self.logs)):
            try:
                with open(name, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return self.NGINX_STDERR.sub(lambda m: "\n" + m.group(1) + "\n", text)

    def prepare(self):
        raise NotImplementedError

    def commands(self):
        raise NotImplementedError


class Lighttpd(WebServer):
    name = "lighttpd"
    binary = "lighttpd"
    apt_package = "lighttpd"

    def __init__(self, document_root, runtime_dir=None):
        super().__init__(document_root)
        # A runtime folder of this server's own in place of the deploy file's,
        # for several servers on one machine that stand for several hosts.
        self.runtime_dir = runtime_dir

    def prepare(self):
        link = os.path.join(self.document_root, ".trvk-bin")
        if not os.path.islink(link):
            os.symlink(TRVK_LIB, link)
        uploads = make_private_dir(self.dir, "uploads", server_ids())
        self.logs.append(self.path("error.log"))
        self.config = write_lighttpd_config(
            self, ENABLED_LIGHTTPD, os.path.join(DEPLOY, 'lighttpd', 'trvk.conf'),
            'server.upload-dirs = ("%s")\n%s' % (uploads, self.runtime_setting()))
        # lighttpd opens its error log once it runs as www-data.
        open(self.path("error.log"), "a").close()
        os.chown(self.path("error.log"), *server_ids())

    def runtime_setting(self):
        if self.runtime_dir is None:
            return ""
        # set-environment takes precedence over the folder the deploy file adds.
        return ('server.modules += ("mod_setenv")\n'
                'setenv.set-environment = ("TRVK_RUNTIME_DIR" => "%s")\n' % self.runtime_dir)

    def commands(self):
        return [(["lighttpd", "-D", "-f", self.config], "lighttpd.out")]


class Apache(WebServer):
    name = "apache"
    binary = "apache2"
    apt_package = "apache2"
    # No mod_mime: the tests fetch no static files, and it would not start
    # without a mime.types file.
    MODULES = ["mpm_event", "authz_core", "rewrite", "cgid", "env", "headers"]
    # A header of the site's own, which Apache adds to a CGI program's
    # response but cannot add to an nph- program's.
    SITE_HEADER = ("X-Site", "trvk-web-test")

    def prepare(self):
        modules = "\n".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m)
                            for m in self.MODULES)
        self.logs.append(self.path("error.log"))
        if INSTALLED:
            # As Debian's apache2.conf includes conf-enabled/*.conf: at server
            # level, ahead of the site, a virtual host like 000-default.conf
            # with the one line the snippet asks of it. The main server's
            # root holds no application, so only the host can answer.
            main_root = make_private_dir(self.dir, "main-root")
            site = f"""Include {ENABLED_APACHE}
<VirtualHost 127.0.0.1:{self.port}>
  DocumentRoot {self.document_root}
  RewriteEngine On
</VirtualHost>
"""
        else:
            main_root = self.document_root
            site = "Include %s\n" % os.path.join(DEPLOY, 'apache', 'trvk.conf')
        self.config = write_apache_config(
            self, modules, main_root, site, "ScriptSock %s\nHeader set %s %s\n" % (
                (self.path('cgid.sock'),) + self.SITE_HEADER))

    def commands(self):
        return [(["apache2", "-f", self.config, "-DFOREGROUND"], "apache2.out")]


class Nginx(WebServer):
    name = "nginx"
    binary = "nginx"
    apt_package = "nginx fcgiwrap"
    # fcgiwrap runs one program at a time per process: room for the parallel
    # clients of the tests and the requests that wait on an application.
    FCGIWRAP_PROCESSES = 24

    @classmethod
    def missing(cls):
        if shutil.which("fcgiwrap") is None:
            return "fcgiwrap is not installed (apt-get install fcgiwrap)"
        return super().missing()

    def prepare(self):
        sockets = make_private_dir(self.dir, "sockets", server_ids())
        self.socket = os.path.join(sockets, "fcgiwrap.sock")
        # The snippet says "include fastcgi_params;", which nginx looks up
        # beside its main config.
        os.symlink("/etc/nginx/fastcgi_params", self.path("fastcgi_params"))
        self.config = write_nginx_config(
            self, "trvk_fcgiwrap",
            NGINX_SNIPPET if INSTALLED else os.path.join(DEPLOY, 'nginx', 'trvk.conf'))

    def commands(self):
        fcgiwrap = ["setpriv", "--reuid=" + SERVER_USER, "--regid=" + SERVER_USER,
                    "--init-groups", "fcgiwrap", "-f", "-c", str(self.FCGIWRAP_PROCESSES),
                    "-s", "unix:" + self.socket]
        return [(fcgiwrap, "fcgiwrap.out"), (["nginx", "-c", self.config], "nginx.out")]

    def ready(self, process):
        if process.args[0] == "setpriv":
            return os.path.exists(self.socket)
        return super().ready(process)


def unit_service(path):
    """The program and the environment that the systemd unit at path starts
    trvk with: its ExecStart (one program, no arguments, as systemd hands it
    the socket) and its Environment lines."""
    program, env = None, {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "ExecStart":
                program = value
            elif key == "Environment":
                name, _, setting = value.partition("=")
                env[name] = setting
    if program is None or " " in program:
        raise RuntimeError("%s: ExecStart is %r, not one program" % (path, program))
    return program, env


class FastCgiServer(WebServer):
    """A server that talks FastCGI to a resident trvk. In an installed run
    a responder the test starts is started the way the package's systemd
    unit says, on the test's own socket in place of the unit's."""

    def responder(self):
        """The command and environment that start the resident trvk on
        self.socket."""
        if INSTALLED:
            program, unit_env = unit_service(FASTCGI_UNIT)
            if program != os.path.join(TRVK_LIB, "trvk"):
                raise RuntimeError("%s starts %s, not the package's trvk" % (FASTCGI_UNIT, program))
            env = dict(SERVER_ENV, **unit_env)
        else:
            program = os.path.join(TRVK_LIB, "trvk")
            env = dict(SERVER_ENV, TRVK_RUNTIME_DIR=self.RUNTIME_DIR)
        env.update(self.document_roots())
        trvk = ["setpriv", "--reuid=" + SERVER_USER, "--regid=" + SERVER_USER,
                "--init-groups", program, "--listen", "unix:" + self.socket]
        return (trvk, "trvk.out", env)


    def document_roots(self):
        """The unit's document-root setting with the test site's root in
        place of the one it names (Debian's /var/www/html): the unit must
        confine the responder, and the site is elsewhere."""
        unit = FASTCGI_UNIT if INSTALLED else os.path.join(DEPLOY, "systemd",
                                                           "trvk-fastcgi.service")
        _, unit_env = unit_service(unit)
        if not unit_env.get(DOCUMENT_ROOTS):
            raise RuntimeError("%s sets no %s" % (unit, DOCUMENT_ROOTS))
        return {DOCUMENT_ROOTS: self.document_root}


class NginxFastCgi(FastCgiServer):
    """nginx passing the requests straight to a resident trvk responder over
    its Unix socket (deploy/nginx/trvk-fastcgi.conf), trvk started as the
    systemd unit in deploy/systemd starts it: as www-data, with the runtime
    folder of the deploy files in its own environment."""

    name = "nginx-fastcgi"
    binary = "nginx"
    apt_package = "nginx"
    RUNTIME_DIR = "/run/trvk-www-data"

    def prepare(self):
        sockets = make_private_dir(self.dir, "sockets", server_ids())
        self.socket = os.path.join(sockets, "trvk.sock")
        os.symlink("/etc/nginx/fastcgi_params", self.path("fastcgi_params"))
        self.config = write_nginx_config(
            self, "trvk_fastcgi",
            NGINX_FASTCGI_SNIPPET if INSTALLED
            else os.path.join(DEPLOY, 'nginx', 'trvk-fastcgi.conf'),
            NGINX_FASTCGI_UPSTREAM if INSTALLED
            else os.path.join(DEPLOY, 'nginx', 'trvk-fastcgi-upstream.conf'))

    def commands(self):
        return [self.responder(), (["nginx", "-c", self.config], "nginx.out")]

    def ready(self, process):
        if process.args[0] == "setpriv":
            return os.path.exists(self.socket)
        return super().ready(process)


class LighttpdFastCgi(FastCgiServer):
    """lighttpd's mod_fastcgi starting the resident trvk itself (bin-path),
    with deploy/lighttpd/trvk-fastcgi.conf unchanged."""

    name = "lighttpd-fastcgi"
    binary = "lighttpd"
    apt_package = "lighttpd"

    def prepare(self):
        self.logs.append(self.path("error.log"))
        self.config = write_lighttpd_config(
            self, ENABLED_LIGHTTPD_FASTCGI, os.path.join(DEPLOY, 'lighttpd', 'trvk-fastcgi.conf'))
        open(self.path("error.log"), "a").close()
        os.chown(self.path("error.log"), *server_ids())

    def commands(self):
        return [(["lighttpd", "-D", "-f", self.config], "lighttpd.out")]


class ApacheFastCgi(FastCgiServer):
    """Apache's mod_proxy_fcgi passing the requests to a resident trvk
    responder (deploy/apache/trvk-fastcgi.conf, its socket set by a Define),
    trvk started as the systemd unit in deploy/systemd starts it."""

    name = "apache-fastcgi"
    binary = "apache2"
    STREAMS_BODIES = True  # mod_proxy_fcgi relays a body as it comes
    apt_package = "apache2"
    MODULES = ["mpm_event", "authz_core", "proxy", "proxy_fcgi"]
    RUNTIME_DIR = "/run/trvk-www-data"

    def prepare(self):
        sockets = make_private_dir(self.dir, "sockets", server_ids())
        self.socket = os.path.join(sockets, "trvk.sock")
        modules = "\n".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m)
                            for m in self.MODULES)
        self.logs.append(self.path("error.log"))
        if INSTALLED:
            # As Debian's apache2.conf includes conf-enabled/*.conf: at server
            # level, ahead of a virtual host like 000-default.conf. The main
            # server's root holds no application, so only the host, through
            # the server-level <LocationMatch>, can answer.
            main_root = make_private_dir(self.dir, "main-root")
            site = f"""Define TRVK_FCGI_SOCKET {self.socket}
Include {ENABLED_APACHE_FASTCGI}
<VirtualHost 127.0.0.1:{self.port}>
  DocumentRoot {self.document_root}
</VirtualHost>
"""
        else:
            main_root = self.document_root
            site = "Define TRVK_FCGI_SOCKET %s\nInclude %s\n" % (
                self.socket, os.path.join(DEPLOY, 'apache', 'trvk-fastcgi.conf'))
        self.config = write_apache_config(self, modules, main_root, site)

    def commands(self):
        return [self.responder(),
                (["apache2", "-f", self.config, "-DFOREGROUND"], "apache2.out")]

    def ready(self, process):
        if process.args[0] == "setpriv":
            return os.path.exists(self.socket)
        return super().ready(process)


ALL = [Lighttpd, Apache, Nginx]
