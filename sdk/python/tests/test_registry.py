"""The runtime folder's checks, the serial counter and the entry's life."""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from trvk import registry  # noqa: E402
from trvk.codes import (bdNamErr, fnfErr, ioErr, kRuntimeFolderNotTrusted, noErr,  # noqa: E402
                        paramErr)

# Asks, from another process, who holds a write lock on a file: F_GETLK is
# blind to the asking process's own locks.
LOCK_PROBE = r"""
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
layout = "hhqqi4x"
got = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(layout, fcntl.F_RDLCK, 0, 0, 0, 0))
kind, _, start, length, pid = struct.unpack(layout, got)
print("unlocked" if kind == fcntl.F_UNLCK else "%d %d %d %d" % (kind == fcntl.F_WRLCK, start, length, pid))
"""


def lock_holder(path):
    return subprocess.run([sys.executable, "-c", LOCK_PROBE, path], check=True,
                          capture_output=True, text=True).stdout.strip()


class Folder(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.runtime = os.path.join(self.top, "run")

    def use(self, path):
        patcher = mock.patch.dict(os.environ, {"TRVK_RUNTIME_DIR": path})
        patcher.start()
        self.addCleanup(patcher.stop)


class RuntimeFolder(Folder):
    def environment(self, runtime, xdg):
        """os.environ with TRVK_RUNTIME_DIR and XDG_RUNTIME_DIR set, or
        removed for None, until the with block ends."""
        patcher = mock.patch.dict(os.environ)
        patcher.start()
        for name, value in (("TRVK_RUNTIME_DIR", runtime), ("XDG_RUNTIME_DIR", xdg)):
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        return patcher

    def test_path(self):
        tmp_default = "/tmp/trvk-%d" % os.geteuid()
        session = os.path.join(self.top, "session")
        os.mkdir(session, 0o700)
        os.mkdir(self.top + "/shared", 0o750)
        os.mkdir(self.top + "/readable", 0o705)
        os.symlink("session", self.top + "/link")
        open(self.top + "/file", "w").close()
        cases = [
            ("/a/b///", None, "/a/b"),
            ("/a", session, "/a"),
            ("///", None, "/"),
            ("relative/run", session, "relative/run"),
            ("", session, session + "/trvk"),
            (None, session, session + "/trvk"),
            (None, session + "//", session + "/trvk"),
            (None, None, tmp_default),
            (None, "", tmp_default),
            (None, self.top + "/shared", tmp_default),
            (None, self.top + "/readable", tmp_default),
            (None, self.top + "/link", tmp_default),
            (None, self.top + "/link/", tmp_default),
            (None, self.top + "/file", tmp_default),
            (None, "session", tmp_default),
            (None, self.top + "/missing", tmp_default),
        ]
        if os.geteuid() == 0:
            os.mkdir(self.top + "/foreign", 0o700)
            os.chown(self.top + "/foreign", 65534, 65534)
            cases.append((None, self.top + "/foreign", tmp_default))
        for runtime, xdg, path in cases:
            with self.subTest(runtime=runtime, xdg=xdg):
                patcher = self.environment(runtime, xdg)
                try:
                    self.assertEqual(registry.runtime_dir_path(), path)
                finally:
                    patcher.stop()
        self.assertFalse(os.path.exists(self.top + "/missing"))  # only looked at

    def test_made_inside_the_session_folder(self):
        session = os.path.join(self.top, "session")
        os.mkdir(session, 0o700)
        patcher = self.environment(None, session)
        self.addCleanup(patcher.stop)
        self.assertEqual(registry.runtime_dir_path(), session + "/trvk")
        err, folder, apps, why = registry.open_runtime_subdir("apps")
        self.assertEqual((err, folder, apps), (noErr, session + "/trvk", session + "/trvk/apps"), why)
        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        os.chmod(folder, 0o755)
        err, _, _, why = registry.open_runtime_subdir("apps")
        self.assertEqual(err, kRuntimeFolderNotTrusted)
        self.assertIn(session + "/trvk is open to group or others", why)

    def test_made_when_absent(self):
        self.use(self.runtime)
        err, folder, apps, _ = registry.open_runtime_subdir("apps")
        self.assertEqual((err, folder, apps), (noErr, self.runtime, self.runtime + "/apps"))
        for path in (self.runtime, apps):
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o700)

    def test_refused(self):
        def relative():
            return "run"

        def link():
            os.mkdir(self.runtime + "-real", 0o700)
            os.symlink(self.runtime + "-real", self.runtime)
            return self.runtime

        def plain_file():
            open(self.runtime, "w").close()
            return self.runtime

        def open_mode():
            os.mkdir(self.runtime)
            os.chmod(self.runtime, 0o755)
            return self.runtime

        def apps_open():
            os.makedirs(self.runtime + "/apps")
            os.chmod(self.runtime, 0o700)
            os.chmod(self.runtime + "/apps", 0o701)
            return self.runtime

        def no_parent():
            return self.top + "/missing/run"

        cases = [
            (relative, "is not an absolute path"),
            (link, "is a symbolic link"),
            (plain_file, "is not a directory"),
            (open_mode, "is open to group or others (mode 0755)"),
            (apps_open, "/apps is open to group or others (mode 0701)"),
            (no_parent, "cannot be created"),
        ]
        if os.geteuid() == 0:
            def foreign():
                os.mkdir(self.runtime, 0o700)
                os.chown(self.runtime, 65534, 65534)
                return self.runtime
            cases.append((foreign, "belongs to uid 65534, not to uid 0"))
        for make, reason in cases:
            with self.subTest(reason):
                shutil.rmtree(self.top)
                os.mkdir(self.top)
                with mock.patch.dict(os.environ, {"TRVK_RUNTIME_DIR": make()}):
                    err, _, _, why = registry.open_runtime_subdir("apps")
                self.assertEqual(err, kRuntimeFolderNotTrusted)
                self.assertIn(reason, why)


