# slow.py, slow.acgi for Flask: a page that takes its time, answered by
# eight threads at once: gunicorn --threads 8 slow:app
#   GET /?seconds=N (from 0 to 10, 1 by default)
import time

from flask import Flask, abort, request

app = Flask(__name__)


@app.get("/")
def slow():
    try:
        seconds = max(0.0, min(float(request.args.get("seconds", "1")), 10.0))
    except ValueError:
        abort(400, "seconds is a number")
    time.sleep(seconds)
    return "<p>Answered after %.1f s.</p>" % seconds
