#!/bin/sh
# Registry scale: the per-request time of trvk reaching a resident
# application while the registry holds one entry (the application) and while
# it holds 1000 further live applications registered before it, so that the
# search walks past all of them. Prints both medians and their ratio.
#   bench/registry.sh [CROWD] [ROUNDS]
set -eu
. "$(dirname "$0")/common.sh"
CROWD=${1:-1000}
ROUNDS=${2:-300}
trap bench_cleanup EXIT
bench_setup
write_env "$WORK/env" 2048 GET

run() {
  "$BIN/pairs" -n "$ROUNDS" -w 30 -e "$WORK/env" -- "$FLOOR" \; "$TRVK" | tail -1
}

"$BIN/pairs" -n 1 -w 0 -e "$WORK/env" -- "$TRVK" >/dev/null
echo "registry of 1:"
one=$(run); echo "$one"
kill "$(sed -n 's/^pid //p' "$TRVK_RUNTIME_DIR"/apps/*.reg)"
sleep 0.2

# The crowd first, so that it holds the lower serial numbers.
setsid "$BIN/registry_crowd" "$CROWD" "$WORK/crowd" >"$WORK/crowd.out" 2>&1 </dev/null &
echo $! >>"$WORK/pids"
while ! grep -q . "$WORK/crowd.out" 2>/dev/null; do sleep 0.1; done
cat "$WORK/crowd.out"
"$BIN/pairs" -n 1 -w 0 -e "$WORK/env" -- "$TRVK" >/dev/null
echo "registry of $((CROWD + 1)), the application last:"
many=$(run); echo "$many"
echo "$one $many" | awk '{ printf "ratio (median time, many / one): %.3f; vs floor %.3f / %.3f\n", $8 / $2, $9, $3 }'
