#!/usr/bin/env bash
# The demo: builds trvk and the example applications, lays out the demo site
# (examples/site) in a temporary folder, and serves it with lighttpd through
# trvk until Ctrl-C. Then it stops lighttpd and every application that trvk
# launched for the demo, and removes the folder.
#
#   ./demo.sh                  http://127.0.0.1:8080/
#   PORT=9090 ./demo.sh        another port
#   ./demo.sh serve            the same site through trvk's development server
#                              (trvk serve) in place of lighttpd: no web server
#
# Run as root, it installs what is missing (lighttpd g++ cmake make) and
# lighttpd drops to www-data, so trvk and the applications run as www-data.
# Run as anyone else, it prints the apt-get command for what is missing, and
# lighttpd, trvk and the applications run as that user.
#
# DEMO_BUILD_DIR names the build folder (build-demo: the demo's release build
# without tests must not take over the folder ./test.sh builds in);
# DEMO_NO_BUILD=1 takes the programs already built there.
set -euo pipefail
cd "$(dirname "$0")"
source_dir=$(pwd)
port=${PORT:-8080}
mode=lighttpd
case ${1:-} in
  serve) mode=serve ;;
  "") ;;
  *) echo "usage: ./demo.sh [serve]" >&2; exit 2 ;;
esac
build_dir=${DEMO_BUILD_DIR:-build-demo}
server_user=www-data
umask 022