class SerialCounter(Folder):
    def counter(self, text):
        os.makedirs(self.runtime, 0o700, exist_ok=True)
        path = self.runtime + "/serial"
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "wb") as f:
                f.write(text)
        result = registry.take_serial_number(self.runtime)
        with open(path, "rb") as f:
            return result, f.read()

    def test_taken(self):
        cases = [
            (None, 16, b"16\n"),
            (b"", 16, b"16\n"),
            (b"17\n", 18, b"18\n"),
            (b"3\n", 16, b"16\n"),
            (b"99\n", 100, b"100\n"),
            (b"0017\n", 18, b"18\n"),  # nothing of the longer text stays behind
        ]
        for text, count, after in cases:
            with self.subTest(text):
                self.assertEqual(self.counter(text), ((noErr, count), after))

    def test_unreadable_counter_is_never_guessed(self):
        for text in [b"17", b"17\n\n", b"x\n", b"\n", b"-1\n", b"+5\n", b" 5\n", b"\xd9\xa1\n",
                     b"1" * 40 + b"\n", b"18446744073709551615\n"]:
            with self.subTest(text):
                self.assertEqual(self.counter(text), ((ioErr, 0), text))

    def test_counter_file_mode(self):
        self.counter(None)
        self.assertEqual(stat.S_IMODE(os.stat(self.runtime + "/serial").st_mode), 0o600)


class BundlePath(unittest.TestCase):
    def test_for_executable(self):
        cases = [
            ("/w/Tool.acgi/Contents/MacOS/Tool", "/w/Tool.acgi"),
            ("/w/Tool.v2.acgi/Contents/MacOS/x", "/w/Tool.v2.acgi"),
            ("/w/Tool/Contents/MacOS/Tool", "/w/Tool/Contents/MacOS/Tool"),
            ("/w/.acgi/Contents/MacOS/Tool", "/w/.acgi/Contents/MacOS/Tool"),
            ("/w/Tool./Contents/MacOS/Tool", "/w/Tool./Contents/MacOS/Tool"),
            ("/w/Tool.acgi/Contents/MacOS/", "/w/Tool.acgi/Contents/MacOS/"),
            ("/w/Tool.acgi/Contents/Resources/Tool", "/w/Tool.acgi/Contents/Resources/Tool"),
            ("/w/hello.acgi", "/w/hello.acgi"),
            ("hello", "hello"),
        ]
        for path, bundle in cases:
            with self.subTest(path):
                self.assertEqual(registry.bundle_path_for_executable(path), bundle)

    def test_choice(self):
        with mock.patch.dict(os.environ, {"TRVK_BUNDLE_PATH": "/from/launcher"}):
            self.assertEqual(registry.choose_bundle_path("/given", "/s"), "/given")
            self.assertEqual(registry.choose_bundle_path(None, "/s"), "/from/launcher")
        with mock.patch.dict(os.environ, {"TRVK_BUNDLE_PATH": ""}):
            self.assertEqual(registry.choose_bundle_path(None, "/"), "/")


