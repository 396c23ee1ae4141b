#!/bin/sh
# Large bodies: a POST of SIZE_MB (default 100) MiB through trvk to an
# application that answers with the body, and the whole answer read back.
# Prints the median wall time, the throughput (body bytes per second, end to
# end: read by trvk, sent, echoed, received, written out) and trvk's peak
# resident set against the body size, and the application's (its VmHWM
# after the rounds: the most it held at any moment of them).
#   bench/large_body.sh [SIZE_MB] [ROUNDS]
# BODY_APP=bench/python_body_app.py measures the Python SDK instead.
set -eu
. "$(dirname "$0")/common.sh"
SIZE_MB=${1:-100}
ROUNDS=${2:-7}
trap bench_cleanup EXIT
bench_setup
bytes=$((SIZE_MB * 1048576))
head -c "$bytes" /dev/urandom | base64 -w 76 | head -c "$bytes" >"$WORK/body"
write_env "$WORK/env" 2048 POST "CONTENT_LENGTH=$bytes" "CONTENT_TYPE=application/octet-stream"
sed -i 's/^QUERY_STRING=.*/QUERY_STRING=/' "$WORK/env"
# POST takes its form arguments from the body; the path alone (".acgi") keeps
# one instance, launched by the first request.
"$BIN/pairs" -n 1 -w 0 -e "$WORK/env" -i "$WORK/body" -- "$TRVK" >/dev/null
# Beside it, the floor of passing the body out of band on this machine
# (bench/body_floor.c: into a memory file and out again by the kernel, no
# application), in turns with trvk.
install -m 755 "$BIN/body_floor" "$WORK/bin/body_floor"
"$BIN/pairs" -n "$ROUNDS" -w 1 -e "$WORK/env" -i "$WORK/body" -- "$TRVK" \; \
  "$WORK/bin/body_floor" | tee "$WORK/out"
awk -v b="$bytes" 'NR == 2 {
  printf "throughput: %.2f GB/s (%d bytes in %.1f ms)\n", b / ($2 / 1e6) / 1e9, b, $2 / 1e3
  printf "peak memory: %d KiB = %.2f x the body\n", $6, $6 * 1024 / b
}
NR == 3 {
  printf "floor (body_floor): %.2f GB/s (%.1f ms); trvk takes %.2f x its time\n",
    b / ($2 / 1e6) / 1e9, $2 / 1e3, 1 / $3
}' "$WORK/out"
for reg in "$TRVK_RUNTIME_DIR"/apps/*.reg; do
  pid=$(sed -n 's/^pid //p' "$reg")
  hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
  awk -v k="$hwm" -v b="$bytes" 'BEGIN { printf "application peak memory: %d KiB = %.2f x the body\n", k, k * 1024 / b }'
done
