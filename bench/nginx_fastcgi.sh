#!/bin/sh
# Under nginx with wrk on loopback: requests per second of trvk reaching a
# resident application as a resident FastCGI responder (fastcgi_pass straight
# to its socket, as deploy/nginx/trvk-fastcgi.conf does) against trvk as a
# CGI program run by fcgiwrap (as deploy/nginx/trvk.conf does). Both
# locations are written here with this build's trvk and runtime folder in
# place of the installed paths.
#   bench/nginx_fastcgi.sh [SECONDS] [CONNECTIONS] [PORT]
# Five pairs of runs, CGI then FastCGI; prints each pair and the median ratio.
set -eu
. "$(dirname "$0")/common.sh"
SECONDS_RUN=${1:-3}
CONNECTIONS=${2:-8}
PORT=${3:-18091}
trap bench_cleanup EXIT
bench_setup
for dir in body fastcgi proxy uwsgi scgi; do mkdir -p "$WORK/nginx/$dir"; done
# nginx run by root would hand its workers to nobody, who could not reach
# the sockets in $WORK.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root root;"
location() {
  cat <<LOC
    location ~ \.(acgi|trvk) {
      include /etc/nginx/fastcgi_params;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param PATH_TRANSLATED \$document_root\$uri;
      fastcgi_read_timeout 310s;
$1
    }
LOC
}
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
$(location "      fastcgi_param SCRIPT_FILENAME $TRVK;
      fastcgi_param TRVK_RUNTIME_DIR $TRVK_RUNTIME_DIR;
      fastcgi_pass unix:$WORK/fcgiwrap.sock;")
  }
  server {
    listen 127.0.0.1:$((PORT + 1));
    root $WORK/docs;
$(location "      fastcgi_pass unix:$WORK/trvk.sock;")
  }
}
CONF
# Each in a process group of its own, which the cleanup ends whole: fcgiwrap
# and nginx run children of their own.
setsid fcgiwrap -c 16 -s "unix:$WORK/fcgiwrap.sock" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
setsid "$TRVK" --listen "unix:$WORK/trvk.sock" </dev/null >"$WORK/trvk.err" 2>&1 &
echo $! >>"$WORK/pids"
setsid nginx -c "$WORK/nginx.conf" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
cgi="http://127.0.0.1:$PORT/Body.acgi?noReopen"
fastcgi="http://127.0.0.1:$((PORT + 1))/Body.acgi?noReopen"
tries=0
until curl -fsS "$cgi" >/dev/null 2>&1 && curl -fsS "$fastcgi" >/dev/null 2>&1; do
  tries=$((tries + 1)); [ "$tries" -gt 50 ] && { cat "$WORK/nginx.err" "$WORK/trvk.err"; exit 1; }
  sleep 0.1
done
curl -fsS "$fastcgi" | head -c 200; echo

rps() { wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_RUN}s" "$1" | awk '/Requests\/sec/ { print $2 }'; }
ratios=""
for pair in 1 2 3 4 5; do
  through_cgi=$(rps "$cgi")
  through_fastcgi=$(rps "$fastcgi")
  ratio=$(echo "$through_cgi $through_fastcgi" | awk '{ printf "%.2f", $2 / $1 }')
  echo "pair $pair: CGI via fcgiwrap $through_cgi requests/s, FastCGI $through_fastcgi requests/s, ratio $ratio"
  ratios="$ratios $ratio"
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{ r[NR] = $1 } END { print "median ratio FastCGI / CGI via fcgiwrap: " r[int((NR + 1) / 2)] }'
