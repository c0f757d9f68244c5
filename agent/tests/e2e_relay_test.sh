#!/usr/bin/env bash
# End to end through the WebSocket relay, in namespaces this script creates
# and removes: a service host (test backend and test relay with two
# endpoints), the device running the agent, and a second node
# (tovek-relay-node) that reaches the device only through the relay. A
# direct link joins device and node, but iptables drops UDP on it both ways.
#
#   1. the node and the device complete a handshake and ping through the
#      relay; the device reports the handshake with transport "relay";
#   2. the relay stops accepting the device's token (secret rotation): the
#      agent fetches one new token, reconnects, and traffic resumes;
#   3. the relay's first endpoint dies: the agent moves to the fallback,
#      reports the active relay once, and traffic resumes;
#   4. the kernel carrier registers at the relay and gets one peer,
#      keep-alive 25 s and the route; an unchanged re-registration leaves
#      the interface alone; a changed address rebuilds it, "ready" once each.
#
# Stood in for: the kernel's WireGuard interface type, which these machines
# lack. A PATH shim turns `ip link add dev X type wireguard` into Debian's
# wireguard-go creating X; every other ip and wg command (address, peer,
# keep-alive, route, deletion) runs for real against that interface.
#
# usage: e2e_relay_test.sh BUILD_DIR   (as root)
set -euo pipefail
BUILD=${1:?usage: e2e_relay_test.sh BUILD_DIR}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
for t in wg wireguard-go iptables ping curl; do command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }; done

P=tvr$$
DEVICE_ID=dev-relay
RELAY_PORTS=(--ports 8444,8445)  # two WebSocket endpoints
. "$(dirname "$0")/e2e_relay_lib.sh"
WS1=wss://localhost:8444/derp WS2=wss://localhost:8445/derp

# The backend issues relay tokens for the device's key signed with S1.
admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S1\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS1\",\"$WS2\"],\"ttl_seconds\":3600}" >/dev/null
admin PUT /admin/peers "{\"device_id\":\"$DEVICE_ID\",\"peers\":[{\"peer_public_key\":\"$ND_PUB\",\"preshared_key\":\"\",\"assigned_ip\":\"10.180.0.2\"}]}" >/dev/null

