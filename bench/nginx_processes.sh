#!/bin/sh
# Applications of several processes under nginx with wrk on loopback: one
# nginx, trvk as its resident FastCGI responder with kept connections
# (fastcgi_keep_conn on and an upstream keepalive pool, as
# deploy/nginx/trvk-fastcgi*.conf do), in front of
#   - the Python hello page on the SDK (bench/python_hello_app.py) with one
#     process and with four (processes=4);
#   - the C++ benchmark application (bench/body_app.cpp) with one process
#     and with four;
#   - uwsgi_pass to uWSGI serving the same page (bench/hello_wsgi.py) with
#     one process and with four.
#   bench/nginx_processes.sh [ROUNDS] [SECONDS] [CONNECTIONS] [PORT]
# ROUNDS rounds (default 5) of SECONDS-second wrk runs (default 3) with
# CONNECTIONS connections (default 16), the six in turn; prints each run and
# the medians (compare_rounds in bench/common.sh). It then shows the CPU
# each stack's processes used in a run of SECONDS at CONNECTIONS, per
# request (from /proc/<pid>/stat, the processes' own and their children's).
set -eu
. "$(dirname "$0")/common.sh"
ROUNDS=${1:-5}
SECONDS_RUN=${2:-3}
CONNECTIONS=${3:-16}
PORT=${4:-18191}
# How uWSGI runs its four processes: under its master, and with its lock
# around accept, which spares the processes the wake-up of every one of
# them for each connection.
UWSGI4_FLAGS=${UWSGI4_FLAGS:---master --thunder-lock}
trap bench_cleanup EXIT
bench_setup
for dir in body fastcgi proxy uwsgi scgi; do mkdir -p "$WORK/nginx/$dir"; done
for n in 1 4; do
  sed "s|@SDK@|$ROOT/sdk/python|; s|@PROCESSES@|$n|" "$ROOT/bench/python_hello_app.py" \
    >"$WORK/docs/Hello$n.acgi"
  chmod 755 "$WORK/docs/Hello$n.acgi"
  cp "$BIN/body_app" "$WORK/docs/Body$n.acgi"
  echo "$n" >"$WORK/docs/Body$n.acgi.processes"
done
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
    location ~ \.acgi {
      include /etc/nginx/fastcgi_params;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param PATH_TRANSLATED \$document_root\$uri;
      fastcgi_read_timeout 310s;
      fastcgi_keep_conn on;
      fastcgi_pass trvk_kept;
    }
  }
  server {
    listen 127.0.0.1:$((PORT + 1));
    location / {
      include /etc/nginx/uwsgi_params;
      uwsgi_pass unix:$WORK/uwsgi1.sock;
    }
  }
  server {
    listen 127.0.0.1:$((PORT + 2));
    location / {
      include /etc/nginx/uwsgi_params;
      uwsgi_pass unix:$WORK/uwsgi4.sock;
    }
  }
}
CONF
setsid "$TRVK" --listen "unix:$WORK/trvk.sock" </dev/null >"$WORK/trvk.err" 2>&1 &
echo $! >>"$WORK/pids"
# One thread a process, no request log, a backlog for 256 connections; four
# processes under uWSGI's master.
setsid uwsgi --plugin python3 --uwsgi-socket "$WORK/uwsgi1.sock" --listen 1024 --processes 1 --threads 1 \
  --wsgi-file "$ROOT/bench/hello_wsgi.py" --need-app --disable-logging --die-on-term \
  </dev/null >"$WORK/uwsgi1.err" 2>&1 &
echo $! >>"$WORK/pids"
# shellcheck disable=SC2086
setsid uwsgi --plugin python3 --uwsgi-socket "$WORK/uwsgi4.sock" --listen 1024 $UWSGI4_FLAGS --processes 4 \
  --threads 1 --wsgi-file "$ROOT/bench/hello_wsgi.py" --need-app --disable-logging \
  --die-on-term </dev/null >"$WORK/uwsgi4.err" 2>&1 &
