#!/usr/bin/env bash
# A soak with everything on, in namespaces this script creates and removes
# (the relay tests' set-up, e2e_relay_lib.sh, plus a client and the servers
# below): the agent with userspace WireGuard, the WebSocket and QUIC relays,
# the DNS proxy with interception, the punch responder, the endpoint
# reporter, heartbeats, the network-health loops, metrics and egress, all
# against local servers only:
#
#   svc  10.71.0.1   test backend (:8443), test relay (WebSocket :8444, QUIC :8446),
#                    test egress relay, coturn STUN (:3478), Unbound (:53 and
#                    DNS-over-HTTPS :443, a static zone), ping target;
#        203.0.113.80 TCP and UDP echo (:7007), the egress flows' target
#   dev  10.71.0.2   the agent (tunnel 10.180.0.1/24), kept running like the
#                    unit does (restarted 1 s after an exit; each exit counted)
#   nd   10.72.0.2   tovek-relay-node, a peer reaching the device only through
#                    the relays (10.180.0.3), pinging it once a second
#   cl   10.74.0.2   Debian's wireguard-go, a direct peer (10.180.0.2) whose
#                    dnsperf asks the proxy (10.180.0.1) and, intercepted,
#                    192.0.2.53
#
# For LOAD seconds at once: the desired peers churn between PEERS_MIN and
# PEERS_MAX (the two fixed peers always among them), punch offers arrive
# (plain, 100+ candidates, unresolvable names, garbage values, a field of the
# wrong type, blank), both relays drop their connections, DNS queries flow,
# egress flows open, echo and close, and /health, /status and /metrics are
# polled. Then the load stops, the start peer set returns, and after QUIET
# seconds the agent is read again.
#
# Reports /health, /status and /metrics latency (p50/p99/max) and failed
# polls, punch offers answered versus offered, descriptors, threads and
# RssAnon of the agent at the start (after a warm-up with one of each kind of
# load), at the peak and at the end, and every exit of the agent. Checks (a
# leak or a stall, not a speed): no exit, every poll answered within
# SOAK_POLL_TIMEOUT, descriptors at the end within +5 of the start, RssAnon at
# the end within SOAK_RSS_FACTOR of its floor early in the load (the lowest
# reading between 1/8 and 1/4 of it, or the start when higher: the allocator
# keeps what the first large peer sets freed, so growth is judged past that
# plateau), every answerable offer answered or dropped at the agent's bound,
# DNS and egress flows served.
#
# usage: e2e_soak_test.sh BUILD_DIR [LOAD_SECONDS [QUIET_SECONDS]]   (as root)
# Environment (rates; SOAK_PROFILE=storm changes the defaults to 5,001
# peers at start, churn every 2 s between 1,000 and 5,000, 4 offers/s, relay
# drops every 10 s, 3,000 DNS queries/s):
#   SOAK_START_PEERS (1000)  SOAK_PEERS_MIN (1000)  SOAK_PEERS_MAX (10000)
#   SOAK_CHURN_SECONDS (3)  SOAK_OFFERS_PER_SECOND (4)  SOAK_RELAY_DROP_SECONDS (5)
#   SOAK_DNS_QPS (2000; a fifth of it to the intercepted address)
#   SOAK_EGRESS_FLOWS_PER_SECOND (4; half TCP, half UDP)
#   SOAK_HEALTH_MS (100)  SOAK_STATUS_PER_SECOND (3)  SOAK_METRICS_PER_SECOND (3)
#   SOAK_POLL_TIMEOUT (10 s)  SOAK_RSS_FACTOR (3)  SOAK_SAMPLES (a file: the
#   per-second descriptor, thread and RssAnon readings)  SOAK_KEEP_LOGS (a directory)
#   SOAK_AGENT_ENV (more NAME=value settings for the agent, e.g. LD_PRELOAD=...)
set -euo pipefail
BUILD=${1:?usage: e2e_soak_test.sh BUILD_DIR [LOAD_SECONDS [QUIET_SECONDS]]}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
LOAD=${2:-120}
QUIET=${3:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
for t in wg wireguard-go iptables ping curl python3 turnserver unbound dnsperf dig jq; do
  command -v $t >/dev/null || skip "$t missing (scripts/setup.sh)"
done
for b in agent/tovek-device-agent sign/tovek-sign testbackend/tovek-test-backend testrelay/tovek-test-relay \
  testrelay/tovek-relay-node testegress/tovek-test-egress; do
  [ -x "$BUILD/$b" ] || skip "$BUILD/$b not built"
done

if [ "${SOAK_PROFILE:-}" = storm ]; then
  : "${SOAK_START_PEERS:=5001}" "${SOAK_PEERS_MIN:=1000}" "${SOAK_PEERS_MAX:=5000}" "${SOAK_CHURN_SECONDS:=2}"
  : "${SOAK_OFFERS_PER_SECOND:=4}" "${SOAK_RELAY_DROP_SECONDS:=10}" "${SOAK_DNS_QPS:=3000}" "${SOAK_HEALTH_MS:=100}"
fi
START_PEERS=${SOAK_START_PEERS:-1000} PEERS_MIN=${SOAK_PEERS_MIN:-1000} PEERS_MAX=${SOAK_PEERS_MAX:-10000}
CHURN=${SOAK_CHURN_SECONDS:-3} OFFERS=${SOAK_OFFERS_PER_SECOND:-4} DROPS=${SOAK_RELAY_DROP_SECONDS:-5}
DNS_QPS=${SOAK_DNS_QPS:-2000} FLOWS=${SOAK_EGRESS_FLOWS_PER_SECOND:-4}
HEALTH_MS=${SOAK_HEALTH_MS:-100} STATUS_PS=${SOAK_STATUS_PER_SECOND:-3} METRICS_PS=${SOAK_METRICS_PER_SECOND:-3}
POLL_TIMEOUT=${SOAK_POLL_TIMEOUT:-10} RSS_FACTOR=${SOAK_RSS_FACTOR:-3}

P=sk$$
DEVICE_ID=dev-soak
RELAY_PORTS=(--ports 8444 --quic-port 8446)
CL=$P-cl
EXTRA_NS=$CL
WGI=${P}w CLI=${P}c NDI=${P}n  # interface names: wireguard-go's socket is machine-wide
. "$HERE/e2e_relay_lib.sh"
WS=wss://localhost:8444/derp QUIC=https://localhost:8446/relay/quic
LOADPY=("$(command -v python3)" "$HERE/soak_load.py")
BK=(--backend 10.71.0.1:8443 --ca "$STATE/backend/ca.pem" --token-file "$STATE/backend/admin-token" --device "$DEVICE_ID")

eval "relay_lib_$(declare -f cleanup)"
cleanup() {
  set +e
  touch "$STATE/stop" "$STATE/stop-agent"
  # SIGTERM first: the agent's exit steps run, as under the unit.
  if [ -s "$STATE/agent.pid" ]; then
    a=$(cat "$STATE/agent.pid")
    kill -TERM "$a" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$a" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "${SOAK_KEEP_LOGS:-}" ] && mkdir -p "$SOAK_KEEP_LOGS" && cp "$STATE"/*.log "$STATE"/*.json "$STATE"/smaps-*.txt "$SOAK_KEEP_LOGS"/ 2>/dev/null
  exec 4>&- 2>/dev/null
  rm -f "/var/run/wireguard/$CLI.sock"
  relay_lib_cleanup
}

# --- the rest of the network ------------------------------------------------
ip netns add "$CL"; in_ns "$CL" ip link set lo up
link "$DEV" dv-cl 10.74.0.1/24 "$CL" cl-dv 10.74.0.2/24
in_ns "$SVC" ip addr add 203.0.113.80/32 dev lo
printf 'nameserver 10.71.0.1\n' >"/etc/netns/$DEV/resolv.conf"
printf 'nameserver 10.71.0.1\n' >"$STATE/resolv.conf"

# STUN.
ip netns exec "$SVC" turnserver -n --stun-only --listening-ip 10.71.0.1 --listening-port 3478 --no-cli --no-tls \
  --no-dtls --log-file "$STATE/turn.log" --simple-log --pidfile "$STATE/turn.pid" --userdb "$STATE/turndb" \
  >/dev/null 2>&1 &
PIDS+=($!)

# Unbound: plain DNS and DNS-over-HTTPS, a static zone, nothing recursive.
NAMES=1000
{
  echo "server:"
  echo "  interface: 10.71.0.1@53"; echo "  interface: 10.71.0.1@443"
  echo "  https-port: 443"; echo '  http-endpoint: "/dns-query"'
  echo "  tls-service-key: \"$STATE/backend/server.key\""; echo "  tls-service-pem: \"$STATE/backend/server.pem\""
  echo "  do-daemonize: no"; echo '  username: ""'; echo '  chroot: ""'; echo '  pidfile: ""'
  echo "  directory: \"$STATE\""; echo "  use-syslog: no"; echo '  logfile: ""'; echo "  verbosity: 0"
  echo '  module-config: "iterator"'; echo "  access-control: 10.0.0.0/8 allow"
  echo "  http-query-buffer-size: 16m"; echo "  http-response-buffer-size: 16m"
  echo '  local-zone: "invalid." static'; echo '  local-zone: "example.com." static'
  echo '  local-data: "example.com. A 192.0.2.1"'
  echo '  local-zone: "soak.test." static'
  for i in $(seq 1 $NAMES); do echo "  local-data: \"n$i.soak.test. A 10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256))\""; done
  echo "remote-control:"; echo "  control-enable: no"
} >"$STATE/unbound.conf"
ip netns exec "$SVC" unbound -d -c "$STATE/unbound.conf" >"$STATE/unbound.log" 2>&1 &
PIDS+=($!)
for i in $(seq 1 $NAMES); do echo "n$i.soak.test A"; done >"$STATE/queries"
wait_for 10 bash -c "ip netns exec $SVC dig +short +time=1 +tries=1 @10.71.0.1 n1.soak.test | grep -q 10.0.0.1" \
  || fail "Unbound did not start"

# Egress relay (the backend's certificate, so one CA) and the flows' echo target.
mkfifo "$STATE/egress.cmd"
ip netns exec "$SVC" "$BUILD/testegress/tovek-test-egress" --cert "$STATE/backend/server.pem" \
  --key "$STATE/backend/server.key" --listen 10.71.0.1 <"$STATE/egress.cmd" >"$STATE/egress.out" 2>"$STATE/egress.log" &
PIDS+=($!)
exec 4>"$STATE/egress.cmd"
egress() { echo "$*" >&4; }
wait_for 10 grep -q origin "$STATE/egress.out" || fail "egress relay did not start"
EGPORT=$(sed -n 's/.*"origin":"https:\/\/[^:]*:\([0-9]*\)".*/\1/p' "$STATE/egress.out")
ip netns exec "$SVC" "${LOADPY[@]}" echo --address 203.0.113.80 --port 7007 >"$STATE/echo.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q ready "$STATE/echo.log" || fail "echo target did not start"

# Peers: the client and the node always, START_PEERS more from the pool.
(umask 077; wg genkey >"$STATE/client.key")
CL_PUB=$(wg pubkey <"$STATE/client.key")
printf '[{"peer_public_key":"%s","preshared_key":"","assigned_ip":"10.180.0.2"},{"peer_public_key":"%s","preshared_key":"","assigned_ip":"10.180.0.3"}]' \
  "$CL_PUB" "$ND_PUB" >"$STATE/fixed-peers.json"
in_ns "$SVC" "${LOADPY[@]}" set-peers "${BK[@]}" --fixed "$STATE/fixed-peers.json" --count "$START_PEERS"
admin PUT /admin/relay "{\"device_id\":\"$DEVICE_ID\",\"secret\":\"$S1\",\"node_public_key\":\"$DEV_HEX\",\"ws_endpoints\":[\"$WS\"],\"quic_endpoints\":[\"$QUIC\"],\"ttl_seconds\":3600}" >/dev/null

# --- the agent, kept running as the unit keeps it ---------------------------
: >"$STATE/agent.log"
: >"$STATE/exits"
supervise() {
  while [ ! -e "$STATE/stop-agent" ]; do
    ip netns exec "$DEV" env -i PATH="$PATH" \
      DEVICE_ID=$DEVICE_ID API_URL="https://localhost:8443" SSL_CERT_FILE="$STATE/cas.pem" \
      DEVICE_KEY_DIR="$STATE/device/keys" DEVICE_REFRESH_TOKEN_FILE="$STATE/device/refresh-token" \
      ENABLE_USERSPACE_WG=1 WG_INTERFACE="$WGI" WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
      WG_PEER_ENDPOINTS_FILE="$STATE/peer-endpoints.json" WG_PRIVATE_KEY_FILE="$STATE/device/wg.key" \
      WG_NAT_OUT_IFACE=dv-svc WG_LOG_LEVEL=error WG_EXIT_ON_TUN_STALL=1 \
      ENABLE_DNS_PROXY=1 DNS_PROXY_RESOLV_CONF="$STATE/resolv.conf" DNS_PROXY_DOH_URL=https://localhost/dns-query \
      DNS_PROXY_DOH_BOOTSTRAP_IPS=10.71.0.1 DNS_PROXY_HEALTH_INTERVAL_SECONDS=5 \
      ENABLE_PUNCH=1 ENABLE_ENDPOINT_REPORTER=1 ENDPOINT_REPORT_INTERVAL_SECONDS=10 STUN_SERVERS=10.71.0.1:3478 \
      ENABLE_HEARTBEAT_REPORTER=1 HEARTBEAT_INTERVAL_SECONDS=5 ENABLE_NETWORK_HEALTH_REPORTER=1 \
      NETWORK_HEALTH_PROBE_TARGETS=10.71.0.1 NETWORK_HEALTH_PROBE_INTERVAL_SECONDS=1 \
      ENABLE_MASQUE_RELIABLE=1 MASQUE_RELAY_ENDPOINTS="https://localhost:$EGPORT" \
      TOVEK_CARRIER_ENABLED=0 DERP_PROBE=1 TOVEK_DERP_DEBUG=1 METRICS_ENABLED=1 LISTEN_ADDR=127.0.0.1:51822 \
      ${SOAK_AGENT_ENV:-} "$BUILD/agent/tovek-device-agent" >>"$STATE/agent.log" 2>&1 &
    local pid=$!
    echo "$pid" >"$STATE/agent.pid"
    local rc=0
    wait "$pid" || rc=$?
    [ -e "$STATE/stop-agent" ] && break
    echo "$(date +%T) pid=$pid status=$rc" >>"$STATE/exits"
    sleep 1
  done
}
supervise &
PIDS+=($!)
api() { in_ns "$DEV" curl -sf --max-time 10 "http://127.0.0.1:51822$1"; }
wait_for 30 api /health || fail "agent did not start"
wait_for 30 grep -q "\[relay-quic\] connected" "$STATE/agent.log" || fail "no QUIC relay session"
# The kernel carrier needs the kernel's WireGuard module; it stays off here.

# The node behind the relays.
ND_TOKEN=$("$BUILD/testrelay/tovek-test-relay" mint --secret "$S1" --node-key "$ND_HEX" --ttl 36000)
ip netns exec "$ND" env SSL_CERT_FILE="$STATE/cas.pem" "$BUILD/testrelay/tovek-relay-node" \
  --private-key "$STATE/node.key" --relay "$WS" --quic "$QUIC" --token "$ND_TOKEN" \
  --peer "$DEV_PUB" --allowed-ip 10.180.0.0/24 --keepalive 5 "$NDI" >"$STATE/node.log" 2>&1 &
PIDS+=($!)
wait_for 10 in_ns "$ND" ip link show "$NDI" || fail "node did not start"
in_ns "$ND" ip addr add 10.180.0.3/24 dev "$NDI"
in_ns "$ND" ip link set "$NDI" up

# The direct client, with the intercepted resolver's address through the tunnel.
ip netns exec "$CL" env WG_PROCESS_FOREGROUND=1 wireguard-go "$CLI" >"$STATE/client.log" 2>&1 &
PIDS+=($!)
wait_for 10 in_ns "$CL" ip link show "$CLI" || fail "wireguard-go did not start"
in_ns "$CL" wg set "$CLI" private-key "$STATE/client.key" peer "$DEV_PUB" endpoint 10.74.0.1:51820 \
  allowed-ips 10.180.0.0/24,192.0.2.53/32 persistent-keepalive 5
in_ns "$CL" ip addr add 10.180.0.2/24 dev "$CLI"
in_ns "$CL" ip link set "$CLI" up
in_ns "$CL" ip route add 192.0.2.53/32 dev "$CLI"

wait_for 30 in_ns "$CL" ping -c 1 -W 1 10.180.0.1 || fail "the client does not reach the device"
wait_for 40 in_ns "$ND" ping -c 1 -W 1 10.180.0.1 || fail "the node does not reach the device through the relays"
dns() { in_ns "$CL" dig +short +time=2 +tries=1 "@$1" n1.soak.test | grep -qx 10.0.0.1; }
wait_for 30 dns 10.180.0.1 || fail "the proxy does not answer the client"
wait_for 30 dns 192.0.2.53 || fail "the client's query to another server is not intercepted"
egress_up() { api /status | jq -e '.masque_session.connected == true' >/dev/null; }
wait_for 30 egress_up || fail "no egress session"

# Warm-up: one of each kind of load, so the start reading holds the
# connections the load keeps open and what a first use sets up for good (the
# name look-up threads a punch offer with host names starts, for one).
ip netns exec "$SVC" "${LOADPY[@]}" offers "${BK[@]}" --per-second 10 --count 9 --seed 3 --stop "$STATE/stop" \
  --out "$STATE/offers-warmup.json" || fail "warm-up offers not posted"
egress "flows tcp 203.0.113.80 7007 1"
egress "flows udp 203.0.113.80 7007 1"
sleep 3
egress "flows tcp 203.0.113.80 7007 0"
egress "flows udp 203.0.113.80 7007 0"
quic_sessions() { grep -c '\[relay-quic\] connected' "$STATE/agent.log" || true; }
q=$(quic_sessions)
relay drop; relay quic-close
wait_for 30 bash -c "[ \$(grep -c '\[relay-quic\] connected' '$STATE/agent.log') -gt $q ]" || fail "QUIC relay not back after a drop"
in_ns "$CL" dig +tcp +short +time=2 +tries=1 @10.180.0.1 n2.soak.test >/dev/null || true
in_ns "$CL" dig +tcp +short +time=2 +tries=1 @192.0.2.53 n3.soak.test >/dev/null || true
api /metrics >/dev/null || true
sleep 10

# --- readings ---------------------------------------------------------------
agent_pid() { cat "$STATE/agent.pid"; }
reading() { # fds threads rss_anon_kib
  local p; p=$(agent_pid)
  echo "$(ls "/proc/$p/fd" 2>/dev/null | wc -l) $(awk '/^Threads:/ {print $2}' "/proc/$p/status" 2>/dev/null) $(awk '/^RssAnon:/ {print $2}' "/proc/$p/status" 2>/dev/null)"
}
read -r FD0 TH0 RSS0 <<<"$(reading)"
cp "/proc/$(agent_pid)/smaps" "$STATE/smaps-start.txt" 2>/dev/null || true
LOADAVG0=$(cut -d' ' -f1-3 /proc/loadavg)
SAMPLES=${SOAK_SAMPLES:-$STATE/samples.txt}
echo "# seconds fds threads rss_anon_kib" >"$SAMPLES"
( t0=$SECONDS; while [ ! -e "$STATE/stop-sampler" ]; do echo "$((SECONDS - t0)) $(reading)" >>"$SAMPLES"; sleep 1; done ) &
SAMPLER=$!
PIDS+=($SAMPLER)

# --- load -------------------------------------------------------------------
echo "soak: load ${LOAD} s, then ${QUIET} s quiet; peers ${START_PEERS} at start, churn every ${CHURN} s between" \
  "${PEERS_MIN} and ${PEERS_MAX}; ${OFFERS} offers/s; relay drops every ${DROPS} s; ${DNS_QPS} DNS q/s;" \
  "${FLOWS} egress flows/s; /health every ${HEALTH_MS} ms, /status ${STATUS_PS}/s, /metrics ${METRICS_PS}/s"
ip netns exec "$DEV" "${LOADPY[@]}" poll --health-ms "$HEALTH_MS" --status-per-s "$STATUS_PS" \
  --metrics-per-s "$METRICS_PS" --timeout "$POLL_TIMEOUT" --stop "$STATE/stop" --out "$STATE/polls.json" &
LOADERS=($!)
ip netns exec "$SVC" "${LOADPY[@]}" churn "${BK[@]}" --fixed "$STATE/fixed-peers.json" --min "$PEERS_MIN" \
  --max "$PEERS_MAX" --every "$CHURN" --stop "$STATE/stop" --out "$STATE/churn.json" &
LOADERS+=($!)
ip netns exec "$SVC" "${LOADPY[@]}" offers "${BK[@]}" --per-second "$OFFERS" --stop "$STATE/stop" \
  --out "$STATE/offers.json" &
LOADERS+=($!)
( n=0; while [ ! -e "$STATE/stop" ]; do sleep "$DROPS"; relay drop; relay quic-close; n=$((n + 1)); echo $n >"$STATE/drops"; done ) &
LOADERS+=($!)
FLOW_HALF=$(awk -v f="$FLOWS" 'BEGIN { print f / 2 }')
egress "flows tcp 203.0.113.80 7007 $FLOW_HALF"
egress "flows udp 203.0.113.80 7007 $FLOW_HALF"
PROXY_QPS=$((DNS_QPS * 4 / 5)) ICPT_QPS=$((DNS_QPS - DNS_QPS * 4 / 5))
ip netns exec "$CL" dnsperf -s 10.180.0.1 -d "$STATE/queries" -l "$LOAD" -Q "$PROXY_QPS" -c 4 -q 200 -t 5 \
  >"$STATE/dnsperf-proxy.log" 2>&1 &
LOADERS+=($!)
ip netns exec "$CL" dnsperf -s 192.0.2.53 -d "$STATE/queries" -l "$LOAD" -Q "$ICPT_QPS" -c 2 -q 100 -t 5 \
  >"$STATE/dnsperf-intercepted.log" 2>&1 &
LOADERS+=($!)
ip netns exec "$ND" ping -q -i 1 -W 2 -w "$LOAD" 10.180.0.1 >"$STATE/node-ping.log" 2>&1 &
LOADERS+=($!)
PIDS+=("${LOADERS[@]}")

sleep "$LOAD"
touch "$STATE/stop"
egress "flows tcp 203.0.113.80 7007 0"
egress "flows udp 203.0.113.80 7007 0"
for p in "${LOADERS[@]}"; do wait "$p" 2>/dev/null || true; done
LOADAVG1=$(cut -d' ' -f1-3 /proc/loadavg)

# --- quiet ------------------------------------------------------------------
in_ns "$SVC" "${LOADPY[@]}" set-peers "${BK[@]}" --fixed "$STATE/fixed-peers.json" --count "$START_PEERS"
sleep "$QUIET"
read -r FD2 TH2 RSS2 <<<"$(reading)"
# The mappings, for a look at what stays resident (kept with SOAK_KEEP_LOGS).
cp "/proc/$(agent_pid)/smaps" "$STATE/smaps-end.txt" 2>/dev/null || true
api /status >"$STATE/status-end.json" || true
touch "$STATE/stop-sampler"
wait "$SAMPLER" 2>/dev/null || true
egress stats
sleep 1

# --- report -----------------------------------------------------------------
RSS_FLOOR=$(awk -v a=$((LOAD / 8)) -v b=$((LOAD / 4)) '!/^#/ && NF == 4 && $1 >= a && $1 <= b && $4 > 0 {
  if (m == "" || $4 < m) m = $4 } END { print m + 0 }' "$SAMPLES")
[ "$RSS_FLOOR" -ge "$RSS0" ] || RSS_FLOOR=$RSS0
read -r FD1 TH1 RSS1 <<<"$(awk '!/^#/ && NF == 4 { if ($2 > f) f = $2; if ($3 > t) t = $3; if ($4 > r) r = $4 } END { print f + 0, t + 0, r + 0 }' "$SAMPLES")"
exits=$(wc -l <"$STATE/exits")
starts=$(grep -c 'Starting tovek-device-agent' "$STATE/agent.log" || true)
ANSWERS=$(in_ns "$SVC" "${LOADPY[@]}" answers "${BK[@]}" --sent "$STATE/offers.json")
EGRESS=$(grep '^stats' "$STATE/egress.out" | tail -1 | cut -d' ' -f2-)
dnsperf_line() { # log
  awk '/Queries sent:/ {s=$3} /Queries completed:/ {c=$3} /Queries lost:/ {l=$3} /Queries per second:/ {q=$4}
       END { printf "sent %s, completed %s, lost %s (%s q/s)", s, c, l, q }' "$1"
}
dnsperf_lost() { awk '/Queries lost:/ {print $3}' "$1"; }
dnsperf_sent() { awk '/Queries sent:/ {print $3}' "$1"; }

echo "machine: $(nproc) cores; load average $LOADAVG0 before the load, $LOADAVG1 at its end"
echo "agent exits: $exits (starts logged: $starts)"
[ "$exits" -gt 0 ] && sed 's/^/  exit /' "$STATE/exits"
jq -r 'to_entries[] | "\(.key | (. + "        ")[0:9]) polls \(.value.count), failed \(.value.failed); p50 \(.value.p50_ms) ms, p99 \(.value.p99_ms) ms, max \(.value.max_ms) ms; slowest at \([.value.slowest[] | "\(.at) \(.ms)"] | join(", "))"' "$STATE/polls.json"
jq -r 'to_entries[] | .value.failures[] as $f | "  failed poll \(.key) at \($f.at) after \($f.after_ms) ms: \($f.error)"' "$STATE/polls.json" | head -20
echo "punch offers (answered/offered): $(jq -r '"answerable (not blank, well-typed) \(.non_blank.answered)/\(.non_blank.offered); " + ([to_entries[] | select(.key != "non_blank") | "\(.key) \(.value.answered)/\(.value.offered)"] | join(", "))' <<<"$ANSWERS")"
echo "punch offers the agent dropped (its bound: 64 in flight within 2,048 candidates, 64 waiting): $(jq '.punch.offers_dropped // 0' "$STATE/status-end.json" 2>/dev/null)"
echo "peer churn: $(jq -r '"\(.sets) sets between \(.min) and \(.max) peers, \(.failed) failed"' "$STATE/churn.json")"
echo "relay drops (WebSocket and QUIC each): $(cat "$STATE/drops" 2>/dev/null || echo 0);" \
  "node pings through the relays: $(grep -o '[0-9]* packets transmitted, [0-9]* received' "$STATE/node-ping.log")"
echo "DNS to the proxy: $(dnsperf_line "$STATE/dnsperf-proxy.log")"
echo "DNS intercepted:  $(dnsperf_line "$STATE/dnsperf-intercepted.log")"
echo "egress flows: $EGRESS"
echo "agent log: $(wc -l <"$STATE/agent.log") lines, $(( $(stat -c %s "$STATE/agent.log") / 1024 )) KiB"
printf '%-22s %6s %8s %14s\n' agent fds threads "RssAnon KiB"
printf '%-22s %6s %8s %14s\n' start "$FD0" "$TH0" "$RSS0"
printf '%-22s %6s %8s %14s\n' "early floor" "" "" "$RSS_FLOOR"
printf '%-22s %6s %8s %14s\n' peak "$FD1" "$TH1" "$RSS1"
printf '%-22s %6s %8s %14s\n' "end (${QUIET} s quiet)" "$FD2" "$TH2" "$RSS2"

fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi; }
no_failed_polls() { [ "$(jq '[.[].failed] | add' "$STATE/polls.json")" = 0 ] && [ "$(jq '[.[].count] | add' "$STATE/polls.json")" -gt 0 ]; }
check "the agent never exited" test "$exits" = 0 -a "$starts" = 1
check "every poll answered within ${POLL_TIMEOUT} s" no_failed_polls
check "descriptors back within +5 of the start ($FD0 -> $FD2)" test "$FD2" -le $((FD0 + 5))
check "RssAnon within ${RSS_FACTOR}x of its early floor ($RSS_FLOOR -> $RSS2 KiB)" \
  awk -v a="$RSS_FLOOR" -v b="$RSS2" -v f="$RSS_FACTOR" 'BEGIN { exit !(a > 0 && b <= a * f) }'