# The kernel WireGuard stand-in (see the head of this file).
CAR=tvrc$$
mkdir -p "$STATE/shim"
REAL_IP=$(command -v ip)
cat >"$STATE/shim/ip" <<SHIM
#!/bin/sh
if [ "\$1 \$2 \$3" = "link add dev" ] && [ "\$5 \$6" = "type wireguard" ] && [ \$# -eq 6 ]; then
  exec wireguard-go "\$4" >>"$STATE/carrier-wg.log" 2>&1
fi
exec "$REAL_IP" "\$@"
SHIM
chmod +x "$STATE/shim/ip"

# The device.
ip netns exec "$DEV" env -i PATH="$STATE/shim:$PATH" \
  DEVICE_ID=$DEVICE_ID API_URL="https://localhost:8443" \
  DEVICE_KEY_DIR="$STATE/device/keys" DEVICE_REFRESH_TOKEN_FILE="$STATE/device/refresh-token" \
  ENABLE_USERSPACE_WG=1 WG_INTERFACE=tvr0 WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
  WG_PEER_ENDPOINTS_FILE="$STATE/peer-endpoints.json" \
  WG_PRIVATE_KEY_FILE="$STATE/device/wg.key" WG_NAT_OUT_IFACE=dv-svc WG_LOG_LEVEL=error \
  ENABLE_DNS_PROXY=0 TOVEK_CARRIER_ENABLED=1 TOVEK_CARRIER_INTERFACE=$CAR \
  TOVEK_CARRIER_PRIVATE_KEY_FILE="$STATE/device/carrier/carrier.key" TOVEK_CARRIER_REFRESH_SECONDS=15 ENABLE_PUNCH=0 ENABLE_HEARTBEAT_REPORTER=0 \
  ENABLE_ENDPOINT_REPORTER=0 TOVEK_DERP_DEBUG=1 DERP_PROBE=1 \
  LISTEN_ADDR=127.0.0.1:51822 SSL_CERT_FILE="$STATE/cas.pem" \
  "$BUILD/agent/tovek-device-agent" >"$STATE/agent.log" 2>&1 &
PIDS+=($!)
wait_for 20 grep -q 'Starting tovek-device-agent' "$STATE/agent.log" || fail "agent did not start"
grep -q '\[device-agent\] relay enabled (ws=wss://localhost:8444/derp quic= fallbacks=1)' "$STATE/agent.log" \
  || fail "no relay configuration at start-up"
grep -q '\[device-agent\] derp probe ok' "$STATE/agent.log" || fail "relay probe did not pass"

# The second node, with a token minted under S2.
ND_TOKEN=$("$BUILD/testrelay/tovek-test-relay" mint --secret "$S2" --node-key "$ND_HEX" --ttl 3600)
ip netns exec "$ND" env SSL_CERT_FILE="$STATE/cas.pem" "$BUILD/testrelay/tovek-relay-node" \
  --private-key "$STATE/node.key" --relay "wss://localhost:8444/derp,wss://localhost:8445/derp" --token "$ND_TOKEN" \
  --peer "$DEV_PUB" --allowed-ip 10.180.0.0/24 --keepalive 5 tvrn0 >"$STATE/node.log" 2>&1 &
PIDS+=($!)
wait_for 10 in_ns "$ND" ip link show tvrn0 || fail "node did not start"
in_ns "$ND" ip addr add 10.180.0.2/24 dev tvrn0
in_ns "$ND" ip link set tvrn0 up

ping_ok() { in_ns "$ND" ping -c 1 -W 1 10.180.0.1; }

# 1. Handshake and ping through the relay; reported as "relay".
wait_for 30 ping_ok || fail "no ping through the relay"
echo "ok: ping through the relay"
wait_for 90 bash -c "$(declare -f admin in_ns); STATE='$STATE' DEV='$DEV' admin GET /admin/state '' | grep -q '\"transport\":\"relay\"'" \
  || fail "handshake not reported with transport relay"
echo "ok: handshake reported as relay"
wait_for 10 bash -c "$(declare -f admin in_ns); STATE='$STATE' DEV='$DEV' admin GET /admin/state '' | grep -q 'relay_active'" \
  || fail "active relay not reported"
reports() { admin GET /admin/state '' | grep -o '"ws_endpoint":"[^"]*"' | wc -l; }

# 2. The relay stops accepting S1: one refresh, reconnect, traffic resumes.
fetches_before=$(grep -c 'derp token refreshed' "$STATE/agent.log" || true)
admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S2\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS1\",\"$WS2\"],\"ttl_seconds\":3600}" >/dev/null
relay revoke "$S1"
relay drop
wait_for 20 grep -q 'derp token refreshed' "$STATE/agent.log" || fail "no token refresh after the refusal"
wait_for 30 ping_ok || fail "traffic did not resume after the token refresh"
fetches_after=$(grep -c 'derp token refreshed' "$STATE/agent.log")
[ $((fetches_after - fetches_before)) -eq 1 ] || fail "expected one refresh, saw $((fetches_after - fetches_before))"
echo "ok: refused token refreshed once, traffic resumed"

# 3. The first endpoint dies: fallback, one new report, traffic resumes.
before=$(reports)
relay stop 0
wait_for 40 bash -c "$(declare -f admin in_ns); STATE='$STATE' DEV='$DEV' admin GET /admin/state '' | grep -q '\"ws_endpoint\":\"wss://localhost:8445/derp\"'" \
  || fail "fallback relay not reported"
wait_for 30 ping_ok || fail "traffic did not resume on the fallback"
sleep 2
after=$(reports)
[ $((after - before)) -eq 1 ] || fail "expected one active relay report, saw $((after - before))"
echo "ok: fallback relay reported once, traffic resumed"
# 4. Kernel carrier. The backend now names the surviving endpoint first,
# as it would once the first relay is gone. The carrier registers with the
# agent's one relay credential, at the first of its endpoints that answers:
# the surviving one.
admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S2\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS2\"],\"ttl_seconds\":3600}" >/dev/null
in_dev() { in_ns "$DEV" "$@"; }
wait_for 20 grep -q 'kernel carrier ready (address=100.96.0.2/32 relay=127.0.0.1:51900)' "$STATE/agent.log" \
  || fail "kernel carrier not ready"
[ "$(in_dev wg show "$CAR" peers | wc -l)" -eq 1 ] || fail "carrier should have one peer"
in_dev wg show "$CAR" persistent-keepalive | grep -q '[[:space:]]25$' || fail "carrier keep-alive is not 25 s"
in_dev wg show "$CAR" allowed-ips | grep -q '100.96.0.0/24' || fail "carrier peer lacks the carrier network"
in_dev ip route show 100.96.0.0/24 | grep -q "dev $CAR" || fail "no carrier route"
in_dev ip -4 addr show dev "$CAR" | grep -q '100.96.0.2/32' || fail "no carrier address"
ifindex=$(in_dev cat "/sys/class/net/$CAR/ifindex")
regs() { relay stats; sleep 0.3; grep '^stats' "$STATE/relay.log" | tail -1 | sed 's/.*registrations=\([0-9]*\).*/\1/'; }
r0=$(regs)
wait_for 40 bash -c "[ \$(echo stats >&3; sleep 0.3; grep '^stats' '$STATE/relay.log' | tail -1 | sed 's/.*registrations=\([0-9]*\).*/\1/') -gt $r0 ]" \
  || fail "carrier not re-registered"
[ "$(in_dev cat "/sys/class/net/$CAR/ifindex")" = "$ifindex" ] || fail "unchanged re-registration rebuilt the interface"
[ "$(grep -c 'kernel carrier ready' "$STATE/agent.log")" -eq 1 ] || fail "ready logged more than once"
echo "ok: carrier registered, configured, and left alone when unchanged"
relay carrier-address 100.96.0.9/32
wait_for 40 grep -q 'kernel carrier ready (address=100.96.0.9/32' "$STATE/agent.log" || fail "carrier address change not applied"
wait_for 10 bash -c "ip netns exec '$DEV' ip -4 addr show dev '$CAR' | grep -q 100.96.0.9/32" || fail "new carrier address missing"
[ "$(in_dev wg show "$CAR" peers | wc -l)" -eq 1 ] || fail "rebuilt carrier should have one peer"
[ "$(grep -c 'kernel carrier ready' "$STATE/agent.log")" -eq 2 ] || fail "ready not logged once for the new address"
echo "ok: carrier address change rebuilt the interface"
echo PASS
