#!/usr/bin/env bash
# End to end in the local network: the device follows the backend's peers,
# a wireguard-go client reaches it and the internet host behind its NAT, the
# handshake is reported as direct, tunnel clients resolve through the DNS
# proxy (and only they), interception fails open when every upstream is down
# and comes back with them, /reconcile is loopback-only, a restart after
# kill -9 takes over the interface and rules without duplicating them, and
# SIGTERM removes the DNS interception.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=${1:?usage: e2e_localnet_test.sh build-dir}
export LOCALNET_PREFIX=e2e$$ LOCALNET_STATE=$(mktemp -d) LOCALNET_MAX_WAIT_MS=2000
# Probes every second, so that fail-open and recovery happen within the test.
export LOCALNET_DNS_HEALTH_INTERVAL_SECONDS=1
LN="$ROOT/scripts/localnet.sh"
DEV=$LOCALNET_PREFIX-dev CL=$LOCALNET_PREFIX-cl
trap '"$LN" down >/dev/null 2>&1; rm -rf "$LOCALNET_STATE"' EXIT
cd "$ROOT"
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
dev() { ip netns exec "$DEV" "$@"; }
cl() { ip netns exec "$CL" "$@"; }
client_pub=""
device_has_client() { dev wg show tovek0 peers | grep -qx "$client_pub"; }
device_has_no_peers() { [ -z "$(dev wg show tovek0 peers)" ]; }
handshake_reported() {
  "$LN" admin GET /admin/state "" | tr -d ' \n' | grep -q "\"peer_public_key\":\"$client_pub\",\"last_handshake_at\":\"[^\"]*Z\",\"transport\":\"direct\""
}
rule_counts() {
  echo "$(dev iptables -S FORWARD | grep -c -- '-i tovek0 -j ACCEPT') $(dev iptables -S FORWARD | grep -c -- '-o tovek0 -j ACCEPT') $(dev iptables -t nat -S POSTROUTING | grep -c -- '-o dv-up -j MASQUERADE')"
}

"$LN" up || { echo "local network did not come up"; exit 1; }
client_pub=$(cat "$LOCALNET_STATE/client.pub")

check "device applies the backend's peer from the long poll" eventually 10 device_has_client
check "agent logged the apply" grep -q '\[device-agent\] peers applied (count=1, hash=' "$LOCALNET_STATE/agent.log"
check "client pings the device's tunnel address" eventually 10 cl ping -c 1 -W 1 10.180.0.1
check "client reaches the internet host through the NAT" cl ping -c 2 -W 2 10.98.0.2
# The internet host sees the client's datagram from the device's uplink address.
ip netns exec "$LOCALNET_PREFIX-in" timeout 10 /usr/bin/python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.98.0.2", 9000))
print(s.recvfrom(100)[1][0])' >"$LOCALNET_STATE/seen-from" 2>&1 &
eventually 5 bash -c "ip netns exec $LOCALNET_PREFIX-in ss -lun | grep -q 10.98.0.2:9000"
cl bash -c 'echo hi > /dev/udp/10.98.0.2/9000'
wait
check "the internet host sees the device's uplink address" test "$(cat "$LOCALNET_STATE/seen-from")" = 10.98.0.1
check "handshake reported with transport direct" eventually 15 handshake_reported
check "the device is readable with wg show" bash -c "ip netns exec $DEV wg show tovek0 latest-handshakes | grep -q '$client_pub'"

# DNS for tunnel clients: the proxy on the tunnel address answers from the
# system upstream (the DoH upstream is down), and port 53 to any other server
# is intercepted on the tunnel interface.
# (dig +short prints its ";;" error notes on stdout: they are no answer.)
answer() { cl dig +short +time=2 +tries=1 "$@" probe.tovek.test | grep -v '^;' || true; }
# Retried checks re-evaluate on every try: answer_is EXPECTED DIG-ARGS...
answer_is() { test "$(answer "${@:2}")" = "$1"; }
check "client resolves through the proxy over UDP" eventually 10 answer_is 203.0.113.7 @10.180.0.1
check "client resolves through the proxy over TCP" answer_is 203.0.113.7 +tcp @10.180.0.1
check "a query to another server is intercepted" answer_is 203.0.113.7 @10.98.0.53
check "the agent logged the proxy ready" grep -q '\[device-agent\] DNS proxy ready (listen=10.180.0.1:53' "$LOCALNET_STATE/agent.log"
dns_jumps() { dev iptables -t nat -S PREROUTING | grep -c -- '-j TOVEK_DNS'; }
jumps_are() { test "$(dns_jumps)" = "$1"; }
check "the client's own resolver answers apart from the proxy" \
  test "$(ip netns exec "$LOCALNET_PREFIX-in" dig +short +time=2 +tries=1 @10.98.0.53 probe.tovek.test)" = 198.51.100.53

# Only the allowed prefixes are served: the internet host reaches the proxy's
# address (it pings it) but its queries, UDP or TCP, get no answer.
ip netns exec "$LOCALNET_PREFIX-in" ip route add 10.180.0.0/24 via 10.98.0.1
outside() { ip netns exec "$LOCALNET_PREFIX-in" "$@"; }
check "the internet host reaches the proxy's address" outside ping -c 1 -W 2 10.180.0.1
check "a query from outside the allowed prefixes gets no answer (UDP)" \
  bash -c "! ip netns exec $LOCALNET_PREFIX-in dig +time=2 +tries=1 @10.180.0.1 probe.tovek.test | grep -q 'ANSWER SECTION'"
