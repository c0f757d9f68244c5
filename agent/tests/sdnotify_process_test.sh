#!/usr/bin/env bash
# The agent process under a service manager's eye. systemd is not PID 1 here,
# so a small listener stands in for it: an AF_UNIX datagram socket named by
# NOTIFY_SOCKET that records each message, and that asks /health the moment
# READY=1 arrives (the API must already answer then). The agent runs with
# userspace WireGuard and the test backend inside a network namespace of the
# test's own (loopback and a dummy uplink only), so nothing reaches the
# public defaults.
set -uo pipefail
AGENT=${1:?usage: sdnotify_process_test.sh tovek-device-agent tovek-test-backend tovek-sign}
BACKEND=${2:?}
SIGN=${3:?}
skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL (in CI): $1"; exit 1; fi
  echo "SKIP: $1"; exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root for a network namespace and a TUN device"
for tool in ip wg curl python3; do command -v "$tool" >/dev/null || skip "$tool not installed"; done

NS=tvksdn$$
T=$(mktemp -d)
chmod 755 "$T"
apid="" bpid="" lpid=""
cleanup() {
  for p in $apid $bpid $lpid; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
ns() { ip netns exec "$NS" "$@"; }
ip netns add "$NS" || exit 1
ns ip link set lo up
ns ip link add up0 type dummy && ns ip addr add 10.183.0.1/24 dev up0 && ns ip link set up0 up

# The stand-in for systemd: one line per datagram, in arrival order.
cat >"$T/listener.py" <<'EOF'
import socket, sys, urllib.request
path, log, port = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
open(path + ".bound", "w").close()
while True:
    msg = s.recv(4096).decode(errors="replace")
    line = msg
    if msg == "READY=1":
        try:
            body = urllib.request.urlopen("http://127.0.0.1:%s/health" % port, timeout=5).read().decode()
        except Exception as e:
            body = "error:" + type(e).__name__
        line += " health=" + body
    with open(log, "a") as f:
        f.write(line.replace("\n", "\\n") + "\n")
EOF
NOTIFY=$T/notify
LOG=$T/notify.log
touch "$LOG"
ip netns exec "$NS" python3 "$T/listener.py" "$NOTIFY" "$LOG" 51822 2>"$T/listener.err" & lpid=$!
eventually 10 test -e "$NOTIFY.bound" || { cat "$T/listener.err"; echo "listener did not start"; exit 1; }

# Backend with the device and one peer for it.
mkdir -p "$T/keys"
PUB=$("$SIGN" pubkey --key-dir "$T/keys")
echo rt-1 >"$T/refresh_token"
(umask 077; wg genkey >"$T/wg.key")
ip netns exec "$NS" "$BACKEND" --listen 127.0.0.1:0 --cert-dir "$T/certs" --device "dev-n:$PUB:rt-1" >"$T/backend.out" 2>"$T/backend.err" &
bpid=$!
eventually 10 test -s "$T/backend.out" || { cat "$T/backend.err"; echo "backend did not start"; exit 1; }
BASE=$(grep -o '"base_url":"[^"]*"' "$T/backend.out" | cut -d'"' -f4)
peer=$(wg genkey | wg pubkey)
ns curl -sf --cacert "$T/certs/ca.pem" -H "Authorization: Bearer $(cat "$T/certs/admin-token")" -X PUT \
  "$BASE/admin/peers" -d "{\"device_id\":\"dev-n\",\"peers\":[{\"peer_public_key\":\"$peer\",\"preshared_key\":\"\",\"assigned_ip\":\"10.182.0.2\"}]}" \
  >/dev/null || { echo "could not set the device's peers"; exit 1; }

agent_env=(env -i PATH="$PATH" HOME=/nonexistent SSL_CERT_FILE="$T/certs/ca.pem" DEVICE_ID=dev-n API_URL="$BASE"
  DEVICE_KEY_DIR="$T/keys" DEVICE_REFRESH_TOKEN_FILE="$T/refresh_token" LISTEN_ADDR=127.0.0.1:51822
  STUN_SERVERS=127.0.0.1:3478 ENABLE_USERSPACE_WG=1 WG_INTERFACE=tvksdn0 WG_ADDRESS=10.182.0.1/24
  WG_PRIVATE_KEY_FILE="$T/wg.key" WG_NAT_OUT_IFACE=up0 WG_NET_HEALTH_LOOP=0 ENABLE_DNS_PROXY=0 ENABLE_PUNCH=0
  ENABLE_HEARTBEAT_REPORTER=0 ENABLE_NETWORK_HEALTH_REPORTER=0 TOVEK_CARRIER_ENABLED=0 NOTIFY_SOCKET="$NOTIFY")

# Run in the background: exec all the way down (ip netns exec and env exec
# too), so the recorded pid is the agent's own. Descriptors the test was
# given are closed first, so whatever else the agent holds is its own.
run_agent() {
  local fd
  for fd in $(ls /proc/$BASHPID/fd); do [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done 2>/dev/null
  exec ip netns exec "$NS" "${agent_env[@]}" "$@" "$AGENT" >>"$T/agent.log" 2>&1
}
# WATCHDOG_USEC=1 s: a ping every half second.
run_agent WATCHDOG_USEC=1000000 & apid=$!

has() { grep -Eq "$1" "$LOG"; }
count() { grep -Ec "$1" "$LOG"; }
check "READY=1 arrives" eventually 30 has '^READY=1'
check "/health answers when READY=1 arrives" has '^READY=1 health=ok$'
check "READY=1 is sent once" test "$(count '^READY=1')" = 1
check "STATUS= arrives with the peers and the relay" eventually 10 has '^STATUS=peers=([0-9]+|\?) relay=(none|connecting|refused|connected|connected\+quic|quic)$'
# The count follows the device once the reconciler applied the backend's
# peer (the count is refreshed every minute).
check "STATUS= shows the applied peer" eventually 75 has '^STATUS=peers=1 relay='
pings() { [ "$(count '^WATCHDOG=1$')" -ge 5 ]; }
check "WATCHDOG=1 repeats" eventually 20 pings
check "STATUS= sent only on change" bash -c "[ \"\$(grep '^STATUS=' '$LOG' | uniq -d)\" = '' ]"
check "nothing but the known messages" bash -c "! grep -Ev '^(READY=1 health=ok|STATUS=.*|WATCHDOG=1|STOPPING=1)$' '$LOG'"

# The notify socket is close-on-exec like every other descriptor.
leaky=""
for f in /proc/$apid/fdinfo/*; do
  fd=${f##*/}
  [ "$fd" -le 2 ] && continue
  flags=$(awk '/^flags:/{print $2}' "$f" 2>/dev/null) || continue
  [ -n "$flags" ] || continue
  (( (8#$flags & 8#2000000) != 0 )) || leaky="$leaky $fd($(readlink /proc/$apid/fd/$fd))"
done
check "every agent descriptor is close-on-exec${leaky:+ (leaky:$leaky)}" test -z "$leaky"

# SIGTERM: STOPPING=1, then exit 0.
kill -TERM "$apid"
wait "$apid"; rc=$?
apid=""
check "SIGTERM exits 0 (rc=$rc)" test "$rc" = 0
check "STOPPING=1 arrives" eventually 5 has '^STOPPING=1$'
check "STOPPING=1 comes after READY=1" bash -c "grep -nE '^(READY|STOPPING)=1' '$LOG' | cut -d= -f1 | cut -d: -f2 | tr '\n' ' ' | grep -qx 'READY STOPPING '"

# Another process's WATCHDOG_PID: no pings, the rest as before.
: >"$LOG"
run_agent WATCHDOG_USEC=200000 WATCHDOG_PID=1 & apid=$!
check "READY=1 with a foreign WATCHDOG_PID" eventually 30 has '^READY=1 health=ok$'
sleep 1
check "no WATCHDOG=1 for another pid's watchdog" test "$(count '^WATCHDOG=1$')" = 0
kill -TERM "$apid"; wait "$apid"; rc=$?; apid=""
check "SIGTERM exits 0 again (rc=$rc)" test "$rc" = 0

# self-update-runner mode (a oneshot unit's process) sends nothing, whatever
# it is handed; here it ends early with no apt-get on its PATH.
: >"$LOG"
ns env -i PATH=/nonexistent SSL_CERT_FILE="$T/certs/ca.pem" DEVICE_ID=dev-n API_URL="$BASE" DEVICE_KEY_DIR="$T/keys" \
  DEVICE_REFRESH_TOKEN_FILE="$T/refresh_token" NOTIFY_SOCKET="$NOTIFY" WATCHDOG_USEC=200000 \
  timeout 60 "$AGENT" self-update-runner >"$T/runner.log" 2>&1
sleep 0.5
check "self-update-runner sends no notification" test ! -s "$LOG"

if [ "$fails" -ne 0 ]; then
  echo "--- notifications"; cat "$LOG"; echo "--- agent"; tail -n 40 "$T/agent.log"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
