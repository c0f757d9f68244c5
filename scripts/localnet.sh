#!/usr/bin/env bash
# A local managed network in network namespaces:
#
#   <p>-bk   backend host      10.99.0.1   runs tovek-test-backend (HTTPS :8443)
#   <p>-dev  the device        10.99.0.2 (to backend), 10.97.0.1 (LAN), 10.98.0.1 (uplink)
#                              runs tovek-device-agent, tunnel 10.180.0.1/24 on tovek0
#   <p>-cl   a client          10.97.0.2, runs Debian's wireguard-go as the device's peer,
#                              tunnel 10.180.0.2/24
#   <p>-in   an internet host  10.98.0.2, reached by the client through the device's NAT;
#                              runs Unbound on 10.98.0.2:53 (the device's system upstream)
#                              and dnsmasq on 10.98.0.53:53, a resolver of the client's own
#                              that answers probe.tovek.test differently (198.51.100.53)
#
# Usage (as root):  localnet.sh up | status | down | run
#   run   = up, show the device's state, wait for Ctrl-C, then down.
# Environment: LOCALNET_PREFIX (namespace prefix, default "tvk"), BUILD_DIR (default build),
#   LOCALNET_STATE (state directory, default out/localnet-<prefix>), LOCALNET_MAX_WAIT_MS
#   (the backend's cap on long-poll waits, default 25000), LOCALNET_DNS_HEALTH_INTERVAL_SECONDS
#   (the agent's DNS proxy health interval, default 15), LOCALNET_PEER_ENDPOINTS_FILE (the
#   agent's peer endpoint store, default $LOCALNET_STATE/peer-endpoints.json).
set -euo pipefail
cd "$(dirname "$0")/.."
P=${LOCALNET_PREFIX:-tvk}
BUILD=${BUILD_DIR:-build}
[[ $BUILD = /* ]] || BUILD=$PWD/$BUILD
STATE=${LOCALNET_STATE:-$PWD/out/localnet-$P}
BK=$P-bk DEV=$P-dev CL=$P-cl IN=$P-in
DEVICE_ID=${LOCALNET_DEVICE_ID:-dev-local}
WG_IFACE=tovek0
CL_IFACE=${P}c0   # client WireGuard interface

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

link() { # ns1 if1 addr1 ns2 if2 addr2
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  in_ns "$1" ip addr add "$3" dev "$2"; in_ns "$1" ip link set "$2" up
  in_ns "$4" ip addr add "$6" dev "$5"; in_ns "$4" ip link set "$5" up
}

admin() { # method path json
  curl -sS --fail-with-body --cacert "$STATE/backend/ca.pem" -X "$1" \
    -H "Authorization: Bearer $(cat "$STATE/backend/admin-token")" \
    -H 'Content-Type: application/json' --data "$3" \
    --resolve "localhost:8443:10.99.0.1" "https://localhost:8443$2"
}
# curl runs in the device namespace, where the backend is reachable.
admin_dev() { in_ns "$DEV" bash -c "$(declare -f admin); STATE='$STATE' admin '$1' '$2' '$3'"; }

set_peers() { # json array of peers
  admin_dev PUT /admin/peers "{\"device_id\":\"$DEVICE_ID\",\"peers\":$1}"
}

client_peer_json() {
  printf '[{"peer_public_key":"%s","preshared_key":"%s","assigned_ip":"10.180.0.2"}]' \
    "$(cat "$STATE/client.pub")" "$(cat "$STATE/psk" 2>/dev/null || true)"
}

start_agent() {
  # Started with ip netns exec directly (not through a shell function), so
  # that the recorded pid is the agent's own.
  ip netns exec "$DEV" env -i PATH="$PATH" \
    DEVICE_ID="$DEVICE_ID" API_URL="https://localhost:8443" \
    DEVICE_KEY_DIR="$STATE/device/keys" DEVICE_REFRESH_TOKEN_FILE="$STATE/device/refresh-token" \
    ENABLE_USERSPACE_WG=1 WG_INTERFACE=$WG_IFACE WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
    WG_PRIVATE_KEY_FILE="$STATE/device/wg.key" WG_NAT_OUT_IFACE=dv-up WG_LOG_LEVEL=error \
    WG_PEER_ENDPOINTS_FILE="${LOCALNET_PEER_ENDPOINTS_FILE:-$STATE/peer-endpoints.json}" \
    ENABLE_DNS_PROXY=1 DNS_PROXY_RESOLV_CONF="$STATE/resolv.conf" \
    DNS_PROXY_DOH_URL=https://10.98.0.2:8443/dns-query DNS_PROXY_DOH_BOOTSTRAP_IPS=10.98.0.2 \
    DNS_PROXY_HEALTH_INTERVAL_SECONDS="${LOCALNET_DNS_HEALTH_INTERVAL_SECONDS:-15}" \
    TOVEK_CARRIER_ENABLED=0 ENABLE_PUNCH=0 ENABLE_HEARTBEAT_REPORTER=0 \
    LISTEN_ADDR=0.0.0.0:51822 SSL_CERT_FILE="$STATE/backend/ca.pem" \
    "$BUILD/agent/tovek-device-agent" >>"$STATE/agent.log" 2>&1 &
  echo $! >"$STATE/agent.pid"
}

start_unbound() {
  ip netns exec "$IN" unbound -d -c "$STATE/unbound.conf" >>"$STATE/unbound.log" 2>&1 &
  echo $! >"$STATE/unbound.pid"
}

stop_unbound() {
  [ -f "$STATE/unbound.pid" ] || return 0
  local pid; pid=$(cat "$STATE/unbound.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$STATE/unbound.pid"
}

wait_for() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

up() {
  down >/dev/null 2>&1 || true
  rm -rf "$STATE"
  mkdir -p "$STATE/device/keys" "$STATE/backend"
  for ns in $BK $DEV $CL $IN; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
  link "$BK" bk0 10.99.0.1/24 "$DEV" dv-bk 10.99.0.2/24
  link "$DEV" dv-lan 10.97.0.1/24 "$CL" cl0 10.97.0.2/24
  link "$DEV" dv-up 10.98.0.1/24 "$IN" in0 10.98.0.2/24
  in_ns "$DEV" ip route add default via 10.98.0.2
  # The backend's certificate names "localhost"; the device resolves it to the backend host.
  mkdir -p "/etc/netns/$DEV"
  printf '127.0.0.1 localhost-loop\n10.99.0.1 localhost\n' >"/etc/netns/$DEV/hosts"

  # Device identity: signing keys, WireGuard key, refresh token.
  "$BUILD/sign/tovek-sign" pubkey --key-dir "$STATE/device/keys" >/dev/null
  (umask 077; wg genkey >"$STATE/device/wg.key")
  head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$STATE/device/refresh-token"
  chmod 600 "$STATE/device/refresh-token"

  # Backend.
  ip netns exec "$BK" "$BUILD/testbackend/tovek-test-backend" --listen 10.99.0.1:8443 --cert-dir "$STATE/backend" \
    --device "$DEVICE_ID:@$STATE/device/keys/device_ed25519.pub:$(cat "$STATE/device/refresh-token")" \
    --max-wait-ms "${LOCALNET_MAX_WAIT_MS:-25000}" >"$STATE/backend.log" 2>&1 &
  echo $! >"$STATE/backend.pid"
  wait_for 10 test -s "$STATE/backend/admin-token" || { echo "backend did not start"; cat "$STATE/backend.log"; exit 1; }

  # The internet host's resolver (Unbound), the device's system upstream. No
  # DoH server listens there, so the proxy fails over to it.
  cat >"$STATE/unbound.conf" <<EOF
server:
  interface: 10.98.0.2@53
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  directory: "$STATE"
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  access-control: 10.0.0.0/8 allow
  local-zone: "tovek.test." static
  local-data: "probe.tovek.test. A 203.0.113.7"
remote-control:
  control-enable: no
EOF
  : >"$STATE/unbound.log"
  start_unbound
  echo "nameserver 10.98.0.2" >"$STATE/resolv.conf"
  wait_for 10 in_ns "$IN" dig +short +time=1 +tries=1 @10.98.0.2 probe.tovek.test || echo "Unbound does not answer yet"

  # The client's own resolver on the internet host, told apart by its answer.
  in_ns "$IN" ip addr add 10.98.0.53/24 dev in0
  ip netns exec "$IN" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --listen-address=10.98.0.53 --bind-interfaces --user=root --pid-file="$STATE/dnsmasq.pidfile" \
    --address=/probe.tovek.test/198.51.100.53 >"$STATE/dnsmasq.log" 2>&1 &
  echo $! >"$STATE/dnsmasq.pid"

  # Client with wireguard-go.
  (umask 077; wg genkey >"$STATE/client.key"; wg genpsk >"$STATE/psk")
  wg pubkey <"$STATE/client.key" >"$STATE/client.pub"
  ip netns exec "$CL" env WG_PROCESS_FOREGROUND=1 wireguard-go "$CL_IFACE" >"$STATE/client.log" 2>&1 &
  echo $! >"$STATE/client.pid"
  wait_for 10 in_ns "$CL" ip link show "$CL_IFACE"
  in_ns "$CL" wg set "$CL_IFACE" private-key "$STATE/client.key" \
    peer "$(wg pubkey <"$STATE/device/wg.key")" preshared-key "$STATE/psk" endpoint 10.97.0.1:51820 \
    allowed-ips 10.180.0.0/24,10.98.0.0/24 persistent-keepalive 5
  in_ns "$CL" ip addr add 10.180.0.2/24 dev "$CL_IFACE"
  in_ns "$CL" ip link set "$CL_IFACE" up
  in_ns "$CL" ip route add 10.98.0.0/24 dev "$CL_IFACE"

  # The backend assigns the client to the device; then the device starts.
  set_peers "$(client_peer_json)" >/dev/null
  : >"$STATE/agent.log"
  start_agent
  wait_for 20 in_ns "$DEV" curl -sf http://127.0.0.1:51822/health || { echo "agent did not start"; cat "$STATE/agent.log"; exit 1; }
  wait_handshake 20 || echo "no handshake between client and device after 20 s; the pings below will fail"
}

# The client's latest handshake with the device, 0 while there is none.
client_handshake() { in_ns "$CL" wg show "$CL_IFACE" latest-handshakes 2>/dev/null | awk '{print $2; exit}'; }

# Waits (bounded) for the first handshake. The device applies the client as a
# peer only after its first long poll, so pings taken before that are lost;
# one ping every second nudges the client to initiate.
wait_handshake() { # seconds
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    [ "$(client_handshake)" -gt 0 ] 2>/dev/null && return 0
    in_ns "$CL" ping -c 1 -W 1 10.180.0.1 >/dev/null 2>&1 || true
  done
  return 1
}

status() {
  echo "== agent /health: $(in_ns "$DEV" curl -s http://127.0.0.1:51822/health || echo down)"
  echo "== device WireGuard ($WG_IFACE), read with wg over its UAPI socket:"
  in_ns "$DEV" wg show "$WG_IFACE" || true
  echo "== client ($CL_IFACE):"
  in_ns "$CL" wg show "$CL_IFACE" latest-handshakes || true
  echo "== client -> device tunnel address:"
  in_ns "$CL" ping -c 1 -W 2 10.180.0.1 | tail -n 2 || true
  echo "== client -> internet host through the device's NAT:"
  in_ns "$CL" ping -c 1 -W 2 10.98.0.2 | tail -n 2 || true
  echo "== client -> DNS through the device's proxy (probe.tovek.test):"
  in_ns "$CL" dig +short +time=2 +tries=1 @10.180.0.1 probe.tovek.test || true
  echo "== agent log (last lines):"
  tail -n 8 "$STATE/agent.log" || true
}

down() {
  for f in agent client backend unbound dnsmasq; do
    [ -f "$STATE/$f.pid" ] && kill "$(cat "$STATE/$f.pid")" 2>/dev/null || true
  done
  sleep 0.3
  for f in agent client backend unbound dnsmasq; do
    [ -f "$STATE/$f.pid" ] && kill -9 "$(cat "$STATE/$f.pid")" 2>/dev/null || true
    rm -f "$STATE/$f.pid"
  done
  for ns in $BK $DEV $CL $IN; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "/etc/netns/$DEV"
  rm -f "/var/run/wireguard/$CL_IFACE.sock"
}

case "${1:-run}" in
  up) up ;;
  status) status ;;
  down) down ;;
  run)
    scripts/setup.sh
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target tovek-device-agent tovek-sign tovek-test-backend
    trap down EXIT
    up
    status
    echo; echo "Local network is up (namespaces $BK $DEV $CL $IN). Ctrl-C tears it down."
    while sleep 3600; do :; done ;;
  # Used by the end-to-end tests.
  set-peers) set_peers "$2" ;;
  client-peers) client_peer_json ;;
  admin) admin_dev "$2" "$3" "${4:-}" ;;
  start-agent) start_agent ;;
  stop-upstream) stop_unbound ;;
  start-upstream) start_unbound ;;
  *) echo "usage: $0 up|status|down|run"; exit 2 ;;
esac
