#!/usr/bin/env bash
# trvk as Debian runs it: boots a Debian 12 root under systemd
# (systemd-nspawn --boot), installs every .deb that ./package.sh builds with
# apt, enables lighttpd, Apache and nginx the Debian way, in CGI and in
# FastCGI mode, and checks what a Debian host does around trvk every day:
# an application launched through the server keeps its pid and its state
# across `systemctl restart` of the server (and of trvk-fastcgi.service or
# fcgiwrap), runs as a unit of its own, and its output is in the journal
# under its name; and what happens to the package: `apt-get remove trvk` and
# a reinstall under each server in each mode (never the applications' files
# handed out, the files enabled again), an upgrade (the running responder
# restarted on the new program, a stopped one left stopped), root's and
# www-data's `trvkctl list`, and a flood of failing requests against the
# dump folder's bounds.
#
# Root only (as another user it says so and exits 0). The root is built once
# by root.sh and cached (ROOT_CACHE, /var/cache/trvk-test/bookworm); each run
# boots a copy of it in a private folder and removes it after. DEBS=folder
# installs the .deb files found there in place of building the package;
# CHECKS=regex runs only the checks whose names match; KEEP=1 leaves the
# container running at the end and says how to enter it. Hello.acgi is the
# C++ example the package's build made (HELLO=file names another).
#
# A check is a function named check_<name>, listed in `checks` below; it runs
# with the package installed and the root booted, uses `inside` to run a
# command in the container (and `fetch`, `fail`, `note`), and leaves the web
# servers stopped. It passes when it returns 0.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "tests/systemd/run.sh: needs root (debootstrap, systemd-nspawn); skipped"
  exit 0
fi

missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
command -v systemd-nspawn >/dev/null || missing+=(systemd-container)
if ((${#missing[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null || {
    echo "tests/systemd/run.sh: cannot install ${missing[*]}" >&2
    exit 1
  }
fi

say() { printf '== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }

"$here/root.sh" || { echo "tests/systemd/run.sh: building the root failed" >&2; exit 1; }

work=$(mktemp -d /var/tmp/trvk-systemd.XXXXXX)
chmod 0700 "$work"
root=$work/root
nspawn=
cleanup() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    if [[ ${KEEP:-} == 1 ]]; then
      echo "the container runs on: nsenter -t $leader -a /bin/bash; kill $nspawn to stop it; rm -rf $work after"
      return
    fi
    kill "$nspawn" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$nspawn" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the packages -------------------------------------------------------------

debs=$work/debs
mkdir -p "$debs"
if [[ -n ${DEBS:-} ]]; then
  cp "$DEBS"/*.deb "$debs"/ || { echo "no .deb files in $DEBS" >&2; exit 1; }
else
  say "building the package (./package.sh)"
  touch "$work/before-build"
  (cd "$repo" && ./package.sh) >"$work/package.log" 2>&1 || {
    tail -30 "$work/package.log"
    echo "tests/systemd/run.sh: ./package.sh failed" >&2
    exit 1
  }
  # Every package the build made, whatever the split names them.
  find "$repo/dist" -maxdepth 1 -name '*.deb' -newer "$work/before-build" -exec cp {} "$debs"/ \;
fi
ls "$debs"/*.deb >/dev/null 2>&1 || { echo "tests/systemd/run.sh: no .deb to install" >&2; exit 1; }

# ---- the container ----------------------------------------------------------

say "booting a copy of $(cat "${ROOT_CACHE:-/var/cache/trvk-test/bookworm}/etc/debian_version" 2>/dev/null || echo bookworm) under systemd-nspawn"
cp -a "${ROOT_CACHE:-/var/cache/trvk-test/bookworm}" "$root"
mkdir -p "$root/root/debs"
cp "$debs"/*.deb "$root/root/debs/"
install -m 0755 "$here/Counter.acgi" "$root/var/www/html/Counter.acgi"
# The C++ example, static: the root has no compiler. The package's build
# makes it (HELLO names another, for DEBS=).
hello=${HELLO:-$repo/${BUILD_DIR:-build-package}/examples/hello/hello}
if [[ -x $hello ]]; then
  install -m 0755 "$hello" "$root/var/www/html/Hello.acgi"
else
  note "no $hello: the checks that run Hello.acgi fail (HELLO=file names the example)"
fi

# No machined on a host without systemd: no registration, no scope of its own
# (--keep-unit). A network of its own, so that the servers' port 80 is the
# container's loopback alone; apt runs in the host's (`online`).
systemd-nspawn --boot -D "$root" --machine="trvk-test-$$" --register=no --keep-unit \
  --private-network --console=read-only >"$work/console.log" 2>&1 &
nspawn=$!
leader=
for _ in $(seq 100); do
  leader=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -1 | tr -d ' ')
  [[ -n $leader ]] && break
  sleep 0.1
done
[[ -n $leader ]] || { tail -20 "$work/console.log"; echo "the container did not start" >&2; exit 1; }

# Runs a command in the container, as root, with a plain environment.
inside() {
  nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# The same in the host's network, which reaches Debian's archive.
online() {
  nsenter -t "$leader" -m -u -i -p -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

state=
for _ in $(seq 240); do
  state=$(inside systemctl is-system-running 2>/dev/null)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.5
done
if [[ $state != running ]]; then
  note "the system is $state:"
  inside systemctl --failed --no-pager | sed 's/^/   /'
fi

say "installing $(cd "$debs" && echo *.deb) with apt"
if ! online bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/debs/*.deb' >"$work/apt.log" 2>&1; then
  tail -30 "$work/apt.log"
  echo "tests/systemd/run.sh: the packages did not install" >&2
  exit 1
fi

# ---- what the checks share ---------------------------------------------------

failures=()
current=
# Also from a command substitution, whose variables are lost: the message
# goes to standard error, and the check's failure is counted by its result.
fail() {
  note "FAIL: $*" >&2
  failures+=("$current: $*")
  return 1
}

# The body of a GET of path on the container's loopback (port 80).
# A server just (re)started may not listen yet: a refused connection is tried
# again for up to ten seconds.
fetch() {
  local body rc
  for _ in $(seq 100); do
    body=$(inside curl -sS --max-time 40 "http://127.0.0.1$1" 2>&1)
    rc=$?
    [[ $rc -eq 7 ]] || break
    sleep 0.1
  done
  printf '%s' "$body"
}

# Every web server and every way in stopped, every application ended, no
# trvk file enabled: where each server check starts.
servers_off() {
  inside systemctl stop lighttpd apache2 nginx fcgiwrap.socket fcgiwrap trvk-fastcgi.socket \
    trvk-fastcgi 'trvk-app-*' >/dev/null 2>&1
  inside bash -c 'lighty-disable-mod trvk trvk-fastcgi; a2disconf -q trvk trvk-fastcgi;
    sed -i "/include snippets\/trvk/d" /etc/nginx/sites-available/default' >/dev/null 2>&1
  return 0
}

# Enables server in mode (cgi or fastcgi) as docs/deploy.md says, and starts
# it (alone: the three share port 80).
enable_server() {
  local server=$1 mode=$2
  servers_off
  case $server:$mode in
    lighttpd:cgi)
      inside bash -c 'ln -sfn /usr/lib/trvk /var/www/html/.trvk-bin && lighty-enable-mod trvk >/dev/null' ;;
    lighttpd:fastcgi)
      inside lighty-enable-mod trvk-fastcgi >/dev/null ;;
    apache2:cgi)
      inside bash -c 'a2enmod -q rewrite cgid >/dev/null && a2enconf -q trvk >/dev/null &&
        { grep -q "RewriteEngine On" /etc/apache2/sites-available/000-default.conf ||
          sed -i "s|^\(\s*DocumentRoot .*\)$|\1\n\tRewriteEngine On|" /etc/apache2/sites-available/000-default.conf; }' ;;
    apache2:fastcgi)
      inside bash -c 'a2enmod -q proxy_fcgi >/dev/null && a2enconf -q trvk-fastcgi >/dev/null &&
        systemctl enable -q --now trvk-fastcgi.socket' ;;
    nginx:cgi)
      inside bash -c 'systemctl enable -q --now fcgiwrap.socket &&
        sed -i "s|^\(\s*root /var/www/html;\)$|\1\n\tinclude snippets/trvk.conf;|" /etc/nginx/sites-available/default' ;;
    nginx:fastcgi)
      inside bash -c 'systemctl enable -q --now trvk-fastcgi.socket &&
        sed -i "s|^\(\s*root /var/www/html;\)$|\1\n\tinclude snippets/trvk-fastcgi.conf;|" /etc/nginx/sites-available/default' ;;
  esac
  [[ $? -eq 0 ]] || { fail "enabling $server in $mode mode failed"; return 1; }
  inside systemctl restart "$server" || { fail "$server does not start"; inside journalctl -u "$server" -n 20 --no-pager; return 1; }
}

# "pid count" of Counter.acgi's answer, or fails.
counter() {
  local body
  body=$(fetch /Counter.acgi)
  if [[ $body =~ ^pid\ ([0-9]+)\ count\ ([0-9]+) ]]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
  else
    fail "Counter.acgi answered: ${body:0:300}"
  fi
}

# The unit the process runs in, from its control group.
unit_of() {
  inside cat "/proc/$1/cgroup" 2>/dev/null | sed -n 's|^0::.*/\([^/]*\.service\)$|\1|p; s|^[0-9]*:name=systemd:.*/\([^/]*\.service\)$|\1|p' | head -1
}

# Restarts what the server check names and asks Counter.acgi again: the same
# process, its count one up.
survives() {
  local what=$1 pid=$2 count=$3 got
  inside systemctl restart "$what" || { fail "systemctl restart $what failed"; return 1; }
  got=$(counter) || return 1
  [[ $got == "$pid $((count + 1))" ]] ||
    fail "after systemctl restart $what Counter.acgi answers \"$got\", not \"$pid $((count + 1))\"" || return 1
  note "systemctl restart $what: the same process, count $((count + 1))"
}

# The check for one server in one mode.
server_check() {
  local server=$1 mode=$2 first second pid unit n
  enable_server "$server" "$mode" || return 1
  first=$(counter) || return 1
  second=$(counter) || return 1
  pid=${first% *}
  [[ $first == "$pid 1" && $second == "$pid 2" ]] || { fail "two requests gave \"$first\", \"$second\""; return 1; }
  n=2
  survives "$server" "$pid" "$n" || return 1
  n=$((n + 1))
  case $server:$mode in
    apache2:fastcgi | nginx:fastcgi) survives trvk-fastcgi.service "$pid" "$n" || return 1; n=$((n + 1)) ;;
    nginx:cgi) survives fcgiwrap.service "$pid" "$n" || return 1; n=$((n + 1)) ;;
  esac
  unit=$(unit_of "$pid")
  [[ $unit == trvk-app-var-www-html-Counter.acgi-*.service ]] ||
    { fail "Counter.acgi (pid $pid) runs in ${unit:-no unit}, not a unit of its own"; return 1; }
  note "Counter.acgi runs as $unit (pid $pid)"
  # The application's own output, in the journal under its unit, and found
  # by its bundle path and its name too.
  local log
  log=$(inside journalctl -u "$unit" -o cat --no-pager)
  [[ $log == *"Counter.acgi served request $n"* ]] ||
    { fail "journalctl -u $unit does not show request $n: ${log:0:300}"; return 1; }
  log=$(inside journalctl TRVK_BUNDLE_PATH=/var/www/html/Counter.acgi -t Counter.acgi -o cat --no-pager)
  [[ $log == *"Counter.acgi served request $n"* ]] ||
    { fail "journalctl TRVK_BUNDLE_PATH=... -t Counter.acgi does not show request $n"; return 1; }
  log=$(inside systemctl status "$unit" --no-pager 2>&1)
  [[ $log == *"trvk application /var/www/html/Counter.acgi"* ]] ||
    { fail "systemctl status $unit does not name the application"; return 1; }
  note "journalctl -u $unit shows its output; systemctl status names it"
  servers_off
}

