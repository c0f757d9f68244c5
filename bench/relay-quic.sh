#!/usr/bin/env bash
# Relayed single-stream TCP through the tunnel, over the QUIC relay and over
# the WebSocket relay in the same run: two relay nodes (tovek-relay-node, the
# agent's relay bind and WireGuard device) in namespaces of their own reach
# each other only through the test relay; iperf3 runs between their tunnel
# addresses. Reports throughput and CPU seconds per GB of the two devices
# (both nodes, their relay clients included) apart from the relay's, and the
# devices' context switches (every thread of both nodes) per MB.
#
# usage: bench/relay-quic.sh BUILD_DIR [SECONDS] [ROUNDS]   (as root)
# PROFILE=DIR records the sending node with perf into DIR/<path>.data and the
# receiving one into DIR/<path>-recv.data.
set -euo pipefail
BUILD=${1:?usage: relay-quic.sh BUILD_DIR [SECONDS] [ROUNDS]}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
SECS=${2:-10}
ROUNDS=${3:-1}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
for t in wg iperf3 python3; do command -v $t >/dev/null || { echo "$t missing"; exit 1; }; done

P=tvb$$
SVC=$P-svc N1=$P-n1 N2=$P-n2
STATE=$(mktemp -d /tmp/tovek-bench-quic-XXXXXX)
PIDS=()
stop_pids() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  PIDS=()
}
cleanup() {
  set +e
  stop_pids
  [ -n "${RELAY:-}" ] && kill "$RELAY" 2>/dev/null
  exec 3>&- 2>/dev/null
  for ns in $SVC $N1 $N2; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null; done
  for ns in $SVC $N1 $N2; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
  rm -rf "$STATE"
}
trap cleanup EXIT
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
wait_for() {
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  in_ns "$1" ip addr add "$3" dev "$2"; in_ns "$1" ip link set "$2" up
  in_ns "$4" ip addr add "$6" dev "$5"; in_ns "$4" ip link set "$5" up
}
hexkey() { base64 -d | od -An -tx1 -v | tr -d ' \n'; }
switches() { # context switches of every thread of the given pids
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status; done | awk '/ctxt_switches/ {n += $2} END {print n + 0}'
}
cpu() { # utime + stime in clock ticks of the given pids
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}

for ns in $SVC $N1 $N2; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
link "$SVC" sv-n1 10.81.0.1/24 "$N1" n1-sv 10.81.0.2/24
link "$SVC" sv-n2 10.82.0.1/24 "$N2" n2-sv 10.82.0.2/24
in_ns "$N1" ip route add default via 10.81.0.1
in_ns "$N2" ip route add default via 10.82.0.1
for ns in $N1 $N2; do mkdir -p "/etc/netns/$ns"; done
printf '127.0.0.1 localhost-loop\n10.81.0.1 localhost\n' >"/etc/netns/$N1/hosts"
printf '127.0.0.1 localhost-loop\n10.82.0.1 localhost\n' >"/etc/netns/$N2/hosts"

SECRET=bench-$$
mkfifo "$STATE/relay.cmd"
mkdir -p "$STATE/relay"
ip netns exec "$SVC" "$BUILD/testrelay/tovek-test-relay" serve --secret "$SECRET" --listen 0.0.0.0 --ports 8444 \
  --quic-port 8446 --cert-dir "$STATE/relay" <"$STATE/relay.cmd" >"$STATE/relay.log" 2>&1 &
RELAY=$!
exec 3>"$STATE/relay.cmd"
wait_for 10 grep -q '^ready' "$STATE/relay.log" || { echo "relay did not start"; exit 1; }
WS=wss://localhost:8444/derp QUIC=https://localhost:8446/relay/quic

(umask 077; wg genkey >"$STATE/n1.key"; wg genkey >"$STATE/n2.key")
K1=$(wg pubkey <"$STATE/n1.key") K2=$(wg pubkey <"$STATE/n2.key")
T1=$("$BUILD/testrelay/tovek-test-relay" mint --secret "$SECRET" --node-key "$(echo "$K1" | hexkey)" --ttl 3600)
T2=$("$BUILD/testrelay/tovek-test-relay" mint --secret "$SECRET" --node-key "$(echo "$K2" | hexkey)" --ttl 3600)

