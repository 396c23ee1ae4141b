#!/usr/bin/env bash
# trvk as the Debian package installs it. Builds the package (package.sh),
# checks it with lintian, installs it with apt-get, and then uses installed
# files only, from a private folder that holds copies of the few sources it
# needs: builds examples/hello (and the applications the web tests drive)
# against the installed SDK with find_package(trvk) and with pkg-config,
# compiles each installed header on its own, runs the applications and a
# Python one through /usr/lib/trvk/trvk as a web server would, runs the web
# tests (tests/web) with the installed snippets enabled Debian's way, tries
# the logrotate entry, and purges the package, checking that nothing of it is
# left and that the web servers' configuration is as it was found.
#
# Root only: it installs and removes a package. Run as another user it says
# why and exits 0. It refuses to run where a trvk package is already
# installed, since it would purge it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
say() { printf 'installed: %s\n' "$*"; }
fail() { printf 'installed: FAILED: %s\n' "$*" >&2; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
  say "skipped: it installs and purges the Debian package, which needs root"
  exit 0
fi
if dpkg-query -W -f='${db:Status-Abbrev}' trvk 2>/dev/null | grep -qv '^un'; then
  fail "a trvk package is installed here (dpkg -l trvk), and this test would purge it: apt-get purge trvk first"
fi

# What the checks use: lintian, pkg-config, logrotate, and the web servers
# (./test.sh installs those too). Installing a web server must not start it.
needed=(lintian pkgconf logrotate dpkg-dev cmake g++ make python3 lighttpd apache2 nginx fcgiwrap)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  policy=/usr/sbin/policy-rc.d
  restore_policy=
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && restore_policy=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  if [[ -n $restore_policy ]]; then rm -f "$policy"; fi
fi

started=$SECONDS
work=$(mktemp -d /tmp/trvk-installed-XXXXXX)
chmod 755 "$work"
lighttpd_link=/etc/lighttpd/conf-enabled/50-trvk.conf
apache_link=/etc/apache2/conf-enabled/trvk.conf
lighttpd_fcgi_link=/etc/lighttpd/conf-enabled/50-trvk-fastcgi.conf
apache_fcgi_link=/etc/apache2/conf-enabled/trvk-fastcgi.conf
# What systemctl enable trvk-fastcgi.socket makes.
wants=/etc/systemd/system/sockets.target.wants
wants_link=$wants/trvk-fastcgi.socket

# The web servers' enabled configuration and a2enconf's records, to compare
# with what the purge leaves; and the folders a2enconf keeps its records in,
# which it makes when it first needs them.
apache_state=/var/lib/apache2/conf
config_state() {
  find /etc/lighttpd/conf-enabled /etc/apache2/conf-enabled "$apache_state" /etc/systemd/system \
       \( -type f -o -type l \) -printf '%p %l\n' 2>/dev/null | sort
}
config_state > "$work/config-before"
find "$apache_state" -mindepth 1 -type d 2>/dev/null | sort > "$work/state-folders-before"
remove_new_state_folders() {
  local d
  for d in "$apache_state"/*_by_*; do
    [[ -d $d ]] && ! grep -qxF "$d" "$work/state-folders-before" && rmdir --ignore-fail-on-non-empty "$d"
  done
  return 0
}

cleanup() {
  local rc=$?
  set +e
  for run in "$work"/run-*; do
    [[ -d $run ]] && TRVK_RUNTIME_DIR=$run /usr/bin/trvkctl quit --all >/dev/null 2>&1
  done
  if dpkg-query -W -f='${db:Status-Abbrev}' trvk 2>/dev/null | grep -qv '^un'; then
    [[ -L $lighttpd_link ]] && lighttpd-disable-mod trvk >/dev/null
    [[ -L $lighttpd_fcgi_link ]] && lighttpd-disable-mod trvk-fastcgi >/dev/null
    [[ -L $apache_link ]] && a2disconf -q -p trvk
    [[ -L $apache_fcgi_link ]] && a2disconf -q -p trvk-fastcgi
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq trvk >/dev/null 2>&1
  fi
  # What a failed check may have left enabled, pointing nowhere now.
  for link in "$lighttpd_link" "$apache_link" "$lighttpd_fcgi_link" "$apache_fcgi_link" \
              "$wants_link"; do
    [[ -L $link && ! -e $link ]] && rm -f "$link"
  done
  [[ -n ${wants_made:-} ]] && rmdir "$wants"
  remove_new_state_folders
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

# ---- the package ---------------------------------------------------------------

# In a build folder of its own, so that nothing cached from an earlier
# configuration shapes the package.
say "building the package"
BUILD_DIR=$work/build "$repo/package.sh" > "$work/package.log" 2>&1 ||
  { tail -40 "$work/package.log"; fail "package.sh"; }
debs=("$repo"/dist/trvk_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "package.sh made no single dist/trvk_*.deb"
fi
deb=${debs[0]}

# No error, and no warning but those HACKING.md explains: the manual page of
# trvkctl comes with docs/man/ (lintian names the tag without the page).
say "lintian $(basename "$deb")"
lintian --pedantic "$deb" 2>/dev/null > "$work/lintian.txt" || true
cat "$work/lintian.txt"
unexplained=$(grep -E '^(E|W):' "$work/lintian.txt" |
              grep -vF 'W: trvk: no-manual-page [usr/bin/trvkctl]' || true)
[[ -z $unexplained ]] || fail "lintian: $unexplained"

runtime=/run/trvk-www-data
runtime_before=no
[[ -e $runtime ]] && runtime_before=yes

say "apt-get install $(basename "$deb")"
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$(basename "$deb")") \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
dpkg -L trvk > "$work/files"

# Every file under /etc is a conffile; the runtime folder is made as the
# tmpfiles entry says.
conffiles=$(dpkg-query -W -f='${Conffiles}\n' trvk | awk 'NF {print $1}' | sort)
etc_files=$(while read -r f; do if [[ $f == /etc/* && -f $f ]]; then echo "$f"; fi; done < "$work/files" | sort)
[[ -n $etc_files && $conffiles == "$etc_files" ]] ||
  fail "conffiles ($conffiles) are not the files under /etc ($etc_files)"
[[ -d $runtime && ! -L $runtime ]] || fail "postinst made no $runtime (it existed before: $runtime_before)"
[[ $(stat -c '%U %G %a' "$runtime") == "www-data www-data 700" ]] ||
  fail "$runtime is $(stat -c '%U %G %a' "$runtime"), not www-data www-data 700"
for page in "$repo"/docs/man/*.[1-8]; do
  [[ -e $page ]] || continue
  name=$(basename "$page")
  gzip -t "/usr/share/man/man${name##*.}/$name.gz" || fail "manual page $name is not installed"
done

# ---- the C++ SDK -----------------------------------------------------------------

# Only the installed tree on the include path, from a folder outside the
# repository.
cd "$work"
say "compiling each installed header on its own"
headers=$(grep '^/usr/include/trvk/.*\.h$' "$work/files" || true)
[[ $headers == */usr/include/trvk/sdk/trvk_app.h* ]] || fail "sdk/trvk_app.h is not installed"
for h in $headers; do
  printf '#include "%s"\n' "${h#/usr/include/trvk/}" |
    g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I/usr/include/trvk -x c++ - ||
    fail "$h does not compile from the installed tree"
