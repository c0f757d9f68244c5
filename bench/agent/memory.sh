#!/usr/bin/env bash
# Resident memory of the real agent with userspace WireGuard on: first with
# one peer (a client running Debian's wireguard-go, handshaken and pinged
# through the tunnel), then with PEERS more peers from the backend's list.
# Prints RssAnon, VmRSS, threads and smaps_rollup for each, the threads by
# name, and bytes per peer = (RssAnon(N+1) - RssAnon(1)) / N.
#
# Namespaces of its own, removed on exit:
#   <p>-bk   10.99.0.1  tovek-test-backend (HTTPS :8443), coturn STUN-only (:3478),
#                       Unbound (:53, the device's system resolver),
#                       the ping target of the network health windows
#   <p>-dev  10.99.0.2 (default route), 10.97.0.1 (LAN); the agent, tunnel 10.180.0.1/24
#   <p>-cl   10.97.0.2  wireguard-go, tunnel 10.180.0.2/24
# Every URL, STUN server and ping target points into these namespaces. The
# kernel carrier is off: it needs the kernel WireGuard module.
#
# Usage (as root): bench/agent/memory.sh [build-dir]
# Environment: PEERS (default 10000), SETTLE (seconds to wait after each
#   step before reading, default 15), KEEP_LOGS (a directory: copy the logs there),
#   HEAPTRACK (a file prefix: run the agent under heaptrack, output there),
#   AGENT_ENV (more NAME=value settings for the agent, e.g. GLIBC_TUNABLES=...),
#   INSPECT (a command run as INSPECT PID LABEL after each reading, e.g. a gdb script).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
PEERS=${PEERS:-10000} SETTLE=${SETTLE:-15}
AGENT=$BUILD/agent/tovek-device-agent
for b in "$AGENT" "$BUILD/sign/tovek-sign" "$BUILD/testbackend/tovek-test-backend"; do
  [ -x "$b" ] || { echo "build it first: $b (targets tovek-device-agent tovek-sign tovek-test-backend)"; exit 2; }
done
for t in wireguard-go wg turnserver unbound dig curl python3; do command -v $t >/dev/null || { echo "$t is missing (scripts/setup.sh)"; exit 2; }; done

P=memb$$
BK=$P-bk DEV=$P-dev CL=$P-cl
DIR=$(mktemp -d)
pids=()
PID=
cleanup() {
  # Under heaptrack the agent is a grandchild: end it first, by its own pid.
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && for _ in $(seq 1 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP_LOGS:-}" ] && { mkdir -p "$KEEP_LOGS"; cp "$DIR"/*.log "$KEEP_LOGS"/ 2>/dev/null || true; }
  for ns in $BK $DEV $CL; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "/etc/netns/$DEV" "$DIR"
}
trap cleanup EXIT
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
link() { # ns1 if1 addr1 ns2 if2 addr2
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  in_ns "$1" ip addr add "$3" dev "$2"; in_ns "$1" ip link set "$2" up
  in_ns "$4" ip addr add "$6" dev "$5"; in_ns "$4" ip link set "$5" up
}
wait_for() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
admin() { # method path json-file
  in_ns "$DEV" curl -sS --fail-with-body --cacert "$DIR/backend/ca.pem" -X "$1" \
    -H "Authorization: Bearer $(cat "$DIR/backend/admin-token")" -H 'Content-Type: application/json' \
    --resolve localhost:8443:10.99.0.1 --data-binary "@$3" "https://localhost:8443$2" >/dev/null
}

for ns in $BK $DEV $CL; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
link "$BK" bk0 10.99.0.1/24 "$DEV" dv-bk 10.99.0.2/24
link "$DEV" dv-lan 10.97.0.1/24 "$CL" cl0 10.97.0.2/24
in_ns "$DEV" ip route add default via 10.99.0.1
mkdir -p "/etc/netns/$DEV" "$DIR/keys" "$DIR/backend"
printf '127.0.0.1 localhost-loop\n10.99.0.1 localhost\n' >"/etc/netns/$DEV/hosts"