# Started with ip netns exec itself (not through a shell function), so that
# $! is the process whose CPU time is read and which is stopped.
start_nodes() { # extra flags for both nodes
  ip netns exec "$N1" env SSL_CERT_FILE="$STATE/relay/ca.pem" "$BUILD/testrelay/tovek-relay-node" --private-key "$STATE/n1.key" \
    --relay "$WS" --token "$T1" --peer "$K2" --allowed-ip 10.190.0.2/32 --keepalive 5 "$@" tvb1 >"$STATE/n1.log" 2>&1 &
  PIDS+=($!)
  ip netns exec "$N2" env SSL_CERT_FILE="$STATE/relay/ca.pem" "$BUILD/testrelay/tovek-relay-node" --private-key "$STATE/n2.key" \
    --relay "$WS" --token "$T2" --peer "$K1" --allowed-ip 10.190.0.1/32 --keepalive 5 "$@" tvb2 >"$STATE/n2.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 in_ns "$N1" ip link show tvb1 && wait_for 10 in_ns "$N2" ip link show tvb2 || { echo "nodes did not start"; exit 1; }
  in_ns "$N1" ip addr add 10.190.0.1/24 dev tvb1; in_ns "$N1" ip link set tvb1 up
  in_ns "$N2" ip addr add 10.190.0.2/24 dev tvb2; in_ns "$N2" ip link set tvb2 up
  wait_for 30 in_ns "$N1" ping -c 1 -W 1 10.190.0.2 || { echo "no ping through the relay"; exit 1; }
  # A few seconds of traffic, so QUIC readiness is confirmed before measuring.
  in_ns "$N1" ping -c 10 -i 0.2 -W 1 10.190.0.2 >/dev/null || true
}

measure() { # label
  ip netns exec "$N2" iperf3 -s -1 -B 10.190.0.2 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.5
  local n0 r0 s0; n0=$(cpu "${PIDS[@]}"); r0=$(cpu "$RELAY"); s0=$(switches "${PIDS[@]}")
  local prof=
  if [ -n "${PROFILE:-}" ]; then
    mkdir -p "$PROFILE"
    perf record -g -p "${PIDS[0]}" -o "$PROFILE/$1.data" -- sleep "$SECS" >/dev/null 2>&1 &
    prof=$!
    perf record -g -p "${PIDS[1]}" -o "$PROFILE/$1-recv.data" -- sleep "$SECS" >/dev/null 2>&1 &
    prof="$prof $!"
  fi
  in_ns "$N1" iperf3 -c 10.190.0.2 -t "$SECS" -J >"$STATE/iperf.json" || { echo "$1: iperf3 failed"; return; }
  # shellcheck disable=SC2086
  [ -n "$prof" ] && wait $prof 2>/dev/null
  local n1 r1 s1; n1=$(cpu "${PIDS[@]}"); r1=$(cpu "$RELAY"); s1=$(switches "${PIDS[@]}")
  wait "$srv" 2>/dev/null || true
  python3 - "$1" "$STATE/iperf.json" $((n1 - n0)) $((r1 - r0)) "$(getconf CLK_TCK)" $((s1 - s0)) <<'PYEOF'
import json, sys
label, path, nodes, relay, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
switches = int(sys.argv[6])
r = json.load(open(path))["end"]["sum_received"]
gb = r["bytes"] / 1e9
per = lambda ticks: ticks / hz / gb if gb else 0
print(f"{label:10s} {r['bits_per_second'] / 1e6:8.1f} Mbit/s  {r['bytes'] / 1e6:8.1f} MB  "
      f"CPU-s/GB: devices {per(nodes):6.1f}  relay {per(relay):6.1f}  all {per(nodes + relay):6.1f}  "
      f"devices' switches/MB {switches / (gb * 1000) if gb else 0:6.0f}")
PYEOF
}

for round in $(seq 1 "$ROUNDS"); do
  start_nodes --quic "$QUIC"
  measure quic
  stop_pids
  for n in n1 n2; do echo "  $n: $(grep '^quic sent' "$STATE/$n.log")"; done
  start_nodes
  measure websocket
  stop_pids
done
echo stats >&3
sleep 0.3
grep '^stats' "$STATE/relay.log" | tail -1
