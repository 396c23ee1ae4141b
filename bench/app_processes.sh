#!/bin/sh
# The application side alone, with one process and with four: trvk records
# the event frame of a GET to each application (bench/event_frame.cpp, which
# launches it as trvk does), then bench/kept_load.c keeps CONNECTIONS
# connections to its socket and sends that frame back to back, with no
# responder and no web server in the way. The applications are the Python
# hello page on the SDK (bench/python_hello_app.py) and the C++ benchmark
# application (bench/body_app.cpp). Prints requests/s per round, the
# medians, and the CPU the application's processes used per request.
#   bench/app_processes.sh [ROUNDS] [SECONDS] [CONNECTIONS]
set -eu
. "$(dirname "$0")/common.sh"
ROUNDS=${1:-5}
SECONDS_RUN=${2:-3}
CONNECTIONS=${3:-16}
trap bench_cleanup EXIT
bench_setup
for n in 1 4; do
  sed "s|@SDK@|$ROOT/sdk/python|; s|@PROCESSES@|$n|" "$ROOT/bench/python_hello_app.py" \
    >"$WORK/docs/Hello$n.acgi"
  chmod 755 "$WORK/docs/Hello$n.acgi"
  cp "$BIN/body_app" "$WORK/docs/Body$n.acgi"
  echo "$n" >"$WORK/docs/Body$n.acgi.processes"
done
write_env "$WORK/env" 1024 GET
apps="Hello1 Hello4 Body1 Body4"
for app in $apps; do
  sed "s|Body.acgi|$app.acgi|g" "$WORK/env" >"$WORK/env.$app"
  { tr '\n' '\0' <"$WORK/env.$app"; printf '%s\0' "$BIN/event_frame" "$WORK/frame.$app"; } |
    xargs -0 env -i >"$WORK/socket.$app"
done
ticks() {
  for pid in "$@"; do
    awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0
  done | awk '{ s += $1 } END { print s }'
}
registered() {
  grep -l "^bundle $WORK/docs/$1.acgi\$" "$TRVK_RUNTIME_DIR"/apps/*.reg | head -1 |
    xargs sed -n 's/^pid //p'
}
: >"$WORK/rounds"
for app in $apps; do "$BIN/kept_load" "$(cat "$WORK/socket.$app")" "$WORK/frame.$app" "$CONNECTIONS" 1 >/dev/null; done
round=1
while [ "$round" -le "$ROUNDS" ]; do
  for app in $apps; do
    pid=$(registered "$app")
    pids="$pid $(pgrep -P "$pid" || true)"
    before=$(ticks $pids)
    rps=$("$BIN/kept_load" "$(cat "$WORK/socket.$app")" "$WORK/frame.$app" "$CONNECTIONS" "$SECONDS_RUN")
    after=$(ticks $pids)
    cpu=$(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v r="$rps" -v s="$SECONDS_RUN" \
      'BEGIN { printf "%.1f", t * 1e6 / hz / (r * s) }')
    echo "round $round: $app: $rps requests/s, $cpu us CPU a request"
    echo "$app $rps $cpu" >>"$WORK/rounds"
  done
  round=$((round + 1))
done
echo
for app in $apps; do
  awk -v a="$app" '$1 == a { print $2, $3 }' "$WORK/rounds" | sort -n |
    awk -v a="$app" '{ r[NR] = $1; c[NR] = $2 } END { m = int((NR + 1) / 2);
      printf "%-8s median %8d requests/s, %5.1f us CPU a request\n", a, r[m], c[m] }'
done

# With STRACE=1: the system calls the application's processes make per
# request on a kept connection (strace -f -c on each of them for one
# kept_load run; strace slows them, the counts are the figure).
if [ "${STRACE:-0}" = 1 ]; then
  for app in $apps; do
    pid=$(registered "$app")
    tracers=""
    for p in $pid $(pgrep -P "$pid" || true); do
      strace -f -c -p "$p" -o "$WORK/strace.$app.$p" &
      tracers="$tracers $!"
    done
    sleep 0.5
    rps=$("$BIN/kept_load" "$(cat "$WORK/socket.$app")" "$WORK/frame.$app" "$CONNECTIONS" "$SECONDS_RUN")
    # shellcheck disable=SC2086
    kill -INT $tracers
    wait $tracers 2>/dev/null || true
    cat "$WORK"/strace."$app".* | awk -v n="$(awk -v r="$rps" -v s="$SECONDS_RUN" 'BEGIN { print r * s }')" -v app="$app" '
      $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] += $4; sum += $4 }
      END {
        printf "%s: %d requests, %.2f system calls per request\n", app, n, sum / n
        for (c in calls) if (calls[c] / n >= 0.01) printf "  %-16s %5.2f\n", c, calls[c] / n
      }'
  done
fi