# ---- the checks --------------------------------------------------------------

# The launcher's socket listens after the install.
check_launch_socket() {
  if ! inside systemctl -q is-active trvk-launch.socket; then
    note "the install left trvk-launch.socket stopped; enabling it as docs/deploy.md says"
    inside systemctl enable -q --now trvk-launch.socket || { fail "trvk-launch.socket does not start"; return 1; }
  fi
  inside test -S /run/trvk-launch.sock || fail "no /run/trvk-launch.sock"
}

check_lighttpd_cgi() { server_check lighttpd cgi; }
check_lighttpd_fastcgi() { server_check lighttpd fastcgi; }
check_apache_cgi() { server_check apache2 cgi; }
check_apache_fastcgi() { server_check apache2 fastcgi; }
check_nginx_cgi() { server_check nginx cgi; }
check_nginx_fastcgi() { server_check nginx fastcgi; }

# The journal lines of an application are readable by the site's admins
# (group adm), as the rest of the system journal is.
check_journal_for_adm() {
  enable_server lighttpd cgi || return 1
  counter >/dev/null || return 1
  inside bash -c 'id siteadmin >/dev/null 2>&1 || useradd -M -G adm siteadmin' || { fail "useradd"; return 1; }
  local log
  log=$(inside runuser -u siteadmin -- journalctl TRVK_BUNDLE_PATH=/var/www/html/Counter.acgi -o cat --no-pager 2>&1)
  [[ $log == *"Counter.acgi served request 1"* ]] || { fail "a member of adm cannot read it: ${log:0:300}"; return 1; }
  note "a member of adm reads the application's journal"
  servers_off
}

