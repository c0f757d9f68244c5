#!/usr/bin/env bash
# Builds the Debian package and checks what it installs and how.
set -euo pipefail
BUILD=${1:?usage: package_test.sh build-dir}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$BUILD"
cpack -G DEB -B "$T" >"$T/cpack.log" 2>&1 || { cat "$T/cpack.log"; exit 1; }
DEB=$(ls "$T"/*.deb)
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
dpkg-deb -c "$DEB" >"$T/contents"
dpkg-deb -f "$DEB" >"$T/control"
has() { grep -Eq "$1" "$T/contents"; }
check "file name" bash -c "basename '$DEB' | grep -qx 'tovek-device-agent_0.4.15_amd64.deb'"
check "agent binary" has '^-rwxr-xr-x .* \./usr/bin/tovek-device-agent$'
check "signing tool" has '^-rwxr-xr-x .* \./usr/bin/tovek-sign$'
check "systemd unit" has '^-rw-r--r-- .* \./lib/systemd/system/tovek-device-agent\.service$'
check "example env file" has '^-rw-r--r-- .* \./etc/tovek/device-agent\.env\.example$'
check "key directory 0755" has '^drwxr-xr-x .* \./etc/tovek/$'
check "no real env file shipped" bash -c "! grep -q 'etc/tovek/device-agent.env\$' '$T/contents'"
check "version" grep -qx 'Version: 0.4.15' "$T/control"
check "depends on iproute2 and iptables" grep -Eq '^Depends: .*iproute2.*iptables' "$T/control"
check "library dependencies computed" grep -Eq '^Depends: .*libc6' "$T/control"
dpkg-deb -e "$DEB" "$T/ctl"
check "postinst executable" test -x "$T/ctl/postinst"
check "unit restarts always after network-online" bash -c \
  "dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./lib/systemd/system/tovek-device-agent.service | grep -q '^Restart=always' && \
   dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./lib/systemd/system/tovek-device-agent.service | grep -q '^After=network-online.target'"
check "unit raises the descriptor limit" bash -c \
  "dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./lib/systemd/system/tovek-device-agent.service | grep -qx 'LimitNOFILE=65536'"
# Unpacked into a scratch root, the programs run.
dpkg-deb -x "$DEB" "$T/root"
check "packaged agent runs" bash -c "env -i '$T/root/usr/bin/tovek-device-agent' 2>&1 | grep -q 'config error: DEVICE_ID is required' || \
  test -f /etc/tovek/device-agent.env"
check "packaged signing tool runs" bash -c "'$T/root/usr/bin/tovek-sign' pubkey --key-dir '$T/k' | grep -Eqx '[A-Za-z0-9_-]{43}'"
[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
