#!/usr/bin/python3
# The Python hello page behind trvk for bench/nginx_processes.sh: the same
# fixed three-byte text as bench/hello_wsgi.py, wrapped by trvk, on the SDK
# with @PROCESSES@ processes. The script puts the SDK's folder in place of
# the marker below.
import sys

sys.path.insert(0, "@SDK@")
from trvk import run, wrapped

BODY = b"ok\n"


def handle(request):
    return wrapped(BODY)


run(handle, processes=@PROCESSES@)
