#!/bin/bash
# Checks the systemd unit: `systemd-analyze verify` must accept it (with
# ExecStart pointed at the built agent, since the package is not installed
# here), and its sandbox must keep an exposure score of "OK" or better under
# `systemd-analyze security`, whose report is printed. It must be a notify
# service under the watchdog, taking notifications from its main process only.
# Usage: unit_test.sh <unit file> <agent binary>
set -euo pipefail
unit=$1
agent=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not installed"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy=$tmp/tovek-device-agent.service
sed "s#^ExecStart=/usr/bin/tovek-device-agent#ExecStart=$agent#" "$unit" >"$copy"
grep -q "^ExecStart=$agent\$" "$copy" || { echo "FAIL: no ExecStart line to point at the build"; exit 1; }

# verify exits 0 on warnings such as unknown directives; any line about the
# unit counts as a failure.
out=$(systemd-analyze verify "$copy" 2>&1) || { echo "$out"; echo "FAIL: systemd-analyze verify"; exit 1; }
if grep -F "$copy" <<<"$out"; then
  echo "FAIL: systemd-analyze verify warned about the unit"
  exit 1
fi

report=$(systemd-analyze security --offline=true "$copy" 2>&1) || true
echo "$report" | grep -E '^(✗|→)' || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
[[ -n $score ]] || { echo "$report"; echo "FAIL: no exposure score"; exit 1; }
echo "exposure score: $score"
# "OK" ends below 5.0 in systemd's scale; the unit sits well under it.
if ! awk -v s="$score" 'BEGIN { exit !(s < 4.0) }'; then
  echo "FAIL: exposure score $score is 4.0 or more"
  exit 1
fi
# What the agent's duties need must survive later hardening edits.
for want in 'CAP_NET_ADMIN' 'CAP_NET_RAW' 'CAP_NET_BIND_SERVICE' '/dev/net/tun rw' 'ReadWritePaths=/etc/tovek /run'; do
  grep -qF "$want" "$copy" || { echo "FAIL: unit lost $want"; exit 1; }
done
# Notifications: the manager waits for READY=1, watches the pings, and
# accepts messages from the main process only.
for want in '^Type=notify$' '^NotifyAccess=main$' '^WatchdogSec=[1-9][0-9]*s$' '^Restart=always$'; do
  grep -qE "$want" "$copy" || { echo "FAIL: unit lacks $want"; exit 1; }
done
if grep -q '^ProtectKernelTunables=yes' "$copy"; then
  echo "FAIL: ProtectKernelTunables would stop the ip_forward sysctl"
  exit 1
fi
echo "PASS"
