"""The application's log: its standard error, which trvk's launcher
appends to logs/<name>.log in the runtime folder."""

import sys
import time
import warnings


def _log_time():
    """The time a log line is written: "2025-12-18 20:10:05.123 UTC"."""
    now = time.time()
    return "%s.%03d UTC" % (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(now)),
                            int(now * 1000) % 1000)


def write_log(text):
    """Writes text to the application's log, its standard error (which trvk's
    launcher appends to logs/<name>.log in the runtime folder), every line
    behind the time in UTC, in one write so that writers do not mix."""
    stamp = _log_time()
    lines = str(text)
    if lines.endswith("\n"):
        lines = lines[:-1]
    sys.stderr.write("".join("%s %s\n" % (stamp, line) for line in lines.split("\n")))
    sys.stderr.flush()



def log(text):
    """Deprecated: write_log (this name goes in the next release)."""
    warnings.warn("trvk.app.log is deprecated; use trvk.write_log", DeprecationWarning,
                  stacklevel=2)
    write_log(text)
