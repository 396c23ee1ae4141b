#!/bin/sh
# A large POST through nginx to the resident trvk FastCGI responder: SIZE_MB
# (default 100) MiB of base64 text with curl to nginx, which buffers it and
# relays it over fastcgi_pass to trvk, which hands it to the benchmark
# application Body.acgi (bench/body_app.cpp), which answers with the body
# itself; curl reads the whole answer back. Prints each round's wall time,
# the median, the rate (body bytes over the median time, one way's bytes
# for a round trip of both) and trvk's peak resident set (VmHWM after the
# rounds) against the body.
#   bench/nginx_large_body.sh [SIZE_MB] [ROUNDS] [PORT]
set -eu
. "$(dirname "$0")/common.sh"
SIZE_MB=${1:-100}
ROUNDS=${2:-5}
PORT=${3:-18291}
trap bench_cleanup EXIT
bench_setup
for dir in body fastcgi proxy uwsgi scgi; do mkdir -p "$WORK/nginx/$dir"; done
bytes=$((SIZE_MB * 1048576))
head -c "$bytes" /dev/urandom | base64 -w 76 | head -c "$bytes" >"$WORK/body"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root root;"
cat >"$WORK/nginx.conf" <<CONF
daemon off;
$user_line
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/body;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  proxy_temp_path $WORK/nginx/proxy;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/docs;
    location ~ \.acgi {
      include /etc/nginx/fastcgi_params;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param PATH_TRANSLATED \$document_root\$uri;
      fastcgi_read_timeout 310s;
      fastcgi_pass unix:$WORK/trvk.sock;
    }
  }
}
CONF
setsid "$TRVK" --listen "unix:$WORK/trvk.sock" </dev/null >"$WORK/trvk.err" 2>&1 &
echo $! >>"$WORK/pids"
setsid nginx -c "$WORK/nginx.conf" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
url="http://127.0.0.1:$PORT/Body.acgi"
tries=0
until curl -fsS "$url" >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -gt 100 ] && { cat "$WORK/nginx.err" "$WORK/trvk.err"; exit 1; }
  sleep 0.1
done
post() {
  curl -fsS -o "$WORK/answer" -w '%{time_total}\n' -H 'Content-Type: application/octet-stream' \
    --data-binary "@$WORK/body" "$url"
}
post >/dev/null  # the warm-up: the application launched, the files cached
cmp -s "$WORK/answer" "$WORK/body" || { echo "the answer is not the body" >&2; exit 1; }
: >"$WORK/times"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  t=$(post)
  echo "round $round: $t s"
  echo "$t" >>"$WORK/times"
  round=$((round + 1))
done
trvk=$(head -n 1 "$WORK/pids")
hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$trvk/status")
sort -n "$WORK/times" | awk -v b="$bytes" -v k="$hwm" '{ v[NR] = $1 } END {
  m = v[int((NR + 1) / 2)]
  printf "median %.3f s: %.0f MB/s of body (%d bytes up and back)\n", m, b / m / 1e6, b
  printf "trvk peak memory: %d KiB = body + %.1f MiB\n", k, (k * 1024 - b) / 1048576
}'
