#!/usr/bin/python3
"""A large download streamed in parts against the same bytes as one reply,
through the trvk program in CGI mode (standard output read here) and as the
FastCGI responder (its STDOUT records read here, as a web server would):
the rate, and the peak resident memory of trvk and of the application.

    bench/stream_download.py --trvk BUILD/driver/trvk --app BUILD/bench/stream_app [--mb 500]

Each mode and answer runs against a fresh application (and responder), so
that each peak is its own; the best of --runs runs is kept.
"""

import argparse
import glob
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def app_pids(runtime):
    pids = []
    for path in glob.glob(os.path.join(runtime, "apps", "*.reg")):
        with open(path) as f:
            for line in f:
                if line.startswith("pid "):
                    pids.append(int(line.split()[1]))
    return pids


class Site:
    def __init__(self, app):
        self.top = tempfile.mkdtemp(prefix="trvk-stream-bench-")
        self.docs = os.path.join(self.top, "docs")
        self.runtime = os.path.join(self.top, "run")
        os.mkdir(self.docs)
        os.mkdir(self.runtime, 0o700)
        shutil.copy(app, os.path.join(self.docs, "Download.acgi"))
        os.chmod(os.path.join(self.docs, "Download.acgi"), 0o755)

    def close(self):
        for pid in app_pids(self.runtime):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.top, ignore_errors=True)


def cgi_env(site, query):
    return {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "QUERY_STRING": query,
            "PATH_TRANSLATED": os.path.join(site.docs, "Download.acgi"),
            "TRVK_RUNTIME_DIR": site.runtime, "PATH": "/usr/bin:/bin",
            "TRVK_DUMP_DIR": os.path.join(site.top, "dump")}


def run_cgi(trvk, site, query):
    """(bytes, seconds, trvk peak KiB) of one CGI request."""
    began = time.monotonic()
    process = subprocess.Popen([trvk], env=cgi_env(site, query), stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    total = 0
    while True:
        chunk = process.stdout.read1(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = status
    return total, time.monotonic() - began, usage.ru_maxrss


def record(kind, request_id, content):
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), 0, 0) + content


def pairs(params):
    out = b""
    for name, value in params.items():
        n, v = name.encode(), value.encode()
        out += bytes([len(n)]) + (bytes([len(v)]) if len(v) < 128 else struct.pack(">I", len(v) | 1 << 31)) + n + v
    return out


def run_fastcgi(path, site, query):
    """(bytes of STDOUT, seconds) of one FastCGI request."""
    params = cgi_env(site, query)
    del params["TRVK_RUNTIME_DIR"], params["TRVK_DUMP_DIR"]
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(path)
    began = time.monotonic()
    sock.sendall(record(1, 1, struct.pack(">HB5x", 1, 0)) + record(4, 1, pairs(params)) +
                 record(4, 1, b"") + record(5, 1, b""))
    total, pending, ended = 0, b"", False
    buffer = bytearray(1 << 20)
    while not ended:
        n = sock.recv_into(buffer)
        if n == 0:
            break
        pending += buffer[:n]
        while len(pending) >= 8:
            _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", pending[:8])
            if len(pending) < 8 + length + padding:
                break
            if kind == 6:
                total += length
            elif kind == 3:
                ended = True
            pending = pending[8 + length + padding:]
    sock.close()
    return total, time.monotonic() - began


def one(args, mode, answer):
    site = Site(args.app)
    query = "mb=%d&mode=%s" % (args.mb, answer)
    try:
        if mode == "cgi":
            run_cgi(args.trvk, site, "mb=1&mode=%s" % answer)  # launched and warm
            total, seconds, trvk_peak = run_cgi(args.trvk, site, query)
        else:
            listen = os.path.join(site.top, "fcgi.sock")
            server = subprocess.Popen([args.trvk, "--listen", "unix:" + listen],
                                      env={"TRVK_RUNTIME_DIR": site.runtime, "PATH": "/usr/bin:/bin",
                                           "TRVK_DUMP_DIR": os.path.join(site.top, "dump")})
            while not os.path.exists(listen):
                time.sleep(0.01)
            run_fastcgi(listen, site, "mb=1&mode=%s" % answer)
            total, seconds = run_fastcgi(listen, site, query)
            trvk_peak = peak_kib(server.pid)
            server.terminate()
            server.wait()
        [app] = app_pids(site.runtime)
        return total, seconds, trvk_peak, peak_kib(app)
    finally:
        site.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trvk", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--mb", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print("%-8s %-7s %10s %9s %12s %12s" % ("mode", "answer", "MB", "MB/s", "trvk peak", "app peak"))
    for mode in ("cgi", "fastcgi"):
        for answer in ("whole", "stream"):
            best = None
            for _ in range(args.runs):
                total, seconds, trvk_peak, app_peak = one(args, mode, answer)
                if best is None or seconds < best[1]:
                    best = (total, seconds, trvk_peak, app_peak)
            total, seconds, trvk_peak, app_peak = best
            print("%-8s %-7s %10.1f %9.0f %9.1f MiB %9.1f MiB" % (
                mode, answer, total / 1e6, total / 1e6 / seconds, trvk_peak / 1024,
                app_peak / 1024))


if __name__ == "__main__":
    main()
