#!/usr/bin/env bash
# Builds the Debian 12 root that tests/systemd/run.sh boots, once: a
# debootstrap of bookworm with systemd, the three web servers and what the
# checks use, cached in a folder only root may enter (ROOT_CACHE, by default
# /var/cache/trvk-test/bookworm). A root that is there and complete is kept;
# `--rebuild` makes it anew. Root only.
set -euo pipefail

cache=${ROOT_CACHE:-/var/cache/trvk-test/bookworm}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=systemd,systemd-sysv,dbus,libpam-systemd,lighttpd,apache2,nginx-light,fcgiwrap,python3,curl,ca-certificates,procps,psmisc,logrotate

if [[ ${1:-} == --rebuild ]]; then rm -rf "$cache"; fi
if [[ -f $cache/.trvk-root-complete ]]; then exit 0; fi

parent=$(dirname "$cache")
mkdir -p "$parent"
chown root:root "$parent"
chmod 0700 "$parent"
rm -rf "$cache.partial"
debootstrap --variant=minbase --include="$packages" bookworm "$cache.partial" "$mirror"

# The servers are enabled by the checks, as an administrator would; the root
# starts with none of them running, and with a machine id of its own.
for unit in lighttpd apache2 nginx fcgiwrap.socket fcgiwrap; do
  chroot "$cache.partial" systemctl disable "$unit" >/dev/null 2>&1 || true
done
: >"$cache.partial/etc/machine-id"
echo trvk-test >"$cache.partial/etc/hostname"
# No getty on a container console the harness never reads.
chroot "$cache.partial" systemctl mask console-getty.service getty@tty1.service >/dev/null 2>&1 || true
# The package lists, so that apt inside can resolve the packages' Depends.
chroot "$cache.partial" apt-get update -qq
touch "$cache.partial/.trvk-root-complete"
# The root's own "/" stays 0755 (its users must reach /usr); the folder
# that holds it is root's alone.
chmod 0755 "$cache.partial"
mv "$cache.partial" "$cache"
