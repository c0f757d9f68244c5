#!/usr/bin/env bash
# The real agent with its wall clock 6 h ahead of the backend's and, in a
# second run, 6 h behind it (libfaketime; the monotonic clock left alone, as
# a wrong or stepped system clock leaves it). Midway through each run the
# clock is stepped back to the right time, a 6 h jump the other way.
# Throughout, from what can be seen outside: heartbeats keep their period,
# the access token is refreshed neither in a loop nor too late (the test
# backend never sees an expired token), uptime counts on, and no watchdog
# ends the process. Everything runs in a network namespace of this test's
# own, against the test backend; nothing public is reached.
set -uo pipefail
BUILD=${1:?usage: faketime_process_test.sh build-dir}
AGENT=$BUILD/agent/tovek-device-agent
FT_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [ ! -r "$FT_LIB" ]; then
  [ "${CI:-}" = true ] && { echo "FAIL libfaketime missing ($FT_LIB): scripts/setup.sh installs faketime"; exit 1; }
  echo "SKIP: libfaketime missing ($FT_LIB); scripts/setup.sh installs faketime"; exit 0
fi
NS=ftpt$$
T=$(mktemp -d)
bpid="" apid=""
cleanup() {
  { [ -n "$apid" ] && kill -9 "$apid" && wait "$apid"; } 2>/dev/null
  { [ -n "$bpid" ] && kill -9 "$bpid" && wait "$bpid"; } 2>/dev/null
  ip netns del "$NS" 2>/dev/null; rm -rf "$T"
}
trap cleanup EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
ns() { ip netns exec "$NS" "$@"; }
ip netns add "$NS" || exit 1
ns ip link set lo up
# The way out, for the NAT and the route follower: a veth pair, no internet.
ns ip link add ft-up type veth peer name ft-peer && ns ip link set ft-peer up && ns ip addr add 10.66.0.1/24 dev ft-up && ns ip link set ft-up up
ns ip route add default via 10.66.0.2 dev ft-up

TTL=45            # access token lifetime; the client refreshes with 30 s left
HB=2              # heartbeat period
PHASE=24          # seconds per phase; two phases outlast one token
mkdir -p "$T/keys" "$T/backend"
"$BUILD/sign/tovek-sign" pubkey --key-dir "$T/keys" >/dev/null || exit 1
head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$T/refresh"
chmod 600 "$T/refresh"
(umask 077; wg genkey >"$T/wg.key")
ns "$BUILD/testbackend/tovek-test-backend" --listen 127.0.0.1:8443 --cert-dir "$T/backend" \
  --device "dev-ft:@$T/keys/device_ed25519.pub:$(cat "$T/refresh")" --access-token-ttl $TTL \
  --max-wait-ms 5000 >"$T/backend.log" 2>&1 &
