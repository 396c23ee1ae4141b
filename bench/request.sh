#!/bin/sh
# Per-request wall time: trvk against a resident application, next to the
# floor of any CGI program (a static C program writing a fixed response) and
# cgi-fcgi bridging to a resident libfcgi application. Runs them in turn,
# round after round, with a 2 KB CGI environment; prints medians and the
# median per-round ratio to the floor.
#   bench/request.sh [ROUNDS]
set -eu
. "$(dirname "$0")/common.sh"
ROUNDS=${1:-400}
trap bench_cleanup EXIT
bench_setup
write_env "$WORK/env" 2048 GET
echo "environment: $(wc -c <"$WORK/env") bytes, $(wc -l <"$WORK/env") variables"

setsid "$BIN/fcgi_app" "$WORK/fcgi.sock" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
# Launch the resident application once; every measured request reuses it.
"$BIN/pairs" -n 1 -w 0 -e "$WORK/env" -- "$TRVK" >/dev/null
while [ ! -S "$WORK/fcgi.sock" ]; do sleep 0.05; done

"$BIN/pairs" -n "$ROUNDS" -w 30 -e "$WORK/env" -- \
  "$FLOOR" \; "$TRVK" \; /usr/bin/cgi-fcgi -bind -connect "$WORK/fcgi.sock"