# Offers past the agent's bound are dropped by design; the rest are answered.
offers_handled() {
  local answered offered dropped
  answered=$(jq .non_blank.answered <<<"$ANSWERS") offered=$(jq .non_blank.offered <<<"$ANSWERS")
  dropped=$(jq '.punch.offers_dropped // 0' "$STATE/status-end.json")
  [ "$answered" -gt 0 ] && [ $(((answered + dropped) * 10)) -ge $((offered * 9)) ]
}
check "answerable offers answered or dropped at the bound" offers_handled
check "peer sets applied without a failed admin call" test "$(jq .failed "$STATE/churn.json")" = 0
check "DNS answered through the proxy" test "$(dnsperf_sent "$STATE/dnsperf-proxy.log")" -gt "$(( $(dnsperf_lost "$STATE/dnsperf-proxy.log") * 10 ))"
check "DNS answered when intercepted" test "$(dnsperf_sent "$STATE/dnsperf-intercepted.log")" -gt "$(( $(dnsperf_lost "$STATE/dnsperf-intercepted.log") * 10 ))"
echoed() { [ -n "$EGRESS" ] && [ "$(jq .echoed <<<"$EGRESS")" -gt 0 ]; }
check "egress flows echoed" echoed
check "the agent answers after the soak" eval 'api /health >/dev/null'
[ "$fails" = 0 ] || { echo "--- agent log (tail)"; tail -n 40 "$STATE/agent.log"; exit 1; }
echo PASS