done

say "building applications against the installed SDK"
mkdir "$work/src"
cp "$repo/tests/installed/CMakeLists.txt" "$repo/examples/hello/hello.cpp" \
   "$repo/examples/echo/echo.cpp" "$repo/tests/apps/trvk_testapp.cpp" "$work/src/"
env -u CMAKE_PREFIX_PATH -u PKG_CONFIG_PATH cmake -S "$work/src" -B "$work/cmake" \
  -DCMAKE_BUILD_TYPE=Release > "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "cmake with find_package(trvk)"; }
cmake --build "$work/cmake" -j"$(nproc)" >> "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building with trvk::sdk"; }
grep -qx 'trvk_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/trvk' "$work/cmake/CMakeCache.txt" ||
  fail "find_package(trvk) found $(grep trvk_DIR "$work/cmake/CMakeCache.txt")"
if grep -rlF "$repo" "$work/cmake" >/dev/null; then
  fail "the out-of-tree build names the source tree: $(grep -rlF "$repo" "$work/cmake" | head -3)"
fi
pc_flags=$(env -u PKG_CONFIG_PATH pkg-config --cflags --libs trvk) || fail "pkg-config trvk"
mkdir "$work/pc"
# shellcheck disable=SC2086  # the flags are words
g++ -std=c++20 -Wall -Wextra -Werror -O2 "$work/src/hello.cpp" $pc_flags -o "$work/pc/hello" ||
  fail "building hello with pkg-config ($pc_flags)"

