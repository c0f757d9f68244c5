#!/usr/bin/env bash
# End to end through two NATs: endpoint discovery and hole punching.
#
#   pub   the "public" segment: routes between the two NATs and holds the
#         test backend (192.0.2.10:8443) and two coturn STUN servers
#         (192.0.2.11:3478, 192.0.2.12:3478)
#   nata  the device's NAT router: lan 192.168.1.1, wan 198.51.100.2
#   dev   the device, 192.168.1.2 behind nata, runs tovek-device-agent
#   natb  the client's NAT router: lan 10.20.0.1, wan 203.0.113.2
#   cl    a client, 10.20.0.2 behind natb, runs Debian's wireguard-go
#
# Both routers masquerade out of their wan side and drop unsolicited
# inbound UDP, as home routers do. Checks: the device reports the mapping
# coturn saw and its LAN address; the client cannot reach the device until
# an offer makes the device punch; then the tunnel works and the handshake
# is reported as direct; duplicate, newer and blank offers; two STUN servers
# with one mapping give one candidate; a dropping first STUN server costs
# 3 s; a changed NAT mapping is logged by the next report; hostile offers
# leave the agent alive and still answering.
set -uo pipefail
BUILD=${1:?usage: e2e_punch_test.sh build-dir}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
P=pn$$
PUB=$P-pub NATA=$P-nata DEV=$P-dev NATB=$P-natb CL=$P-cl
STATE=$(mktemp -d /tmp/tovek-e2e-punch-XXXXXX)
DEVICE_ID=dev-punch
CL_IFACE=wgc$$

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

