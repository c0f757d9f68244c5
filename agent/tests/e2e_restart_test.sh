#!/usr/bin/env bash
# End to end in the local network: after kill -9 and a restart, the device
# initiates the handshake to the wireguard-go client at the endpoint it kept
# in its peer endpoint store, so the client, pinging all along, is answered
# again without waiting for its own rehandshake.
#
# Prints the gap (restart to first reply) of each restart; asserts only a
# generous bound and that the device sent the initiation (an IPv4 datagram of
# 176 bytes, 148 of WireGuard initiation, from the device's port, counted by
# an iptables rule in the client's namespace).
#
# Environment: E2E_RESTART_RUNS (restarts, default 1); E2E_RESTART_WITHOUT_STORE=1
# restarts the agent with its store pointed at an empty path (the gap without
# the feature, for bench/agent/restart-gap.sh; only a 30 s bound, the client's
# own rehandshake, is asserted then).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=${1:?usage: e2e_restart_test.sh build-dir}
export LOCALNET_PREFIX=rs$$ LOCALNET_STATE=$(mktemp -d) LOCALNET_MAX_WAIT_MS=2000
RUNS=${E2E_RESTART_RUNS:-1}
WITHOUT=${E2E_RESTART_WITHOUT_STORE:-0}
LN="$ROOT/scripts/localnet.sh"
DEV=$LOCALNET_PREFIX-dev CL=$LOCALNET_PREFIX-cl
STORE="$LOCALNET_STATE/peer-endpoints.json"
pinger=""
cleanup() {
  [ -n "$pinger" ] && kill "$pinger" 2>/dev/null
  "$LN" down >/dev/null 2>&1
  rm -rf "$LOCALNET_STATE"
}
trap cleanup EXIT
cd "$ROOT"
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
cl() { ip netns exec "$CL" "$@"; }

"$LN" up || { echo "local network did not come up"; exit 1; }
client_pub=$(cat "$LOCALNET_STATE/client.pub")
client_port=$(cl wg show "${LOCALNET_PREFIX}c0" listen-port)

# The store names the client at the address and port the device saw.
store_has_client() {
  python3 - "$STORE" "$client_pub" "10.97.0.2:$client_port" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
sys.exit(0 if {"public_key": sys.argv[2], "endpoint": sys.argv[3]} in doc["peers"] else 1)
EOF
}
check "the store names the client's endpoint" eventually 15 store_has_client

# Initiations from the device reaching the client.
cl iptables -I INPUT -p udp -s 10.97.0.1 --sport 51820 -m length --length 176 -m comment --comment tovek-init
initiations() { cl iptables -nvxL INPUT | awk '/tovek-init/ {print $1; exit}'; }

cl ping -D -i 0.2 -W 1 10.180.0.1 >"$LOCALNET_STATE/ping.log" 2>&1 &
pinger=$!
check "the client pings the device" eventually 10 grep -q 'bytes from 10.180.0.1' "$LOCALNET_STATE/ping.log"

# The first reply stamped after t0, as seconds after t0.
first_reply_after() { # t0
  awk -v t0="$1" -F'[][]' '/bytes from 10.180.0.1/ { if ($2 + 0 > t0 + 0) { printf "%.2f\n", $2 - t0; exit } }' \
    "$LOCALNET_STATE/ping.log"
}
BOUND=10
[ "$WITHOUT" = 1 ] && BOUND=30
gaps=()
for run in $(seq 1 "$RUNS"); do
  sleep 2  # the client's traffic flows on the session the agent is about to lose
  cl iptables -Z INPUT
  kill -9 "$(cat "$LOCALNET_STATE/agent.pid")"
  sleep 0.5
  t0=$(date +%s.%N)
  if [ "$WITHOUT" = 1 ]; then
    LOCALNET_PEER_ENDPOINTS_FILE="$LOCALNET_STATE/elsewhere-$run.json" "$LN" start-agent
  else
    "$LN" start-agent
  fi
  gap=""
  for _ in $(seq 1 $((BOUND * 5 + 10))); do
    gap=$(first_reply_after "$t0")
    [ -n "$gap" ] && break
    sleep 0.2
  done
  inits=$(initiations)
  echo "restart $run: gap ${gap:-none} s (restart to first reply), device initiations ${inits:-0}$([ "$WITHOUT" = 1 ] && echo ' [store not used]')"
  gaps+=("${gap:-none}")
  check "run $run: the client reaches the device again within $BOUND s" \
    awk -v g="${gap:-999}" -v b="$BOUND" 'BEGIN { exit !(g + 0 < b + 0) }'
  if [ "$WITHOUT" != 1 ]; then
    check "run $run: the device initiated the handshake from its store" test "${inits:-0}" -gt 0
    check "run $run: the store still names the client" eventually 15 store_has_client
  fi
done
echo "gaps: ${gaps[*]}"

if [ "$fails" -ne 0 ]; then
  echo "---- agent log"; tail -n 40 "$LOCALNET_STATE/agent.log"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
