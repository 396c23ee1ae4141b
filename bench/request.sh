#!/bin/sh
# Per-request wall time: trvk against a resident application, next to the
# floor of any CGI program (a static C program writing a fixed response),
# the floor of trvk's design (bench/bridge.c: trvk's own event frame for this
# request, replayed to the same application with nothing else done) and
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
# The frame trvk sends for this request, made in the same environment.
socket=$({ tr '\n' '\0' <"$WORK/env"; printf '%s\0' "$BIN/event_frame" "$WORK/frame"; } |
  xargs -0 env -i)
install -m 755 "$BIN/bridge" "$WORK/bin/bridge"

"$BIN/pairs" -n "$ROUNDS" -w 30 -e "$WORK/env" -- \
  "$FLOOR" \; "$WORK/bin/bridge" "$socket" "$WORK/frame" \; "$TRVK" \; \
  /usr/bin/cgi-fcgi -bind -connect "$WORK/fcgi.sock"
