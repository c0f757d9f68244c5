# Set-up shared by the relay end-to-end tests, sourced after they set BUILD, P (the
# namespace prefix), DEVICE_ID and RELAY_PORTS (the test relay's port arguments): three
# namespaces (service host, device, second node) whose only path between device and node
# is the relay, the identities, the test backend with `admin`, the test relay taking
# commands through `relay`, and the helpers both tests use. A script that creates an
# interface of its own names it in CAR, namespaces of its own in EXTRA_NS, and
# cleanup removes them.
SVC=$P-svc DEV=$P-dev ND=$P-nd
STATE=$(mktemp -d /tmp/tovek-e2e-$P-XXXXXX)
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  exec 3>&- 2>/dev/null
  [ -n "${CAR:-}" ] && ip netns exec "$DEV" ip link delete "$CAR" 2>/dev/null
  # $! names the `ip netns exec` wrapper, which may leave its child behind:
  # end whatever still runs in the namespaces before removing them.
  for ns in $SVC $DEV $ND ${EXTRA_NS:-}; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null; done
  for ns in $SVC $DEV $ND ${EXTRA_NS:-}; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
  rm -rf "$STATE"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in agent.log relay.log node.log backend.log; do echo "--- $f"; tail -n 40 "$STATE/$f" 2>/dev/null; done
  exit 1
}
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
wait_for() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
link() { # ns1 if1 addr1 ns2 if2 addr2
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  in_ns "$1" ip addr add "$3" dev "$2"; in_ns "$1" ip link set "$2" up
  in_ns "$4" ip addr add "$6" dev "$5"; in_ns "$4" ip link set "$5" up
}
hexkey() { base64 -d | od -An -tx1 -v | tr -d ' \n'; }

for ns in $SVC $DEV $ND; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
link "$SVC" sv-dev 10.71.0.1/24 "$DEV" dv-svc 10.71.0.2/24
link "$SVC" sv-nd 10.72.0.1/24 "$ND" nd-svc 10.72.0.2/24
link "$DEV" dv-nd 10.73.0.1/24 "$ND" nd-dv 10.73.0.2/24
in_ns "$DEV" ip route add default via 10.71.0.1
in_ns "$ND" ip route add default via 10.72.0.1
# The only path between device and node is the relay.
in_ns "$DEV" iptables -A INPUT -i dv-nd -p udp -j DROP
in_ns "$DEV" iptables -A OUTPUT -o dv-nd -p udp -j DROP
in_ns "$ND" iptables -A INPUT -i nd-dv -p udp -j DROP
# Both servers' certificates name "localhost"; each side resolves it to the service host.
for ns in $DEV $ND; do mkdir -p "/etc/netns/$ns"; done
printf '127.0.0.1 localhost-loop\n10.71.0.1 localhost\n' >"/etc/netns/$DEV/hosts"
printf '127.0.0.1 localhost-loop\n10.72.0.1 localhost\n' >"/etc/netns/$ND/hosts"

# Identities.
mkdir -p "$STATE/device/keys" "$STATE/backend" "$STATE/relay"
"$BUILD/sign/tovek-sign" pubkey --key-dir "$STATE/device/keys" >/dev/null
(umask 077; wg genkey >"$STATE/device/wg.key"; wg genkey >"$STATE/node.key")
DEV_PUB=$(wg pubkey <"$STATE/device/wg.key"); DEV_HEX=$(echo "$DEV_PUB" | hexkey)
ND_PUB=$(wg pubkey <"$STATE/node.key"); ND_HEX=$(echo "$ND_PUB" | hexkey)
head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$STATE/device/refresh-token"
chmod 600 "$STATE/device/refresh-token"
S1=secret-one-$$ S2=secret-two-$$

# Backend.
in_ns "$SVC" "$BUILD/testbackend/tovek-test-backend" --listen 10.71.0.1:8443 --cert-dir "$STATE/backend" \
  --device "$DEVICE_ID:@$STATE/device/keys/device_ed25519.pub:$(cat "$STATE/device/refresh-token")" \
  --max-wait-ms 5000 >"$STATE/backend.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$STATE/backend/admin-token" || fail "backend did not start"
admin() { # method path json
  in_ns "$DEV" curl -sS --fail-with-body --cacert "$STATE/backend/ca.pem" -X "$1" \
    -H "Authorization: Bearer $(cat "$STATE/backend/admin-token")" -H 'Content-Type: application/json' \
    --resolve localhost:8443:10.71.0.1 ${3:+--data "$3"} "https://localhost:8443$2"
}

# Relay: commands through a FIFO.
mkfifo "$STATE/relay.cmd"
in_ns "$SVC" "$BUILD/testrelay/tovek-test-relay" serve --secret "$S1" --extra-secret "$S2" \
  --listen 0.0.0.0 "${RELAY_PORTS[@]}" --cert-dir "$STATE/relay" <"$STATE/relay.cmd" >"$STATE/relay.log" 2>&1 &
PIDS+=($!)
exec 3>"$STATE/relay.cmd"
relay() { echo "$*" >&3; }
wait_for 10 grep -q '^ready' "$STATE/relay.log" || fail "relay did not start"
cat "$STATE/backend/ca.pem" "$STATE/relay/ca.pem" >"$STATE/cas.pem"
