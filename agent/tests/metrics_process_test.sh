#!/usr/bin/env bash
# The agent process serves /metrics only when METRICS_ENABLED is on, to
# loopback callers only, as Prometheus text; /status is one JSON document.
# Runs in a network namespace of its own (the agent listens on every address
# there, and a veth address gives a non-loopback caller).
set -uo pipefail
AGENT=${1:?usage: metrics_process_test.sh path/to/tovek-device-agent}
NS=tvkmet$$
T=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; ip netns del "$NS" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
ns() { ip netns exec "$NS" "$@"; }
ip netns add "$NS" || exit 1
ns ip link set lo up
ns ip link add m0 type veth peer name m1 && ns ip addr add 10.77.0.1/24 dev m0 && ns ip link set m0 up && ns ip link set m1 up

start() { # extra env...
  ip netns exec "$NS" env -i PATH="$PATH" HOME=/nonexistent DEVICE_ID=dev-m API_URL=https://127.0.0.1:9 \
    DEVICE_KEY_DIR="$T/keys" DEVICE_REFRESH_TOKEN_FILE="$T/refresh" LISTEN_ADDR=0.0.0.0:51822 \
    "$@" "$AGENT" >>"$T/agent.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 250); do ns curl -s http://127.0.0.1:51822/health >/dev/null 2>&1 && return 0; sleep 0.02; done
  return 1
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""; }
code() { ns curl -s -o /dev/null -w '%{http_code}' "$@"; }

check "agent starts without metrics" start
check "/metrics is 404 when off" test "$(code http://127.0.0.1:51822/metrics)" = 404
stop

check "agent starts with METRICS_ENABLED=1" start METRICS_ENABLED=1
ns curl -s -D "$T/h" -o "$T/m" http://127.0.0.1:51822/metrics
check "/metrics content type" grep -qi '^content-type: text/plain; version=0.0.4' "$T/h"
check "uptime with HELP and TYPE" bash -c "grep -q '^# HELP tovek_uptime_seconds ' '$T/m' && grep -q '^# TYPE tovek_uptime_seconds gauge' '$T/m' && grep -Eq '^tovek_uptime_seconds [0-9]+$' '$T/m'"
check "build info carries the version" grep -q '^tovek_build_info{version="0.4.15",' "$T/m"
check "every sample line is a tovek_ metric with a value" \
  bash -c "! grep -v '^#' '$T/m' | grep -Evq '^tovek_[a-z_]+(\{[^}]*\})? [-0-9.e+]+$'"
check "no WireGuard families without userspace WireGuard" bash -c "! grep -q '^tovek_wg_' '$T/m'"
check "/metrics from a non-loopback address is 403" \
  test "$(code http://10.77.0.1:51822/metrics):$(ns curl -s http://10.77.0.1:51822/metrics)" = "403:forbidden"
check "POST /metrics is 405" test "$(code -X POST http://127.0.0.1:51822/metrics)" = 405
ns curl -s -D "$T/sh" -o "$T/s" http://10.77.0.1:51822/status
check "/status is served to any caller as JSON" bash -c "grep -qi '^content-type: application/json' '$T/sh' && jq -e '.ok == true and .device_id == \"dev-m\" and (has(\"wireguard\") | not)' '$T/s' >/dev/null"
stop

if [ "$fails" -ne 0 ]; then tail -n 30 "$T/agent.log"; echo "$fails check(s) failed"; exit 1; fi
echo "all checks passed"