# ---- requests through the installed trvk ----------------------------------------

# One CGI request as a web server makes it, with a private runtime and dump
# folder (run-NAME, dump-NAME); prints the response. Bounded: a hang fails.
cgi() {
  local name=$1 path=$2 query=$3
  install -d -m 0700 "$work/run-$name" "$work/dump-$name"
  env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="$query" \
      PATH_TRANSLATED="$path" PATH_INFO="/${path##*/}" DOCUMENT_ROOT="${path%/*}" \
      TRVK_RUNTIME_DIR="$work/run-$name" TRVK_DUMP_DIR="$work/dump-$name" \
      timeout 60 /usr/lib/trvk/trvk < /dev/null
}

expect() {
  local what=$1 response=$2 text
  shift 2
  [[ $(head -n1 <<<"$response" | tr -d '\r') == 'HTTP/1.0 200 OK' ]] ||
    fail "$what: $(head -c 600 <<<"$response")"
  for text in "$@"; do
    [[ $response == *"$text"* ]] || fail "$what: no \"$text\" in: $(head -c 600 <<<"$response")"
  done
}

for build in cmake pc; do
  site=$work/site-$build
  mkdir -p "$site"
  install -m 0755 "$work/$build/hello" "$site/Hello.acgi"
  say "hello built with $build, through /usr/lib/trvk/trvk"
  expect "hello ($build)" "$(cgi "$build" "$site/Hello.acgi" "first")" \
    "<h1>Hello</h1>" "has served 1 request." "<code>first</code>"
  expect "hello ($build), again" "$(cgi "$build" "$site/Hello.acgi" "second")" \
    "has served 2 requests." "<code>second</code>"
  listed=$(TRVK_RUNTIME_DIR=$work/run-$build /usr/bin/trvkctl list)
  [[ $listed == *"$site/Hello.acgi"* ]] || fail "trvkctl list shows no Hello.acgi: $listed"
  TRVK_RUNTIME_DIR=$work/run-$build /usr/bin/trvkctl quit --all > /dev/null || fail "trvkctl quit --all"
done

say "a Python application through /usr/lib/trvk/trvk"
site=$work/site-python
mkdir -p "$site"
install -m 0755 "$repo/tests/installed/where.acgi" "$site/Where.acgi"
expect "Where.acgi" "$(cgi python "$site/Where.acgi" "q=1")" \
  "trvk from /usr/lib/python3/dist-packages/trvk/__init__.py; query q=1"
TRVK_RUNTIME_DIR=$work/run-python /usr/bin/trvkctl quit --all > /dev/null || fail "trvkctl quit --all (python)"

# ---- the development server ---------------------------------------------------

say "the development server: /usr/lib/trvk/trvk serve, as nobody"
# A folder nobody can read; trvk serve makes its own runtime and dump
# folders, and removes them when it stops.
serve_site=$(mktemp -d /tmp/trvk-installed-serve-XXXXXX)
chmod 0755 "$serve_site"
install -m 0755 "$work/cmake/hello" "$serve_site/Hello.acgi"
printf 'installed static file\n' > "$serve_site/note.txt"
chmod 0644 "$serve_site/note.txt"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin timeout 60 /usr/lib/trvk/trvk serve --port 0 "$serve_site" \
  > "$work/serve.log" 2>&1 &
