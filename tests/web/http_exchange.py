"""One request on a connection of its own, read to the end: the response as
the client sees it, and whatever the server sent behind it."""

import http.client
import io
import json
import socket
import time

# No request of the tests waits on an application for long; a response that
# has not ended by then hangs (for instance on a pipe that an application
# still holds open).
EXCHANGE_DEADLINE_S = 120


class _Stream(io.BytesIO):
    # http.client closes the stream once it has read the body; what follows
    # the body must stay readable.
    def close(self):
        pass


class _ReplaySocket:
    def __init__(self, raw):
        self.stream = _Stream(raw)

    def makefile(self, *args, **kwargs):
        return self.stream


class Exchange:
    def __init__(self, status, headers, body, trailing):
        self.status = status
        self.headers = headers   # http.client.HTTPMessage
        self.body = body
        self.trailing = trailing  # bytes behind the response, before the close

    def header(self, name):
        return self.headers.get(name, "")

    def echo(self):
        """The echo application's picture of the event, or None."""
        try:
            event = json.loads(self.body.decode("utf-8"))
        except ValueError:
            return None
        if not isinstance(event, dict) or "params" not in event:
            return None
        return Echo(event)


class Echo:
    """The event as the echo application saw it. Its JSON strings hold one
    character U+0000 to U+00FF per byte."""

    def __init__(self, event):
        self.event_class = event.get("class", "")
        self.event_id = event.get("id", "")
        self.pid = int(event.get("pid", 0))
        self.params = [(k, t, v.encode("latin-1")) for k, t, v in event["params"]]

    def value(self, keyword):
        for k, _, v in self.params:
            if k == keyword:
                return v
        return None


CHUNK_BYTES = 8 << 10


def exchange(port, method, target, body=None, headers=None, deadline_s=EXCHANGE_DEADLINE_S,
             chunked=False):
    """Sends one request with Connection: close and reads until the server
    closes the connection. With chunked, the body goes in chunks of
    CHUNK_BYTES without a Content-Length, as an upload of unknown length."""
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % port,
             "Connection: close", "User-Agent: trvk-web-tests"]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    if chunked:
        lines.append("Transfer-Encoding: chunked")
        sent = b"".join(b"%x\r\n%s\r\n" % (len(body[at:at + CHUNK_BYTES]), body[at:at + CHUNK_BYTES])
                        for at in range(0, len(body), CHUNK_BYTES)) + b"0\r\n\r\n"
    else:
        if body is not None:
            lines.append("Content-Length: %d" % len(body))
        sent = body or b""
    request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + sent

    with socket.create_connection(("127.0.0.1", port), timeout=deadline_s) as s:
        s.sendall(request)
        return read_response(s, method, deadline_s, target)


def read_response(s, method, deadline_s=EXCHANGE_DEADLINE_S, target=""):
    """Reads the response on socket s until the server closes it."""
    deadline = time.monotonic() + deadline_s
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("%s %s: the response did not end" % (method, target))
        s.settimeout(left)
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
    return parse(b"".join(chunks), method)


def parse(raw, method="GET"):
    replay = _ReplaySocket(raw)
    response = http.client.HTTPResponse(replay, method=method)
    response.begin()
    body = response.read()
    return Exchange(response.status, response.headers, body, replay.stream.read())
