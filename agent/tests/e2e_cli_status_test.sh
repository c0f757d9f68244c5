#!/usr/bin/env bash
# `tovek-device-agent status` against a live agent in the local network of
# namespaces (backend, agent with userspace WireGuard and the DNS proxy, a
# wireguard-go client, Unbound as the upstream): the summary and --json from
# the device and from the LAN, colour only on a terminal and never with
# NO_COLOR, the DNS interception warning while the upstream is stopped, and
# exit 1 once the agent is gone.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=${1:?usage: e2e_cli_status_test.sh build-dir}
export LOCALNET_PREFIX=ecs$$ LOCALNET_STATE=$(mktemp -d) LOCALNET_MAX_WAIT_MS=2000
# Probes every second: interception fails open after two failed probes.
export LOCALNET_DNS_HEALTH_INTERVAL_SECONDS=1
LN="$ROOT/scripts/localnet.sh"
AGENT="$BUILD_DIR/agent/tovek-device-agent"
[[ $AGENT = /* ]] || AGENT=$PWD/$AGENT
DEV=$LOCALNET_PREFIX-dev CL=$LOCALNET_PREFIX-cl
trap '"$LN" down >/dev/null 2>&1; rm -rf "$LOCALNET_STATE"' EXIT
cd "$ROOT"
fails=0
jqok() { jq -e "$@" >/dev/null; }
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
S=$LOCALNET_STATE
# The command as an operator on the device runs it: DEVICE_ID set so that no
# env file of this machine is read; the agent listens on 0.0.0.0:51822.
status() { ip netns exec "$DEV" env -i PATH="$PATH" DEVICE_ID=dev-local LISTEN_ADDR=0.0.0.0:51822 "$AGENT" status "$@"; }

"$LN" up >/dev/null || { echo "local network did not come up"; exit 1; }
client_pub=$(cat "$S/client.pub")
check "client pings the device's tunnel address" eventually 15 ip netns exec "$CL" ping -c 1 -W 1 10.180.0.1

status >"$S/out" 2>"$S/err"; rc=$?
echo "--- status"; cat "$S/out"
check "status exits 0" test $rc = 0
check "status writes nothing to stderr" test ! -s "$S/err"
check "no colour when piped" bash -c "! grep -q $'\x1b' '$S/out'"
check "agent line" grep -Eq '^agent: tovek-device-agent [0-9.]+ .*device dev-local, up [0-9]' "$S/out"
check "interface line" grep -qx 'interface: tovek0' "$S/out"
check "address" grep -qx '  address: 10.180.0.1/24' "$S/out"
check "listening port" grep -qx '  listening port: 51820' "$S/out"
check "public key is the device's" grep -qx "  public key: $(wg pubkey <"$S/device/wg.key")" "$S/out"
check "one peer" grep -qx 'peers: 1' "$S/out"
grep '^  10\.180\.0\.2/32 ' "$S/out" >"$S/peer"
check "the client's line: address, endpoint, direct, a recent handshake, rx, tx" \
  grep -Eq "^  10\.180\.0\.2/32 +10\.97\.0\.2:[0-9]+ +direct +[0-9]+s ago +[0-9.]+ (B|KiB) +[0-9.]+ (B|KiB) +" "$S/peer"
check "the client's line ends with its key" grep -Fq " ${client_pub:0:8}.." "$S/peer"
check "dns proxy ready on the tunnel address" grep -qx 'dns proxy: ready on 10.180.0.1:53' "$S/out"
check "interception on" grep -q '^  interception: on' "$S/out"
check "public endpoint section" grep -q '^public endpoint: ' "$S/out"
check "no DNS warning while healthy" bash -c "! grep -q 'DNS interception disabled' '$S/out'"

status --json >"$S/json"; rc=$?
check "status --json exits 0" test $rc = 0
check "--json is the /status document" jqok --arg k "$client_pub" '.ok == true and .device_id == "dev-local"
  and .wireguard.interface == "tovek0" and ([.wireguard.dump.peers[].public_key] == [$k])' "$S/json"
ip netns exec "$DEV" curl -sf http://127.0.0.1:51822/status >"$S/curl"
check "--json has the same members as /status" \
  test "$(jq -c 'keys_unsorted' "$S/json")" = "$(jq -c 'keys_unsorted' "$S/curl")"

# From the LAN with --api.
ip netns exec "$CL" env -i PATH="$PATH" "$AGENT" status --api http://10.97.0.1:51822 >"$S/lan"; rc=$?
check "status --api from the LAN" test $rc = 0
check "the LAN view shows the same interface" grep -qx 'interface: tovek0' "$S/lan"

# Colour on a terminal (script gives the command a pty), none with NO_COLOR.
tty_status() { ip netns exec "$DEV" env -i PATH="$PATH" TERM=xterm DEVICE_ID=dev-local "$@" \
  script -qec "$AGENT status" /dev/null; }
tty_status >"$S/tty"
check "colour on a terminal" grep -q $'\x1b\\[1m' "$S/tty"
tty_status NO_COLOR=1 >"$S/tty-nc"
check "no colour with NO_COLOR" bash -c "grep -q 'interface: tovek0' '$S/tty-nc' && ! grep -q $'\x1b\\[' '$S/tty-nc'"
tty_status NO_COLOR= >"$S/tty-empty"
check "an empty NO_COLOR does not count" grep -q $'\x1b\\[1m' "$S/tty-empty"

# The upstream stops: the proxy fails open and the summary says why first.
"$LN" stop-upstream
interception_off() { status --json | jq -e '.dns_proxy.interception_ready == false'; }
check "interception fails open without the upstream" eventually 30 interception_off
status >"$S/down"; rc=$?
echo "--- status while the upstream is stopped"; cat "$S/down"
check "status still exits 0" test $rc = 0
check "warnings come first" test "$(head -n 1 "$S/down" | cut -d' ' -f1)" = "warnings"
check "the DNS warning" grep -q '^  ! DNS interception disabled: upstreams failing' "$S/down"
check "interception shown off" grep -q '^  interception: off' "$S/down"
"$LN" start-upstream
interception_on() { status --json | jq -e '.dns_proxy.interception_ready == true'; }
check "interception comes back" eventually 30 interception_on
status >"$S/up"
check "the DNS warning is gone" bash -c "! grep -q 'DNS interception disabled' '$S/up'"

# The agent gone: exit 1 naming the address.
kill "$(cat "$S/agent.pid")"
gone() { ! ip netns exec "$DEV" curl -s -o /dev/null http://127.0.0.1:51822/health; }
check "the agent stops" eventually 10 gone
status >"$S/out" 2>"$S/err"; rc=$?
check "status without an agent exits 1" test $rc = 1
check "and says so" grep -qx \
  'tovek-device-agent is not running or not answering at http://127.0.0.1:51822: connect: Connection refused' "$S/err"

if [ "$fails" -ne 0 ]; then
  echo "--- agent log (tail)"; tail -n 40 "$S/agent.log"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