# A drop-in named after the application's escaped path sets its limits, as
# deploy/systemd/trvk-apps.slice says; the slice holds every application.
check_limits_drop_in() {
  local folder=/etc/systemd/system/trvk-app-var-www-html-Counter.acgi-.service.d
  inside bash -c "mkdir -p $folder && printf '[Service]\nTasksMax=77\nMemoryMax=300M\n' >$folder/limits.conf &&
    systemctl daemon-reload" || { fail "writing the drop-in"; return 1; }
  enable_server lighttpd cgi || return 1
  local got pid unit limits
  got=$(counter) || return 1
  pid=${got% *}
  unit=$(unit_of "$pid")
  limits=$(inside systemctl show -p TasksMax -p MemoryMax -p Slice "$unit")
  [[ $limits == *TasksMax=77* && $limits == *MemoryMax=314572800* && $limits == *Slice=trvk-apps.slice* ]] ||
    { fail "$unit has ${limits//$'\n'/, }"; return 1; }
  note "$unit: ${limits//$'\n'/, }"
  inside rm -rf "$folder"
  inside systemctl daemon-reload
  servers_off
}

# What a unit's application gets is what a forked one gets: www-data, the
# application's folder, /dev/null for input, the clean environment and none of
# the request's variables; its output goes to the journal.
check_what_the_application_gets() {
  enable_server apache2 cgi || return 1
  local got pid env fd0 fd1 cwd owner
  got=$(counter) || return 1
  pid=${got% *}
  env=$(inside bash -c "tr '\\0' '\\n' </proc/$pid/environ")
  for want in TRVK_RUNTIME_DIR=/run/trvk-www-data TRVK_BUNDLE_PATH=/var/www/html/Counter.acgi \
    TRVK_DUMP_DIR=/tmp/trvk HOME=/var/www PATH=; do
    [[ $'\n'$env == *$'\n'$want* ]] || { fail "the environment lacks $want: ${env//$'\n'/ }"; return 1; }
  done
  [[ $env != *REQUEST_METHOD* && $env != *HTTP_* && $env != *TRVK_NEW_INSTANCE* ]] ||
    { fail "the environment holds the request's variables: ${env//$'\n'/ }"; return 1; }
  fd0=$(inside readlink "/proc/$pid/fd/0")
  fd1=$(inside readlink "/proc/$pid/fd/1")
  cwd=$(inside readlink "/proc/$pid/cwd")
  owner=$(inside stat -c %U "/proc/$pid")
  [[ $fd0 == /dev/null && $fd1 == socket:* && $cwd == /var/www/html && $owner == www-data ]] ||
    { fail "input $fd0, output $fd1, folder $cwd, user $owner"; return 1; }
  note "Counter.acgi: www-data in /var/www/html, input /dev/null, output the journal, the clean environment"
  servers_off
}

# What the launcher guarantees holds for a unit too: an application that
# never registers is ended after the 30 s time-out, unit and all, and the
# next request within 5 s fails at once; one whose interpreter is missing
# fails as "no application".
check_launch_failures() {
  inside bash -c 'printf "#!/bin/sh\nexec sleep 600\n" >/var/www/html/Sleeper.acgi &&
    printf "#!/nonexistent/python3\n" >/var/www/html/Broken.acgi &&
    chmod 755 /var/www/html/Sleeper.acgi /var/www/html/Broken.acgi' || { fail "writing the applications"; return 1; }
  enable_server lighttpd cgi || return 1
  local start body left took waited
  start=$SECONDS
  body=$(fetch /Sleeper.acgi)
  took=$((SECONDS - start))
  waited=$took
  [[ $body == *"Could not launch"* && $took -ge 29 ]] ||
    { fail "after ${took} s Sleeper.acgi answered: ${body:0:200}"; return 1; }
  left=$(inside systemctl list-units --all --plain --no-legend 'trvk-app-var-www-html-Sleeper.acgi-*')
  [[ -z $left ]] || { fail "the unit stays after the time-out: $left"; return 1; }
  inside pgrep -x sleep >/dev/null && { fail "the application's process stays after the time-out"; return 1; }
  start=$SECONDS
  body=$(fetch /Sleeper.acgi)
  took=$((SECONDS - start))
  [[ $body == *"Could not launch"* && $took -le 2 ]] ||
    { fail "a request right after the time-out took ${took} s: ${body:0:200}"; return 1; }
  note "Sleeper.acgi: ended after ${waited} s, its unit gone, the next request refused in ${took} s"
  body=$(fetch /Broken.acgi)
  [[ $body == *"Could not launch"* ]] || { fail "Broken.acgi answered: ${body:0:200}"; return 1; }
  local entries
  entries=$(inside bash -c 'cat /tmp/trvk/dump_*.txt 2>/dev/null; journalctl -o cat --no-pager')
  [[ $entries == *"launch result -10811"*"Broken.acgi"* ]] ||
    { fail "no entry says Broken.acgi is no application (-10811)"; return 1; }
  note "Broken.acgi: launch result -10811, as a forked launch gives"
  inside rm -f /var/www/html/Sleeper.acgi /var/www/html/Broken.acgi
  servers_off
}

