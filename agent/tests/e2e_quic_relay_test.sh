#!/usr/bin/env bash
# End to end through the QUIC relay, in namespaces this script creates and
# removes: a service host (test backend, and the test relay with its
# WebSocket and HTTP/3 sides), the device running the agent, and a second
# node (tovek-relay-node) that reaches the device only through the relay. A
# direct link joins device and node, but iptables drops UDP on it both ways.
#
#   1. once the relay confirms the peers over QUIC, relayed WireGuard traffic
#      travels as HTTP/3 datagrams (the relay's counters move, its WebSocket
#      frame counter barely), and a bulk TCP transfer of a few MB through the
#      tunnel (packets above 967 bytes, so fragmented) arrives SHA-intact;
#   2. with UDP between the device and the QUIC port blocked, traffic goes on
#      over the WebSocket; unblocked, it returns to QUIC;
#   3. while blocked, the relay stops accepting the device's token and the
#      WebSocket port is closed to the device: when UDP opens again, the
#      refusal comes over QUIC and drives the same token refresh at the
#      backend; QUIC then carries the traffic with the new token.
#
# usage: e2e_quic_relay_test.sh BUILD_DIR   (as root)
set -euo pipefail
BUILD=${1:?usage: e2e_quic_relay_test.sh BUILD_DIR}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
for t in wg iptables ping curl python3; do command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }; done

P=tvq$$
DEVICE_ID=dev-quic
RELAY_PORTS=(--ports 8444 --quic-port 8446)  # WebSocket, and HTTP/3 on UDP
. "$(dirname "$0")/e2e_relay_lib.sh"
WS=wss://localhost:8444/derp QUIC=https://localhost:8446/relay/quic
PY=$(command -v python3)
# One relay counter from a fresh "stats" line.
stat() {
  local n; n=$(grep -c '^stats' "$STATE/relay.log" || true)
  relay stats
  for _ in $(seq 1 50); do [ "$(grep -c '^stats' "$STATE/relay.log")" -gt "$n" ] && break; sleep 0.05; done
  grep '^stats' "$STATE/relay.log" | tail -1 | tr ' ' '\n' | sed -n "s/^$1=//p"
}

admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S1\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS\"],\"quic_endpoints\":[\"$QUIC\"],\"ttl_seconds\":3600}" >/dev/null
admin PUT /admin/peers "{\"device_id\":\"$DEVICE_ID\",\"peers\":[{\"peer_public_key\":\"$ND_PUB\",\"preshared_key\":\"\",\"assigned_ip\":\"10.180.0.2\"}]}" >/dev/null

# The device.
ip netns exec "$DEV" env -i PATH="$PATH" \
  DEVICE_ID=$DEVICE_ID API_URL="https://localhost:8443" \
  DEVICE_KEY_DIR="$STATE/device/keys" DEVICE_REFRESH_TOKEN_FILE="$STATE/device/refresh-token" \
  ENABLE_USERSPACE_WG=1 WG_INTERFACE=tvq0 WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
  WG_PEER_ENDPOINTS_FILE="$STATE/peer-endpoints.json" \
  WG_PRIVATE_KEY_FILE="$STATE/device/wg.key" WG_NAT_OUT_IFACE=dv-svc WG_LOG_LEVEL=error \
  ENABLE_DNS_PROXY=0 TOVEK_CARRIER_ENABLED=0 ENABLE_PUNCH=0 ENABLE_HEARTBEAT_REPORTER=0 ENABLE_ENDPOINT_REPORTER=0 \
  TOVEK_DERP_DEBUG=1 LISTEN_ADDR=127.0.0.1:51822 SSL_CERT_FILE="$STATE/cas.pem" \
  "$BUILD/agent/tovek-device-agent" >"$STATE/agent.log" 2>&1 &
PIDS+=($!)
wait_for 20 grep -q 'Starting tovek-device-agent' "$STATE/agent.log" || fail "agent did not start"
wait_for 10 grep -q "relay enabled (ws=$WS quic=$QUIC fallbacks=0)" "$STATE/agent.log" \
  || fail "no QUIC relay configuration at start-up"
