#!/usr/bin/python3
# The large-body benchmark's application in Python: answers each request with
# its body, wrapped by trvk. bench/common.sh puts the SDK's folder in place of
# the marker below when BODY_APP names this file.
import sys

sys.path.insert(0, "@SDK@")
from trvk import run, wrapped


def handle(request):
    return wrapped(request.body)


run(handle)
