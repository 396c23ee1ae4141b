#!/usr/bin/env bash
# trvk as the Debian packages install it: trvk (the programs and the
# web-server files), trvk-dev (the C++ SDK) and python3-trvk. Builds them
# (package.sh), checks them with lintian, installs them with apt-get, and
# then uses installed files only, from a private folder that holds copies of
# the few sources it needs: builds examples/hello (and the applications the
# web tests drive) against the installed SDK with find_package(trvk) and with
# pkg-config, and with <trvk/app.h> and no include path, compiles each
# installed header on its own, builds the status application from trvk-dev's
# copy of its source, runs the applications, the shipped status application
# and a Python application through /usr/lib/trvk/trvk as a web server would,
# runs the postinst where no systemd-tmpfiles is, runs the web tests
# (tests/web) with the installed files enabled Debian's way, tries the
# logrotate entry, removes and reinstalls trvk (what was enabled is refused
# meanwhile, and enabled again), and purges the packages, checking that
# nothing of them is left and that the web servers' configuration is as it
# was found.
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
packages=(trvk trvk-dev python3-trvk)
installed_packages() {
  local p
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -qv '^un'; then echo "$p"; fi
  done
}
if [[ -n $(installed_packages) ]]; then
  fail "$(installed_packages | tr '\n' ' ')is installed here, and this test would purge it: apt-get purge ${packages[*]} first"
fi

# What the checks use: lintian, pkg-config, logrotate, and the web servers
# (./test.sh installs those too). Installing a web server must not start it.
needed=(lintian pkgconf logrotate dpkg-dev cmake g++ make python3 lighttpd apache2 nginx fcgiwrap
        nlohmann-json3-dev binutils)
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
  if [[ -n $(installed_packages) ]]; then
    [[ -L $lighttpd_link ]] && lighttpd-disable-mod trvk >/dev/null
    [[ -L $lighttpd_fcgi_link ]] && lighttpd-disable-mod trvk-fastcgi >/dev/null
    [[ -L $apache_link ]] && a2disconf -q -p trvk
    [[ -L $apache_fcgi_link ]] && a2disconf -q -p trvk-fastcgi
    # shellcheck disable=SC2046  # the names are words
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $(installed_packages) >/dev/null 2>&1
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
declare -A deb_of
for p in "${packages[@]}"; do
  found=("$repo"/dist/"${p}"_*.deb)
  if ((${#found[@]} != 1)) || [[ ! -f ${found[0]} ]]; then
    fail "package.sh made no single dist/${p}_*.deb"
  fi
  deb_of[$p]=${found[0]}
done
deb=${deb_of[trvk]}
debs=("${deb_of[trvk]}" "${deb_of[trvk-dev]}" "${deb_of[python3-trvk]}")

# No error and no warning: what stays is overridden with its reason
# (packaging/*.lintian-overrides, HACKING.md).
say "lintian --pedantic ${debs[*]##*/}"
lintian --pedantic "${debs[@]}" 2>/dev/null > "$work/lintian.txt" || true
cat "$work/lintian.txt"
unexplained=$(grep -E '^(E|W):' "$work/lintian.txt" || true)
[[ -z $unexplained ]] || fail "lintian: $unexplained"

# A web host gets no headers and no compiler's packages: the runtime package
# holds the programs and the files of the web servers, the -dev package the
# SDK, python3-trvk the Python SDK, where Debian's python3 finds it.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\.||'; }
runtime_depends=$(dpkg-deb -f "$deb" Depends)
[[ $runtime_depends != *-dev* ]] || fail "trvk depends on $runtime_depends"
! contents "$deb" | grep -E '^/usr/include/|\.a$|\.pc$|/cmake/|/python3/' ||
  fail "trvk holds the SDK's files (above)"
contents "${deb_of[trvk-dev]}" | grep -qx '/usr/include/trvk/app.h' || fail "trvk-dev has no <trvk/app.h>"
! contents "${deb_of[trvk-dev]}" | grep -E '^/usr/(bin|sbin|lib/trvk)/|^/etc/' ||
  fail "trvk-dev holds the runtime's files (above)"
[[ $(dpkg-deb -f "${deb_of[python3-trvk]}" Architecture) == all ]] || fail "python3-trvk is not Architecture: all"
contents "${deb_of[python3-trvk]}" | grep -qx '/usr/lib/python3/dist-packages/trvk/__init__.py' ||
  fail "python3-trvk has no trvk/__init__.py in dist-packages"

runtime=/run/trvk-www-data
runtime_before=no
[[ -e $runtime ]] && runtime_before=yes

say "apt-get install ${debs[*]##*/}"
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
   "./${deb_of[trvk]##*/}" "./${deb_of[trvk-dev]##*/}" "./${deb_of[python3-trvk]##*/}") \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
# A first install enables nothing and says how.
grep -q 'a2enconf trvk' "$work/install.log" || fail "the install gave no notice of how to enable trvk"
dpkg -L "${packages[@]}" | sort -u > "$work/files"

# Every file under /etc is a conffile; the runtime folder is made as the
# tmpfiles entry says.
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "${packages[@]}" | awk 'NF {print $1}' | sort)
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
# The programs are position-independent and static: no program interpreter.
for program in /usr/lib/trvk/trvk /usr/bin/trvkctl /usr/lib/trvk/Status.acgi; do
  [[ $(readelf -hW "$program" | awk '/Type:/ {print $2}') == DYN ]] || fail "$program is not position-independent"
  ! readelf -lW "$program" | grep -q INTERP || fail "$program is not static"
done

# Without systemd-tmpfiles (a minimal root) the postinst makes the runtime
# folder itself: run it on a root of its own, with every program on the PATH
# but that one.
say "the postinst where no systemd-tmpfiles is"
mkdir -p "$work/no-tmpfiles/bin" "$work/no-tmpfiles/root/run"
for program in /usr/bin/* /usr/sbin/* /bin/* /sbin/*; do
  [[ ${program##*/} == systemd-tmpfiles ]] || ln -sf "$program" "$work/no-tmpfiles/bin/"