bpid=$!
for _ in $(seq 1 100); do [ -s "$T/backend/admin-token" ] && break; sleep 0.1; done
state() {
  ns curl -sf --cacert "$T/backend/ca.pem" -H "Authorization: Bearer $(cat "$T/backend/admin-token")" \
    https://127.0.0.1:8443/admin/state
}
status() { ns curl -sf --max-time 5 http://127.0.0.1:51822/status; }
heartbeats() { state | jq '.posted.heartbeat // [] | length'; }

# run OFFSET: one agent run, its clock at OFFSET, stepped to +0 after PHASE s.
run() {
  local offset=$1 name=$2
  echo "$offset" >"$T/faketime"
  : >"$T/agent.log"
  local sb; sb=$(state | jq -c .stats)
  # The sanitizers' settings pass through the cleared environment: a
  # sanitized agent must accept libfaketime preloaded ahead of its runtime.
  ip netns exec "$NS" env -i PATH="$PATH" HOME=/nonexistent \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    LD_PRELOAD="$FT_LIB" FAKETIME_TIMESTAMP_FILE="$T/faketime" FAKETIME_CACHE_DURATION=1 \
    FAKETIME_DONT_FAKE_MONOTONIC=1 \
    DEVICE_ID=dev-ft API_URL=https://localhost:8443 SSL_CERT_FILE="$T/backend/ca.pem" \
    DEVICE_KEY_DIR="$T/keys" DEVICE_REFRESH_TOKEN_FILE="$T/refresh" LISTEN_ADDR=127.0.0.1:51822 \
    ENABLE_USERSPACE_WG=1 WG_INTERFACE=ft0 WG_ADDRESS=10.181.0.1/24 WG_LISTEN_PORT=51820 \
    WG_PRIVATE_KEY_FILE="$T/wg.key" WG_NAT_OUT_IFACE=ft-up WG_PEER_ENDPOINTS_FILE="$T/peer-endpoints.json" \
    WG_EXIT_ON_TUN_STALL=1 WG_EXIT_ON_TUN_WRITE_ERROR=1 \
    ENABLE_DNS_PROXY=0 ENABLE_PUNCH=0 TOVEK_CARRIER_ENABLED=0 STUN_SERVERS=127.0.0.1:9 \
    ENABLE_HEARTBEAT_REPORTER=1 HEARTBEAT_INTERVAL_SECONDS=$HB \
    NETWORK_HEALTH_PROBE_TARGETS=127.0.0.1 NETWORK_HEALTH_PROBE_INTERVAL_SECONDS=1 METRICS_ENABLED=1 \
    "$AGENT" >>"$T/agent.log" 2>&1 &
  apid=$!
  local up=""
  for _ in $(seq 1 150); do status >/dev/null 2>&1 && { up=1; break; }; sleep 0.1; done
  check "$name: agent serves /status" test -n "$up"
  # The agent's own idea of the time is off by the offset: the fake works.
  local shown; shown=$(date -u -d "$(status | jq -r .started_at)" +%s 2>/dev/null || echo 0)
  local off; case $offset in +6h) off=21600;; -6h) off=-21600;; *) off=0;; esac
  check "$name: the agent's wall clock is $offset" test $(( shown - $(date +%s) - off )) -ge -30 -a \
    $(( shown - $(date +%s) - off )) -le 30
  local s0; s0=$(state | jq -c .stats)
  local hb0 t0; hb0=$(heartbeats); t0=$(date +%s)
  local up0; up0=$(status | jq .uptime_seconds)
  sleep "$PHASE"
  local hb1; hb1=$(heartbeats)
  local up1; up1=$(status | jq .uptime_seconds)
  echo "+0" >"$T/faketime"   # a 6 h step back to the right time
  sleep "$PHASE"
  local hb2 t2; hb2=$(heartbeats); t2=$(date +%s)
  local up2; up2=$(status | jq .uptime_seconds)
  local s2; s2=$(state | jq -c .stats)
  local m; m=$(ns curl -sf http://127.0.0.1:51822/metrics | awk '/^tovek_uptime_seconds /{print $2}')
  echo "$name: heartbeats $hb0 -> $hb1 -> $hb2, uptime $up0 -> $up1 -> $up2 (metrics $m), backend $s0 -> $s2"
  # Heartbeats: one every HB s in each phase (give or take two).
  local want=$(( PHASE / HB ))
  check "$name: heartbeat period kept at $offset" test $(( hb1 - hb0 )) -ge $(( want - 2 )) -a $(( hb1 - hb0 )) -le $(( want + 2 ))
  check "$name: heartbeat period kept across the step" test $(( hb2 - hb1 )) -ge $(( want - 2 )) -a $(( hb2 - hb1 )) -le $(( want + 2 ))
  # Uptime: the seconds that passed, in both phases, in /status and /metrics.
  check "$name: uptime counts on at $offset" test $(( up1 - up0 )) -ge $(( PHASE - 2 )) -a $(( up1 - up0 )) -le $(( PHASE + 2 ))
  check "$name: uptime counts on across the step" test $(( up2 - up1 )) -ge $(( PHASE - 2 )) -a $(( up2 - up1 )) -le $(( PHASE + 3 ))
  check "$name: /metrics uptime agrees" test "${m:-0}" -ge "$up2"
  # The token: refreshed as its life runs out (2 * PHASE s outlast one token,
  # each lasting TTL - 30 s of use), never in a loop, never used expired.
  local refreshes=$(( $(jq '.refreshes + .renews' <<<"$s2") - $(jq '.refreshes + .renews' <<<"$s0") ))
  local span=$(( t2 - t0 ))
  check "$name: token refreshed before it expired (refreshes=$refreshes)" test "$refreshes" -ge $(( span / TTL ))
  check "$name: token not refreshed in a loop (refreshes=$refreshes in ${span}s)" \
    test "$refreshes" -le $(( 2 * span / (TTL - 30) + 2 ))
  # Before the backend's first answer the agent knows only its own clock: the
  # first request signed with it may be refused, and its answer's Date
  # corrects the clock. Never a second.
  local early=$(( $(jq .signature_rejected <<<"$s0") - $(jq .signature_rejected <<<"$sb") ))
  check "$name: at most the first signed request refused (refused $early)" test "$early" -le 1
  check "$name: no expired or stale credential reached the backend after that" \
    jq -e >/dev/null --argjson a "$s0" '.bearer_rejected == $a.bearer_rejected and .signature_rejected == $a.signature_rejected
      and .refresh_rejected == $a.refresh_rejected' <<<"$s2"
  # Watchdogs: still the same process, no planned exit, no data-plane stall.
  check "$name: agent still running" kill -0 "$apid"
  check "$name: no watchdog or planned exit" bash -c "! grep -Eq 'exiting for|stall detected|fresh start' '$T/agent.log'"
  check "$name: no clock complaints" bash -c "! grep -Eqi 'time sync required|not yet valid|has expired' '$T/agent.log'"
  kill "$apid" 2>/dev/null; wait "$apid" 2>/dev/null; apid=""
  cp "$T/agent.log" "$T/agent-$name.log"
}

run +6h ahead
run -6h behind
[ -n "${FT_KEEP:-}" ] && cp -r "$T" "$FT_KEEP"

if [ "$fails" -ne 0 ]; then
  for f in "$T"/agent-*.log; do echo "--- $f (tail)"; tail -n 25 "$f"; done
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