wait_for 15 grep -q "\[relay-quic\] connected (endpoint=$QUIC)" "$STATE/agent.log" || fail "device not connected over QUIC"

# The second node, with a token minted under S2, on both relay sides.
ND_TOKEN=$("$BUILD/testrelay/tovek-test-relay" mint --secret "$S2" --node-key "$ND_HEX" --ttl 3600)
ip netns exec "$ND" env SSL_CERT_FILE="$STATE/cas.pem" TOVEK_DERP_DEBUG=1 "$BUILD/testrelay/tovek-relay-node" \
  --private-key "$STATE/node.key" --relay "$WS" --quic "$QUIC" --token "$ND_TOKEN" \
  --peer "$DEV_PUB" --allowed-ip 10.180.0.0/24 --keepalive 5 tvqn0 >"$STATE/node.log" 2>&1 &
PIDS+=($!)
wait_for 10 in_ns "$ND" ip link show tvqn0 || fail "node did not start"
in_ns "$ND" ip addr add 10.180.0.2/24 dev tvqn0
in_ns "$ND" ip link set tvqn0 up

ping_ok() { in_ns "$ND" ping -c 1 -W 1 10.180.0.1; }
# True when a Python expression over the relay section of the agent's
# /status (as d) holds.
relay_is() {
  in_ns "$DEV" curl -sf http://127.0.0.1:51822/status |
    "$PY" -c 'import json, sys; d = json.load(sys.stdin)["relay"]; sys.exit(0 if eval(sys.argv[1]) else 1)' "$1"
}
# A SHA-checked TCP transfer of $1 MB from the device to the node.
bulk() {
  head -c "$(( $1 * 1024 * 1024 ))" /dev/urandom >"$STATE/bulk.bin"
  rm -f "$STATE/bulk.got" "$STATE/bulk.got.listening"
  in_ns "$ND" "$PY" -c '
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.180.0.2", 5001)); s.listen(1); s.settimeout(60)
open(sys.argv[1] + ".listening", "w").close()
c, _ = s.accept(); c.settimeout(60); h = hashlib.sha256()
while True:
    d = c.recv(1 << 16)
    if not d: break
    h.update(d)
open(sys.argv[1], "w").write(h.hexdigest())
' "$STATE/bulk.got" &
  local rx=$!
  # Python starts slowly on a loaded machine: connect once it listens.
  wait_for 20 test -e "$STATE/bulk.got.listening" || return 1
  in_ns "$DEV" "$PY" -c '
import socket, sys
s = socket.create_connection(("10.180.0.2", 5001), timeout=60)
s.sendall(open(sys.argv[1], "rb").read()); s.close()
' "$STATE/bulk.bin" || return 1
  wait "$rx" || return 1
  [ "$(cat "$STATE/bulk.got")" = "$(sha256sum <"$STATE/bulk.bin" | cut -d' ' -f1)" ]
}

# 1. QUIC carries the relayed traffic once confirmed; fragments reassemble.
wait_for 30 ping_ok || fail "no ping through the relay"
echo "ok: ping through the relay"
# The device asks the relay about a peer at most once a second while it sends
# to it, and its first question may come before the node is on QUIC: keep
# traffic flowing for over two seconds so that it asks again and hears "ready".
wait_for 20 bash -c "ip netns exec '$ND' ping -c 6 -i 0.4 -W 1 10.180.0.1 >/dev/null" || fail "pings stopped"
q0=$(stat quic_received) f0=$(stat frames)
bulk 4 || fail "bulk transfer over QUIC not intact"
q1=$(stat quic_received) f1=$(stat frames)
echo "relay counters for 4 MB: quic_received +$((q1 - q0)), websocket frames +$((f1 - f0))"
[ $((q1 - q0)) -gt 3000 ] || fail "the bulk transfer did not travel over QUIC"
[ $((f1 - f0)) -lt $(((q1 - q0) / 20)) ] || fail "the WebSocket carried a large share"
echo "ok: 4 MB SHA-intact as HTTP/3 datagrams"
# The agent's own account agrees: the node is carried over QUIC.
relay_is "d['quic']['connected'] and '$ND_HEX' in d['quic']['peers'] and d['quic']['datagrams_sent'] > 3000" \
  || fail "/status does not show the node carried over QUIC"
