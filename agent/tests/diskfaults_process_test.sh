#!/usr/bin/env bash
# The agent process with its key directory on a full disk (a 64 KiB tmpfs
# filled to the last block) and on a read-only bind mount:
#   - first start, no key pair: it refuses to start, status 1 and one line
#     naming the directory and the cause; no key file, no temporary file;
#   - a key pair already there: it starts, signs with it (the test backend
#     accepts its requests) and leaves the files as they were;
#   - its peer endpoint store in a read-only directory: it keeps running and
#     logs the failure once, not on every pass.
# The test runs in mount and network namespaces of its own (unshare): the
# mounts and the loopback backend are seen by nothing else and go with it.
set -uo pipefail
BUILD=${1:?usage: diskfaults_process_test.sh build-dir}
if [ -z "${TOVEK_DISKFAULTS_INNER:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --net --propagation private true 2>/dev/null; then
    [ "${CI:-}" = true ] && { echo "FAIL needs root and unshare for mount and network namespaces"; exit 1; }
    echo "SKIP: needs root and unshare for mount and network namespaces"; exit 0
  fi
  TOVEK_DISKFAULTS_INNER=1 exec unshare --mount --net --propagation private "$0" "$@"
fi
AGENT=$BUILD/agent/tovek-device-agent
SIGN=$BUILD/sign/tovek-sign
T=$(mktemp -d)
apid="" bpid=""
cleanup() {
  { [ -n "$apid" ] && kill -9 "$apid" && wait "$apid"; } 2>/dev/null
  { [ -n "$bpid" ] && kill -9 "$bpid" && wait "$bpid"; } 2>/dev/null
  for m in $(awk -v t="$T" '$2 ~ "^"t {print $2}' /proc/self/mounts | sort -r); do umount -l "$m"; done
  rm -rf "$T"
}
trap cleanup EXIT
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
ip link set lo up
stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# A 64 KiB tmpfs at $1.
small_fs() { mkdir -p "$1" && mount -t tmpfs -o size=64k,mode=0755 tmpfs "$1"; }
# Every free block of the file system at $1 taken.
fill() { dd if=/dev/zero of="$1/.filler" bs=4096 2>/dev/null; ! (echo x >>"$1/.filler") 2>/dev/null; }
# $1 made read-only (bind mount over itself, as a sandbox's read-only path).
read_only() { mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"; }
# Names under $1, the filler left out.
entries() { (cd "$1" && find . -mindepth 1 ! -name .filler | sort | tr '\n' ' '); }

agent_env=(env -i PATH="$PATH" HOME=/nonexistent DEVICE_ID=dev-d LISTEN_ADDR=127.0.0.1:51822
  DEVICE_REFRESH_TOKEN_FILE="$T/state/refresh" STUN_SERVERS=127.0.0.1:9 TOVEK_CARRIER_ENABLED=0)
mkdir -p "$T/state"

# --- First start without a key pair: refused.
for fault in full read-only; do
  d=$T/k-$fault
  small_fs "$d" || { echo "FAIL mount tmpfs"; exit 1; }
  mkdir "$d/keys"
  if [ $fault = full ]; then fill "$d"; cause="no space left on device"; else read_only "$d"; cause="read-only file system"; fi
  timeout 20 "${agent_env[@]}" API_URL=https://127.0.0.1:9 DEVICE_KEY_DIR="$d/keys" "$AGENT" >"$T/out-$fault" 2>&1
  rc=$?
  check "$fault disk, no key pair: exits with status 1" test $rc = 1
  check "$fault disk, no key pair: one line naming the directory and the cause" \
    grep -Eq "${stamp}\[device-agent\] device key pair unavailable in $d/keys: .*$d/keys/.*: $cause\$" "$T/out-$fault"
  check "$fault disk, no key pair: nothing written" test "$(entries "$d")" = "./keys "
  check "$fault disk, no key pair: never served" bash -c "! grep -q 'Starting tovek-device-agent' '$T/out-$fault'"
done

# --- A key pair already there: the agent starts and keeps its identity; its
# peer endpoint store sits in a read-only directory.
mkdir -p "$T/backend" "$T/run"
head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$T/state/refresh"
(umask 077; wg genkey >"$T/wg.key")
keydirs=()
for fault in full read-only; do
  d=$T/e-$fault
  small_fs "$d" && mkdir "$d/keys" && "$SIGN" pubkey --key-dir "$d/keys" >/dev/null || { echo "FAIL key pair"; exit 1; }
  keydirs+=("$d")
done
# Both directories hold the same identity, so the backend knows one device.
cp "${keydirs[0]}"/keys/* "${keydirs[1]}/keys/"
"$BUILD/testbackend/tovek-test-backend" --listen 127.0.0.1:8443 --cert-dir "$T/backend" \
  --device "dev-d:@${keydirs[0]}/keys/device_ed25519.pub:$(cat "$T/state/refresh")" --max-wait-ms 2000 \
  >"$T/backend.log" 2>&1 &
bpid=$!
for _ in $(seq 1 100); do [ -s "$T/backend/admin-token" ] && break; sleep 0.1; done
bstate() {
  curl -sf --cacert "$T/backend/ca.pem" -H "Authorization: Bearer $(cat "$T/backend/admin-token")" \
    https://127.0.0.1:8443/admin/state
}
ip link add dk-up type veth peer name dk-peer && ip link set dk-peer up && ip addr add 10.67.0.1/24 dev dk-up && ip link set dk-up up
ip route add default via 10.67.0.2 dev dk-up
small_fs "$T/run" && read_only "$T/run"

for d in "${keydirs[@]}"; do
  fault=${d##*/e-}
  sum_before=$(cd "$d/keys" && sha256sum * | sha256sum)
  if [ $fault = full ]; then fill "$d"; else read_only "$d"; fi
  : >"$T/agent.log"
  "${agent_env[@]}" API_URL=https://localhost:8443 SSL_CERT_FILE="$T/backend/ca.pem" DEVICE_KEY_DIR="$d/keys" \
    ENABLE_USERSPACE_WG=1 WG_INTERFACE=dk0 WG_ADDRESS=10.182.0.1/24 WG_LISTEN_PORT=51820 \
    WG_PRIVATE_KEY_FILE="$T/wg.key" WG_NAT_OUT_IFACE=dk-up WG_PEER_ENDPOINTS_FILE="$T/run/peer-endpoints.json" \
    ENABLE_DNS_PROXY=0 ENABLE_PUNCH=0 ENABLE_HEARTBEAT_REPORTER=1 HEARTBEAT_INTERVAL_SECONDS=1 \
    ENABLE_NETWORK_HEALTH_REPORTER=0 "$AGENT" >>"$T/agent.log" 2>&1 &
  apid=$!
  up=""
  for _ in $(seq 1 150); do curl -sf http://127.0.0.1:51822/health >/dev/null 2>&1 && { up=1; break; }; sleep 0.1; done
  check "$fault key disk, key pair present: the agent starts" test -n "$up"
  before=$(bstate | jq '(.posted.heartbeat // []) | length')
  # Three passes of the endpoint store (every 5 s) against the read-only directory.
  sleep 12
  after=$(bstate | jq '(.posted.heartbeat // []) | length')
  check "$fault key disk: signed requests accepted (heartbeats $before -> $after)" test "$after" -ge $(( before + 8 ))
  check "$fault key disk: no signature refused" test "$(bstate | jq .stats.signature_rejected)" = 0
  check "$fault key disk: the key pair unchanged" test "$(cd "$d/keys" && sha256sum * | sha256sum)" = "$sum_before"
  check "$fault key disk: no other file in the key directory" \
    test "$(entries "$d")" = "./keys ./keys/device_ed25519.key ./keys/device_ed25519.pub "
  check "$fault key disk: still running" kill -0 "$apid"
  n=$(grep -c "\[device-agent\] peer endpoints file write failed: .*$T/run/.*read-only file system" "$T/agent.log")
  check "read-only endpoint store: one log line for three failing passes (got $n)" test "$n" = 1
  check "read-only endpoint store: nothing written" test -z "$(entries "$T/run")"
  kill "$apid"; wait "$apid"; rc=$?
  check "$fault key disk: SIGTERM ends it with status 0" test $rc = 0
  apid=""
  cp "$T/agent.log" "$T/agent-$fault.log"
done

if [ "$fails" -ne 0 ]; then
  for f in "$T"/out-* "$T"/agent-*.log; do echo "--- $f (tail)"; tail -n 20 "$f"; done
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
