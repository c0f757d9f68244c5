#!/usr/bin/env bash
# Makes (once) and prints the path of a cached Debian 12 root that boots
# with `systemd-nspawn -b`: minbase plus systemd, D-Bus and what the package
# and its maintainer scripts call. The root is built in a temporary directory
# beside the cache and renamed into place, so a half-made root is never used;
# its stamp names the suite and the package list, and a root whose stamp
# differs is rebuilt.
# Usage: nspawn_root.sh [cache-dir]   (default /var/cache/tovek-tests)
# Environment: TOVEK_DEBIAN_MIRROR (default http://deb.debian.org/debian).
set -euo pipefail
CACHE=${1:-${TOVEK_TEST_CACHE:-/var/cache/tovek-tests}}
MIRROR=${TOVEK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
SUITE=bookworm
# wireguard-tools and iputils-ping are the package's recommendations: with
# them here, apt-get installs the package without reaching for them.
PACKAGES=systemd,systemd-sysv,dbus,iproute2,iptables,ca-certificates,procps,wireguard-tools,iputils-ping
ROOT=$CACHE/nspawn-$SUITE
STAMP="suite=$SUITE variant=minbase include=$PACKAGES"

if [ -f "$ROOT/.tovek-stamp" ] && [ "$(cat "$ROOT/.tovek-stamp")" = "$STAMP" ]; then
  echo "$ROOT"
  exit 0
fi
mkdir -p "$CACHE"
# One builder at a time; a second caller waits and then finds the root made.
exec 9>"$CACHE/.nspawn-root.lock"
flock 9
if [ -f "$ROOT/.tovek-stamp" ] && [ "$(cat "$ROOT/.tovek-stamp")" = "$STAMP" ]; then
  echo "$ROOT"
  exit 0
fi
command -v debootstrap >/dev/null || { echo "debootstrap is not installed" >&2; exit 1; }
# Left-overs of an interrupted build are never used; clear them.
rm -rf "$CACHE"/.nspawn-$SUITE.tmp.*
TMP=$(mktemp -d "$CACHE/.nspawn-$SUITE.tmp.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
start=$(date +%s)
echo "building the container root in $TMP (debootstrap $SUITE from $MIRROR)" >&2
if ! debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$TMP/root" "$MIRROR" >"$TMP/debootstrap.log" 2>&1; then
  tail -n 40 "$TMP/debootstrap.log" >&2
  echo "debootstrap failed" >&2
  exit 1
fi
R=$TMP/root
# Boots quietly and quickly: no console login, no units that wait for
# hardware or a network this container never has, no apt timers.
echo tovek-test >"$R/etc/hostname"
: >"$R/etc/machine-id"
ln -sf /dev/null "$R/etc/systemd/system/console-getty.service"
ln -sf /dev/null "$R/etc/systemd/system/getty@.service"
for u in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
  systemd-networkd-wait-online.service systemd-timesyncd.service; do
  ln -sf /dev/null "$R/etc/systemd/system/$u"
done
# Downloaded package lists and archives are not kept in the cache.
apt_clean() { rm -rf "$R"/var/lib/apt/lists/* "$R"/var/cache/apt/*.bin "$R"/var/cache/apt/archives/*.deb; }
apt_clean
# Only the repositories each test run names are used.
: >"$R/etc/apt/sources.list"
printf '%s\n' "$STAMP" >"$R/.tovek-stamp"
rm -rf "$ROOT"
mv "$R" "$ROOT"
echo "container root ready in $(( $(date +%s) - start ))s" >&2
echo "$ROOT"