cleanup() {
  # E2E_KEEP_LOGS=dir keeps the logs of the run for a look afterwards.
  [ -n "${E2E_KEEP_LOGS:-}" ] && mkdir -p "$E2E_KEEP_LOGS" && cp "$STATE"/*.log "$E2E_KEEP_LOGS"/ 2>/dev/null
  for f in "$STATE"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  sleep 0.3
  for f in "$STATE"/*.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done
  # Whatever still runs in the test's own namespaces was started here.
  for ns in $PUB $NATA $DEV $NATB $CL; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "/etc/netns/$DEV" "/var/run/wireguard/$CL_IFACE.sock" "$STATE"
}
trap cleanup EXIT

fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
link() { # ns1 if1 addr1 ns2 if2 addr2
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  in_ns "$1" ip addr add "$3" dev "$2"; in_ns "$1" ip link set "$2" up
  in_ns "$4" ip addr add "$6" dev "$5"; in_ns "$4" ip link set "$5" up
}
nat_router() { # ns: masquerade out of wan0, drop unsolicited inbound
  in_ns "$1" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$1" iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE
  in_ns "$1" iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  in_ns "$1" iptables -A FORWARD -i lan0 -o wan0 -j ACCEPT
  in_ns "$1" iptables -A FORWARD -i wan0 -j DROP
  in_ns "$1" iptables -A INPUT -i wan0 -p udp -m conntrack --ctstate NEW -j DROP
}
admin() { # method path [json]
  in_ns "$PUB" curl -sS --fail-with-body --max-time 10 --cacert "$STATE/backend/ca.pem" -X "$1" \
    -H "Authorization: Bearer $(cat "$STATE/backend/admin-token")" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} --resolve "localhost:8443:192.0.2.10" "https://localhost:8443$2"
}
posted() { admin GET /admin/state | jq -c ".posted[\"$1\"] // []"; }
status_doc() { in_ns "$DEV" curl -sS --max-time 5 http://127.0.0.1:51822/status; }
log_count() { grep -cF -- "$1" "$STATE/agent.log"; }
now_rfc3339() { date -u -d "${1:-now}" +%Y-%m-%dT%H:%M:%SZ; }
offer() { # attempt created candidates-json
  admin POST /admin/punch-offers "{\"device_id\":\"$DEVICE_ID\",\"offer\":{\"peer_public_key\":\"$(cat "$STATE/client.pub")\",\"offer\":{\"attempt_id\":\"$1\",\"candidates\":$3},\"offer_created_at\":\"$2\",\"offer_expires_at\":\"\"}}" >/dev/null
}
start_turn() { # name ip
  # ip netns exec directly, not through a function, so that $! is coturn's own pid.
  ip netns exec "$PUB" turnserver -n --stun-only --listening-ip "$2" --listening-port 3478 --no-cli --no-tls --no-dtls \
    --log-file "$STATE/$1.log" --simple-log --pidfile "$STATE/$1.turnpid" --userdb "$STATE/$1.db" \
    >"$STATE/$1.out" 2>&1 &
  echo $! >"$STATE/$1.pid"
}

# --- topology ---------------------------------------------------------------
for ns in $PUB $NATA $DEV $NATB $CL; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
link "$NATA" wan0 198.51.100.2/24 "$PUB" pa0 198.51.100.1/24
link "$NATB" wan0 203.0.113.2/24 "$PUB" pb0 203.0.113.1/24
link "$DEV" lan0 192.168.1.2/24 "$NATA" lan0 192.168.1.1/24
link "$CL" lan0 10.20.0.2/24 "$NATB" lan0 10.20.0.1/24
in_ns "$PUB" sysctl -qw net.ipv4.ip_forward=1
for a in 192.0.2.10 192.0.2.11 192.0.2.12; do in_ns "$PUB" ip addr add $a/32 dev lo; done
in_ns "$NATA" ip route add default via 198.51.100.1
in_ns "$NATB" ip route add default via 203.0.113.1
in_ns "$DEV" ip route add default via 192.168.1.1
in_ns "$CL" ip route add default via 10.20.0.1
nat_router "$NATA"
nat_router "$NATB"
mkdir -p "/etc/netns/$DEV" "$STATE/device/keys" "$STATE/backend"
printf '127.0.0.1 localhost-loop\n192.0.2.10 localhost\n' >"/etc/netns/$DEV/hosts"

# --- backend, STUN servers ---------------------------------------------------
"$BUILD/sign/tovek-sign" pubkey --key-dir "$STATE/device/keys" >/dev/null
(umask 077; wg genkey >"$STATE/device/wg.key"; wg genkey >"$STATE/client.key")
wg pubkey <"$STATE/client.key" >"$STATE/client.pub"
head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$STATE/device/refresh-token"
ip netns exec "$PUB" "$BUILD/testbackend/tovek-test-backend" --listen 192.0.2.10:8443 --cert-dir "$STATE/backend" \
  --device "$DEVICE_ID:@$STATE/device/keys/device_ed25519.pub:$(cat "$STATE/device/refresh-token")" \
  --max-wait-ms 6000 >"$STATE/backend.log" 2>&1 &
echo $! >"$STATE/backend.pid"
eventually 10 test -s "$STATE/backend/admin-token" || { echo "backend did not start"; cat "$STATE/backend.log"; exit 1; }
start_turn stun1 192.0.2.11
start_turn stun2 192.0.2.12
stun_answers() { in_ns "$PUB" ss -lun | grep -q "$1:3478"; }
eventually 10 stun_answers 192.0.2.11 && eventually 10 stun_answers 192.0.2.12 || { echo "coturn did not start"; cat "$STATE"/stun*.out; exit 1; }
admin PUT /admin/peers "{\"device_id\":\"$DEVICE_ID\",\"peers\":[{\"peer_public_key\":\"$(cat "$STATE/client.pub")\",\"preshared_key\":\"\",\"assigned_ip\":\"10.180.0.2\"}]}" >/dev/null

# --- device ------------------------------------------------------------------
ip netns exec "$DEV" env -i PATH="$PATH" \
  DEVICE_ID="$DEVICE_ID" API_URL="https://localhost:8443" \
  DEVICE_KEY_DIR="$STATE/device/keys" DEVICE_REFRESH_TOKEN_FILE="$STATE/device/refresh-token" \
  ENABLE_USERSPACE_WG=1 WG_INTERFACE=tovek0 WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
  WG_PEER_ENDPOINTS_FILE="$STATE/peer-endpoints.json" \
  WG_PRIVATE_KEY_FILE="$STATE/device/wg.key" WG_NAT_OUT_IFACE=lan0 WG_LOG_LEVEL=error \
  ENABLE_DNS_PROXY=0 TOVEK_CARRIER_ENABLED=0 ENABLE_HEARTBEAT_REPORTER=0 \
  ENABLE_ENDPOINT_REPORTER=1 ENDPOINT_REPORT_INTERVAL_SECONDS=2 \
  STUN_SERVERS=192.0.2.11:3478,192.0.2.12:3478 ENABLE_PUNCH=1 PUNCH_DURATION_SECONDS=6 \
  LISTEN_ADDR=127.0.0.1:51822 SSL_CERT_FILE="$STATE/backend/ca.pem" \
  ${E2E_AGENT_WRAPPER:-} "$BUILD/agent/tovek-device-agent" >"$STATE/agent.log" 2>&1 &
echo $! >"$STATE/agent.pid"
eventually 20 in_ns "$DEV" curl -sf http://127.0.0.1:51822/health || { echo "agent did not start"; cat "$STATE/agent.log"; exit 1; }

# 1. The public endpoint as coturn saw it through the NAT, and the LAN address.
reported() { posted endpoint | jq -e 'any(.[]; .public_ip=="198.51.100.2" and .public_port==51820 and .local_ip=="192.168.1.2" and (.wireguard_public_key|length)==44)'; }
check "endpoint reported as seen through the NAT with the LAN address" eventually 15 reported
# 2. Before any punch the client's handshakes die at the device's NAT.
ip netns exec "$CL" env WG_PROCESS_FOREGROUND=1 wireguard-go "$CL_IFACE" >"$STATE/client.log" 2>&1 &
echo $! >"$STATE/client.pid"
eventually 10 in_ns "$CL" ip link show "$CL_IFACE" || { echo "wireguard-go did not start"; cat "$STATE/client.log"; exit 1; }
in_ns "$CL" wg set "$CL_IFACE" private-key "$STATE/client.key" listen-port 51821 \
  peer "$(wg pubkey <"$STATE/device/wg.key")" endpoint 198.51.100.2:51820 allowed-ips 10.180.0.0/24 persistent-keepalive 2
in_ns "$CL" ip addr add 10.180.0.2/24 dev "$CL_IFACE"
in_ns "$CL" ip link set "$CL_IFACE" up
in_ns "$CL" ping -c1 -W1 10.180.0.1 >/dev/null 2>&1
dropped_at_nat() { [ "$(in_ns "$NATA" iptables -L INPUT -v -x -n | awk '/wan0/ && /DROP/ {print $1}')" -gt 0 ]; }
client_handshake() { [ "$(in_ns "$CL" wg show "$CL_IFACE" latest-handshakes | awk '{print $2}')" -gt 0 ]; }
check "unsolicited handshakes are dropped by the device's NAT" eventually 10 dropped_at_nat
sleep 3
no_handshake() { ! client_handshake; }
check "no handshake before the punch" no_handshake

# The offer carries the client's public candidate (natb keeps the port).
t1=$(now_rfc3339)
offer e2e-1 "$t1" '[{"type":"stun","endpoint":"203.0.113.2:51821"}]'
answered() { posted punch_answer | jq -e "any(.[]; .answer.attempt_id==\"$1\")"; }
check "the offer is answered" eventually 15 answered e2e-1
answer=$(posted punch_answer | jq -c '[.[] | select(.answer.attempt_id=="e2e-1")][0].answer.candidates')
check "answer: the LAN candidate first" test "$(jq -r '.[0] | "\(.type)=\(.endpoint)"' <<<"$answer")" = "lan=192.168.1.2:51820"
check "answer: one STUN candidate for two servers with one mapping" \
  test "$(jq -c '[.[] | select(.type=="stun") | .endpoint]' <<<"$answer")" = '["198.51.100.2:51820"]'
check "the client's handshake gets through after the punch" eventually 20 client_handshake
check "ping across the tunnel" eventually 10 in_ns "$CL" ping -c1 -W1 10.180.0.1
direct() { posted handshakes | jq -e "any(.[].handshakes[]; .peer_public_key==\"$(cat "$STATE/client.pub")\" and .transport==\"direct\")"; }
check "the handshake is reported with transport direct" eventually 40 direct
telemetry_types() { posted punch_telemetry | jq -r "[.[] | select(.attempt_id==\"$1\") | .event_type] | sort | join(\",\")"; }
telemetry_done() { [ "$(telemetry_types e2e-1)" = answer_received,punch_completed,punch_started ]; }
check "telemetry: started, answered, completed" eventually 15 telemetry_done

# 3. Duplicate, newer and blank offers.
offer e2e-1 "$t1" '[{"type":"stun","endpoint":"203.0.113.2:51821"}]'
offer e2e-blank "$(now_rfc3339 '+10 sec')" '[{"type":"stun","endpoint":"  "},{"type":"lan","endpoint":""}]'
offer e2e-2 "$(now_rfc3339 '+20 sec')" '[{"type":"stun","endpoint":"203.0.113.2:51821"}]'
check "a newer offer is handled again" eventually 15 answered e2e-2
sleep 1
check "a duplicate offer is handled once" test "$(log_count 'attempt=e2e-1 remote=')" -eq 1
check "blank candidates do nothing" test "$(log_count 'attempt=e2e-blank')" -eq 0

# A first STUN server that drops requests costs its 3 s; the second is reported.
in_ns "$PUB" iptables -I INPUT -d 192.0.2.11 -p udp --dport 3478 -j DROP
check "dropping first STUN server: failed after 3 s" eventually 15 grep -q "endpoint stun failed server=192.0.2.11:3478 dur=3" "$STATE/agent.log"
check "dropping first STUN server: the second is reported" eventually 10 \
  grep -q "endpoint reported via 192.0.2.12:3478" "$STATE/agent.log"
in_ns "$PUB" iptables -D INPUT -d 192.0.2.11 -p udp --dport 3478 -j DROP

# Hostile offers: hundreds of candidates, names that do not resolve, garbage.
hostile=$(python3 -c 'import json; print(json.dumps([{"type":"stun","endpoint":e} for e in ["::::","nx.invalid:1","1.2.3.4:99999"]+["203.0.113.%d:%d"%(i%250+1,1000+i) for i in range(400)]]))')
offer e2e-hostile "$(now_rfc3339 '+30 sec')" "$hostile"
check "hostile offer: answered within bounds" eventually 20 answered e2e-hostile
check "hostile offer: remote candidates capped" test "$(log_count 'attempt=e2e-hostile remote=128')" -eq 1
check "agent alive after the hostile offer" eventually 2 in_ns "$DEV" curl -sf -o /dev/null http://127.0.0.1:51822/health

# 1 (end). The NAT's mapping changes: UDP leaves from a new port once the
# UDP mappings are flushed (the backend's TCP connection keeps its own).
in_ns "$NATA" iptables -t nat -I POSTROUTING 1 -o wan0 -p udp -j SNAT --to-source 198.51.100.2:41000
in_ns "$NATA" conntrack -D -p udp >/dev/null 2>&1
check "a changed mapping is logged by the next report" eventually 15 \
  grep -q "endpoint changed via .*: 198.51.100.2:51820 -> 198.51.100.2:41000" "$STATE/agent.log"

# /status: the report (the mapping moved above), the punch record and the STUN list.
status_ok() {
  status_doc | jq -e '.endpoint_report.public_ip=="198.51.100.2" and .endpoint_report.public_port==41000
    and .endpoint_report.local_ip=="192.168.1.2" and (.endpoint_report.last_server|test("^192\\.0\\.2\\.1[12]:3478$"))
    and .punch.last_answer_attempt_id=="e2e-hostile" and .punch.last_offer_remote==128
    and .stun_source=="env" and .stun_servers==["192.0.2.11:3478","192.0.2.12:3478"]'
}
check "status shows the endpoint report, the punch record and the STUN list" eventually 5 status_ok

if [ "$fails" -gt 0 ]; then
  echo "--- agent log (tail)"; tail -60 "$STATE/agent.log"
  echo "--- backend state"; admin GET /admin/state | head -c 4000; echo
  exit 1
fi
echo "all checks passed"
