#!/usr/bin/env bash
# Upgrades the Debian package with dpkg from one version to the next and
# checks that the device's configuration, keys and refresh token survive,
# and that the maintainer scripts enable, restart and stop the unit through
# deb-systemd-helper and deb-systemd-invoke as Debian's own packages do.
# Everything happens in a throwaway root (dpkg --root) with a dpkg database
# of its own; the maintainer scripts run chrooted there, so the root holds
# the programs they call, the real deb-systemd-helper and deb-systemd-invoke
# with the Perl they need among them. The machine's own packages are never
# touched. The packages carry the same, already built programs under three
# version numbers. Needs root (dpkg chroots for the maintainer scripts).
#
# Stood in for: systemd as PID 1. The root has /run/systemd/system, so the
# scripts act as on a running system, and a stand-in systemctl that answers
# is-enabled from the enable links deb-systemd-helper made, reports the unit
# inactive, and records every other call in /var/log/systemctl.calls. It lives
# in /usr/local/bin, on the scripts' search path, so deb-systemd-helper does
# not take it for an installed systemd and makes the links itself.
set -euo pipefail
BUILD=${1:?usage: upgrade_test.sh build-dir}
if [ "$(id -u)" != 0 ]; then
  [ "${CI:-}" = true ] && { echo "FAIL: needs root (not skipped in CI)"; exit 1; }
  echo "skipped: needs root"; exit 77
fi
# The maintainer scripts find the stand-in systemctl on this path.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$BUILD"
for v in 0.4.15 0.4.16 0.4.17; do
  mkdir -p "$T/pkg-$v"
  cpack -G DEB -B "$T/pkg-$v" -D CPACK_PACKAGE_VERSION=$v >"$T/cpack-$v.log" 2>&1 || { cat "$T/cpack-$v.log"; exit 1; }
done
OLD=$(ls "$T"/pkg-0.4.15/*.deb)
NEW=$(ls "$T"/pkg-0.4.16/*.deb)
NEWER=$(ls "$T"/pkg-0.4.17/*.deb)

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
for p in /bin/sh /usr/bin/install /usr/bin/rm /usr/bin/cat /usr/bin/perl; do copy_prog "$p"; done
for p in /usr/bin/deb-systemd-helper /usr/bin/deb-systemd-invoke; do
  [ -x "$p" ] || { echo "missing $p (package init-system-helpers)"; exit 1; }
  cp "$p" "$ROOT$p"
done
# They are Perl programs: the root gets perl-base, as every Debian system has
# it (Essential), and a /dev/null for the scripts' redirections.
dpkg -L perl-base | while read -r f; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then mkdir -p "$ROOT$(dirname "$f")"; cp -a "$f" "$ROOT$f"; fi
done
mkdir -p "$ROOT/dev" && mknod -m 0666 "$ROOT/dev/null" c 1 3
mkdir -p "$ROOT/run/systemd/system" "$ROOT/usr/local/bin" "$ROOT/var/log"
cat >"$ROOT/usr/local/bin/systemctl" <<'EOF_SYSTEMCTL'
#!/bin/sh
# Stand-in for systemd's systemctl (see the head of upgrade_test.sh).
for a in "$@"; do
  case $a in
    is-enabled)
      if [ -L /etc/systemd/system/multi-user.target.wants/tovek-device-agent.service ]; then
        echo enabled; exit 0
      fi
      echo disabled; exit 1 ;;
    is-active) echo inactive; exit 3 ;;
  esac
done
echo "$*" >>/var/log/systemctl.calls
EOF_SYSTEMCTL
chmod 0755 "$ROOT/usr/local/bin/systemctl"
CALLS=$ROOT/var/log/systemctl.calls
WANTS=$ROOT/etc/systemd/system/multi-user.target.wants/tovek-device-agent.service
calls() { cat "$CALLS" 2>/dev/null; : >"$CALLS"; }

dpkg_root() { dpkg --root="$ROOT" --force-depends --force-unsafe-io "$@" >>"$T/dpkg.log" 2>&1 || { cat "$T/dpkg.log"; exit 1; }; }

fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }

dpkg_root -i "$OLD"
check "old version installed" bash -c "dpkg --root='$ROOT' -s tovek-device-agent | grep -qx 'Version: 0.4.15'"
check "configuration directory present" test -d "$ROOT/etc/tovek"
check "enable state recorded" bash -c "ls '$ROOT/var/lib/systemd/deb-systemd-helper-enabled/' | grep -qx 'tovek-device-agent.service.dsh-also'"
check "unit enabled on installation" bash -c "[ \"\$(readlink '$WANTS')\" = /lib/systemd/system/tovek-device-agent.service ]"
c=$(calls)
check "units reloaded on installation" grep -qx -- '--system daemon-reload' <<<"$c"
check "not started before the device is configured" bash -c "! grep -Eq 'start|restart' <<<'$c'"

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
c=$(calls)
check "configured agent restarted on upgrade" grep -qx -- '--quiet --system restart tovek-device-agent.service' <<<"$c"
check "not stopped for the upgrade" bash -c "! grep -q stop <<<'$c'"
check "still enabled after the upgrade" test -L "$WANTS"
check "one version of the package known" bash -c "[ \$(dpkg --root='$ROOT' -l | grep -c '^ii  tovek-device-agent') = 1 ]"
( cd "$E" && find . -type f -print0 | sort -z | xargs -0 sha256sum ) >"$T/sums-after"
( cd "$E" && find . -type f -printf '%p %m\n' | sort ) >"$T/modes-after"
check "env file, keys and token unchanged" diff -u "$T/sums-before" "$T/sums-after"
check "file modes unchanged" diff -u "$T/modes-before" "$T/modes-after"
check "private keys still 0600" bash -c "[ \$(stat -c %a '$E/device_ed25519.key') = 600 ] && [ \$(stat -c %a '$E/refresh-token') = 600 ]"
check "same device identity after the upgrade" bash -c "'$ROOT/usr/bin/tovek-sign' pubkey --key-dir '$E' | diff -q - '$T/pub-before'"
check "programs in place" test -x "$ROOT/usr/bin/tovek-device-agent"

# The administrator disables the unit (what systemctl disable does to the
# links); the next upgrade neither enables nor starts it again.
rm -f "$WANTS"
dpkg_root -i "$NEWER"
check "newest version installed" bash -c "dpkg --root='$ROOT' -s tovek-device-agent | grep -qx 'Version: 0.4.17'"
check "disabled unit stays disabled across an upgrade" test ! -e "$WANTS"
check "disabled, stopped unit not restarted" bash -c "! grep -Eq 'start|restart' <<<'$(calls)'"

# Removal stops the agent; purge drops the enable state but never the
# device's identity.
dpkg_root -r tovek-device-agent
c=$(calls)
check "stopped on removal" grep -qx -- 'stop tovek-device-agent.service' <<<"$c"
check "units reloaded after removal" grep -qx -- '--system daemon-reload' <<<"$c"
check "programs removed" test ! -e "$ROOT/usr/bin/tovek-device-agent"
dpkg_root -P tovek-device-agent
check "purge forgets the enable state" bash -c "! ls '$ROOT'/var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q tovek"
check "purge removes the example conffile" test ! -e "$E/device-agent.env.example"
check "purge keeps the device's env file, keys and token" bash -c \
  "cd '$E' && grep -v device-agent.env.example '$T/sums-before' | sha256sum -c --quiet"
[ "$fails" -eq 0 ] || { echo "--- dpkg output"; cat "$T/dpkg.log"; echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