serve_pid=$!
port=
for ((tries = 0; tries < 100; tries++)); do
  port=$(sed -n 's|.* on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$work/serve.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || fail "trvk serve did not start: $(cat "$work/serve.log")"
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  timeout 30 cat <&3
  exec 3<&-
}
served=$(http_get /note.txt)
[[ $served == *"installed static file"* ]] || fail "trvk serve: /note.txt: $served"
served=$(http_get /Hello.acgi)
[[ $served == *"<h1>Hello</h1>"* ]] || fail "trvk serve: /Hello.acgi: $served"
serve_runtime=$(sed -n 's|^  runtime folder \([^ ]*\) .*|\1|p' "$work/serve.log")
kill -INT "$serve_pid"
wait "$serve_pid" || fail "trvk serve stopped with status $?: $(cat "$work/serve.log")"
grep -q "GET /Hello.acgi 200" "$work/serve.log" || fail "trvk serve printed no request: $(cat "$work/serve.log")"
[[ -n $serve_runtime && ! -e $serve_runtime ]] || fail "trvk serve left its folder $serve_runtime"
rm -rf "$serve_site"

# ---- the web servers, with the installed snippets ----------------------------

say "enabling the snippets: lighttpd-enable-mod trvk, a2enconf trvk"
lighttpd-enable-mod trvk > /dev/null || fail "lighttpd-enable-mod trvk"
a2enconf -q trvk > /dev/null || fail "a2enconf trvk"
[[ $(readlink "$lighttpd_link") == ../conf-available/50-trvk.conf ]] || fail "no $lighttpd_link"
[[ $(readlink "$apache_link") == ../conf-available/trvk.conf ]] || fail "no $apache_link"
# Debian's own lighttpd.conf takes the enabled snippet.
lighttpd -tt -f /etc/lighttpd/lighttpd.conf > "$work/lighttpd-t.log" 2>&1 ||
  { cat "$work/lighttpd-t.log"; fail "lighttpd -tt with Debian's lighttpd.conf"; }
# The FastCGI files take the place of the CGI ones: lighttpd would run both,
# one behind the other, so Debian's lighttpd.conf gets one at a time.
lighttpd-disable-mod trvk > /dev/null || fail "lighttpd-disable-mod trvk"
say "enabling the FastCGI files: lighttpd-enable-mod trvk-fastcgi, a2enconf trvk-fastcgi"
lighttpd-enable-mod trvk-fastcgi > /dev/null || fail "lighttpd-enable-mod trvk-fastcgi"
a2enconf -q trvk-fastcgi > /dev/null || fail "a2enconf trvk-fastcgi"
[[ $(readlink "$lighttpd_fcgi_link") == ../conf-available/50-trvk-fastcgi.conf ]] ||
  fail "no $lighttpd_fcgi_link"
[[ $(readlink "$apache_fcgi_link") == ../conf-available/trvk-fastcgi.conf ]] || fail "no $apache_fcgi_link"
lighttpd -tt -f /etc/lighttpd/lighttpd.conf > "$work/lighttpd-t.log" 2>&1 ||
  { cat "$work/lighttpd-t.log"; fail "lighttpd -tt with Debian's lighttpd.conf and trvk-fastcgi"; }
# The web tests include each enabled file on its own.
lighttpd-enable-mod trvk > /dev/null || fail "lighttpd-enable-mod trvk"
# Both upstream files in conf.d, as Debian's nginx.conf includes them, in one
# http block with a server for each snippet: their names do not clash.
mkdir "$work/nginx"
ln -s /etc/nginx/fastcgi_params "$work/nginx/fastcgi_params"
cat > "$work/nginx/nginx.conf" <<EOF
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  include /etc/nginx/conf.d/trvk-upstream.conf;
  include /etc/nginx/conf.d/trvk-fastcgi-upstream.conf;
  server { listen 127.0.0.1:8; root $work/site-python; include /etc/nginx/snippets/trvk.conf; }
  server { listen 127.0.0.1:9; root $work/site-python; include /etc/nginx/snippets/trvk-fastcgi.conf; }
}
EOF
nginx -t -q -c "$work/nginx/nginx.conf" || fail "nginx -t with the snippets and the upstreams"

# The units, not enabled, naming the package's trvk.
units=/usr/lib/systemd/system
for unit in trvk-fastcgi.socket trvk-fastcgi.service; do
  [[ -f $units/$unit ]] || fail "$unit is not in $units"
done
grep -qx 'ExecStart=/usr/lib/trvk/trvk' "$units/trvk-fastcgi.service" ||
  fail "trvk-fastcgi.service: $(grep ExecStart "$units/trvk-fastcgi.service")"
