#!/usr/bin/python3
# The application the end-to-end tests drive. The query's "mode" chooses the
# answer:
#   text (default)  "pid <pid> served <n>" as a page (a str: text/html)
#   wrapped         the same text alone, which trvk wraps in its header block
#   lookalike       a page whose text reads like a redirect of its own
#   relay           a complete response: 201, X-Test: yes, body "relayed"
#   echo            the request body back, unchanged, in a complete response
#   fields          the request's fields as JSON, in a complete response
#   raise           the handler raises
#   none            no result
#   stay            as text, and stays even when started as a new instance
#   bodyinfo        the body's Python type, size and SHA-256 as JSON
#   big             n bytes (the query's n) of a known pattern, wrapped
# Installed under a name that starts with "Own", it is served only through
# its own path (own_path_only).
import hashlib
import json
import os
import sys
import urllib.parse

sys.path[:0] = [
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "Resources", "python"),
    "/usr/local/lib/trvk/python",
]
from trvk import Response, run, wrapped

served = 0


def pattern(n):
    """n bytes that differ from one 4 KiB page to the next."""
    return b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(n // 32 + 1))[:n]


def handle(request):
    global served
    served += 1
    mode = urllib.parse.parse_qs(request.query).get("mode", ["text"])[0]
    if mode == "relay":
        return Response("relayed", status=201, headers={"X-Test": "yes"})
    if mode == "echo":
        return Response(request.body, headers={"Content-Type": "application/octet-stream"})
    if mode == "fields":
        fields = {name: getattr(request, name) for name in (
            "method", "query", "content_type", "server_name", "server_port", "remote_address",
            "client_address", "user_agent", "path_info", "document_root", "version")}
        fields["environ"] = dict(request.environ)
        fields["environment"] = request.environment
        fields["body_size"] = len(request.body)
        return Response(json.dumps(fields), headers={"Content-Type": "application/json"})
    if mode == "bodyinfo":
        body = request.body
        return Response(json.dumps({"type": type(body).__name__, "size": len(body),
                                    "sha256": hashlib.sha256(body).hexdigest()}),
                        headers={"Content-Type": "application/json"})
    if mode == "big":
        n = int(urllib.parse.parse_qs(request.query)["n"][0])
        return wrapped(pattern(n))
    if mode == "raise":
        raise RuntimeError("mode=raise asked for it")
    if mode == "none":
        return None
    if mode == "lookalike":
        return "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nnot a redirect"
    if mode == "stay":
        request.application.stay_resident()
    if mode == "wrapped":
        return wrapped("pid %d served %d" % (os.getpid(), served))
    return "pid %d served %d" % (os.getpid(), served)


run(handle, own_path_only=os.path.basename(__file__).startswith("Own"))