check "a query from outside the allowed prefixes gets no answer (TCP)" \
  bash -c "! ip netns exec $LOCALNET_PREFIX-in dig +tcp +time=2 +tries=1 @10.180.0.1 probe.tovek.test | grep -q 'ANSWER SECTION'"
check "the client is still answered" answer_is 203.0.113.7 @10.180.0.1

# Fail-open: the DoH upstream is down throughout; with the system upstream
# down too, two failed probes remove interception and the client's query
# reaches the server it asked. When the upstream returns, so does
# interception.
"$LN" stop-upstream
check "interception removed after failed probes" eventually 15 jumps_are 0
check "the fail-open is logged" eventually 5 grep -q '\[device-agent\] DNS interception disabled after upstream health failures' "$LOCALNET_STATE/agent.log"
check "the first failed probe is logged" grep -q '\[device-agent\] DNS proxy health probe failed (consecutive=1): ' "$LOCALNET_STATE/agent.log"
check "the TOVEK_DNS chain is gone while failed open" bash -c "! ip netns exec $DEV iptables -t nat -S TOVEK_DNS >/dev/null 2>&1"
check "the client's query reaches the server it asked" eventually 10 answer_is 198.51.100.53 @10.98.0.53
check "the proxy itself makes up no answer" answer_is "" @10.180.0.1
"$LN" start-upstream
check "interception back after the upstream returns" eventually 20 jumps_are 1
check "the recovery is logged" eventually 5 grep -q '\[device-agent\] DNS interception recovered after healthy upstream probe' "$LOCALNET_STATE/agent.log"
check "the client's query to its server is intercepted again" eventually 10 answer_is 203.0.113.7 @10.98.0.53

# /reconcile: loopback only, POST only.
out=$(dev curl -s -X POST http://127.0.0.1:51822/reconcile)
check "/reconcile from loopback applies" test "$out" = '{"ok":true,"result":{"applied_count":1}}'
check "/reconcile from a LAN address is forbidden" test "$(cl curl -s -o /dev/null -w '%{http_code}:' -X POST http://10.97.0.1:51822/reconcile; \
  cl curl -s -X POST http://10.97.0.1:51822/reconcile)" = "403:forbidden"
check "/reconcile GET is 405" test "$(dev curl -s -w ':%{http_code}' http://127.0.0.1:51822/reconcile)" = "method not allowed:405"

# Removing the peer in the backend removes it from the device.
"$LN" set-peers '[]' >/dev/null
check "peer removed when the backend drops it" eventually 20 device_has_no_peers
check "client no longer reaches the device" bash -c "! ip netns exec $CL ping -c 1 -W 1 10.180.0.1 >/dev/null"
"$LN" set-peers "$("$LN" client-peers)" >/dev/null
check "peer back after the backend restores it" eventually 10 device_has_client

# Restart after kill -9: interface, address and rules are taken over, none duplicated.
before=$(rule_counts)
check "one copy of each rule" test "$before" = "1 1 1"
kill -9 "$(cat "$LOCALNET_STATE/agent.pid")"
sleep 0.5
"$LN" start-agent
check "agent answers again after kill -9" eventually 20 dev curl -sf http://127.0.0.1:51822/health
check "peer applied again" eventually 10 device_has_client
check "client pings the device again" eventually 15 cl ping -c 1 -W 1 10.180.0.1
check "no duplicate rules after restart ($(rule_counts))" test "$(rule_counts)" = "1 1 1"
check "address kept once" test "$(dev ip -4 addr show dev tovek0 | grep -c 'inet 10.180.0.1/24')" = 1
check "DNS interception taken over without duplicates" eventually 10 jumps_are 1
check "intercepted queries answered again" eventually 10 answer_is 203.0.113.7 @10.98.0.53

# SIGTERM runs the exit steps: interception is gone, so clients are never left
# redirected to a proxy that is not there.
kill -TERM "$(cat "$LOCALNET_STATE/agent.pid")"
check "agent exits after SIGTERM" eventually 10 bash -c "! kill -0 $(cat "$LOCALNET_STATE/agent.pid") 2>/dev/null"
check "no DNS interception left after SIGTERM" test "$(dns_jumps)" = 0
check "the TOVEK_DNS chain is removed" bash -c "! ip netns exec $DEV iptables -t nat -S TOVEK_DNS >/dev/null 2>&1"

# A crash leaves interception behind; the next start dies on a fatal error
# (its API port is taken) and must still remove it.
"$LN" start-agent
check "agent up again" eventually 20 dev curl -sf http://127.0.0.1:51822/health
kill -9 "$(cat "$LOCALNET_STATE/agent.pid")"
sleep 0.5
check "interception left by the killed agent" test "$(dns_jumps)" = 1
dev python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 51822)); s.listen(); time.sleep(60)' &
holder=$!
eventually 5 bash -c "ip netns exec $DEV ss -ltn | grep -q ':51822 '"
"$LN" start-agent
check "the start fails on the taken port" eventually 20 grep -q '\[device-agent\] listen failed' "$LOCALNET_STATE/agent.log"
check "the failed start removed the interception" eventually 10 jumps_are 0
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

if [ "$fails" -ne 0 ]; then
  echo "---- agent log"; tail -n 40 "$LOCALNET_STATE/agent.log"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
