#!/usr/bin/env bash
# Builds trvk and runs every test. On a fresh Debian machine, run as root, it
# first installs what the build needs.
set -euo pipefail
cd "$(dirname "$0")"

# What the build needs, and what the end-to-end tests run trvk under (they are
# skipped where these are missing or the tests do not run as root), with clang
# and its runtimes for the fuzzing and sanitizer builds, prometheus for the
# promtool that checks trvkctl's metrics, debootstrap and systemd-nspawn
# for tests/systemd (libsystemd-dev builds trvk-launch, which the package holds),
# and Jinja2 for the Python SDK's templates (their tests also run with it
# hidden, on the plain fallback).
required=(g++ cmake make pkg-config libgtest-dev libgmock-dev python3 libfcgi-dev libfcgi-bin nlohmann-json3-dev
          libmicrohttpd-dev libsystemd-dev libsodium-dev libkainjow-mustache-dev)
optional=(lighttpd apache2 nginx fcgiwrap haproxy chromium clang libclang-rt-14-dev prometheus debootstrap systemd-container
          python3-jinja2)
# The browser test drives Chromium from Node; a machine may have Node from
# elsewhere than Debian, whose npm package would then conflict.
command -v npm >/dev/null || optional+=(nodejs npm)

missingFrom() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

if [[ $(id -u) -eq 0 ]]; then
  mapfile -t missing < <(missingFrom "${required[@]}" "${optional[@]}")
  if ((${#missing[@]})); then
    # Installing a web server must not start it on port 80: the tests start
    # their own on loopback ports.
    policy=/usr/sbin/policy-rc.d
    restore=
    if [[ ! -e $policy ]]; then
      printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && restore=1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    if [[ -n $restore ]]; then rm -f "$policy"; fi
  fi
else
  mapfile -t missing < <(missingFrom "${required[@]}")
  if ((${#missing[@]})); then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]} ${optional[*]}" >&2
    exit 1
  fi
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