done 2>/dev/null
env -i PATH="$work/no-tmpfiles/bin" DPKG_ROOT="$work/no-tmpfiles/root" \
  /var/lib/dpkg/info/trvk.postinst configure "" > "$work/no-tmpfiles/out" 2>&1 ||
  { cat "$work/no-tmpfiles/out"; fail "the postinst without systemd-tmpfiles"; }
made=$work/no-tmpfiles/root$runtime
[[ -d $made && ! -L $made && $(stat -c '%U %G %a' "$made") == "www-data www-data 700" ]] ||
  fail "without systemd-tmpfiles the postinst made no $runtime: $(ls -ld "$made" 2>&1)"

# systemctl enable trvk-fastcgi.service enables its socket (Also=).
grep -qx 'Also=trvk-fastcgi.socket' /usr/lib/systemd/system/trvk-fastcgi.service ||
  fail "trvk-fastcgi.service has no [Install] Also=trvk-fastcgi.socket"

# ---- the C++ SDK -----------------------------------------------------------------

# Only the installed tree on the include path, from a folder outside the
# repository.
cd "$work"
say "compiling each installed header on its own, with no include path"
headers=$(grep '^/usr/include/trvk/.*\.h$' "$work/files" || true)
[[ $headers == */usr/include/trvk/sdk/trvk_app.h* ]] || fail "sdk/trvk_app.h is not installed"
for h in $headers; do
  printf '#include <%s>\n' "${h#/usr/include/}" |
    g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ - ||
    fail "$h does not compile from the installed tree"
done
# The old names, "sdk/trvk_app.h" from the folder that pkg-config and the
# CMake package put on the include path, still work.
printf '#include "sdk/trvk_app.h"\n' |
  g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I/usr/include/trvk -x c++ - ||
  fail "sdk/trvk_app.h does not compile with -I/usr/include/trvk"

say "building applications against the installed SDK"
mkdir "$work/src"
cp "$repo/tests/installed/CMakeLists.txt" "$repo/examples/hello/hello.cpp" \
   "$repo/examples/echo/echo.cpp" "$repo/tests/apps/trvk_testapp.cpp" "$work/src/"
