#!/usr/bin/env bash
# Resident memory of the WireGuard device alone (tovek-wg) with no peer and
# with PEERS peers set over its UAPI socket by Debian's wg: what each peer
# costs in the device, apart from the agent around it.
#
# Runs in a network namespace of its own, removed on exit.
# Usage (as root): bench/agent/device-memory.sh [build-dir]
# Environment: PEERS (default 10000), SETTLE (seconds before each reading, default 3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
PEERS=${PEERS:-10000} SETTLE=${SETTLE:-3}
BIN=$BUILD/wireguard/tovek-wg
[ -x "$BIN" ] || { echo "build it first: cmake --build $BUILD --target tovek-wg"; exit 2; }
command -v wg >/dev/null || { echo "wg is missing (scripts/setup.sh)"; exit 2; }

NS=devmem$$ IF=devm$$
DIR=$(mktemp -d)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && for _ in $(seq 1 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  ip netns del "$NS" 2>/dev/null || true
  rm -f "/var/run/wireguard/$IF.sock"
  rm -rf "$DIR"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" "$BIN" -f "$IF" >"$DIR/wg.log" 2>&1 &
PID=$!
for _ in $(seq 1 100); do [ -S "/var/run/wireguard/$IF.sock" ] && break; sleep 0.1; done
(umask 077; wg genkey >"$DIR/key")
ip netns exec "$NS" wg set "$IF" private-key "$DIR/key" listen-port 51820
ip netns exec "$NS" ip link set "$IF" up

python3 - "$PEERS" >"$DIR/peers.conf" <<'EOF'
import base64, struct, sys
n = int(sys.argv[1])
for i in range(n):
    print("[Peer]")
    print("PublicKey = " + base64.b64encode(struct.pack(">I", i + 1) + b"\x42" * 28).decode())
    print("AllowedIPs = 10.%d.%d.%d/32" % (181 + (i >> 16), (i >> 8) & 255, i & 255))
EOF

reading() { awk '/^RssAnon:/ {print $2}' /proc/"$PID"/status; }
sleep "$SETTLE"
zero=$(reading)
ip netns exec "$NS" wg addconf "$IF" "$DIR/peers.conf"
sleep "$SETTLE"
many=$(reading)
got=$(ip netns exec "$NS" wg show "$IF" peers | wc -l)
echo "tovek-wg RssAnon: ${zero} KiB with no peer, ${many} KiB with $got peers;" \
  "threads $(awk '/^Threads:/ {print $2}' /proc/"$PID"/status)"
echo "bytes per peer (device): $(( (many - zero) * 1024 / PEERS ))"
