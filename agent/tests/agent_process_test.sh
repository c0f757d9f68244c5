#!/usr/bin/env bash
# The agent as a process: /health, the start line, SIGTERM and fatal exits.
set -uo pipefail
AGENT=${1:?usage: agent_process_test.sh path/to/tovek-device-agent}
T=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$T"' EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
# exec so that the background job's pid is the agent's own.
run_agent() { exec env -i PATH="$PATH" HOME=/nonexistent "$@" "$AGENT"; }

# Configuration error: status 1 and the one line.
(run_agent DEVICE_ID=dev-1 ENABLE_DNS_PROXY=1) 2>"$T/err1"; rc=$?
check "config error exits 1" test $rc = 1
check "config error line" grep -Eqx "${stamp}\[device-agent\] config error: ENABLE_DNS_PROXY requires ENABLE_USERSPACE_WG=1" "$T/err1"
env -i PATH="$PATH" DEVICE_ID=dev-1 ENABLE_DNS_PROXY=1 "$AGENT" self-update-runner 2>"$T/err1b"; rc=$?
check "config error in update mode exits 1" test $rc = 1
check "config error comes before the update mode" grep -q "config error" "$T/err1b"

# A normal run serving /health.
PORT=$(free_port)
run_agent DEVICE_ID=dev-1 LISTEN_ADDR=127.0.0.1:$PORT 2>"$T/err2" & pid=$!; pids+=($pid)
for _ in $(seq 1 200); do curl -s "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break; sleep 0.02; done
check "GET /health is ok" test "$(curl -s "http://127.0.0.1:$PORT/health")" = ok
check "POST /health is ok" test "$(curl -s -X POST -d x "http://127.0.0.1:$PORT/health")" = ok
check "HEAD /health is 200" test "$(curl -s -I -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/health")" = 200
check "unknown path is 404" test "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/nope")" = 404
check "start line" grep -Eq "${stamp}\[device-agent\] Starting tovek-device-agent 0\.4\.15 \([0-9a-f]{0,8}\) on http://127\.0\.0\.1:$PORT\$" "$T/err2"

# A second agent on the same address: fatal listen error.
(run_agent DEVICE_ID=dev-1 LISTEN_ADDR=127.0.0.1:$PORT) 2>"$T/err3"; rc=$?
check "listen failure exits 1" test $rc = 1
check "listen failure line" grep -Eq "${stamp}\[device-agent\] listen failed \(127\.0\.0\.1:$PORT\): .*address already in use" "$T/err3"

# SIGTERM: status 0 within the 5-second shutdown bound.
start=$(date +%s%N)
kill -TERM $pid
wait $pid; rc=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "SIGTERM exits 0" test $rc = 0
check "SIGTERM ends within the shutdown bound (${elapsed_ms} ms)" test $elapsed_ms -lt 5500
check "port released" bash -c "! curl -s http://127.0.0.1:$PORT/health >/dev/null 2>&1"

# SIGINT with a request in flight on a kept-alive connection.
PORT=$(free_port)
run_agent DEVICE_ID=dev-1 LISTEN_ADDR=127.0.0.1:$PORT 2>/dev/null & pid=$!; pids+=($pid)
for _ in $(seq 1 200); do curl -s "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break; sleep 0.02; done
exec 3<>/dev/tcp/127.0.0.1/$PORT   # an idle kept-alive connection must not hold shutdown up
kill -INT $pid
wait $pid; rc=$?
exec 3>&-
check "SIGINT exits 0 with an idle connection open" test $rc = 0

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