# The status application's source as trvk-dev installs it.
mkdir -p "$work/src/examples/status"
cp /usr/share/doc/trvk-dev/examples/status/*.cpp /usr/share/doc/trvk-dev/examples/status/*.h \
   "$work/src/examples/status/" || fail "trvk-dev holds no source of the status application"
env -u CMAKE_PREFIX_PATH -u PKG_CONFIG_PATH cmake -S "$work/src" -B "$work/cmake" \
  -DCMAKE_BUILD_TYPE=Release > "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "cmake with find_package(trvk)"; }
cmake --build "$work/cmake" -j"$(nproc)" >> "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building with trvk::sdk"; }
grep -qx 'trvk_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/trvk' "$work/cmake/CMakeCache.txt" ||
  fail "find_package(trvk) found $(grep trvk_DIR "$work/cmake/CMakeCache.txt")"
if grep -rlF "$repo" "$work/cmake" >/dev/null; then
  fail "the out-of-tree build names the source tree: $(grep -rlF "$repo" "$work/cmake" | head -3)"
fi
pc_flags=$(env -u PKG_CONFIG_PATH pkg-config --cflags --libs trvk) || fail "pkg-config trvk"
mkdir "$work/pc" "$work/short"
# shellcheck disable=SC2086  # the flags are words
g++ -std=c++20 -Wall -Wextra -Werror -O2 "$work/src/hello.cpp" $pc_flags -o "$work/pc/hello" ||
  fail "building hello with pkg-config ($pc_flags)"
# <trvk/app.h> (and <trvk/http.h>), with no include path at all: the
# library only.
sed -E 's|#include "sdk/trvk_([a-z_]+)\.h"|#include <trvk/\1.h>|' "$work/src/hello.cpp" > "$work/short/hello.cpp"
grep -q '<trvk/app.h>' "$work/short/hello.cpp" || fail "hello.cpp includes no \"sdk/trvk_app.h\""
! grep -q '#include "' "$work/short/hello.cpp" || fail "hello.cpp keeps a quoted include"
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++20 -Wall -Wextra -Werror -O2 "$work/short/hello.cpp" $(pkg-config --libs trvk) \
  -o "$work/short/hello" || fail "building hello with <trvk/app.h> and no include path"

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

for build in cmake pc short; do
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

say "the shipped status application, and one built from trvk-dev's source"
site=$work/site-status
mkdir -p "$site"
install -m 0755 /usr/lib/trvk/Status.acgi "$site/Status.acgi"
expect "Status.acgi (shipped)" "$(cgi status "$site/Status.acgi" "")" "trvk status"
TRVK_RUNTIME_DIR=$work/run-status /usr/bin/trvkctl quit --all > /dev/null || fail "trvkctl quit --all (status)"
install -m 0755 "$work/cmake/status" "$site/Built.acgi"
expect "the status application built from trvk-dev" "$(cgi built "$site/Built.acgi" "")" "trvk status"
TRVK_RUNTIME_DIR=$work/run-built /usr/bin/trvkctl quit --all > /dev/null || fail "trvkctl quit --all (built)"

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
  --echo "$work/cmake/echo" --testapp "$work/cmake/trvk_testapp" \
  --status /usr/lib/trvk/Status.acgi || fail "web tests"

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

# A removal disables the enabled files, and the reinstall enables them
# again: a web server whose trvk file is disabled hands out the
# applications' files as downloads.
say "apt-get remove trvk, then a reinstall, enables again what was enabled"
lighttpd-disable-mod trvk > /dev/null || fail "lighttpd-disable-mod trvk"
lighttpd-disable-mod trvk-fastcgi > /dev/null || fail "lighttpd-disable-mod trvk-fastcgi"
a2disconf -q trvk-fastcgi > /dev/null || fail "a2disconf trvk-fastcgi"
lighttpd-enable-mod trvk > /dev/null || fail "lighttpd-enable-mod trvk"
[[ -L $apache_link && -L $lighttpd_link ]] || fail "trvk.conf is not enabled for Apache and lighttpd"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq trvk > "$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove trvk"; }
[[ ! -L $apache_link && ! -L $lighttpd_link ]] || fail "the removal left trvk.conf enabled"
# In its place a file that refuses the applications' paths: without one the
# server, reloaded, would hand their files out.
refusals=(/etc/lighttpd/conf-enabled/50-trvk-removed.conf /etc/apache2/conf-enabled/trvk-removed.conf)
refusal_files=("${refusals[@]}" /etc/lighttpd/conf-available/50-trvk-removed.conf
               /etc/apache2/conf-available/trvk-removed.conf)
for refusal in "${refusals[@]}"; do
  [[ -f $refusal ]] || fail "the removal enabled no $refusal in place of trvk.conf"
done
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$(basename "$deb")") \
  > "$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "apt-get install (again)"; }
[[ $(readlink "$apache_link") == ../conf-available/trvk.conf ]] || fail "the reinstall left Apache's trvk.conf disabled"
[[ $(readlink "$lighttpd_link") == ../conf-available/50-trvk.conf ]] ||
  fail "the reinstall left lighttpd's 50-trvk.conf disabled"
[[ ! -e $lighttpd_fcgi_link && ! -e $apache_fcgi_link ]] || fail "the reinstall enabled what was disabled"
[[ ! -e /var/lib/trvk/enabled-before-removal ]] || fail "the reinstall kept its record"
for refusal in "${refusal_files[@]}"; do
  [[ ! -e $refusal && ! -L $refusal ]] || fail "the reinstall left $refusal"
done
a2enconf -q trvk-fastcgi > /dev/null || fail "a2enconf trvk-fastcgi"
lighttpd-enable-mod trvk-fastcgi > /dev/null || fail "lighttpd-enable-mod trvk-fastcgi"

say "apt-get remove trvk disables the enabled snippets"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq trvk > "$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove trvk"; }
for link in "$lighttpd_link" "$apache_link" "$lighttpd_fcgi_link" "$apache_fcgi_link"; do
  [[ ! -e $link && ! -L $link ]] || fail "the removal left $link"
done
# The snippets stay until the purge, and may be enabled again meanwhile: the
# purge must not leave that link pointing nowhere.
lighttpd-enable-mod trvk > /dev/null || fail "lighttpd-enable-mod trvk after the removal"

[[ -s /var/lib/trvk/enabled-before-removal ]] || fail "the removal recorded nothing of what was enabled"

say "apt-get purge ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" > "$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge"; }
[[ ! -e /var/lib/trvk ]] || fail "the purge left /var/lib/trvk"
for refusal in "${refusal_files[@]}"; do
  [[ ! -e $refusal && ! -L $refusal ]] || fail "the purge left $refusal"
done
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
