#!/usr/bin/python3
# The application of the stream tests: it answers in parts, as the query
# asks, and counts the streams whose client went away before their end.
import os
import sys
import threading
import time

sys.path[:0] = [
    os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "Resources", "python"),
    "/usr/local/lib/trvk/python",
]
from trvk import run
from trvk.stream import Stream, event_stream, sse_comment, sse_event

closed = 0
lock = threading.Lock()


def ticks(count, gap):
    for i in range(count):
        if i:
            time.sleep(gap)
        yield "tick %d\n" % i


def forever(gap):
    global closed
    try:
        i = 0
        while True:
            yield "tick %d\n" % i
            i += 1
            time.sleep(gap)
    except GeneratorExit:
        with lock:
            closed += 1
        raise


def failing():
    yield "one\n"
    yield "two\n"
    raise RuntimeError("half-way")


def clock(count, gap):
    for i in range(count):
        if i:
            time.sleep(gap)
        yield sse_event(time.strftime("%H:%M:%S"), event="tick", id=i)
        yield sse_comment("ping")


def handle(request):
    mode = request.query_args.get("mode", "")
    count = int(request.query_args.get("n", "5"))
    gap = float(request.query_args.get("gap", "0.05"))
    if mode == "ticks":
        return ticks(count, gap)
    if mode == "plain":
        return Stream(ticks(count, gap), content_type="text/plain")
    if mode == "forever":
        return Stream(forever(gap), content_type="text/plain")
    if mode == "fail":
        return Stream(failing(), content_type="text/plain")
    if mode == "clock":
        return event_stream(clock(count, gap))
    if mode == "bytes":
        return Stream((b"x" * 65536 for _ in range(count)), content_type="application/octet-stream")
    if mode == "closed":
        return "%d" % closed
    return "plain answer"


run(handle, streams=True, workers=int(os.environ.get("STREAM_WORKERS", "1")))