# A path that asks for a new instance (run.trvk runs the file run) starts a
# unit for each request, which quits after its answer and is gone.
check_new_instances() {
  inside cp -p /var/www/html/Counter.acgi /var/www/html/counter || { fail "copying Counter.acgi"; return 1; }
  enable_server lighttpd cgi || return 1
  local first second left
  first=$(fetch /counter.trvk)
  second=$(fetch /counter.trvk)
  [[ $first =~ ^pid\ ([0-9]+)\ count\ 1 && $second =~ ^pid\ ([0-9]+)\ count\ 1 && $first != "$second" ]] ||
    { fail "two requests for counter.trvk gave \"$first\", \"$second\""; return 1; }
  for _ in $(seq 50); do
    left=$(inside systemctl list-units --all --plain --no-legend 'trvk-app-var-www-html-counter-*')
    [[ -z $left ]] && break
    sleep 0.1
  done
  [[ -z $left ]] || { fail "the new instances' units stay: $left"; return 1; }
  note "counter.trvk: a new instance for each request (${first% count*}, ${second% count*}), each unit gone after it"
  inside rm -f /var/www/html/counter
  servers_off
}

# A deploy whose new version exits before it registers, each launch a unit
# of its own: the version before serves on with its count, the broken
# version starts once, trvkctl list names the failure, and a good file put
# back (another inode: a new version) is launched and takes over.
check_broken_deploy() {
  enable_server lighttpd cgi || return 1
  local first got pid n launches list
  first=$(counter) || return 1
  pid=${first% *}
  n=${first#* }
  inside bash -c 'cp -p /var/www/html/Counter.acgi /var/www/html/.counter.good && rm -f /tmp/broken-launches &&
    printf "#!/bin/sh\necho started >>/tmp/broken-launches\necho SyntaxError >&2\nexit 1\n" >/var/www/html/.next &&
    chmod 755 /var/www/html/.next && mv -f /var/www/html/.next /var/www/html/Counter.acgi' ||
    { fail "deploying the broken version"; return 1; }
  sleep 2.5  # past the instance's look at its file, which once retired it
  for _ in 1 2 3 4 5; do
    got=$(counter) || return 1
    n=$((n + 1))
    [[ $got == "$pid $n" ]] || { fail "after the broken deploy Counter.acgi answered \"$got\", not \"$pid $n\""; return 1; }
  done
  launches=$(inside bash -c 'wc -l </tmp/broken-launches')
  [[ $launches == 1 ]] || { fail "the broken version started ${launches:-no} times"; return 1; }
  list=$(inside trvkctl list 2>&1)
  [[ $list == *"failed to start at "*": exited "* ]] || { fail "trvkctl list shows no failure: ${list:0:400}"; return 1; }
  note "the broken version started once as a unit; pid $pid served on to count $n; trvkctl list names it"
  inside mv -f /var/www/html/.counter.good /var/www/html/Counter.acgi || { fail "putting the good file back"; return 1; }
  got=$(counter) || return 1
  [[ ${got% *} != "$pid" && ${got#* } == 1 ]] || { fail "the good file put back answered \"$got\""; return 1; }
  note "the good file put back runs as pid ${got% *}"
  servers_off
}

# ---- the package's life: removal, reinstall, upgrade --------------------------

# The status of a GET of path; the body, NUL bytes and all (which a shell
# string would drop), is the container's /tmp/answer.
answer() {
  local status rc
  for _ in $(seq 100); do
    status=$(inside curl -sS -o /tmp/answer -w '%{http_code}' --max-time 40 "http://127.0.0.1$1" 2>/dev/null)
    rc=$?
    [[ $rc -eq 7 ]] || break
    sleep 0.1
  done
  echo "${status:-none}"
}

# Fails when the answer in /tmp/answer hands out the application's file:
# the file itself, an executable's ELF header, or the script's source.
not_handed_out() {
  local what=$1 file=$2
  if inside bash -c "cmp -s /tmp/answer $file || [[ \$(head -c 4 /tmp/answer) == \$'\\x7fELF' ]] ||
      grep -q -e 'import trvk' -e 'trvk.run' /tmp/answer"; then
    fail "$what: the server hands out $file ($(inside stat -c %s /tmp/answer) bytes)"
    return 1
  fi
}

# Hello.acgi (C++) and Counter.acgi (Python) answered by the applications
# themselves.
applications_answer() {
  local when=$1 status body
  status=$(answer /Hello.acgi)
  not_handed_out "$when: /Hello.acgi" /var/www/html/Hello.acgi || return 1
  body=$(inside cat /tmp/answer)
  [[ $status == 200 && $body == *"<h1>Hello</h1>"*"has served"* ]] ||
    { fail "$when: /Hello.acgi answered $status: ${body:0:200}"; return 1; }
  status=$(answer /Counter.acgi)
  not_handed_out "$when: /Counter.acgi" /var/www/html/Counter.acgi || return 1
  body=$(inside cat /tmp/answer)
  [[ $status == 200 && $body =~ ^pid\ [0-9]+\ count\ [0-9]+ ]] ||
    { fail "$when: /Counter.acgi answered $status: ${body:0:200}"; return 1; }
}

# What the server answers for both applications while trvk is removed:
# anything but their files.
applications_refused() {
  local when=$1 statuses=
  for app in Hello Counter; do
    statuses+=" /$app.acgi $(answer "/$app.acgi")"
    not_handed_out "$when: /$app.acgi" "/var/www/html/$app.acgi" || return 1
  done
  note "$when:$statuses"
}

# Whether the server's trvk file for mode is enabled the Debian way.
enabled() {
  local server=$1 mode=$2 name=trvk
  [[ $mode == fastcgi ]] && name=trvk-fastcgi
  case $server in
    lighttpd) inside test -L "/etc/lighttpd/conf-enabled/50-$name.conf" ;;
    apache2) inside a2query -q -c "$name" ;;
    nginx) inside grep -q "include snippets/$name.conf;" /etc/nginx/sites-available/default ;;
  esac
}

# The trvk package as the check found it, whatever a failed step left.
reinstall_trvk() {
  online bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/debs/trvk_*.deb' >"$work/apt-again.log" 2>&1 ||
    { fail "apt-get install /root/debs/trvk_*.deb: $(tail -5 "$work/apt-again.log")"; return 1; }
}

# With the server's trvk file enabled as docs/deploy.md says, `apt-get
# remove trvk` and an install of the same package: while it is removed the
# server hands out neither application's file (also once restarted, as a
# reboot would), and after the reinstall the same file is enabled and both
# applications answer, with no step of the administrator's.
remove_and_reinstall() {
  local server=$1 mode=$2 failed=0
  enable_server "$server" "$mode" || return 1
  applications_answer "installed" || return 1
  inside bash -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q trvk' >"$work/remove.log" 2>&1 ||
    { fail "apt-get remove trvk: $(tail -5 "$work/remove.log")"; reinstall_trvk; return 1; }
  applications_refused "removed" || failed=1
  if inside systemctl restart "$server" 2>/dev/null; then
    applications_refused "removed, $server restarted" || failed=1
  else
    failed=1
    fail "removed: $server does not start: $(inside journalctl -u "$server" -n 5 -o cat --no-pager)"
  fi
  reinstall_trvk || return 1
  enabled "$server" "$mode" || { fail "the reinstall left $server's trvk file for $mode mode disabled"; return 1; }
  applications_answer "reinstalled" || return 1
  note "reinstalled: $server's file enabled again, both applications answer"
  return $failed
}

check_remove_and_reinstall() {
  local failed=0
  inside test -x /var/www/html/Hello.acgi || { fail "no Hello.acgi in the root"; return 1; }
  for way in lighttpd:cgi apache2:cgi nginx:cgi lighttpd:fastcgi apache2:fastcgi nginx:fastcgi; do
    note "-- ${way%:*} in ${way#*:} mode"
    remove_and_reinstall "${way%:*}" "${way#*:}" || failed=1
    servers_off
  done
  return $failed
}

# Applications launched through the web server (two C++, two Python, one
# of them in another folder under the same name) are each shown by
# `trvkctl list` as root and as www-data, neither told where the site's
# runtime folder is, and neither makes a folder on the way.
check_root_trvkctl_list() {
  inside bash -c 'mkdir -p /var/www/html/more && cp -p /var/www/html/Counter.acgi /var/www/html/more/Counter.acgi &&
    cp -p /var/www/html/Hello.acgi /var/www/html/more/Hello.acgi' || { fail "copying the applications"; return 1; }
  enable_server nginx cgi || return 1
  local apps=(/Hello.acgi /Counter.acgi /more/Counter.acgi /more/Hello.acgi) path status
  for path in "${apps[@]}"; do
    status=$(answer "$path")
    [[ $status == 200 ]] || { fail "$path answered $status"; return 1; }
  done
  inside rm -rf /tmp/trvk-0 /tmp/trvk-33
  local before after list who
  before=$(inside ls -A /run /tmp)
  for who in root www-data; do
    if [[ $who == root ]]; then
      list=$(inside trvkctl list 2>&1)
    else
      list=$(inside runuser -u www-data -- trvkctl list 2>&1)
    fi
    for path in "${apps[@]}"; do
      [[ $list == *"/var/www/html$path"* ]] || { fail "$who's trvkctl list lacks /var/www/html$path: ${list:0:600}"; return 1; }
    done
    note "$who's trvkctl list shows the ${#apps[@]} applications"
  done
  after=$(inside ls -A /run /tmp)
  [[ $before == "$after" ]] ||
    { fail "trvkctl list made: $(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p' | tr '\n' ' ')"; return 1; }
  inside test ! -e /tmp/trvk-0 -a ! -e /tmp/trvk-33 || { fail "trvkctl list made /tmp/trvk-0 or /tmp/trvk-33"; return 1; }
  note "neither made a folder in /run or /tmp"
  inside bash -c 'systemctl stop "trvk-app-*"; rm -rf /var/www/html/more'
  servers_off
}

# Sends a request for each of the missing paths /<name>-<from>.acgi ...
# /<name>-<to>.acgi, 32 at a time; prints how many got each status.
flood() {
  local name=$1 from=$2 to=$3
  answer / >/dev/null  # once the server listens
  inside bash -c "seq $from $to | sed 's|.*|url = \"http://127.0.0.1/$name-&.acgi\"\noutput = \"/dev/null\"|' >/tmp/flood.cfg &&
    curl -s --no-progress-meter --parallel --parallel-max 32 --max-time 60 -K /tmp/flood.cfg -w '%{http_code}\n' 2>/dev/null | sort | uniq -c | sed 's/^ *//' | tr '\n' ' '"
}

# The dump folder within its bounds (diag/dump_log.h): at most 1000 files, of
# at most 32 MiB, none past 1 MiB. Prints "files bytes largest", then how
# many times the folder's notice and a file's notice that they are full
# were written.
dump_folder_within_bounds() {
  local figures files bytes largest
  figures=$(inside bash -c 'find /tmp/trvk -maxdepth 1 -name "dump_*.txt" -printf "%s\n" |
    awk "{ n++; b += \$1; if (\$1 > m) m = \$1 } END { print n + 0, b + 0, m + 0 }"')
  read -r files bytes largest <<<"$figures"
  ((files <= 1000 && bytes <= 32 * 1024 * 1024 && largest <= 1024 * 1024)) ||
    { fail "the dump folder holds $files files, $bytes bytes, the largest $largest bytes"; return 1; }
  echo "$files $bytes $largest" \
    "$(inside bash -c 'cat /tmp/trvk/dump_*.txt | grep -c "^trvk: the dump folder now holds its most files"')" \
    "$(inside bash -c 'cat /tmp/trvk/dump_*.txt | grep -c "^trvk: this dump file holds its most bytes"')"
}

# 16 500 requests for missing paths. 8500 to the FastCGI responder (nginx),
# whose one dump file they fill: it ends with the notice that it is full,
# once, and stays within 1 MiB. Then 8000 through lighttpd in CGI mode, a
# trvk process each, which would each make a file: the folder takes 1000
# and no more, the notice that it is full is written once, and an entry
# that found no room still reaches the journal.
check_dump_bound() {
  inside bash -c 'rm -rf /tmp/trvk && mkdir -m 0755 /tmp/trvk && chown www-data:www-data /tmp/trvk' ||
    { fail "emptying /tmp/trvk"; return 1; }
  local start=$SECONDS got figures journal last files bytes largest file_notices
  enable_server nginx fastcgi || return 1
  got=$(flood missing-fcgi 1 8500)
  [[ $got == "8500 404 " ]] || { fail "8500 requests to the responder answered: $got"; return 1; }
  figures=$(dump_folder_within_bounds) || return 1
  read -r files bytes largest _ file_notices <<<"$figures"
  last=$(inside bash -c 'tail -n 1 /tmp/trvk/dump_*.txt')
  [[ $files == 1 && $largest -gt $((1024 * 1024 - 1024)) && $file_notices == 1 &&
     $last == "trvk: this dump file holds its most bytes"* ]] ||
    { fail "after 8500 requests to the responder (files, bytes, largest, notices) $figures, its last line: $last"; return 1; }
  note "8500 to the FastCGI responder: 404 each; its file holds $largest bytes and ends with the notice, once"
  enable_server lighttpd cgi || return 1
  got=$(flood missing-cgi 1 1500)
  [[ $got == "1500 404 " ]] || { fail "1500 CGI requests answered: $got"; return 1; }
  figures=$(dump_folder_within_bounds) || return 1
  [[ $figures == "1000 "*" 1 1" ]] ||
    { fail "after 1500 CGI requests the folder holds (files, bytes, largest, notices) $figures"; return 1; }
  # The last request made no file: its entry is in the journal all the same.
  for _ in $(seq 50); do
    journal=$(inside journalctl TRVK_REQUEST=/var/www/html/missing-cgi-1500.acgi -o cat --no-pager)
    [[ $journal == *"bad application path"* ]] && break
    sleep 0.1
  done
  [[ $journal == *"bad application path"* ]] ||
    { fail "no journal entry for /missing-cgi-1500.acgi: ${journal:0:300}"; return 1; }
  note "1500 CGI requests: 1000 files, the folder's notice once; the last request's entry is in the journal"
  got=$(flood missing-cgi 1501 8000)
  [[ $got == "6500 404 " ]] || { fail "6500 more CGI requests answered: $got"; return 1; }
  figures=$(dump_folder_within_bounds) || return 1
  [[ $figures == "1000 "*" 1 1" ]] ||
    { fail "after 16 500 requests the folder holds (files, bytes, largest, notices) $figures"; return 1; }
  note "16 500 requests in $((SECONDS - start)) s: (files, bytes, largest, notices) $figures"
  servers_off
}

# A package of a higher version made from the installed one (dpkg-deb -R,
# Version raised, dpkg-deb -b): /root/trvk-up<n>.deb.
newer_package() {
  local n=$1
  inside bash -c 'set -e; rm -rf /root/up; dpkg-deb -R /root/debs/trvk_*.deb /root/up
    v=$(dpkg-query -W -f "\${Version}" trvk)
    sed -i "s/^Version: .*/Version: $v+up'"$n"'/" /root/up/DEBIAN/control
    dpkg-deb -b /root/up /root/trvk-up'"$n"'.deb >/dev/null; rm -rf /root/up' ||
    { fail "building a newer package"; return 1; }
}

upgrade_to() {
  online bash -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/trvk-up$1.deb" >"$work/upgrade.log" 2>&1 ||
    { fail "the upgrade did not install: $(tail -5 "$work/upgrade.log")"; return 1; }
}

# An upgrade restarts a running responder (trvk-fastcgi.service), which then
# runs the new program, not the file the upgrade deleted, and serves; a
# stopped one stays stopped.
check_upgrade_restarts_responder() {
  enable_server nginx fastcgi || return 1
  local first got before after exe state
  first=$(counter) || return 1
  before=$(inside systemctl show -p MainPID --value trvk-fastcgi.service)
  [[ $before =~ ^[1-9][0-9]*$ ]] || { fail "trvk-fastcgi.service runs as \"$before\""; return 1; }
  newer_package 1 || return 1
  upgrade_to 1 || return 1
  after=$(inside systemctl show -p MainPID --value trvk-fastcgi.service)
  [[ $after =~ ^[1-9][0-9]*$ && $after != "$before" ]] ||
    { fail "after the upgrade trvk-fastcgi.service runs as \"$after\" (before: $before)"; return 1; }
  exe=$(inside readlink "/proc/$after/exe")
  [[ $exe == /usr/lib/trvk/trvk ]] || { fail "the responder runs $exe"; return 1; }
  got=$(counter) || return 1
  [[ ${got% *} == "${first% *}" ]] || { fail "after the upgrade Counter.acgi answered \"$got\""; return 1; }
  note "upgraded: the responder pid $before became $after, running $exe, and serves"
  inside systemctl stop trvk-fastcgi.service 2>/dev/null || { fail "systemctl stop trvk-fastcgi.service"; return 1; }
  newer_package 2 || return 1
  upgrade_to 2 || return 1
  state=$(inside systemctl is-active trvk-fastcgi.service)
  [[ $state == inactive ]] || { fail "a stopped responder is $state after the upgrade"; return 1; }
  got=$(counter) || return 1
  after=$(inside systemctl show -p MainPID --value trvk-fastcgi.service)
  exe=$(inside readlink "/proc/$after/exe")
  [[ $exe == /usr/lib/trvk/trvk ]] || { fail "the responder the socket started runs $exe"; return 1; }
  note "a stopped responder stays stopped through the upgrade; the next request starts the new one"
  servers_off
}

checks=(
  launch_socket
  lighttpd_cgi lighttpd_fastcgi
  apache_cgi apache_fastcgi
  nginx_cgi nginx_fastcgi
  journal_for_adm
  limits_drop_in
  what_the_application_gets
  new_instances
  launch_failures
  broken_deploy
  remove_and_reinstall
  root_trvkctl_list
  dump_bound
  upgrade_restarts_responder
)

passed=0
for name in "${checks[@]}"; do
  [[ -z ${CHECKS:-} || $name =~ ${CHECKS} ]] || continue
  current=$name
  say "$name"
  before=${#failures[@]}
  if "check_$name" && ((${#failures[@]} == before)); then
    passed=$((passed + 1))
  elif ((${#failures[@]} == before)); then
    failures+=("$name")
  fi
  servers_off
done

echo
if ((${#failures[@]})); then
  printf 'failed: %s\n' "${failures[@]}"
fi
echo "systemd: $passed passed, ${#failures[@]} failed"
((${#failures[@]} == 0))