"$BUILD/sign/tovek-sign" pubkey --key-dir "$DIR/keys" >/dev/null
(umask 077; wg genkey >"$DIR/wg.key"; wg genkey >"$DIR/client.key")
wg pubkey <"$DIR/client.key" >"$DIR/client.pub"
echo memory-bench-refresh-token >"$DIR/refresh-token"; chmod 600 "$DIR/refresh-token"
echo "nameserver 10.99.0.1" >"$DIR/resolv.conf"

ip netns exec "$BK" "$BUILD/testbackend/tovek-test-backend" --listen 10.99.0.1:8443 --cert-dir "$DIR/backend" \
  --device "dev-mem:@$DIR/keys/device_ed25519.pub:memory-bench-refresh-token" \
  --max-wait-ms 25000 >"$DIR/backend.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$DIR/backend/admin-token" || { echo "backend did not start"; cat "$DIR/backend.log"; exit 1; }
ip netns exec "$BK" turnserver -n --stun-only --listening-ip 10.99.0.1 --listening-port 3478 --no-cli --no-tls \
  --no-dtls --log-file "$DIR/turn.log" --simple-log --pidfile "$DIR/turn.pid" --userdb "$DIR/turndb" \
  >/dev/null 2>&1 &
pids+=($!)

# Unbound: the device's system resolver, so that the DNS proxy stays on.
cat >"$DIR/unbound.conf" <<UB
server:
  interface: 10.99.0.1@53
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  directory: "$DIR"
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  access-control: 10.0.0.0/8 allow
  local-zone: "tovek.test." static
  local-data: "probe.tovek.test. A 203.0.113.7"
remote-control:
  control-enable: no
UB
ip netns exec "$BK" unbound -d -c "$DIR/unbound.conf" >"$DIR/unbound.log" 2>&1 &
pids+=($!)
wait_for 10 in_ns "$BK" dig +short +time=1 +tries=1 @10.99.0.1 probe.tovek.test || echo "Unbound does not answer yet"

ip netns exec "$CL" env WG_PROCESS_FOREGROUND=1 wireguard-go memc0 >"$DIR/client.log" 2>&1 &
pids+=($!)
wait_for 10 in_ns "$CL" ip link show memc0
in_ns "$CL" wg set memc0 private-key "$DIR/client.key" peer "$(wg pubkey <"$DIR/wg.key")" \
  endpoint 10.97.0.1:51820 allowed-ips 10.180.0.0/24 persistent-keepalive 25
in_ns "$CL" ip addr add 10.180.0.2/24 dev memc0
in_ns "$CL" ip link set memc0 up

# The desired-peer sets: the client alone, then the client and PEERS more.
python3 - "$DIR" "$(cat "$DIR/client.pub")" "$PEERS" <<'EOF'
import base64, json, struct, sys
d, client, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
one = [{"peer_public_key": client, "preshared_key": "", "assigned_ip": "10.180.0.2"}]
many = one + [{"peer_public_key": base64.b64encode(struct.pack(">I", i + 1) + b"\x42" * 28).decode(),
               "preshared_key": "",
               "assigned_ip": "10.%d.%d.%d" % (181 + (i >> 16), (i >> 8) & 255, i & 255)} for i in range(n)]
for name, peers in (("one", one), ("many", many)):
    with open(f"{d}/peers-{name}.json", "w") as f:
        json.dump({"device_id": "dev-mem", "peers": peers}, f)
EOF
admin PUT /admin/peers "$DIR/peers-one.json"

