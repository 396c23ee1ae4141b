#!/bin/sh
# Under lighttpd with wrk on loopback, three lighttpd servers, each a way to a
# resident application:
#   - trvk as a resident FastCGI responder that mod_fastcgi starts itself
#     (deploy/lighttpd/trvk-fastcgi.conf) to the benchmark application
#     Body.acgi;
#   - trvk as a CGI program run by mod_cgi per request
#     (deploy/lighttpd/trvk.conf), to the same application;
#   - mod_fastcgi to a libfcgi application (bench/fcgi_app.c).
# The deploy files are included with this build's trvk and runtime folder in
# place of the installed paths.
#   bench/lighttpd_fastcgi.sh [ROUNDS] [SECONDS] [CONNECTIONS] [PORT]
# ROUNDS rounds (default 5) of SECONDS-second wrk runs (default 3) with
# CONNECTIONS connections (default 16), the three in turn; prints each run
# and the medians (compare_rounds in bench/common.sh).
set -eu
. "$(dirname "$0")/common.sh"
ROUNDS=${1:-5}
SECONDS_RUN=${2:-3}
CONNECTIONS=${3:-16}
PORT=${4:-18095}
trap bench_cleanup EXIT
bench_setup
mkdir -p "$WORK/lib"
install -m 755 "$TRVK" "$WORK/lib/trvk"
ln -s "$WORK/lib" "$WORK/docs/.trvk-bin"
sed -e "s|/usr/local/lib/trvk|$WORK/lib|g" -e "s|/run/trvk-www-data|$TRVK_RUNTIME_DIR|g" \
  "$ROOT/deploy/lighttpd/trvk-fastcgi.conf" >"$WORK/trvk-fastcgi.conf"
server_conf() {  # NAME PORT INCLUDED-TEXT
  cat >"$WORK/lighttpd-$1.conf" <<CONF
server.document-root = "$WORK/docs"
server.bind = "127.0.0.1"
server.port = $2
server.errorlog = "$WORK/lighttpd-$1.err"
server.pid-file = "$WORK/lighttpd-$1.pid"
server.max-connections = 1024
$3
CONF
}
server_conf fastcgi "$PORT" "include \"$WORK/trvk-fastcgi.conf\""
server_conf cgi "$((PORT + 1))" "server.modules += (\"mod_setenv\")
# set-: it takes precedence over the folder deploy/lighttpd/trvk.conf adds.
setenv.set-environment = (\"TRVK_RUNTIME_DIR\" => \"$TRVK_RUNTIME_DIR\")
include \"$ROOT/deploy/lighttpd/trvk.conf\""
server_conf libfcgi "$((PORT + 2))" "server.modules += (\"mod_fastcgi\")
fastcgi.server = (\"/\" => ((\"socket\" => \"$WORK/fcgi_app.sock\", \"check-local\" => \"disable\")))"
setsid "$BIN/fcgi_app" "$WORK/fcgi_app.sock" </dev/null >"$WORK/fcgi_app.err" 2>&1 &
echo $! >>"$WORK/pids"
for name in fastcgi cgi libfcgi; do
  # In a process group of its own, which the cleanup ends whole with the
  # trvk that mod_fastcgi starts.
  setsid lighttpd -D -f "$WORK/lighttpd-$name.conf" </dev/null >/dev/null 2>&1 &
  echo $! >>"$WORK/pids"
done
fastcgi="http://127.0.0.1:$PORT/Body.acgi?noReopen"
cgi="http://127.0.0.1:$((PORT + 1))/Body.acgi?noReopen"
libfcgi="http://127.0.0.1:$((PORT + 2))/"
tries=0
until curl -fsS "$fastcgi" >/dev/null 2>&1 && curl -fsS "$cgi" >/dev/null 2>&1 &&
  curl -fsS "$libfcgi" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    cat "$WORK"/lighttpd-*.err "$WORK/fcgi_app.err"
    exit 1
  fi
  sleep 0.1
done
for url in "$fastcgi" "$cgi" "$libfcgi"; do
  printf '%s: ' "$url"; curl -fsS "$url" | head -c 100; echo
done
compare_rounds "$ROUNDS" "$SECONDS_RUN" "$CONNECTIONS" \
  "trvk FastCGI responder" "$fastcgi" \
  "trvk CGI (mod_cgi)" "$cgi" \
  "libfcgi application (fcgi_app.c)" "$libfcgi"
