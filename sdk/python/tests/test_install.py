"""The SDK installed as a normal Python project: pip builds sdk/python with
the system's own setuptools, offline, into a fresh virtual environment, and
the package imports from there.

The build runs on a copy of the project in a private temporary folder, since
setuptools writes build/ and trvk.egg-info/ beside pyproject.toml. Skipped
when the interpreter has no venv (ensurepip) or no setuptools that can build
a wheel; run as a script, it then exits with 77 (ctest's skip).

TRVK_VERSION_BANNER, when set (ctest sets it), is the banner the build
configured; otherwise the default in the top CMakeLists.txt counts."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, ".."))
TOP_CMAKE = os.path.normpath(os.path.join(PROJECT, "..", "..", "CMakeLists.txt"))
# Creating the environment and building a wheel take seconds; minutes mean
# something hangs (pip waiting on a network it was told not to use).
kPatience = 300
SKIPPED = 77


def missing_tools():
    """Why this interpreter cannot make the environment or build the wheel,
    or None when it can."""
    if importlib.util.find_spec("ensurepip") is None:
        return "the venv module has no ensurepip (apt-get install python3-venv)"
    if importlib.util.find_spec("setuptools") is None:
        return "setuptools is not installed (apt-get install python3-setuptools)"
    import setuptools
    # Before 70.1, setuptools builds wheels with the separate wheel package.
    major_minor = tuple(int(p) for p in re.findall(r"\d+", setuptools.__version__)[:2])
    if major_minor < (70, 1) and importlib.util.find_spec("wheel") is None:
        return "setuptools %s needs the wheel package (apt-get install python3-wheel)" % (
            setuptools.__version__)
    return None


def product_banner():
    """trvk's banner ("Trevisk 1.5 08/26/2010, ..."), or None."""
    banner = os.environ.get("TRVK_VERSION_BANNER")
    if banner is None:
        try:
            with open(TOP_CMAKE) as f:
                found = re.search(r'set\(TRVK_VERSION_BANNER "([^"]*)"', f.read())
        except OSError:
            return None
        banner = found.group(1) if found else ""
    return banner


def product_version():
    """The version in trvk's banner, or None."""
    words = (product_banner() or "").split()
    return words[1] if len(words) > 1 else None


def left_in_source():
    """What a build would leave in the project folder."""
    return sorted(name for name in os.listdir(PROJECT)
                  if name in ("build", "dist") or name.endswith(".egg-info"))


kMissing = missing_tools()


class Banner(unittest.TestCase):
    def test_the_test_client_writes_trvks_own_banner(self):
        banner = product_banner()
        if not banner:
            self.skipTest("no banner to compare with")
        sys.path.insert(0, PROJECT)
        try:
            import trvk
            from trvk.testing import Client
        finally:
            sys.path.remove(PROJECT)
        self.assertEqual(trvk.kVersionBanner, banner, "the package's banner is not trvk's own")
        for name, result in (("the wrapped body", trvk.wrapped("x")), ("the error page", None)):
            with self.subTest(name):
                self.assertEqual(Client(lambda request: result).get("/").header("server"), banner)


@unittest.skipIf(kMissing, kMissing)
class PipInstall(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="trvk-py-install-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.before = left_in_source()
        # pip and setuptools keep their scratch files here, and read no
        # configuration of the user who runs the test.
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.top,
            "TMPDIR": self.top,
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_NO_INPUT": "1",
            "PYTHONNOUSERSITE": "1",
        }

    def run_tool(self, *command, cwd=None):
        result = subprocess.run(command, cwd=cwd or self.top, env=self.env,
                                capture_output=True, text=True, timeout=kPatience)
        self.assertEqual(result.returncode, 0, "%s failed:\n%s%s" % (
            " ".join(command), result.stdout, result.stderr))
        return result.stdout

    def test_pip_installs_the_package_offline(self):
        source = os.path.join(self.top, "src")
        shutil.copytree(PROJECT, source,
                        ignore=shutil.ignore_patterns("__pycache__", "build", "dist", "*.egg-info"))
        venv = os.path.join(self.top, "venv")
        self.run_tool(sys.executable, "-m", "venv", "--system-site-packages", venv)
        python = os.path.join(venv, "bin", "python")
        self.run_tool(python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                      "--no-cache-dir", "--disable-pip-version-check", source)

        # Run from a folder that holds no copy of the package, so the import
        # can only find the installed one.
        elsewhere = os.path.join(self.top, "elsewhere")
        os.mkdir(elsewhere)
        probe = ("import importlib.metadata as m, trvk\n"
                 "print(trvk.__file__)\n"
                 "print(m.version('trvk'))\n"
                 "print(' '.join(sorted(str(f) for f in m.files('trvk'))))\n"
                 "print(trvk.Response('hi', content_type='text/plain').to_bytes())\n")
        where, version, files, response = self.run_tool(
            python, "-c", probe, cwd=elsewhere).splitlines()
        self.assertTrue(where.startswith(os.path.join(venv, "lib", "")), where)
        self.assertEqual(response,
                         repr(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhi"))
        installed = {f for f in files.split() if not f.startswith("trvk-")}
        expected = {"trvk/%s" % name for name in os.listdir(os.path.join(PROJECT, "trvk"))
                    if name.endswith(".py")}
        self.assertEqual({f for f in installed if f.endswith(".py")}, expected,
                         "the package's modules and nothing of tests/")

        wanted = product_version()
        if wanted is None:
            self.skipTest("no product version to compare with")
        self.assertEqual(version, wanted, "pyproject's version is not trvk's own")

    def tearDown(self):
        self.assertEqual(left_in_source(), self.before, "the build wrote into %s" % PROJECT)


if __name__ == "__main__":
    if kMissing:
        print("SKIP: %s" % kMissing, file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
