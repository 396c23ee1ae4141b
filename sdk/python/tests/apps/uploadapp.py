#!/usr/bin/python3
# The application of the upload tests: it answers every request with the
# length and SHA-256 of its body, and lets the requests still arriving hold
# 8 MiB together, so that a few uploads of some tens of megabytes show the
# frame budget at work.
import hashlib
import os
import sys

sys.path[:0] = [
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "Resources", "python"),
    "/usr/local/lib/trvk/python",
]
from trvk import run


def handle(request):
    return "%d %s" % (len(request.body), hashlib.sha256(request.body).hexdigest())


run(handle, frame_buffer_budget=8 << 20)
