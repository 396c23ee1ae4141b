#!/usr/bin/python3
"""The least a resident Python application behind trvk can do per request,
for bench/python_bench.py: registered by the SDK as any application is, then
a loop of bare calls (epoll, accept, the peer check, one recv, one send of a
reply built from fixed bytes, the wait for the peer to close) with no
decoding beyond the two ids the reply must carry, and no checks of what
arrives. It shows what the interpreter and the system calls cost alone;
it is no application to copy (it trusts its input)."""

import os
import select
import socket
import struct
import sys

sys.path.insert(0, "/usr/local/lib/trvk/python")  # the bench puts its own SDK here
from trvk import registry  # noqa: E402
from trvk.codes import noErr  # noqa: E402
from trvk.loop import listen_at  # noqa: E402

PAGE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        b"<!DOCTYPE html>\n<html><body><h1>Hello</h1><p>You are bench.</p></body></html>\n")
BODY = struct.pack(">4s4sI", b"----", b"TEXT", len(PAGE)) + PAGE
HEAD = struct.Struct(">4sHHI4s4shiI")


def main():
    reg = registry.Registration()
    bundle = registry.choose_bundle_path(None, os.path.realpath(__file__))
    if reg.reserve(bundle)[0] != noErr:
        return 1
    err, listener = listen_at(reg.socket_path)
    if err != noErr or reg.publish() != noErr:
        return 1
    poll = select.epoll()
    lfd = listener.fileno()
    poll.register(lfd, select.EPOLLIN)
    buf = bytearray(65536)
    uid = os.geteuid()
    socks = {}
    try:
        while True:
            for fd, _ in poll.poll():
                if fd == lfd:
                    cfd, _ = listener._accept()
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM, 0, cfd)
                    if struct.unpack("iII", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                         12))[1] != uid:
                        s.close()
                        continue
                    socks[cfd] = s
                    s.setblocking(False)
                    poll.register(cfd, select.EPOLLIN)
                    fd = cfd
                s = socks[fd]
                try:
                    n = s.recv_into(buf)
                except BlockingIOError:
                    continue
                if n < 30:
                    poll.unregister(fd)
                    del socks[fd]
                    s.close()
                    continue
                return_id, transaction_id = struct.unpack_from(">hi", buf, 20)
                s.send(HEAD.pack(b"TRVK", 1, 2, 18 + len(BODY), b"aevt", b"ansr", return_id,
                                 transaction_id, 1) + BODY)
    finally:
        reg.withdraw()


if __name__ == "__main__":
    sys.exit(main())
