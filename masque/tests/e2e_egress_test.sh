#!/usr/bin/env bash
# Relay egress with the real agent: a namespace of the test's own holds the
# test backend, the test egress relay and the agent (egress with the TUN
# packet path, nothing else); a second namespace behind a veth pair is the
# internet side of the NAT. Checks the session and packet state in /status,
# the TUN interface, routes and NAT rules, and that a start after kill -9
# takes everything over without adding a rule twice. Needs root; the
# namespaces are always removed.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?usage: e2e_egress_test.sh build-dir}
[ "$(id -u)" = 0 ] || { echo "skip: needs root"; exit 77; }
P=eg$$
DEV=$P-dev INET=$P-inet
S=$(mktemp -d)
cleanup() {
  for f in "$S"/*.pid; do [ -f "$f" ] && { kill -9 "$(cat "$f")"; wait "$(cat "$f")"; } 2>/dev/null; done
  ip netns del "$DEV" 2>/dev/null
  ip netns del "$INET" 2>/dev/null
  rm -rf "$S"
}
trap cleanup EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
dev() { ip netns exec "$DEV" "$@"; }
jqq() { jq -e "$@" >/dev/null; }

ip netns add "$DEV" && ip netns add "$INET" || exit 1
ip link add eg-d netns "$DEV" type veth peer name eg-i netns "$INET" || exit 1
dev ip link set lo up
dev ip addr add 198.51.100.1/24 dev eg-d
dev ip link set eg-d up
dev ip route add default via 198.51.100.2
ip -n "$INET" addr add 198.51.100.2/24 dev eg-i
ip -n "$INET" link set eg-i up

# Identity, backend and relay (one CA for both).
"$BUILD/sign/tovek-sign" pubkey --key-dir "$S/keys" >/dev/null || exit 1
echo "rt-egress-e2e" >"$S/refresh-token"
ip netns exec "$DEV" "$BUILD/testbackend/tovek-test-backend" --listen 127.0.0.1:18443 --cert-dir "$S/backend" \
  --device "dev-egress:@$S/keys/device_ed25519.pub:rt-egress-e2e" >"$S/backend.log" 2>&1 &
echo $! >"$S/backend.pid"
eventually 10 test -s "$S/backend/admin-token" || { echo "backend did not start"; cat "$S/backend.log"; exit 1; }
ip netns exec "$DEV" "$BUILD/testegress/tovek-test-egress" --cert "$S/backend/server.pem" --key "$S/backend/server.key" \
  >"$S/relay.out" 2>"$S/relay.log" &
echo $! >"$S/relay.pid"
eventually 10 grep -q origin "$S/relay.out" || { echo "relay did not start"; cat "$S/relay.log"; exit 1; }
RELAY=$(sed -n 's/.*"origin":"\([^"]*\)".*/\1/p' "$S/relay.out")

start_agent() {
  ip netns exec "$DEV" env -i PATH="$PATH" DEVICE_ID=dev-egress API_URL=https://127.0.0.1:18443 \
    DEVICE_KEY_DIR="$S/keys" DEVICE_REFRESH_TOKEN_FILE="$S/refresh-token" SSL_CERT_FILE="$S/backend/ca.pem" \
    ENABLE_USERSPACE_WG=0 ENABLE_DNS_PROXY=0 TOVEK_CARRIER_ENABLED=0 ENABLE_PUNCH=0 ENABLE_HEARTBEAT_REPORTER=0 \
    ENABLE_MASQUE_RELIABLE=1 MASQUE_RELAY_ENDPOINTS="$RELAY" MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED=1 \
    MASQUE_CONNECT_IP_NAT_OUT_IFACE=eg-d LISTEN_ADDR=127.0.0.1:51822 \
    "$BUILD/agent/tovek-device-agent" >>"$S/agent.log" 2>&1 &
  echo $! >"$S/agent.pid"
}
status() { dev curl -sf --max-time 5 http://127.0.0.1:51822/status >"$S/status.json"; }
session_up() {
  status && jqq '.masque_session.connected == true and
    (.masque_session.current_session_id | startswith("device-")) and
    .masque_session.connect_ip_packet_session.state == "active" and
    .masque_session.connect_ip_packet_session.connected == true' "$S/status.json"
}
masq_rules() { dev iptables -t nat -S POSTROUTING | grep -c 'MASQUERADE'; }
fwd_rules() { dev iptables -S FORWARD | grep -c -- '-i tvkcip0 -j ACCEPT'; }
tun_up() { dev ip -4 addr show dev tvkcip0 | grep -q 'inet 100.96.0.1/24'; }

start_agent
check "session and packet stream are up in /status" eventually 20 session_up
check "masque_session keys in order" jqq '.masque_session | keys_unsorted as $k |
  ["connected","current_session_id","relay_url","connected_at","token_expires_at","refresh_deadline",
   "last_session_error","reconnect_count","connect_ip_packet_session"] as $o |
  [$o[] | select(. as $x | $k | index($x) != null)] == $k' "$S/status.json"
check "relay named by its origin" jqq --arg r "$RELAY" '.masque_session.relay_url == $r' "$S/status.json"
check "packet TUN has its address" tun_up
check "route for the second client prefix" bash -c "ip netns exec $DEV ip route show 100.97.0.0/20 | grep -q tvkcip0"
check "NAT rules once per prefix" test "$(masq_rules)" = 2
check "forwarding on" test "$(dev sysctl -n net.ipv4.ip_forward)" = 1

kill -9 "$(cat "$S/agent.pid")"
wait "$(cat "$S/agent.pid")" 2>/dev/null
check "the killed agent's TUN goes with it" eventually 10 bash -c "! ip netns exec $DEV ip link show tvkcip0"
start_agent
check "a new start takes over" eventually 20 session_up
check "TUN back with its address" tun_up
check "no NAT rule added twice" test "$(masq_rules)" = 2
check "no forward rule added twice" test "$(fwd_rules)" = 1

kill -TERM "$(cat "$S/agent.pid")"
wait "$(cat "$S/agent.pid")"
check "SIGTERM ends the agent with status 0" test $? = 0
rm -f "$S/agent.pid"
[ $fails = 0 ] || { echo "--- agent log"; tail -n 40 "$S/agent.log"; }
echo "$fails failure(s)"
exit $(( fails > 0 ))
