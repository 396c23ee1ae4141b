#!/usr/bin/python3
"""Requests per second through trvk with 1 and with 8 workers, for both
SDKs: the handler waits 50 ms, 16 clients send requests without pause.

    python3 bench/workers_bench.py build/driver/trvk build/tests/apps/trvk_testapp [requests]

Each client runs trvk as a web server runs a CGI program. The C++ side is
trvk_testapp (mode=sleep&ms=50, its workers from Name.acgi.options), the
Python side a script with the same handler. docs/performance.md gives the
figures."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SDK = os.path.normpath(os.path.join(HERE, "..", "sdk", "python"))
kClients = 16

kPython = """#!/usr/bin/python3
import sys, time
sys.path.insert(0, %r)
from trvk import run

def handle(request):
    time.sleep(0.05)
    return "waited"

run(handle, workers=%d)
"""


def measure(trvk, docs, runtime, name, query, requests):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "TRVK_RUNTIME_DIR": runtime,
           "REQUEST_METHOD": "GET", "QUERY_STRING": query,
           "PATH_TRANSLATED": os.path.join(docs, name), "TRVK_DUMP_DIR": runtime + "/dump"}
    subprocess.run([trvk], env=env, capture_output=True, check=True)  # launched first
    left = [requests]
    lock = threading.Lock()
    failed = [0]

    def client():
        while True:
            with lock:
                if left[0] <= 0:
                    return
                left[0] -= 1
            out = subprocess.run([trvk], env=env, capture_output=True).stdout
            if b"200 OK" not in out.split(b"\n", 1)[0]:
                failed[0] += 1

    threads = [threading.Thread(target=client) for _ in range(kClients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return requests / (time.monotonic() - began), failed[0]


def main():
    trvk, testapp = sys.argv[1], sys.argv[2]
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 320
    top = tempfile.mkdtemp(prefix="trvk-workers-")
    docs, runtime = top + "/docs", top + "/run"
    os.mkdir(docs)
    os.mkdir(runtime, 0o700)
    try:
        for workers in (1, 8):
            name = "Cpp%d.acgi" % workers
            shutil.copy(testapp, os.path.join(docs, name))
            with open(os.path.join(docs, name + ".options"), "w") as f:
                f.write("workers=%d\n" % workers)
            name = "Py%d.acgi" % workers
            with open(os.path.join(docs, name), "w") as f:
                f.write(kPython % (SDK, workers))
            os.chmod(os.path.join(docs, name), 0o755)
        results = {}
        for sdk, query in (("Cpp", "mode=sleep&ms=50"), ("Py", "")):
            for workers in (1, 8):
                rps, failed = measure(trvk, docs, runtime, "%s%d.acgi" % (sdk, workers), query,
                                      requests)
                results[(sdk, workers)] = rps
                print("%-6s workers=%d  %7.1f requests/s  (%d failed)" % (
                    "C++" if sdk == "Cpp" else "Python", workers, rps, failed))
            print("%-6s 8 workers / 1 worker: %.1fx" % (
                "C++" if sdk == "Cpp" else "Python", results[(sdk, 8)] / results[(sdk, 1)]))
    finally:
        env = dict(os.environ, TRVK_RUNTIME_DIR=runtime)
        ctl = os.path.join(os.path.dirname(trvk), "..", "tools", "trvkctl")
        subprocess.run([ctl, "quit", "--all"], env=env, capture_output=True)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