echo "ok: /status shows the node on QUIC"

# 2 + 3. UDP to the QUIC port blocked: the WebSocket carries the traffic.
# The device turns to the WebSocket once its probes go unanswered (3 s); the
# relay stops calling the device ready once it has gone 3 s without an
# answer, so the node follows within a few seconds more.
block_udp() { in_ns "$DEV" iptables "$1" OUTPUT -p udp --dport 8446 -j DROP; in_ns "$DEV" iptables "$1" INPUT -p udp --sport 8446 -j DROP; }
block_udp -A
t0=$(date +%s)
wait_for 15 ping_ok || fail "traffic did not continue over the WebSocket"
took=$(( $(date +%s) - t0 ))
[ "$took" -le 15 ] || fail "traffic took ${took} s to move to the WebSocket"
echo "ok: traffic on the WebSocket ${took} s after blocking UDP"
f0=$(stat forwarded)
bulk 1 || fail "bulk transfer over the WebSocket not intact"
f1=$(stat forwarded)
[ $((f1 - f0)) -gt 500 ] || fail "the WebSocket did not carry the transfer"
echo "ok: 1 MB SHA-intact over the WebSocket while QUIC is blocked"
# Let the device's QUIC session expire, then refuse its token with the
# WebSocket closed to it, so that only a QUIC dial can see the refusal.
wait_for 60 grep -q '\[relay-quic\] dial failed' "$STATE/agent.log" || fail "QUIC session did not end while blocked"
in_ns "$DEV" iptables -A OUTPUT -p tcp --dport 8444 -j REJECT --reject-with tcp-reset
relay drop
admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S2\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS\"],\"quic_endpoints\":[\"$QUIC\"],\"ttl_seconds\":3600}" >/dev/null
relay revoke "$S1"
refreshes=$(grep -c 'derp token refreshed' "$STATE/agent.log" || true)
rej_ws=$(stat rejected)
block_udp -D
wait_for 30 relay_is "d['quic']['refusals'] >= 1 and d['websocket']['refusals'] == 0" || fail "no refusal over QUIC"
wait_for 30 bash -c "[ \$(grep -c 'derp token refreshed' '$STATE/agent.log') -gt $refreshes ]" \
  || fail "no token refresh after the QUIC refusal"
[ "$(stat rejected)" = "$rej_ws" ] || fail "the WebSocket saw a refusal too"
echo "ok: token refused over QUIC, refreshed at the backend"
wait_for 30 bash -c "[ \$(grep -c '\[relay-quic\] connected' '$STATE/agent.log') -gt 1 ]" || fail "QUIC not back with the new token"
in_ns "$DEV" iptables -D OUTPUT -p tcp --dport 8444 -j REJECT --reject-with tcp-reset
wait_for 30 ping_ok || fail "no traffic after unblocking"
f0=$(stat frames) q0=$(stat quic_received)
wait_for 20 bash -c "ip netns exec '$ND' ping -c 3 -i 0.3 -W 1 10.180.0.1 >/dev/null" || fail "pings lost after unblocking"
bulk 2 || fail "bulk transfer after unblocking not intact"
f1=$(stat frames) q1=$(stat quic_received)
echo "relay counters for 2 MB after unblocking: quic_received +$((q1 - q0)), websocket frames +$((f1 - f0))"
[ $((q1 - q0)) -gt 1500 ] || fail "traffic did not return to QUIC"
echo "ok: traffic back on QUIC"
echo PASS