[[ ! -e $wants_link ]] || fail "the install enabled trvk-fastcgi.socket"

say "web tests (tests/web) with the installed, enabled snippets"
mkdir "$work/web"
cp "$repo"/tests/web/*.py "$work/web/"
TRVK_WEB_INSTALLED=1 PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$work/web/web_test.py" \
  --echo "$work/cmake/echo" --testapp "$work/cmake/trvk_testapp" || fail "web tests"

# ---- logrotate -------------------------------------------------------------------

say "logrotate -d /etc/logrotate.d/trvk"
logrotate -d -s "$work/logrotate.state" /etc/logrotate.d/trvk > "$work/logrotate-d.log" 2>&1 ||
  { cat "$work/logrotate-d.log"; fail "logrotate -d"; }
# The same entry on a private logs folder of www-data's, while the writer
# holds its log open for appending as the applications do.
say "the logrotate entry on a log held open"
logs=$work/lr/logs
install -d -m 0755 "$work/lr"
install -d -m 0700 -o www-data -g www-data "$logs"
sed "s|/run/trvk-www-data/logs/|$logs/|" /etc/logrotate.d/trvk > "$work/lr/trvk"
grep -q "^$logs/\*\.log {" "$work/lr/trvk" || fail "the entry names no /run/trvk-www-data/logs/*.log"
mkfifo -m 0666 "$work/lr/go"
setpriv --reuid=www-data --regid=www-data --init-groups /usr/bin/python3 -c '
import os, sys
log = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
os.write(log, b"before rotation\n")
open(sys.argv[2], "w").write("written\n")
open(sys.argv[2]).read()
os.write(log, b"after rotation\n")
' "$logs/App.acgi.log" "$work/lr/go" &
writer=$!
read -r _ < "$work/lr/go"
logrotate -f -s "$work/lr/state" "$work/lr/trvk" || fail "logrotate on the entry"
echo rotated > "$work/lr/go"
wait "$writer" || fail "the log writer"
[[ $(cat "$logs/App.acgi.log.1") == "before rotation" ]] || fail "rotated copy: $(cat -A "$logs/App.acgi.log.1")"
[[ $(cat -A "$logs/App.acgi.log") == 'after rotation$' ]] ||
  fail "the log after rotation holds: $(cat -A "$logs/App.acgi.log")"
[[ $(stat -c %U "$logs/App.acgi.log.1") == www-data ]] || fail "the rotated copy is not www-data's"

# ---- remove and purge -----------------------------------------------------------

cd /
# The link systemctl enable makes, as the administrator may have: the purge
# must not leave it pointing nowhere. (Made by hand: systemd need not run.)
wants_made=
if [[ ! -d $wants ]]; then mkdir -p "$wants" && wants_made=1; fi
ln -s "$units/trvk-fastcgi.socket" "$wants_link"

say "apt-get remove trvk disables the enabled snippets"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq trvk > "$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove trvk"; }
for link in "$lighttpd_link" "$apache_link" "$lighttpd_fcgi_link" "$apache_fcgi_link"; do
  [[ ! -e $link && ! -L $link ]] || fail "the removal left $link"
done
# The snippets stay until the purge, and may be enabled again meanwhile: the
# purge must not leave that link pointing nowhere.
lighttpd-enable-mod trvk > /dev/null || fail "lighttpd-enable-mod trvk after the removal"

say "apt-get purge trvk"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq trvk > "$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge trvk"; }
left=()
while read -r path; do
  [[ -e $path || -L $path ]] || continue
  # A folder that other packages hold files in stays.
  if [[ -d $path && ! -L $path ]] && dpkg-query -S "$path" > /dev/null 2>&1; then continue; fi
  left+=("$path")
done < "$work/files"
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
[[ ! -e $lighttpd_link && ! -L $lighttpd_link ]] || fail "the purge left $lighttpd_link"
[[ ! -L $wants_link ]] || fail "the purge left $wants_link"
if [[ -n $wants_made ]]; then rmdir "$wants"; fi
remove_new_state_folders
config_state > "$work/config-after"
diff -u "$work/config-before" "$work/config-after" || fail "the web servers' configuration changed"

say "passed in $((SECONDS - started)) s"
