# Shared by the benchmark scripts: the build, a web folder with the benchmark
# application, its runtime folder, and a CGI environment of a given size.
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${BUILD:-$ROOT/build-bench}
BIN=$BUILD/bench
WORK=${WORK:-/tmp/trvk-bench-$$}
# The programs run from copies made the way an installation makes them (in
# one run here a copy started some 60 us faster than the file the linker had
# just written).
TRVK=$WORK/bin/trvk
FLOOR=$WORK/bin/floor_cgi
export TRVK_RUNTIME_DIR=$WORK/runtime

bench_setup() {
  "$ROOT/bench/build.sh" >/dev/null
  rm -rf "$WORK"
  mkdir -p "$WORK/docs" "$WORK/crowd" "$WORK/bin"
  install -m 755 "$BUILD/driver/trvk" "$TRVK"
  install -m 755 "$BIN/floor_cgi" "$FLOOR"
  mkdir -m 700 "$TRVK_RUNTIME_DIR"
  cp "$BIN/body_app" "$WORK/docs/Body.acgi"
}

# Ends what the benchmark started: the applications registered in its own
# runtime folder (by the pids their entries name) and the pids listed in
# $WORK/pids.
bench_cleanup() {
  for reg in "$TRVK_RUNTIME_DIR"/apps/*.reg; do
    [ -e "$reg" ] || continue
    pid=$(sed -n 's/^pid //p' "$reg")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  if [ -f "$WORK/pids" ]; then
    while read -r pid; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done <"$WORK/pids"
  fi
  sleep 0.2
  rm -rf "$WORK"
}

# write_env FILE BYTES METHOD [NAME=value ...]: a CGI/1.1 environment of
# about BYTES bytes (the usual variables, then browser-like headers padded to
# size) for a request to $WORK/docs/Body.acgi?noReopen.
write_env() {
  file=$1 size=$2 method=$3
  shift 3
  {
    echo "GATEWAY_INTERFACE=CGI/1.1"
    echo "SERVER_SOFTWARE=lighttpd/1.4.69"
    echo "SERVER_NAME=bench.example"
    echo "SERVER_ADDR=127.0.0.1"
    echo "SERVER_PORT=80"
    echo "SERVER_PROTOCOL=HTTP/1.1"
    echo "REQUEST_METHOD=$method"
    echo "REQUEST_URI=/Body.acgi?noReopen"
    echo "SCRIPT_NAME=/Body.acgi"
    echo "SCRIPT_FILENAME=$WORK/docs/Body.acgi"
    echo "PATH_INFO="
    echo "PATH_TRANSLATED=$WORK/docs/Body.acgi"
    echo "QUERY_STRING=noReopen"
    echo "DOCUMENT_ROOT=$WORK/docs"
    echo "REMOTE_ADDR=127.0.0.1"
    echo "REMOTE_PORT=54321"
    echo "HTTP_HOST=bench.example"
    echo "HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"
    echo "HTTP_ACCEPT=text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
    echo "HTTP_ACCEPT_LANGUAGE=en-GB,en;q=0.5"
    echo "HTTP_ACCEPT_ENCODING=gzip, deflate, br"
    echo "TRVK_RUNTIME_DIR=$TRVK_RUNTIME_DIR"
    echo "PATH=/usr/bin:/bin"
    for extra in "$@"; do echo "$extra"; done
  } >"$file"
  have=$(wc -c <"$file")
  if [ "$have" -lt "$size" ]; then
    pad=$((size - have - ${#size} - 14))
    [ "$pad" -lt 1 ] && pad=1
    printf 'HTTP_COOKIE=%s\n' "$(head -c "$pad" /dev/zero | tr '\0' 'c')" >>"$file"
  fi
}
