#!/bin/sh
# Under lighttpd with wrk on loopback: requests per second of trvk reaching a
# resident application, against the static floor program served as CGI by the
# same server. trvk is configured with deploy/lighttpd/trvk.conf, as a site
# would use it.
#   bench/lighttpd.sh [SECONDS] [CONNECTIONS] [PORT] [PAIRS]
# PAIRS (default 5) pairs of runs, the floor first in odd pairs and trvk
# first in even ones, so that a drift of the machine's load favours neither;
# prints each pair and the median ratio.
set -eu
. "$(dirname "$0")/common.sh"
SECONDS_RUN=${1:-3}
CONNECTIONS=${2:-8}
PORT=${3:-18089}
PAIRS=${4:-5}
trap bench_cleanup EXIT
bench_setup
mkdir -p "$WORK/lib"
install -m 755 "$TRVK" "$WORK/lib/trvk"
ln -s "$WORK/lib" "$WORK/docs/.trvk-bin"
install -m 755 "$FLOOR" "$WORK/docs/floor.cgi"
cat >"$WORK/lighttpd.conf" <<CONF
server.document-root = "$WORK/docs"
server.bind = "127.0.0.1"
server.port = $PORT
server.errorlog = "$WORK/lighttpd.err"
server.pid-file = "$WORK/lighttpd.pid"
server.max-connections = 1024
server.modules += ("mod_setenv")
# set-: it takes precedence over the folder deploy/lighttpd/trvk.conf adds.
setenv.set-environment = ("TRVK_RUNTIME_DIR" => "$TRVK_RUNTIME_DIR")
include "$ROOT/deploy/lighttpd/trvk.conf"
\$HTTP["url"] =~ "^/floor\.cgi\$" { cgi.assign = ("" => "") }
CONF
lighttpd -D -f "$WORK/lighttpd.conf" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
base="http://127.0.0.1:$PORT"
tries=0
until curl -fsS "$base/floor.cgi" >/dev/null 2>&1; do
  tries=$((tries + 1)); [ "$tries" -gt 50 ] && { cat "$WORK/lighttpd.err"; exit 1; }
  sleep 0.1
done
# The first request launches the application; the rest reuse it.
curl -fsS "$base/Body.acgi?noReopen" | head -c 200; echo

rps() { wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_RUN}s" "$1" | awk '/Requests\/sec/ { print $2 }'; }
ratios=""
for pair in $(seq "$PAIRS"); do
  if [ $((pair % 2)) -eq 1 ]; then
    floor=$(rps "$base/floor.cgi")
    trvk=$(rps "$base/Body.acgi?noReopen")
  else
    trvk=$(rps "$base/Body.acgi?noReopen")
    floor=$(rps "$base/floor.cgi")
  fi
  ratio=$(echo "$floor $trvk" | awk '{ printf "%.3f", $2 / $1 }')
  echo "pair $pair: floor CGI $floor requests/s, trvk $trvk requests/s, ratio $ratio"
  ratios="$ratios $ratio"
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{ r[NR] = $1 } END { print "median ratio trvk / floor: " r[int((NR + 1) / 2)] }'
