#!/usr/bin/env bash
# The agent program in "self-update-runner" mode, end to end: real
# configuration from the environment, the real update lock file, the test
# backend over HTTPS. systemd is not PID 1 here and the machine's packages
# must not change, so apt-get and systemctl are PATH shims that record their
# arguments and exit as told; nothing else is on the PATH.
set -euo pipefail
AGENT=${1:?usage: selfupdate_process_test.sh tovek-device-agent tovek-test-backend tovek-sign}
BACKEND=${2:?}
SIGN=${3:?}
T=$(mktemp -d)
BPID=
cleanup() { [ -n "$BPID" ] && kill "$BPID" 2>/dev/null && wait "$BPID" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

mkdir -p "$T/keys" "$T/bin" "$T/tools"
ln -s "$(command -v cat)" "$T/tools/cat"
PUB=$("$SIGN" pubkey --key-dir "$T/keys")
echo rt-initial >"$T/refresh_token"
"$BACKEND" --listen 127.0.0.1:0 --cert-dir "$T/certs" --device "dev-1:$PUB:rt-initial" >"$T/backend.out" 2>"$T/backend.err" &
BPID=$!
for _ in $(seq 100); do [ -s "$T/backend.out" ] && break; sleep 0.1; done
BASE=$(grep -o '"base_url":"[^"]*"' "$T/backend.out" | cut -d'"' -f4)
[ -n "$BASE" ] || { echo "test backend did not start"; cat "$T/backend.err"; exit 1; }
ADMIN=$(cat "$T/certs/admin-token")
state() { curl -s --cacert "$T/certs/ca.pem" -H "Authorization: Bearer $ADMIN" "$BASE/admin/state"; }

# shim NAME HOW: appends "args|DEBIAN_FRONTEND" to NAME.calls; HOW is a shell
# line run after that (e.g. "exit 0").
shim() {
  printf '#!/bin/sh\necho "$*|${DEBIAN_FRONTEND:-unset}" >> "%s/%s.calls"\n%s\n' "$T/bin" "$1" "$2" >"$T/bin/$1"
  chmod +x "$T/bin/$1"
}
run_agent() {
  env -i PATH="$T/bin:$T/tools" SSL_CERT_FILE="$T/certs/ca.pem" DEVICE_ID=dev-1 API_URL="$BASE" \
    KEY_DIR="$T/keys" DEVICE_REFRESH_TOKEN_FILE="$T/refresh_token" "$@" "$AGENT" self-update-runner >"$T/out" 2>&1
}

fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); cat "$T/out"; fi; }

# 1. The upgrade runs, is reported and the service restarts.
shim apt-get "echo Reading package lists...; exit 0"
shim systemctl "exit 0"
set +e; run_agent; rc=$?; set -e
check "success: status 0" test "$rc" = 0
check "success: apt-get update then install, non-interactive" bash -c "diff <(printf 'update|noninteractive\ninstall -y --only-upgrade tovek-device-agent|noninteractive\n') '$T/bin/apt-get.calls'"
check "success: daemon-reload and restart" bash -c "diff <(printf 'daemon-reload|noninteractive\nrestart tovek-device-agent.service|noninteractive\n') '$T/bin/systemctl.calls'"
check "success: log lines" grep -q '\[device-agent\] starting self-update: apt-get install --only-upgrade tovek-device-agent' "$T/out"
state >"$T/state"
check "success: update-completed without error" grep -q '"update_completed":\[{}\]' "$T/state"

# 2. apt-get install fails with 10000 bytes of output: reported with the last
#    4000, nothing restarted, still status 0.
rm -f "$T/bin/"*.calls
head -c 10000 /dev/zero | tr '\0' x >"$T/tools/big"
printf 'tail-marker' >>"$T/tools/big"
shim apt-get "[ \"\$1\" = update ] && exit 0; cat '$T/tools/big'; exit 100"
set +e; run_agent; rc=$?; set -e
check "failure: status 0" test "$rc" = 0
check "failure: one clear line" bash -c "grep -c '\[device-agent\] self-update failed: apt-get install failed: exit status 100 (output: x*tail-marker)' '$T/out' | grep -qx 1"
check "failure: output cut to its last 4000 bytes" bash -c "grep -o 'output: x*tail-marker' '$T/out' | awk '{ exit !(length(\$2) == 4000) }'"
check "failure: no restart" test ! -e "$T/bin/systemctl.calls"
state >"$T/state"
check "failure: reported to the backend" grep -q '"error":"apt-get install failed: exit status 100 (output: x*tail-marker)"' "$T/state"

# 3. A configuration error ends the process first, with status 1.
rm -f "$T/bin/"*.calls
set +e; env -i PATH="$T/bin:$T/tools" "$AGENT" self-update-runner >"$T/out" 2>&1; rc=$?; set -e
check "config error: status 1" test "$rc" = 1
check "config error: its line" grep -q '\[device-agent\] config error: ' "$T/out"
check "config error: no apt-get" test ! -e "$T/bin/apt-get.calls"

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
