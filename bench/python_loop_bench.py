#!/usr/bin/python3
"""What the Python SDK's own loop costs per request, without trvk: the
event loop with examples/python/hello.acgi's handler in a process of its
own, and a client that sends it the event trvk.testing builds for a GET
(trvk's parameters in trvk's order, a CGI environment as a web server sets
it) over a fresh connection each time, reads the reply and closes, as trvk
does. Prints the round trip and the loop process's CPU time per request
(user and system, from /proc).

    bench/python_loop_bench.py [--sdk DIR] [--hello FILE] [--requests N]
                               [--inside] [--pause MS]

DIR defaults to this checkout's sdk/python; --sdk and --hello of an
earlier commit (git archive) measure that one. --inside also prints the
median time the loop takes from accepting a caller to its reply sent,
measured in the loop's process (time.perf_counter_ns around the accept and
everything it runs); --pause waits that long after each reply, as the
loop waits between requests through trvk, so that each request meets the
caches as a resident application does.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

SERVER = r'''
import runpy, sys
sys.path.insert(0, sys.argv[1])
from trvk import app, loop
handle = runpy.run_path(sys.argv[2], run_name="hello")["handle"]  # not __main__: no run()
err, listener = loop.listen_at(sys.argv[3])
print("ready", flush=True)
dispatch = app.Application(handle)._dispatch
try:  # as an Application runs it: offering memory files, where the SDK has them
    serving = loop.EventLoop(listener, dispatch, takes_files=True)
except TypeError:
    serving = loop.EventLoop(listener, dispatch)
if sys.argv[4] == "inside":
    import signal, time
    taken, accept, clock = [], serving._accept, time.perf_counter_ns
    def timed():
        started = clock()
        answered = accept()
        taken.append(clock() - started)
        return answered
    def report(*_):
        ordered = sorted(taken)
        print("%.1f" % (ordered[len(ordered) // 2] / 1000 if ordered else 0), flush=True)
        del taken[:]
    serving._accept = timed
    signal.signal(signal.SIGUSR1, report)
serving.run()
'''


def event_frame(sdk):
    """The frame, made by the SDK under test's own testing client."""
    sys.path.insert(0, sdk)
    from trvk import testing, wire
    client = testing.Client(lambda request: None, "/Hello.acgi")
    env = client._environment("GET", "/", "", {"User-Agent": "bench"}, {}, b"", None)
    return wire.encode_frame(client._event("GET", "", b"", env))[1]


def cpu_ticks(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sdk", default=os.path.join(TOP, "sdk", "python"))
    parser.add_argument("--hello", default=os.path.join(TOP, "examples", "python", "hello.acgi"))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--pause", type=float, default=0.0, metavar="MS")
    args = parser.parse_args()
    frame = event_frame(os.path.abspath(args.sdk))
    top = tempfile.mkdtemp(prefix="trvk-pyloop-")
    path = os.path.join(top, "app.sock")
    server = subprocess.Popen([sys.executable, "-c", SERVER, os.path.abspath(args.sdk),
                               args.hello, path, "inside" if args.inside else "-"],
                              stdout=subprocess.PIPE)
    try:
        if server.stdout.readline() != b"ready\n":
            sys.exit("the loop did not start")

        def one():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(path)
                sock.sendall(frame)
                data = b""
                while len(data) < 12 or len(data) < 12 + struct.unpack(">I", data[8:12])[0]:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise RuntimeError("the loop closed the connection")
                    data += chunk
            return data

        for _ in range(200):
            reply = one()
        if b"Hello" not in reply:
            sys.exit("no page in the reply: %r" % reply[:200])
        if args.inside:
            server.send_signal(signal.SIGUSR1)  # the warm-up's times go
            server.stdout.readline()
        pause = args.pause / 1000
        user, system = cpu_ticks(server.pid)
        elapsed = 0.0
        for _ in range(args.requests):
            started = time.perf_counter()
            one()
            elapsed += time.perf_counter() - started
            if pause:
                time.sleep(pause)
        user2, system2 = cpu_ticks(server.pid)
        tick = os.sysconf("SC_CLK_TCK")
        per = 1e6 / args.requests / tick
        print("%d requests: round trip %.1f us; the loop's CPU %.1f us user, %.1f us system "
              "per request" % (args.requests, elapsed / args.requests * 1e6,
                               (user2 - user) * per, (system2 - system) * per))
        if args.inside:
            server.send_signal(signal.SIGUSR1)
            print("in the loop, caller accepted to reply sent: median %s us"
                  % server.stdout.readline().decode().strip())
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
