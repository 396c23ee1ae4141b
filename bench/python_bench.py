#!/usr/bin/python3
"""Per-request time of a resident Python application behind trvk, against
the same page from a Python CGI script that starts afresh for every request,
and against a minimal static C CGI program (the floor).

Each request is what a web server does: spawn the program with the CGI
variables, write the body (none here), read standard output to its end,
reap the process. The three run in turns within one run (A B C A B C ...),
each turn a batch of requests whose median is taken, and each ratio is
taken turn by turn, so a machine that speeds up or slows down during the
run shifts all three alike.

    bench/python_bench.py [--trvk PATH] [--cxx-hello PATH] [--before TREE] [--without-cgi]
                          [--rounds N] [--requests N]

PATH defaults to $TRVK_BINARY, else build/driver/trvk beside this folder.
When the C++ hello example is built (build/examples/hello/hello, or
--cxx-hello), it runs as a fourth program in each round: the same request
through trvk to a resident C++ application, the least a resident
application of any language costs here. The fifth is trvk to
bench/python_bare_app.py, a Python loop of the bare system calls with no
SDK work: what the interpreter costs before the SDK does anything.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SDK = os.path.join(TOP, "sdk", "python")
HELLO = os.path.join(TOP, "examples", "python", "hello.acgi")
BARE = os.path.join(HERE, "python_bare_app.py")
# Where the examples look for the installed SDK; the run points it at this
# checkout's copy instead, so that it measures the SDK beside it.
PACKAGE_PATH = '"/usr/local/lib/trvk/python"'

# The same page as hello.acgi, from a script that lives for one request.
CGI_SCRIPT = r'''#!/usr/bin/python3
import html, os
agent = html.escape(os.environ.get("HTTP_USER_AGENT", "")) or "an unnamed client"
page = ("<!DOCTYPE html>\n<html><head><title>Hello from Python</title></head><body>\n"
        "<h1>Hello</h1>\n<p>Process %d has served 1 request.</p>\n<p>You are %s.</p>\n"
        "</body></html>\n" % (os.getpid(), agent))
data = page.encode()
os.write(1, b"Content-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
'''

# The least a CGI program can do: one write of a fixed response.
FLOOR_C = r'''#include <unistd.h>
static const char page[] =
    "Content-Type: text/html\r\nContent-Length: 13\r\n\r\n<p>Hello</p>\n";
int main(void) { return write(1, page, sizeof page - 1) == (long)(sizeof page - 1) ? 0 : 1; }
'''


def one_request(program, env, expect=b"Hello"):
    """Seconds for one request: spawn, read the response to its end, reap.
    A response without expect in it is a failed request, not a fast one."""
    read_end, write_end = os.pipe()
    devnull = os.open(os.devnull, os.O_RDONLY)
    started = time.perf_counter()
    pid = os.posix_spawn(program, [program], env, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, write_end, 1)])
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - started
    os.close(read_end)
    os.close(devnull)
    response = b"".join(chunks)
    if status != 0 or expect not in response:
        raise RuntimeError("%s did not answer the page (status %d): %r"
                           % (program, status, response[:300]))
    return elapsed


def batch(program, env, requests):
    return statistics.median(one_request(program, env) for _ in range(requests))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trvk", default=os.environ.get("TRVK_BINARY")
                        or os.path.join(TOP, "build", "driver", "trvk"))
    parser.add_argument("--cxx-hello", default=os.path.join(TOP, "build", "examples", "hello",
                                                            "hello"))
    parser.add_argument("--before", metavar="TREE",
                        help="a copy of an earlier commit (git archive): its hello.acgi on its "
                             "own SDK runs as one more program in each round")
    parser.add_argument("--without-cgi", action="store_true",
                        help="leave out the Python CGI script (some 30 ms a request), so that "
                             "more rounds of the resident programs fit in the time")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--requests", type=int, default=50)
    args = parser.parse_args()
    if not os.access(args.trvk, os.X_OK):
        sys.exit("no trvk program at %s (give --trvk)" % args.trvk)

    top = tempfile.mkdtemp(prefix="trvk-pybench-")
    os.chmod(top, 0o755)
    docs, runtime = os.path.join(top, "docs"), os.path.join(top, "run")
    os.mkdir(docs, 0o755)
    os.mkdir(runtime, 0o700)
    try:
        with open(HELLO) as f:
            hello = f.read()
        if PACKAGE_PATH not in hello:
            sys.exit("%s no longer names %s: the run would not find this SDK" % (HELLO, PACKAGE_PATH))
        hello = hello.replace(PACKAGE_PATH, repr(SDK))
        with open(BARE) as f:
            bare_text = f.read().replace(PACKAGE_PATH, repr(SDK))
        app = os.path.join(docs, "Hello.acgi")
        cgi = os.path.join(docs, "hello.cgi")
        floor = os.path.join(docs, "floor.cgi")
        for path, text in ((app, hello), (cgi, CGI_SCRIPT)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        with open(floor + ".c", "w") as f:
            f.write(FLOOR_C)
        subprocess.run(["cc", "-O2", "-static", "-o", floor, floor + ".c"], check=True)

        common = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1",
                  "REQUEST_METHOD": "GET", "QUERY_STRING": "", "SERVER_NAME": "bench",
                  "SERVER_PORT": "80", "REMOTE_ADDR": "127.0.0.1", "HTTP_USER_AGENT": "bench"}
        variants = [
            ("trvk + resident Python app", args.trvk,
             dict(common, PATH_TRANSLATED=app, TRVK_RUNTIME_DIR=runtime)),
            ("Python CGI, new process each", cgi, dict(common, PATH_TRANSLATED=cgi)),
            ("static C CGI (floor)", floor, dict(common, PATH_TRANSLATED=floor)),
        ]
        if os.access(args.cxx_hello, os.X_OK):
            cxx = os.path.join(docs, "CxxHello.acgi")
            shutil.copy(args.cxx_hello, cxx)
            variants.append(("trvk + resident C++ app", args.trvk,
                             dict(common, PATH_TRANSLATED=cxx, TRVK_RUNTIME_DIR=runtime)))
        if args.before:
            with open(os.path.join(args.before, "examples", "python", "hello.acgi")) as f:
                text = f.read()
            if PACKAGE_PATH not in text:
                sys.exit("%s names no %s" % (args.before, PACKAGE_PATH))
            before = os.path.join(docs, "Before.acgi")
            with open(before, "w") as f:
                f.write(text.replace(PACKAGE_PATH, repr(os.path.join(os.path.abspath(args.before),
                                                                     "sdk", "python"))))
            os.chmod(before, 0o755)
            variants.append(("the same, SDK of --before", args.trvk,
                             dict(common, PATH_TRANSLATED=before, TRVK_RUNTIME_DIR=runtime)))
        bare = os.path.join(docs, "Bare.acgi")
        with open(bare, "w") as f:
            f.write(bare_text)
        os.chmod(bare, 0o755)
        variants.append(("trvk + bare Python loop", args.trvk,
                         dict(common, PATH_TRANSLATED=bare, TRVK_RUNTIME_DIR=runtime)))
        if args.without_cgi:
            variants = [v for v in variants if v[1] != cgi]
        for _, program, env in variants:  # the first trvk request launches the app
            for _ in range(3):
                one_request(program, env)

        medians = {name: [] for name, _, _ in variants}
        for _ in range(args.rounds):
            for name, program, env in variants:
                medians[name].append(batch(program, env, args.requests))

        floor_times = medians["static C CGI (floor)"]
        print("%d rounds of %d requests each; per-request medians" % (args.rounds, args.requests))
        for name, _, _ in variants:
            times = medians[name]
            ratios = [t / f for t, f in zip(times, floor_times)]
            print("  %-30s %7.3f ms   x floor: median %.2f (rounds %.2f to %.2f)" % (
                name, statistics.median(times) * 1e3, statistics.median(ratios),
                min(ratios), max(ratios)))
        resident = medians[variants[0][0]]
        if not args.without_cgi:
            fresh = medians[variants[1][0]]
            pairs = [f / r for r, f in zip(resident, fresh)]
            print("  fresh Python CGI / trvk + resident app: median %.2f" % statistics.median(pairs))
        if args.before:
            earlier = medians["the same, SDK of --before"]
            print("  SDK of --before / this SDK: median %.3f" % statistics.median(
                b / r for b, r in zip(earlier, resident)))
    finally:
        stop_applications(runtime)
        shutil.rmtree(top, ignore_errors=True)


def stop_applications(runtime):
    """Kills what the run left registered in its runtime folder."""
    apps = os.path.join(runtime, "apps")
    for name in os.listdir(apps) if os.path.isdir(apps) else []:
        if not name.endswith(".reg"):
            continue
        try:
            with open(os.path.join(apps, name)) as f:
                for line in f:
                    if line.startswith("pid "):
                        os.kill(int(line.split()[1]), 9)
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    main()