RUN=()
[ -n "${HEAPTRACK:-}" ] && RUN=(heaptrack -o "$HEAPTRACK")
ip netns exec "$DEV" env -i PATH="$PATH" \
  DEVICE_ID=dev-mem API_URL=https://localhost:8443 SSL_CERT_FILE="$DIR/backend/ca.pem" \
  DEVICE_KEY_DIR="$DIR/keys" DEVICE_REFRESH_TOKEN_FILE="$DIR/refresh-token" \
  ENABLE_USERSPACE_WG=1 WG_INTERFACE=memw0 WG_ADDRESS=10.180.0.1/24 WG_LISTEN_PORT=51820 \
  WG_PEER_ENDPOINTS_FILE="$DIR/peer-endpoints.json" \
  WG_PRIVATE_KEY_FILE="$DIR/wg.key" WG_NAT_OUT_IFACE=dv-bk WG_LOG_LEVEL=error \
  STUN_SERVERS=10.99.0.1:3478 ENABLE_ENDPOINT_REPORTER=1 NETWORK_HEALTH_PROBE_TARGETS=10.99.0.1 \
  DNS_PROXY_RESOLV_CONF="$DIR/resolv.conf" DNS_PROXY_DOH_URL=https://10.99.0.1:8443/dns-query \
  DNS_PROXY_DOH_BOOTSTRAP_IPS=10.99.0.1 TOVEK_CARRIER_ENABLED=0 LISTEN_ADDR=127.0.0.1:51822 \
  ${AGENT_ENV:-} "${RUN[@]}" "$AGENT" >"$DIR/agent.log" 2>&1 &
pids+=($!)
launcher=$!
agent_pid() { # the agent itself, also under heaptrack
  if [ -z "${HEAPTRACK:-}" ]; then echo "$launcher"; else pgrep -n -x -f "$AGENT"; fi
}
wait_for 30 in_ns "$DEV" curl -sf http://127.0.0.1:51822/health || { echo "agent did not start"; cat "$DIR/agent.log"; exit 1; }
PID=$(agent_pid)

applied() { grep -q "peers applied (count=$1" "$DIR/agent.log"; }
wait_for 30 applied 1 || { echo "the peer was not applied"; tail "$DIR/agent.log"; exit 1; }
wait_for 20 in_ns "$CL" ping -c 1 -W 1 10.180.0.1 || { echo "no handshake with the client"; tail "$DIR/agent.log"; exit 1; }
in_ns "$CL" ping -q -c 200 -i 0.01 -s 1200 10.180.0.1 >/dev/null || true

declare -A RESULT
sample() { # label
  local s=/proc/$PID/status r=/proc/$PID/smaps_rollup
  RESULT[$1]=$(awk '/^RssAnon:/ {print $2}' "$s")
  printf '%-8s RssAnon %6s KiB  VmRSS %6s KiB  threads %3s  Anonymous %6s KiB  Private_Dirty %6s KiB\n' "$1" \
    "${RESULT[$1]}" "$(awk '/^VmRSS:/ {print $2}' "$s")" "$(awk '/^Threads:/ {print $2}' "$s")" \
    "$(awk '/^Anonymous:/ {print $2}' "$r")" "$(awk '/^Private_Dirty:/ {print $2}' "$r")"
  printf '         threads by name:'
  cat /proc/"$PID"/task/*/comm | sort | uniq -c | awk '{printf " %s×%s", $2, $1}'
  echo
  # Anonymous mappings with most resident memory: heap, arenas, stacks.
  python3 - /proc/"$PID"/smaps <<'PY'
import re, sys
rows, cur = [], None
for line in open(sys.argv[1]):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)", line)
    if m:
        cur = [0, (int(m[2], 16) - int(m[1], 16)) // 1024, m[3] or "-"]
        rows.append(cur)
    elif line.startswith("Anonymous:"):
        cur[0] = int(line.split()[1])
for a, size, name in sorted((r for r in rows if r[0]), reverse=True)[:8]:
    print(f"         anon {a:6d} KiB of {size:7d} KiB {name}")
PY
  if [ -n "${INSPECT:-}" ]; then $INSPECT "$PID" "$1" || true; fi
}

sleep "$SETTLE"
sample one
admin PUT /admin/peers "$DIR/peers-many.json"
wait_for 120 applied $((PEERS + 1)) || { echo "the $PEERS peers were not applied"; tail "$DIR/agent.log"; exit 1; }
sleep "$SETTLE"
in_ns "$CL" ping -c 1 -W 2 10.180.0.1 >/dev/null || echo "WARNING: the client does not reach the device any more"
sample many
echo "bytes per peer: $(( (RESULT[many] - RESULT[one]) * 1024 / PEERS )) (RssAnon, $PEERS peers)"
