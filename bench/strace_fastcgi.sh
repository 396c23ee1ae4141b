#!/bin/sh
# System calls per request of the trvk FastCGI responder and of the benchmark
# application behind it, under nginx and wrk as bench/nginx_fastcgi.sh runs
# them: strace -c -f on each for a few seconds of the responder's wrk run,
# divided by the requests answered meanwhile (the application's sendmsg
# calls: one reply each). strace slows both, so the counts are the figures
# here, not the time.
#   bench/strace_fastcgi.sh [CONNECTIONS] [PORT]
set -eu
CONNECTIONS=${1:-16}
PORT=${2:-18191}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/trvk-strace-XXXXXX)
export WORK
# One round: the warm-up (a second per stack), then the responder's run.
"$HERE/nginx_fastcgi.sh" 1 12 "$CONNECTIONS" "$PORT" >"$WORK.bench" 2>&1 &
bench=$!
until ls "$WORK"/runtime/apps/*.reg >/dev/null 2>&1 && [ -s "$WORK/pids" ]; do sleep 0.2; done
# Past the warm-up, inside the responder's run.
sleep 7
trvk=$(head -n 1 "$WORK/pids")
app=$(sed -n 's/^pid //p' "$WORK"/runtime/apps/*.reg | head -n 1)
strace -c -f -p "$trvk" -o "$WORK.trvk" 2>/dev/null &
s1=$!
strace -c -f -p "$app" -o "$WORK.app" 2>/dev/null &
s2=$!
sleep 3
kill -INT "$s1" "$s2"
wait "$s1" "$s2" 2>/dev/null || true
wait "$bench" || true
requests=$(awk '$NF == "sendmsg" { print $4 }' "$WORK.app")
for side in trvk app; do
  echo "$side: $(awk -v n="$requests" '$NF == "total" { printf "%.1f", $4 / n }' "$WORK.$side") calls per request"
  awk -v n="$requests" 'NR > 2 && $1 !~ /^-/ && $NF != "total" {
      calls = ($4 ~ /^[0-9]+$/) ? $4 : 0
      if (calls / n >= 0.05) printf "  %-16s %6.2f\n", $NF, calls / n }' "$WORK.$side"
done
echo "($requests requests traced)"
rm -rf "$WORK" "$WORK.bench" "$WORK.trvk" "$WORK.app"