if ! [[ $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "demo: PORT must be a port number from 1 to 65535, not \"$port\"" >&2
  exit 2
fi

# ---------------------------------------------------------------- packages

packages=()
[[ $mode == lighttpd ]] && packages+=(lighttpd)
[[ ${DEMO_NO_BUILD:-} == 1 ]] || packages+=(g++ cmake make libfcgi-dev nlohmann-json3-dev libsodium-dev libkainjow-mustache-dev)
[[ $mode == serve && ${DEMO_NO_BUILD:-} != 1 ]] && packages+=(pkg-config libmicrohttpd-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "demo: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "demo: missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

# ---------------------------------------------------------------- build

if [[ ${DEMO_NO_BUILD:-} != 1 ]]; then
  echo "demo: building trvk and the example applications in $build_dir"
  mkdir -p "$build_dir"
  build_log=$build_dir/demo-build.log
  if ! { cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTRVK_BUILD_TESTS=OFF &&
         cmake --build "$build_dir" -j"$(nproc)" --target trvk hello echo form api session go status \
           $([[ $mode == serve ]] && echo trvk-serve); } >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    echo "demo: the build failed; all of its output is in $build_log" >&2
    exit 1
  fi
fi
declare -A built=(
  [trvk]=$build_dir/driver/trvk
  [hello]=$build_dir/examples/hello/hello
  [echo]=$build_dir/examples/echo/echo
  [form]=$build_dir/examples/form/form
  [api]=$build_dir/examples/api/api
  [session]=$build_dir/examples/session/session
  [go]=$build_dir/examples/go/go
  [status]=$build_dir/examples/status/status
)
for name in "${!built[@]}"; do
  if [[ ! -x ${built[$name]} ]]; then
    echo "demo: ${built[$name]} is not built" >&2
    exit 1
  fi
done

# ---------------------------------------------------------------- free port

# Another server on the port would answer in the demo's place.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo: something already listens on 127.0.0.1:$port; choose another with PORT=..." >&2
  exit 1
fi

# ---------------------------------------------------------------- the site

# The folder must be open to the server's user: mktemp makes it 0700.
work=$(mktemp -d /tmp/trvk-demo.XXXXXX)
chmod 0755 "$work"
lighttpd_pid=
cleanup() {
  trap - INT TERM EXIT
  if [[ -n $lighttpd_pid ]]; then
    kill -TERM "$lighttpd_pid" 2>/dev/null || true
    wait "$lighttpd_pid" 2>/dev/null || true
  fi
  stop_applications
  rm -rf "$work"
  echo "demo: stopped"
}

# The applications trvk launched for the demo run detached, in sessions of
# their own; what marks them is the runtime folder the launcher handed them.
demo_application_pids() {
  local marker="TRVK_RUNTIME_DIR=$work/run" environ
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "$marker"; then
      environ=${environ#/proc/}
      echo "${environ%/environ}"
    fi
  done
}

stop_applications() {
  local pids tries
  pids=$(demo_application_pids)
  [[ -z $pids ]] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for ((tries = 0; tries < 50; tries++)); do
    pids=$(demo_application_pids)
    [[ -z $pids ]] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

site=$work/site
mkdir -p "$site" "$work/bin" "$work/logs" "$work/run"
cp -R examples/site/. "$site/"
install -m 0755 "${built[hello]}" "$site/Hello.acgi"
install -m 0755 "${built[hello]}" "$site/hello"
install -m 0755 -D "${built[hello]}" "$site/Greeter.acgi/Contents/MacOS/Greeter"
install -m 0755 "${built[echo]}" "$site/Echo.acgi"
install -m 0755 "${built[form]}" "$site/Form.acgi"
install -m 0755 "${built[api]}" "$site/Api.acgi"
install -m 0755 "${built[session]}" "$site/Session.acgi"
install -m 0755 "${built[go]}" "$site/Go.acgi"
# The operator's page: on a real site it goes behind the web server's access
# control (docs/deploy.md); the demo serves on loopback only.
install -m 0755 "${built[status]}" "$site/Status.acgi"
# The Python examples as bundles that carry the SDK in their Resources.
for name in hello form api session go clock; do
  bundle=$site/Py${name^}.acgi
  install -m 0755 -D "examples/python/$name.acgi" "$bundle/Contents/MacOS/Py${name^}"
  mkdir -p "$bundle/Contents/Resources/python"
  cp -R sdk/python/trvk "$bundle/Contents/Resources/python/"
  rm -rf "$bundle/Contents/Resources/python/trvk/__pycache__"
done
install -m 0755 "${built[trvk]}" "$work/bin/trvk"
if [[ $mode == serve ]]; then
  # trvk serve starts trvk-serve from trvk's own folder. It serves the site
  # as the user running the demo, makes its own private runtime and dump
  # folders and ends the applications it launched when it stops.
  install -m 0755 "$build_dir/driver/trvk-serve" "$work/bin/trvk-serve"
  status=0
  "$work/bin/trvk" serve --port "$port" "$site" || status=$?
  exit "$status"
fi
# The deploy snippet runs trvk through this link, which it expects to lead
# to the installed program's folder.
ln -s "$work/bin" "$site/.trvk-bin"

user_lines=
if [[ $(id -u) -eq 0 ]]; then
  if ! id "$server_user" >/dev/null 2>&1; then
    echo "demo: there is no user $server_user for lighttpd to run as" >&2
    exit 1
  fi
  user_lines="server.username = \"$server_user\"
server.groupname = \"$server_user\""
  # lighttpd opens its log once it runs as that user, and the runtime folder
  # must belong to the user trvk runs as.
  chown "$server_user:$server_user" "$work/logs" "$work/run"
fi
chmod 0700 "$work/run"

cat >"$work/lighttpd.conf" <<EOF
# The demo's main configuration: where and as whom to serve. Everything
# about trvk comes from the deploy snippet included at the end.
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/logs/lighttpd-error.log"
# What trvk writes on standard error: its dump-log entries when it cannot
# write them to /tmp/trvk (a folder made by another user).
server.breakagelog = "$work/logs/cgi-stderr.log"
$user_lines
index-file.names = ("index.html")
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".css" => "text/css; charset=utf-8",
)
# The applications register in a runtime folder of the demo's own, so that
# stopping the demo finds them all and nothing else. set-environment: it
# takes precedence over the folder the deploy snippet adds, which the demo
# does not make.
server.modules += ("mod_setenv")
setenv.set-environment = ("TRVK_RUNTIME_DIR" => "$work/run")
# The bare executable behind hello.trvk is for trvk to run, not to download.
\$HTTP["url"] =~ "^/hello$" { url.access-deny = ("") }
include "$source_dir/deploy/lighttpd/trvk.conf"
EOF

if ! "$lighttpd" -tt -f "$work/lighttpd.conf" >"$work/logs/config-check.txt" 2>&1; then
  echo "demo: lighttpd does not accept the configuration:" >&2
  cat "$work/logs/config-check.txt" >&2
  exit 1
fi

# ---------------------------------------------------------------- serve

# lighttpd runs in a session of its own, out of reach of the terminal's
# Ctrl-C, which this script takes to stop everything in order.
setsid "$lighttpd" -D -f "$work/lighttpd.conf" &
lighttpd_pid=$!
for ((tries = 0; ; tries++)); do
  if ! kill -0 "$lighttpd_pid" 2>/dev/null; then
    wait "$lighttpd_pid" 2>/dev/null || true
    lighttpd_pid=
    echo "demo: lighttpd did not start:" >&2
    cat "$work/logs/lighttpd-error.log" >&2 2>/dev/null || true
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  if ((tries == 100)); then
    echo "demo: lighttpd does not listen on 127.0.0.1:$port" >&2
    exit 1
  fi
  sleep 0.1
done

cat <<EOF
demo: serving http://127.0.0.1:$port/
      site folder       $site
      lighttpd log      $work/logs/lighttpd-error.log
      trvk's errors     /tmp/trvk/dump_<pid>.txt, or $work/logs/cgi-stderr.log
      application logs  $work/run/logs/
      press Ctrl-C to stop
EOF
status=0
wait "$lighttpd_pid" || status=$?
lighttpd_pid=
echo "demo: lighttpd ended (status $status)" >&2
exit 1
