#!/bin/sh
# Under nginx with wrk on loopback, one nginx with five servers, each a way
# to a resident application:
#   - trvk as a resident FastCGI responder (fastcgi_pass straight to its
#     socket) to the benchmark application Body.acgi, a connection per
#     request, with ?noReopen (no launch lock) and without;
#   - the same responder with its connections kept (fastcgi_keep_conn on and
#     an upstream keepalive pool, as deploy/nginx/trvk-fastcgi*.conf do),
#     the plain path;
#   - trvk as a CGI program that fcgiwrap runs per request (as
#     deploy/nginx/trvk.conf does), to the same application;
#   - fastcgi_pass straight to a libfcgi application (bench/fcgi_app.c);
#   - uwsgi_pass to uWSGI, one process, serving a Python hello page
#     (bench/hello_wsgi.py).
# The trvk locations are written here with this build's trvk and runtime
# folder in place of the installed paths.
#   bench/nginx_fastcgi.sh [ROUNDS] [SECONDS] [CONNECTIONS] [PORT]
# ROUNDS rounds (default 5) of SECONDS-second wrk runs (default 3) with
# CONNECTIONS connections (default 16), the four in turn; prints each run and
# the medians (compare_rounds in bench/common.sh).
#
# With STRACE=1, it then counts the responder's system calls per request:
# strace -f -c on it for a wrk run of SECONDS on each trvk way, divided by
# the requests wrk counted (strace slows the responder; the counts, not the
# rate, are the figure).
set -eu
. "$(dirname "$0")/common.sh"
ROUNDS=${1:-5}
SECONDS_RUN=${2:-3}
CONNECTIONS=${3:-16}
PORT=${4:-18091}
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
  upstream trvk_kept {
    server unix:$WORK/trvk.sock;
    keepalive 32;
    keepalive_timeout 20s;
  }
  client_body_temp_path $WORK/nginx/body;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  proxy_temp_path $WORK/nginx/proxy;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/docs;
$(location "      fastcgi_pass unix:$WORK/trvk.sock;")
  }
  server {
    listen 127.0.0.1:$((PORT + 1));
    root $WORK/docs;
$(location "      fastcgi_param SCRIPT_FILENAME $TRVK;
      fastcgi_param TRVK_RUNTIME_DIR $TRVK_RUNTIME_DIR;
      fastcgi_pass unix:$WORK/fcgiwrap.sock;")
  }
  server {
    listen 127.0.0.1:$((PORT + 4));
    root $WORK/docs;
$(location "      fastcgi_keep_conn on;
      fastcgi_pass trvk_kept;")
  }
  server {
    listen 127.0.0.1:$((PORT + 2));
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_pass unix:$WORK/fcgi_app.sock;
    }
  }
  server {
    listen 127.0.0.1:$((PORT + 3));
    location / {
      include /etc/nginx/uwsgi_params;
      uwsgi_pass unix:$WORK/uwsgi.sock;
    }
  }
}
CONF
# Each in a process group of its own, which the cleanup ends whole: fcgiwrap
# and nginx run children of their own.
setsid "$TRVK" --listen "unix:$WORK/trvk.sock" </dev/null >"$WORK/trvk.err" 2>&1 &
echo $! >>"$WORK/pids"
setsid fcgiwrap -c 16 -s "unix:$WORK/fcgiwrap.sock" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
setsid "$BIN/fcgi_app" "$WORK/fcgi_app.sock" </dev/null >"$WORK/fcgi_app.err" 2>&1 &
echo $! >>"$WORK/pids"
# One process, one thread, no master, no request log.
setsid uwsgi --plugin python3 --uwsgi-socket "$WORK/uwsgi.sock" --listen 1024 --processes 1 --threads 1 \
  --wsgi-file "$ROOT/bench/hello_wsgi.py" --need-app --disable-logging --die-on-term \
  </dev/null >"$WORK/uwsgi.err" 2>&1 &
echo $! >>"$WORK/pids"
setsid nginx -c "$WORK/nginx.conf" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
fastcgi="http://127.0.0.1:$PORT/Body.acgi?noReopen"
cgi="http://127.0.0.1:$((PORT + 1))/Body.acgi?noReopen"
libfcgi="http://127.0.0.1:$((PORT + 2))/"
uwsgi="http://127.0.0.1:$((PORT + 3))/"
plain="http://127.0.0.1:$PORT/Body.acgi"
kept="http://127.0.0.1:$((PORT + 4))/Body.acgi"
tries=0
until curl -fsS "$fastcgi" >/dev/null 2>&1 && curl -fsS "$cgi" >/dev/null 2>&1 &&
  curl -fsS "$libfcgi" >/dev/null 2>&1 && curl -fsS "$uwsgi" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    cat "$WORK/nginx.err" "$WORK/trvk.err" "$WORK/fcgi_app.err" "$WORK/uwsgi.err"
    exit 1
  fi
  sleep 0.1
done
for url in "$fastcgi" "$cgi" "$libfcgi" "$uwsgi"; do
  printf '%s: ' "$url"; curl -fsS "$url" | head -c 100; echo
done
compare_rounds "$ROUNDS" "$SECONDS_RUN" "$CONNECTIONS" \
  "trvk FastCGI responder" "$fastcgi" \
  "trvk FastCGI, plain path" "$plain" \
  "trvk FastCGI, kept, plain path" "$kept" \
  "trvk CGI via fcgiwrap" "$cgi" \
  "libfcgi application (fcgi_app.c)" "$libfcgi" \
  "uWSGI, one process, Python" "$uwsgi"

if [ "${STRACE:-0}" = 1 ]; then
  responder=$(pgrep -f -n "^$TRVK --listen unix:$WORK/trvk.sock")
  for way in "noReopen $fastcgi" "plain $plain" "kept $kept"; do
    set -- $way
    strace -f -c -p "$responder" -o "$WORK/strace-$1.txt" &
    tracer=$!
    sleep 0.5
    requests=$(wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_RUN}s" "$2" | awk '/requests in/ { print $1 }')
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    # strace -c's lines: % time, seconds, usecs/call, calls, [errors,] name.
    awk -v n="$requests" -v way="$1" '
      $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4; sum += $4 }
      END {
        printf "%s: %d requests, %.1f system calls per request\n", way, n, sum / n
        for (c in calls) if (calls[c] / n >= 0.05) printf "  %-16s %5.2f\n", c, calls[c] / n
      }' \
      "$WORK/strace-$1.txt"
  done
fi
