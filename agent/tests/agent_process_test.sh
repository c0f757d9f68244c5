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
# exec so that the background job's pid is the agent's own. Descriptors the
# test itself was given are closed first: the agent starts with 0, 1 and 2
# only, so whatever else it holds is its own.
run_agent() {
  local fd
  for fd in $(ls /proc/$BASHPID/fd); do [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done 2>/dev/null
  exec env -i PATH="$PATH" HOME=/nonexistent DEVICE_KEY_DIR="$T/keys" "$@" "$AGENT"
}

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

# Limits of the local API: an oversized body is refused at once, a malformed
# request gets 400, and the agent keeps serving.
head -c 1048576 /dev/zero > "$T/big"
check "1 MiB body is 413" test "$(curl -s -o /dev/null -w '%{http_code}' --data-binary @"$T/big" "http://127.0.0.1:$PORT/health")" = 413
bad=$(exec 3<>/dev/tcp/127.0.0.1/$PORT; printf 'NOT HTTP\r\n\r\n' >&3; timeout 10 head -c 12 <&3)
check "malformed request is 400" test "$bad" = "HTTP/1.1 400"
check "still serving after bad requests" test "$(curl -s "http://127.0.0.1:$PORT/health")" = ok

# Every descriptor of the running agent is close-on-exec (one kept-alive
# client connection open), and SIGPIPE is ignored so a peer that goes away
# costs a connection an EPIPE, not the process its life.
exec 4<>/dev/tcp/127.0.0.1/$PORT
printf 'GET /health HTTP/1.1\r\nHost: x\r\n\r\n' >&4
sleep 0.2
leaky=""
for f in /proc/$pid/fdinfo/*; do
  fd=${f##*/}
  [ "$fd" -le 2 ] && continue
  flags=$(awk '/^flags:/{print $2}' "$f" 2>/dev/null) || continue
  [ -n "$flags" ] || continue
  (( (8#$flags & 8#2000000) != 0 )) || leaky="$leaky $fd($(readlink /proc/$pid/fd/$fd))"
done
exec 4>&-
check "every agent descriptor is close-on-exec${leaky:+ (leaky:$leaky)}" test -z "$leaky"
sigign=$(awk '/^SigIgn:/{print $2}' /proc/$pid/status)
check "SIGPIPE is ignored" test $(( 16#$sigign & 0x1000 )) -ne 0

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

# A listen port beyond 65535 is a configuration error, not a wrapped port.
timeout 10 env -i PATH="$PATH" DEVICE_KEY_DIR="$T/keys" DEVICE_ID=dev-1 LISTEN_ADDR=127.0.0.1:99999 "$AGENT" 2>"$T/err5" 3>&- 4>&-; rc=$?
check "wrapping listen port exits 1" test $rc = 1
check "wrapping listen port line" grep -Eq "${stamp}\[device-agent\] config error: invalid LISTEN_ADDR \"127\.0\.0\.1:99999\"" "$T/err5"

# SIGTERM while startup waits for a default route (up to 30 s): the agent
# ends at once with status 0 after its exit steps. A stand-in `ip` that finds
# no route also records the descriptors it inherited.
mkdir -p "$T/bin"
printf '#!/bin/sh\nls /proc/self/fd > "%s/ip-fds.$$" 2>/dev/null\nexit 1\n' "$T" > "$T/bin/ip"
chmod 755 "$T/bin/ip"
PORT=$(free_port)
(PATH="$T/bin:$PATH"; run_agent DEVICE_ID=dev-1 LISTEN_ADDR=127.0.0.1:$PORT ENABLE_USERSPACE_WG=1) 2>"$T/err6" & pid=$!; pids+=($pid)
for _ in $(seq 1 250); do ls "$T"/ip-fds.* >/dev/null 2>&1 && break; sleep 0.02; done
sleep 0.3
start=$(date +%s%N)
kill -TERM $pid
wait $pid; rc=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "SIGTERM during route detection exits 0 (rc=$rc)" test $rc = 0
check "SIGTERM during route detection ends promptly (${elapsed_ms} ms)" test $elapsed_ms -lt 5000
check "no fatal line after SIGTERM in startup" bash -c "! grep -q 'NAT egress iface unknown' '$T/err6'"
fds=$(cat "$(ls "$T"/ip-fds.* | head -n1)" | tr '\n' ' ')
# ls itself holds one more descriptor (3) for the directory it lists.
check "a child inherits only 0, 1 and 2 (saw: $fds)" test "$fds" = "0 1 2 3 "

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