echo $! >>"$WORK/pids"
setsid nginx -c "$WORK/nginx.conf" </dev/null >/dev/null 2>&1 &
echo $! >>"$WORK/pids"
py1="http://127.0.0.1:$PORT/Hello1.acgi"
py4="http://127.0.0.1:$PORT/Hello4.acgi"
cc1="http://127.0.0.1:$PORT/Body1.acgi"
cc4="http://127.0.0.1:$PORT/Body4.acgi"
uw1="http://127.0.0.1:$((PORT + 1))/"
uw4="http://127.0.0.1:$((PORT + 2))/"
tries=0
until curl -fsS "$py1" >/dev/null 2>&1 && curl -fsS "$py4" >/dev/null 2>&1 &&
  curl -fsS "$cc1" >/dev/null 2>&1 && curl -fsS "$cc4" >/dev/null 2>&1 &&
  curl -fsS "$uw1" >/dev/null 2>&1 && curl -fsS "$uw4" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    cat "$WORK/nginx.err" "$WORK/trvk.err" "$WORK/uwsgi1.err" "$WORK/uwsgi4.err"
    exit 1
  fi
  sleep 0.1
done
for url in "$py1" "$py4" "$cc1" "$cc4" "$uw1" "$uw4"; do
  printf '%s: ' "$url"; curl -fsS "$url" | head -c 100; echo
done
"$BUILD/tools/trvkctl" list
compare_rounds "$ROUNDS" "$SECONDS_RUN" "$CONNECTIONS" \
  "uWSGI, 4 processes" "$uw4" \
  "trvk, Python, 4 processes" "$py4" \
  "trvk, Python, 1 process" "$py1" \
  "trvk, C++, 4 processes" "$cc4" \
  "trvk, C++, 1 process" "$cc1" \
  "uWSGI, 1 process" "$uw1"

# CPU per request: utime+stime (and the reaped children's) of each process
# in the stack, in clock ticks, before and after one wrk run.
ticks() {
  for pid in "$@"; do
    awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0
  done | awk '{ s += $1 } END { print s }'
}
group_pids() {  # the pid and every process below it
  echo "$1"
  for child in $(pgrep -P "$1"); do group_pids "$child"; done
}
registered() {  # the pid of the registered application of bundle $1
  grep -l "^bundle $WORK/docs/$1\$" "$TRVK_RUNTIME_DIR"/apps/*.reg | head -1 | xargs sed -n 's/^pid //p'
}
cpu_per_request() {  # NAME URL PIDS...: microseconds of CPU a request, and the split
  name=$1 url=$2
  shift 2
  nginx_pids=$(group_pids "$(cat "$WORK/nginx.pid")")
  before_app=$(ticks "$@")
  before_nginx=$(ticks $nginx_pids)
  requests=$(wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_RUN}s" "$url" | awk '/requests in/ { print $1 }')
  after_app=$(ticks "$@")
  after_nginx=$(ticks $nginx_pids)
  hz=$(getconf CLK_TCK)
  awk -v n="$requests" -v a="$((after_app - before_app))" -v x="$((after_nginx - before_nginx))" \
    -v hz="$hz" -v name="$name" 'BEGIN {
      printf "%-28s %8d requests: %6.1f us CPU a request behind nginx, nginx %5.1f us\n",
        name, n, a * 1e6 / hz / n, x * 1e6 / hz / n }'
}
echo
responder=$(pgrep -f -n "^$TRVK --listen unix:$WORK/trvk.sock")
for app in "Hello4.acgi $py4" "Hello1.acgi $py1" "Body4.acgi $cc4" "Body1.acgi $cc1"; do
  set -- $app
  cpu_per_request "trvk, $1" "$2" "$responder" $(group_pids "$(registered "$1")")
done
for n in 4 1; do
  eval "url=\$uw$n"
  master=$(pgrep -f -o "uwsgi.*uwsgi$n.sock")
  cpu_per_request "uWSGI, $n" "$url" $(group_pids "$master")
done