class BundlePathHash(unittest.TestCase):
    def test_vectors(self):
        # The same vectors as the registry's own tests: both must name an
        # entry's index alike, or the search passes over the entry.
        for path, value in [("", 0xcbf29ce484222325), ("a", 0xaf63dc4c8601ec8c),
                            ("foobar", 0x85944171f73967e8),
                            ("/srv/www/Tool.acgi", 0x7a75109261b41d48),
                            (os.fsdecode(b"\xff"), 0xaf64724c8602eb6e)]:
            self.assertEqual(registry.bundle_path_hash(path), value, path)
        self.assertEqual(registry.index_path("/run/apps", 16, "/srv/www/Tool.acgi"),
                         "/run/apps/index/7a75109261b41d48/0000000000000010")


class ExecutableVersion(Folder):
    def test_a_removed_file_is_current_and_a_new_one_is_not(self):
        path = os.path.join(self.top, "Tool.acgi")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        version = registry.executable_version(path)
        self.assertTrue(registry.runs_current_executable(path, version))
        os.unlink(path)
        self.assertTrue(registry.runs_current_executable(path, version))
        with open(path, "w") as f:
            f.write("#!/bin/sh\n# the next version\n")
        self.assertFalse(registry.runs_current_executable(path, version))


class Entry(Folder):
    def setUp(self):
        super().setUp()
        self.use(self.runtime)
        self.bundle = os.path.join(self.top, "Tool.acgi")
        open(self.bundle, "w").close()
        self.registration = registry.Registration()
        self.addCleanup(self.registration.withdraw)

    def test_life_of_an_entry(self):
        r = self.registration
        self.assertEqual(r.reserve(os.path.join(self.top, ".", "Tool.acgi")), (noErr, ""))
        apps = self.runtime + "/apps/"
        self.assertEqual(sorted(os.listdir(apps)), ["0000000000000010.tmp"])
        pending = apps + "0000000000000010.tmp"
        self.assertEqual(stat.S_IMODE(os.stat(pending).st_mode), 0o600)
        self.assertEqual(lock_holder(pending), "1 0 0 %d" % os.getpid())
        # Read by another process: closing a descriptor of the entry here
        # would drop this process's lock.
        lines = subprocess.run(["cat", pending], check=True, capture_output=True,
                               text=True).stdout.split("\n")
        self.assertEqual(lines[:5], [
            "trvk-registration 1", "psn 0 16", "pid %d" % os.getpid(),
            "bundle " + os.path.realpath(self.bundle),
            "socket " + apps + "0000000000000010.sock"])
        self.assertRegex(lines[5], r"^started [0-9]+$")
        # The loop reads frames of version 2, and the entry says so.
        self.assertEqual(lines[6:], ["frames 2", ""], "seven lines, each ending in a line feed")
        self.assertEqual((r.psn, r.socket_path), ((0, 16), apps + "0000000000000010.sock"))

        self.assertEqual(r.publish(), noErr)
        published = apps + "0000000000000010.reg"
        folder = "index/%016x" % registry.bundle_path_hash(os.path.realpath(self.bundle))
        self.assertEqual(sorted(os.listdir(apps)), ["0000000000000010.reg", "index"])
        self.assertEqual(os.listdir(apps + folder), ["0000000000000010"])
        self.assertEqual(os.stat(apps + folder + "/0000000000000010").st_ino,
                         os.stat(published).st_ino, "the index name is the entry file itself")
        self.assertEqual(stat.S_IMODE(os.stat(apps + folder).st_mode), 0o700)
        self.assertEqual(lock_holder(published), "1 0 0 %d" % os.getpid(),
                         "the lock stays with the file through the rename")

        open(r.socket_path, "w").close()  # what the listener would have bound
        r.withdraw()
        self.assertEqual(os.listdir(apps), ["index"])
        self.assertEqual(os.listdir(apps + "index"), [], "the emptied hash folder goes too")

    def test_a_group_entry_and_a_members_copy(self):
        # The entry of a group says how many processes serve it; a forked
        # member's copy of the registration, withdrawn or retired, leaves
        # the registered process's entry as it was.
        r = self.registration
        self.assertEqual(r.reserve(self.bundle, processes=3), (noErr, ""))
        open(r.socket_path, "w").close()
        self.assertEqual(r.publish(), noErr)
        published = self.runtime + "/apps/0000000000000010.reg"
        # Read by another process, as above.
        text = subprocess.run(["cat", published], check=True, capture_output=True,
                              text=True).stdout
        self.assertTrue(text.endswith("frames 2\nprocesses 3\n"), text)
        before = sorted(os.listdir(self.runtime + "/apps"))
        pid = os.fork()
        if pid == 0:
            try:
                r.retire()
                r.withdraw()
            finally:
                os._exit(0)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        self.assertEqual(sorted(os.listdir(self.runtime + "/apps")), before)
        self.assertTrue(os.path.exists(r.socket_path))
        self.assertFalse(r.retired)
        self.assertEqual(lock_holder(published), "1 0 0 %d" % os.getpid())

    def test_a_replaced_executable_retires_only_once_a_newer_version_registered(self):
        with open(self.bundle, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.bundle, 0o755)
        r = self.registration
        self.assertEqual(r.reserve(self.bundle), (noErr, ""))
        self.assertEqual(r.publish(), noErr)
        bundle = os.path.realpath(self.bundle)
        self.assertFalse(r.newer_version_registered(), "the file is still its own")
        with open(self.bundle, "w") as f:
            f.write("#!/bin/sh\n# the next version\n")
        self.assertFalse(r.runs_current_executable())
        self.assertFalse(r.newer_version_registered(), "the new version has not registered")

        folder = registry.hash_folder(self.runtime + "/apps", bundle)
        version = registry.executable_version(bundle)

        def entry(pid, entry_bundle=bundle, entry_version=version):
            return ("trvk-registration 1\npsn 0 99\npid %d\nbundle %s\nsocket /x.sock\n"
                    "started 1\nexecutable %d %d %d %d %s\n"
                    % ((pid, entry_bundle) + tuple(entry_version) + (bundle,)))

        dead = subprocess.Popen(["true"])
        dead.wait()
        elsewhere = os.path.join(self.top, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write(entry(os.getpid()))
        own_name = registry.hex_name(r.count)
        for name, make in (
                ("0000000000000063", lambda p: open(p, "w").write(entry(dead.pid))),
                ("0000000000000064", lambda p: open(p, "w").write(
                    entry(os.getpid(), entry_version=r.executable_version))),
                ("0000000000000065", lambda p: open(p, "w").write(
                    entry(os.getpid(), entry_bundle=bundle + "x"))),
                ("0000000000000066", lambda p: os.symlink(elsewhere, p)),
                ("0000000000000067", lambda p: os.mkfifo(p)),
                ("0000000000000068", lambda p: open(p, "w").write(
                    entry(os.getpid()) + "x" * registry.kEntrySizeMax)),
                ("0000000000000069", lambda p: os.link(folder + "/" + own_name, p))):
            with self.subTest(name=name):
                make(folder + "/" + name)
                self.assertFalse(r.newer_version_registered())
        self.assertEqual(lock_holder(r._published), "1 0 0 %d" % os.getpid(),
                         "no name of its own entry was opened and closed")
        with open(folder + "/000000000000006a", "w") as f:
            f.write(entry(os.getpid()))
        self.assertTrue(r.newer_version_registered())

    def test_no_index_name_no_registration(self):
        err, _, apps, _ = registry.open_runtime_subdir(registry.kAppsFolder)
        self.assertEqual(err, noErr)
        folder = registry.hash_folder(apps, os.path.realpath(self.bundle))
        for name, blocker in [("the index folder is a file", apps + "/index"),
                              ("the hash folder is a file", folder)]:
            with self.subTest(name):
                if blocker == folder:
                    os.mkdir(apps + "/index", 0o700)
                open(blocker, "w").close()
                r = registry.Registration()
                self.assertEqual(r.reserve(self.bundle)[0], noErr)
                open(r.socket_path, "w").close()
                self.assertEqual(r.publish(), ioErr)
                base = "%s/%s" % (apps, registry.hex_name(r.count))
                self.assertFalse(os.path.exists(base + ".reg"), "never visible")
                r.withdraw()
                for suffix in (".tmp", ".reg", ".sock"):
                    self.assertFalse(os.path.exists(base + suffix), suffix)
                os.unlink(blocker)

    def test_a_hash_folder_that_goes_before_the_link_is_made_again(self):
        # Another entry of the same hash withdrawn between our mkdir and our
        # link takes the folder with it.
        real_link = os.link
        vanished = []

        def link_after_a_withdrawal(source, target):
            if not vanished:
                vanished.append(target)
                os.rmdir(os.path.dirname(target))
            return real_link(source, target)

        r = self.registration
        self.assertEqual(r.reserve(self.bundle)[0], noErr)
        with mock.patch.object(registry.os, "link", side_effect=link_after_a_withdrawal):
            self.assertEqual(r.publish(), noErr)
        index = registry.index_path(self.runtime + "/apps", r.count, os.path.realpath(self.bundle))
        self.assertEqual(vanished, [index])
        self.assertTrue(os.path.exists(index))

    def test_lock_ends_with_the_process(self):
        script = ("import sys, time; sys.path.insert(0, %r); from trvk import registry; "
                  "r = registry.Registration(); print(r.reserve(%r)[0], r.publish(), flush=True); "
                  "time.sleep(60)" % (os.path.join(HERE, ".."), self.bundle))
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        self.assertEqual(child.stdout.readline().split(), ["0", "0"])
        published = self.runtime + "/apps/0000000000000010.reg"
        self.assertEqual(lock_holder(published), "1 0 0 %d" % child.pid)
        child.kill()
        child.wait()
        child.stdout.close()
        self.assertEqual(lock_holder(published), "unlocked")

    def bound_socket(self, path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        return sock

    def test_vanished_names_which_name_went(self):
        bundle = os.path.realpath(self.bundle)
        for name, replaced in [("entry file", False), ("entry file", True), ("index name", False),
                               ("socket", True)]:
            with self.subTest(name, replaced=replaced):
                r = registry.Registration()
                self.assertEqual(r.reserve(self.bundle)[0], noErr)
                self.bound_socket(r.socket_path)
                self.assertEqual(r.publish(), noErr)
                self.assertEqual(r.vanished(), "")
                apps = os.path.dirname(r.socket_path)
                path = {"entry file": r.socket_path[:-len(".sock")] + ".reg",
                        "index name": registry.index_path(apps, r.count, bundle),
                        "socket": r.socket_path}[name]
                os.unlink(path)
                if replaced:
                    open(path, "w").close()
                self.assertIn("%s %s" % (name, path), r.vanished())
                # A member of a group leaves the index name to the
                # registered process, and only that.
                self.assertEqual(r.vanished(with_index=False) == "", name == "index name")
                r.withdraw()
                if os.path.exists(path):
                    os.unlink(path)

    def test_a_withdrawal_after_the_runtime_folder_was_made_anew_leaves_the_successor_alone(self):
        r = self.registration
        self.assertEqual(r.reserve(self.bundle)[0], noErr)
        self.bound_socket(r.socket_path)
        self.assertEqual(r.publish(), noErr)
        shutil.rmtree(self.runtime)
        self.assertIn("entry file", r.vanished())
        # The serial counter went with the folder: the successor gets the
        # same number, and so the same names.
        script = ("import socket, sys, time; sys.path.insert(0, %r); from trvk import registry; "
                  "r = registry.Registration(); print(r.reserve(%r)[0], flush=True); "
                  "s = socket.socket(socket.AF_UNIX); s.bind(r.socket_path); "
                  "print(r.publish(), r.count, flush=True); time.sleep(60)"
                  % (os.path.join(HERE, ".."), self.bundle))
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline().split(), ["0"])
        self.assertEqual(child.stdout.readline().split(), ["0", str(r.count)])
        names = [r.socket_path[:-len(".sock")] + ".reg", r.socket_path,
                 registry.index_path(os.path.dirname(r.socket_path), r.count,
                                     os.path.realpath(self.bundle))]
        r.withdraw()
        for path in names:
            self.assertTrue(os.path.exists(path), path)

    def test_numbers_are_never_given_twice(self):
        other = registry.Registration()
        self.addCleanup(other.withdraw)
        self.assertEqual(self.registration.reserve(self.bundle)[0], noErr)
        self.registration.withdraw()
        self.assertEqual(other.reserve(self.bundle)[0], noErr)
        self.assertEqual(other.count, 17)

    def test_refused_bundles(self):
        odd = os.path.join(self.top, "line\nfeed")
        open(odd, "w").close()
        cases = [
            ("missing", os.path.join(self.top, "Missing.acgi"), fnfErr),
            ("line feed", odd, bdNamErr),
            ("empty", "", paramErr),
        ]
        for name, bundle, code in cases:
            with self.subTest(name):
                self.assertEqual(registry.Registration().reserve(bundle)[0], code)
        self.assertFalse(os.path.exists(self.runtime + "/serial"),
                         "a refused bundle spends no number")

    def test_socket_path_too_long(self):
        deep = self.top + "/" + "d" * 80
        os.mkdir(deep, 0o700)
        with mock.patch.dict(os.environ, {"TRVK_RUNTIME_DIR": deep}):
            err, why = registry.Registration().reserve(self.bundle)
        self.assertEqual(err, bdNamErr)
        self.assertIn("too long", why)

    def test_reserve_twice_and_publish_first(self):
        self.assertEqual(registry.Registration().publish(), paramErr)
        self.assertEqual(self.registration.reserve(self.bundle)[0], noErr)
        self.assertEqual(self.registration.reserve(self.bundle)[0], paramErr)


if __name__ == "__main__":
    unittest.main()
