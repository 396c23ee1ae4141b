#!/bin/sh
# A large POST through nginx to a FastCGI responder: SIZE_MB (default 100)
# MiB of base64 text with curl to nginx, which buffers it and relays it over
# fastcgi_pass, three ways in turns:
#   - trvk, to the benchmark application Body.acgi (bench/body_app.cpp)
#     at Body.acgi/length, which answers with the body's length: the upload;
#   - the same at Body.acgi, which answers with the body itself, read back
#     whole by curl: the upload and the answer;
#   - the libfcgi application (bench/fcgi_app.c), which reads the body in
#     8 KiB pieces and answers with its length.
# Prints each round's wall times, the medians, the rate (body bytes over the
# median time, once for a round trip too) and trvk's peak resident set
# (VmHWM after the rounds) against the body.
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
  server {
    listen 127.0.0.1:$((PORT + 1));
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_pass unix:$WORK/fcgi_app.sock;
    }
  }
}
CONF
setsid "$TRVK" --listen "unix:$WORK/trvk.sock" </dev/null >"$WORK/trvk.err" 2>&1 &
echo $! >>"$WORK/pids"
setsid "$BIN/fcgi_app" "$WORK/fcgi_app.sock" </dev/null >"$WORK/fcgi_app.err" 2>&1 &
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
    --data-binary "@$WORK/body" "$1"
}
until curl -fsS "http://127.0.0.1:$((PORT + 1))/" >/dev/null 2>&1; do sleep 0.1; done
# The warm-up: the application launched, the files cached, the answers checked.
post "$url" >/dev/null
cmp -s "$WORK/answer" "$WORK/body" || { echo "the answer is not the body" >&2; exit 1; }
post "$url/length" >/dev/null
[ "$(tail -c 20 "$WORK/answer" | tr -dc 0-9)" = "$bytes" ] || { echo "trvk: not the length" >&2; exit 1; }
post "http://127.0.0.1:$((PORT + 1))/" >/dev/null
[ "$(tr -dc 0-9 <"$WORK/answer")" = "$bytes" ] || { echo "libfcgi: not the length" >&2; exit 1; }
: >"$WORK/times"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  a=$(post "$url/length") b=$(post "$url") c=$(post "http://127.0.0.1:$((PORT + 1))/")
  echo "round $round: trvk upload $a s, trvk upload and answer $b s, libfcgi upload $c s"
  echo "$a $b $c" >>"$WORK/times"
  round=$((round + 1))
done
trvk=$(head -n 1 "$WORK/pids")
hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$trvk/status")
for column in 1 2 3; do
  awk -v c="$column" '{ print $c }' "$WORK/times" | sort -n | awk -v b="$bytes" -v c="$column" '
    { v[NR] = $1 } END {
      m = v[int((NR + 1) / 2)]
      name = c == 1 ? "trvk, upload (answer: the length)" : c == 2 ? "trvk, upload and the body back" : "libfcgi, upload (8 KiB reads)"
      printf "%-36s median %.3f s: %4.0f MB/s of body\n", name, m, b / m / 1e6
    }'
done
awk -v b="$bytes" -v k="$hwm" 'BEGIN { printf "trvk peak memory: %d KiB = body + %.1f MiB\n", k, (k * 1024 - b) / 1048576 }'
