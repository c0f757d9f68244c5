#!/usr/bin/env bash
# Nothing one subsystem does stalls another, with the real agent in
# namespaces this script creates and removes (the relay tests' set-up):
# while the kernel carrier's `ip link add` hangs (a PATH shim that sleeps;
# the kernel WireGuard module is what it stands in for) and four punch
# offers of the largest size run their 12 s bursts, /health and /status keep
# answering and a fifth offer is answered, all before the hung command and
# the bursts end. The answer times are printed, not asserted.
#
# usage: e2e_nostall_test.sh BUILD_DIR   (as root)
set -euo pipefail
BUILD=${1:?usage: e2e_nostall_test.sh BUILD_DIR}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
missing() {
  [ "${CI:-}" = true ] && { echo "FAIL: $1 (CI: a missing prerequisite is a failure)"; exit 1; }
  echo "SKIP: $1"; exit 77
}
[ "$(id -u)" = 0 ] || missing "needs root"
for t in wg iptables curl jq; do command -v $t >/dev/null || missing "$t missing"; done

P=tvs$$
DEVICE_ID=dev-nostall
RELAY_PORTS=(--ports 8447)
. "$(dirname "$0")/e2e_relay_lib.sh"
WS=wss://localhost:8447/derp
admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S1\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS\"],\"ttl_seconds\":3600}" >/dev/null
admin PUT /admin/peers "{\"device_id\":\"$DEVICE_ID\",\"peers\":[{\"peer_public_key\":\"$ND_PUB\",\"preshared_key\":\"\",\"assigned_ip\":\"10.180.0.2\"}]}" >/dev/null

# The carrier's interface creation hangs; each hung command leaves a marker
# with its pid, and is the sleep itself, so the agent's time limit ends it.
CAR=tvsc$$
mkdir -p "$STATE/shim"
REAL_IP=$(command -v ip)
cat >"$STATE/shim/ip" <<SHIM
#!/bin/sh
if [ "\$1 \$2 \$3" = "link add dev" ] && [ "\$4" = "$CAR" ]; then
  echo \$\$ >"$STATE/hang.\$\$"
  exec sleep 60
fi
exec "$REAL_IP" "\$@"
SHIM
chmod +x "$STATE/shim/ip"
hung() { for f in "$STATE"/hang.*; do [ -e "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && return 0; done; return 1; }

# STUN goes to a silent address on the service host: every binding waits out
# its limit, as against a dead server.
ip netns exec "$DEV" env -i PATH="$STATE/shim:$PATH" \
  DEVICE_ID=$DEVICE_ID API_URL="https://localhost:8443" \
  DEVICE_KEY_DIR="$STATE/device/keys" DEVICE_REFRESH_TOKEN_FILE="$STATE/device/refresh-token" \
  ENABLE_USERSPACE_WG=1 WG_INTERFACE=tvs0 WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
  WG_PEER_ENDPOINTS_FILE="$STATE/peer-endpoints.json" \
  WG_PRIVATE_KEY_FILE="$STATE/device/wg.key" WG_NAT_OUT_IFACE=dv-svc WG_LOG_LEVEL=error \
  ENABLE_DNS_PROXY=0 TOVEK_CARRIER_ENABLED=1 TOVEK_CARRIER_INTERFACE=$CAR \
  TOVEK_CARRIER_PRIVATE_KEY_FILE="$STATE/device/carrier/carrier.key" \
  ENABLE_PUNCH=1 PUNCH_DURATION_SECONDS=12 STUN_SERVERS=10.71.0.1:3479 \
  ENABLE_HEARTBEAT_REPORTER=0 ENABLE_ENDPOINT_REPORTER=0 ENABLE_NETWORK_HEALTH_REPORTER=0 \
  LISTEN_ADDR=127.0.0.1:51822 SSL_CERT_FILE="$STATE/cas.pem" \
  "$BUILD/agent/tovek-device-agent" >"$STATE/agent.log" 2>&1 &
PIDS+=($!)
wait_for 20 grep -q 'Starting tovek-device-agent' "$STATE/agent.log" || fail "agent did not start"
wait_for 20 hung || fail "the carrier's ip link add never started"
echo "ok: the carrier's ip link add hangs"

posted() { admin GET /admin/state | jq -c ".posted[\"$1\"] // []"; }
offer() { # attempt candidates-json
  local peer; peer=$(wg genkey | wg pubkey)
  admin POST /admin/punch-offers "{\"device_id\":\"$DEVICE_ID\",\"offer\":{\"peer_public_key\":\"$peer\",\"offer\":{\"attempt_id\":\"$1\",\"candidates\":$2},\"offer_created_at\":\"2026-01-01T00:00:00Z\",\"offer_expires_at\":\"\"}}" >/dev/null
}
big=$(jq -cn '[range(128) | {type: "stun", endpoint: "10.71.0.1:\(4000 + .)"}]')
for i in 1 2 3 4; do offer "big$i" "$big"; done
started() { [ "$(posted punch_telemetry | jq '[.[] | select(.event_type == "punch_started")] | length')" -ge 4 ]; }
wait_for 20 started || fail "the four bursts did not start"
offer fifth '[{"type":"stun","endpoint":"10.71.0.1:5000"}]'
echo "ok: four bursts of 128 candidates under way, a fifth offer posted"

# /health and /status for three seconds, each answer timed.
times=()
end=$(( $(date +%s) + 3 ))
while [ "$(date +%s)" -lt "$end" ]; do
  for path in health status; do
    t=$(in_ns "$DEV" curl -sf -o "$STATE/answer" -w '%{time_total}' --max-time 5 "http://127.0.0.1:51822/$path") \
      || fail "/$path did not answer"
    [ -s "$STATE/answer" ] || fail "/$path answered empty"
    times+=("$path $t")
  done
done
answered() { [ "$(posted punch_answer | jq '[.[] | select(.answer.attempt_id == "fifth")] | length')" -ge 1 ]; }
wait_for 10 answered || fail "the fifth offer was not answered"
# All of it while the bursts and the hung command went on.
completed=$(posted punch_telemetry | jq '[.[] | select(.event_type == "punch_completed")] | length')
[ "$completed" -eq 0 ] || fail "$completed bursts had ended before the checks were done"
hung || fail "the hung command had ended before the checks were done"
for path in health status; do
  printf '%s\n' "${times[@]}" | awk -v p="$path" '$1 == p { print $2 * 1000 }' | sort -g | awk -v p="$path" '
    { v[NR] = $1 } END { printf "/%s while stalled: %d answers, median %.1f ms, max %.1f ms\n", p, NR, v[int((NR + 1) / 2)], v[NR] }'
done
echo "ok: /health and /status answered, and the fifth offer, during the bursts and the hung command"
# The time limit ends the hung command; the carrier tries again later.
wait_for 20 grep -q 'kernel carrier registration failed' "$STATE/agent.log" || fail "the hung command was never ended"
echo PASS
