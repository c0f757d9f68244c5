#!/usr/bin/env bash
# Upgrades the Debian package with dpkg from one version to the next and
# checks that the device's configuration, keys and refresh token survive.
# Everything happens in a throwaway root (dpkg --root) with a dpkg database
# of its own; the maintainer scripts run chrooted there, so the root holds
# the few programs they call. The machine's own packages are never touched.
# The two packages carry the same, already built programs under two version
# numbers. Needs root (dpkg chroots for the maintainer scripts).
set -euo pipefail
BUILD=${1:?usage: upgrade_test.sh build-dir}
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 77; fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$BUILD"
for v in 0.4.15 0.4.16; do
  mkdir -p "$T/pkg-$v"
  cpack -G DEB -B "$T/pkg-$v" -D CPACK_PACKAGE_VERSION=$v >"$T/cpack-$v.log" 2>&1 || { cat "$T/cpack-$v.log"; exit 1; }
done
OLD=$(ls "$T"/pkg-0.4.15/*.deb)
NEW=$(ls "$T"/pkg-0.4.16/*.deb)

ROOT=$T/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates" "$ROOT/var/lib/dpkg/triggers" "$ROOT/tmp"
: >"$ROOT/var/lib/dpkg/status"
: >"$ROOT/var/lib/dpkg/available"
# What the maintainer scripts run, with the libraries they load.
copy_prog() {
  local p=$1
  mkdir -p "$ROOT$(dirname "$p")"
  cp -L "$p" "$ROOT$p"
  ldd "$p" | grep -oE '/[^ ]+' | while read -r lib; do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -Ln "$lib" "$ROOT$lib"
  done
}
for p in /bin/sh /usr/bin/install /usr/bin/rm /usr/bin/cat; do copy_prog "$p"; done

dpkg_root() { dpkg --root="$ROOT" --force-depends --force-unsafe-io "$@" >>"$T/dpkg.log" 2>&1 || { cat "$T/dpkg.log"; exit 1; }; }

fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }

dpkg_root -i "$OLD"
check "old version installed" bash -c "dpkg --root='$ROOT' -s tovek-device-agent | grep -qx 'Version: 0.4.15'"
check "configuration directory present" test -d "$ROOT/etc/tovek"

# The device as it runs: its settings, signing keys, WireGuard key and token.
E=$ROOT/etc/tovek
printf 'DEVICE_ID=dev-123\nAPI_URL=https://api.example.test\nENABLE_USERSPACE_WG=1\n' >"$E/device-agent.env"
"$ROOT/usr/bin/tovek-sign" pubkey --key-dir "$E" >"$T/pub-before"
printf 'YI3xbUx6q7lLBVmkHfwP0xz4pd8+a9m0oZxvl6sJSXg=\n' >"$E/wg0.key"
printf 'rt-device-secret\n' >"$E/refresh-token"
chmod 0600 "$E/wg0.key" "$E/refresh-token"
( cd "$E" && find . -type f -print0 | sort -z | xargs -0 sha256sum ) >"$T/sums-before"
( cd "$E" && find . -type f -printf '%p %m\n' | sort ) >"$T/modes-before"

dpkg_root -i "$NEW"
check "new version installed" bash -c "dpkg --root='$ROOT' -s tovek-device-agent | grep -qx 'Version: 0.4.16'"
check "one version of the package known" bash -c "[ \$(dpkg --root='$ROOT' -l | grep -c '^ii  tovek-device-agent') = 1 ]"
( cd "$E" && find . -type f -print0 | sort -z | xargs -0 sha256sum ) >"$T/sums-after"
( cd "$E" && find . -type f -printf '%p %m\n' | sort ) >"$T/modes-after"
check "env file, keys and token unchanged" diff -u "$T/sums-before" "$T/sums-after"
check "file modes unchanged" diff -u "$T/modes-before" "$T/modes-after"
check "private keys still 0600" bash -c "[ \$(stat -c %a '$E/device_ed25519.key') = 600 ] && [ \$(stat -c %a '$E/refresh-token') = 600 ]"
check "same device identity after the upgrade" bash -c "'$ROOT/usr/bin/tovek-sign' pubkey --key-dir '$E' | diff -q - '$T/pub-before'"
check "programs in place" test -x "$ROOT/usr/bin/tovek-device-agent"
[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
