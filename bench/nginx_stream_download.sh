#!/bin/sh
# A large generated download through nginx to the FastCGI responder:
# SIZE_MB (default 500) MiB from the benchmark application Download.acgi
# (bench/stream_app.cpp), read by curl, two ways in turns:
#   - streamed, in parts of 64 KiB (mode=stream), which nginx passes on as
#     they come (the SDK's X-Accel-Buffering: no);
#   - the same bytes as one reply (mode=whole), as an application answers
#     without streams.
# Prints each round's times, the medians and rates, and the peak resident
# set (VmHWM) of trvk and of the application after the streamed rounds
# (before any whole answer ran) and after the whole ones.
#   bench/nginx_stream_download.sh [SIZE_MB] [ROUNDS] [PORT]
set -eu
. "$(dirname "$0")/common.sh"
SIZE_MB=${1:-500}
ROUNDS=${2:-3}
PORT=${3:-18391}
trap bench_cleanup EXIT
bench_setup
cp "$BIN/stream_app" "$WORK/docs/Download.acgi"
for dir in body fastcgi proxy uwsgi scgi; do mkdir -p "$WORK/nginx/$dir"; done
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
url="http://127.0.0.1:$PORT/Download.acgi"
tries=0
until curl -fsS -o /dev/null "$url?mb=1&mode=stream" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -gt 100 ] && { cat "$WORK/nginx.err" "$WORK/trvk.err"; exit 1; }
  sleep 0.1
done
bytes=$((SIZE_MB * 1048576))
get() {
  curl -fsS -o /dev/null -w '%{time_total} %{size_download}\n' "$url?mb=$SIZE_MB&mode=$1"
}
peaks() {
  trvk=$(head -n 1 "$WORK/pids")
  app=$(sed -n 's/^pid //p' "$TRVK_RUNTIME_DIR"/apps/*.reg | head -n 1)
  printf '%s: trvk peak %s KiB, application peak %s KiB\n' "$1" \
    "$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$trvk/status")" \
    "$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$app/status")"
}
median() {
  sort -n | awk -v b="$bytes" -v name="$1" '{ v[NR] = $1 } END {
    m = v[int((NR + 1) / 2)]; printf "%-10s median %.3f s: %5.0f MB/s\n", name, m, b / m / 1e6 }'
}
: >"$WORK/stream" 
round=1
while [ "$round" -le "$ROUNDS" ]; do
  set -- $(get stream)
  [ "$2" = "$bytes" ] || { echo "streamed: $2 bytes, not $bytes" >&2; exit 1; }
  echo "round $round: streamed $1 s"
  echo "$1" >>"$WORK/stream"
  round=$((round + 1))
done
peaks "after the streamed rounds"
: >"$WORK/whole"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  set -- $(get whole)
  [ "$2" = "$bytes" ] || { echo "whole: $2 bytes, not $bytes" >&2; exit 1; }
  echo "round $round: one reply $1 s"
  echo "$1" >>"$WORK/whole"
  round=$((round + 1))
done
peaks "after the whole rounds"
median streamed <"$WORK/stream"
median "one reply" <"$WORK/whole"
