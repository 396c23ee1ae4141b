# Shared by the benchmark scripts: the build, a web folder with the benchmark
# application, its runtime folder, and a CGI environment of a given size.
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${BUILD:-$ROOT/build-bench}
BIN=$BUILD/bench
WORK=${WORK:-/tmp/trvk-bench-$$}
# The programs run from copies made the way an installation makes them
# (docs/performance.md, "The programs", says why).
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
  if [ -n "${BODY_APP:-}" ]; then
    # Another application to answer as Body.acgi (bench/python_body_app.py).
    sed "s|@SDK@|$ROOT/sdk/python|" "$BODY_APP" >"$WORK/docs/Body.acgi"
    chmod 755 "$WORK/docs/Body.acgi"
  else
    cp "$BIN/body_app" "$WORK/docs/Body.acgi"
  fi
  # Workers for the application (bench/body_app.cpp reads the file).
  if [ -n "${BODY_WORKERS:-}" ]; then echo "$BODY_WORKERS" >"$WORK/docs/Body.acgi.workers"; fi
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

# wrk_figures SECONDS CONNECTIONS URL: one wrk run (two threads); prints
# "requests/s p50-ms p99-ms", the latencies from wrk's --latency
# distribution. A run with any non-2xx answer or socket error fails.
wrk_figures() {
  wrk -t2 -c"$2" -d"$1s" --latency "$3" | awk '
    function ms(t) {
      if (t ~ /us$/) return substr(t, 1, length(t) - 2) / 1000
      if (t ~ /ms$/) return substr(t, 1, length(t) - 2) + 0
      if (t ~ /s$/) return substr(t, 1, length(t) - 1) * 1000
      return -1
    }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx|Socket errors/ { bad = $0 }
    END {
      if (bad != "" || rps == "") { print "wrk: " (bad != "" ? bad : "no figures") > "/dev/stderr"; exit 1 }
      printf "%s %.3f %.3f\n", rps, p50, p99
    }'
}

# stack_ticks: the CPU time (clock ticks, user and system) the benchmark's
# own processes have used so far: every process in a process group listed
# in $WORK/pids (nginx and its workers, trvk, the other servers) and every
# application registered in its runtime folder. wrk is not among them.
stack_ticks() {
  groups=$(cat "$WORK/pids" 2>/dev/null | tr '\n' ' ')
  apps=$(sed -n 's/^pid //p' "$TRVK_RUNTIME_DIR"/apps/*.reg 2>/dev/null | tr '\n' ' ')
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v groups="$groups" -v apps="$apps" '
    BEGIN { n = split(groups, g, " "); for (i = 1; i <= n; i++) inGroup[g[i]] = 1
            n = split(apps, a, " "); for (i = 1; i <= n; i++) isApp[a[i]] = 1 }
    {
      # The name (field 2) may hold spaces: count the fields from its end.
      line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
      pid = $1
      if (inGroup[f[3]] || isApp[pid]) sum += f[12] + f[13]
    }
    END { printf "%d\n", sum }'
}

# compare_rounds ROUNDS SECONDS CONNECTIONS NAME URL [NAME URL ...]: one
# warm-up run of each, then ROUNDS rounds, each running every URL in turn
# (A B C A B C ...). Prints each run, then per NAME the median requests/s,
# p50 and p99 latency, CPU per request of the whole stack (stack_ticks over
# the run, in microseconds per request answered) and the median of the
# per-round ratio of the first NAME's requests/s to that NAME's.
compare_rounds() {
  rounds=$1 seconds=$2 connections=$3
  shift 3
  results=$WORK/rounds.txt
  : >"$results"
  count=0
  while [ $# -ge 2 ]; do
    count=$((count + 1))
    eval "name_$count=\$1 url_$count=\$2"
    shift 2
  done
  i=1
  while [ "$i" -le "$count" ]; do
    eval "wrk_figures 1 $connections \"\$url_$i\"" >/dev/null || true
    i=$((i + 1))
  done
  round=1
  while [ "$round" -le "$rounds" ]; do
    i=1
    while [ "$i" -le "$count" ]; do
      eval "name=\$name_$i url=\$url_$i"
      before=$(stack_ticks)
      # A run with errors counts as 0 requests/s, and says which way had them.
      figures=$(wrk_figures "$seconds" "$connections" "$url") || {
        echo "round $round: $name: errors (above)" >&2
        figures="0 0 0"
      }
      after=$(stack_ticks)
      cpu=$(echo "$figures" | awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
        '{ printf "%.0f", ($1 > 0 ? t / hz * 1e6 / ($1 * s) : 0) }')
      figures="$figures $cpu"
      echo "round $round: $name: $figures (requests/s, p50 ms, p99 ms, CPU us/request)"
      echo "$round $i $figures" >>"$results"
      i=$((i + 1))
    done
    round=$((round + 1))
  done
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  echo
  printf '%-34s %12s %9s %9s %9s %14s\n' "" "requests/s" "p50 ms" "p99 ms" "CPU us" "ratio to it"
  i=1
  while [ "$i" -le "$count" ]; do
    eval "name=\$name_$i"
    rps=$(awk -v i="$i" '$2 == i { print $3 }' "$results" | median)
    p50=$(awk -v i="$i" '$2 == i { print $4 }' "$results" | median)
    p99=$(awk -v i="$i" '$2 == i { print $5 }' "$results" | median)
    cpu=$(awk -v i="$i" '$2 == i { print $6 }' "$results" | median)
    ratio=$(awk -v i="$i" '$2 == 1 { first[$1] = $3 } $2 == i { own[$1] = $3 }
      END { for (r in own) printf "%.2f\n", first[r] / own[r] }' "$results" | median)
    printf '%-34s %12s %9s %9s %9s %14s\n' "$name" "$rps" "$p50" "$p99" "$cpu" "$ratio"
    i=$((i + 1))
  done
  echo "(CPU us: the whole stack's CPU time per request, wrk's not counted; ratio to it: the first"
  echo " line's requests/s over this line's, median of the rounds)"
}
