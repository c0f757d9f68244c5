#!/usr/bin/env bash
# The program's command line as a process: --help and --version read no
# configuration, usage errors exit 2 with one line and a hint, and status
# exits 1 naming the address when no agent answers.
set -uo pipefail
AGENT=${1:?usage: cli_process_test.sh path/to/tovek-device-agent}
T=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$T"' EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A configuration the agent refuses to run with: whatever reads it fails.
bad_env() { env -i PATH="$PATH" DEVICE_ID=dev-1 ENABLE_DNS_PROXY=1 "$@"; }

for flag in --help -h; do
  bad_env "$AGENT" "$flag" >"$T/out" 2>"$T/err"; rc=$?
  check "$flag exits 0 without reading the configuration" test $rc = 0
  check "$flag writes nothing to stderr" test ! -s "$T/err"
  check "$flag starts with the usage line" grep -q '^Usage: tovek-device-agent \[COMMAND\]' "$T/out"
  for word in 'status \[--json\] \[--api URL\]' 'self-update-runner' 'systemd-run' '/etc/tovek/device-agent.env' \
      'DEVICE_ID' 'API_URL' 'LISTEN_ADDR' 'ENABLE_USERSPACE_WG' 'tovek-device-agent(8)'; do
    check "$flag mentions $word" grep -q -- "$word" "$T/out"
  done
done
env -i PATH="$PATH" "$AGENT" --help >"$T/help-noenv"
check "help is the same with no environment at all" cmp -s "$T/out" "$T/help-noenv"

bad_env "$AGENT" --version >"$T/out" 2>"$T/err"; rc=$?
check "--version exits 0 without reading the configuration" test $rc = 0
check "--version prints version and commit" grep -Eqx 'tovek-device-agent [0-9]+\.[0-9]+\.[0-9]+ \(commit [0-9a-z]+\)' "$T/out"
check "--version writes nothing to stderr" test ! -s "$T/err"

# Usage errors: the problem on one line, the hint on the next, nothing else.
usage_case() { # name expected-in-first-line args...
  local name=$1 want=$2; shift 2
  bad_env "$AGENT" "$@" >"$T/out" 2>"$T/err"; local rc=$?
  check "$name exits 2" test $rc = 2
  check "$name names the problem" grep -q -- "$want" <(head -n 1 "$T/err")
  check "$name hints at --help" test "$(sed -n 2p "$T/err")" = "Try 'tovek-device-agent --help' for more information."
  check "$name writes two lines to stderr and none to stdout" test "$(wc -l <"$T/err")" = 2 -a ! -s "$T/out"
}
usage_case "unknown flag" "unknown option '--bogus'" --bogus
usage_case "unknown short flag" "unknown option '-x'" -x
usage_case "unknown command" "unknown command 'frobnicate'" frobnicate
usage_case "unknown status option" "unknown option '--yaml' for status" status --yaml
usage_case "status argument" "unexpected argument 'now' for status" status now
usage_case "--api without URL" "option '--api' needs a URL" status --api
usage_case "https --api" "plain http://" status --api https://127.0.0.1:1
usage_case "arguments after self-update-runner" "unexpected argument 'now' for self-update-runner" self-update-runner now

# status with nothing listening: exit 1, one line naming the address and cause.
PORT=$(free_port)
for args in "status" "status --json"; do
  env -i PATH="$PATH" "$AGENT" $args --api "http://127.0.0.1:$PORT" >"$T/out" 2>"$T/err"; rc=$?
  check "$args with nothing listening exits 1" test $rc = 1
  check "$args says who is not answering where" grep -qx \
    "tovek-device-agent is not running or not answering at http://127.0.0.1:$PORT: connect: Connection refused" "$T/err"
  check "$args prints nothing on stdout" test ! -s "$T/out"
done
# The address from LISTEN_ADDR (DEVICE_ID set, so no env file is read), a
# wildcard host asked on loopback; DEVICE_ID is not required otherwise.
env -i PATH="$PATH" DEVICE_ID=dev-1 LISTEN_ADDR="0.0.0.0:$PORT" "$AGENT" status 2>"$T/err"; rc=$?
check "status follows LISTEN_ADDR" test $rc = 1
check "status asks the wildcard listener on loopback" grep -q "at http://127.0.0.1:$PORT: " "$T/err"

# A listener that never answers: the time limit ends the wait.
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(8); print(s.getsockname()[1], flush=True); time.sleep(60)' >"$T/silent" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$T/silent" ] && break; sleep 0.05; done
SILENT=$(cat "$T/silent")
timeout 30 env -i PATH="$PATH" "$AGENT" status --api "127.0.0.1:$SILENT" >"$T/out" 2>"$T/err"; rc=$?
check "status against a silent listener exits 1" test $rc = 1
check "status says it got no answer in time" grep -q "at http://127.0.0.1:$SILENT: read answer: no answer within 5s" "$T/err"

if [ "$fails" -ne 0 ]; then echo "$fails check(s) failed"; exit 1; fi
echo "all checks passed"
