#!/usr/bin/env bash
# The installed package under a real systemd: a Debian 12 container booted
# with systemd-nspawn gets the package from a local apt repository, and the
# agent runs as the packaged unit against the test backend. Shown: the
# service comes up (and, once the unit is Type=notify, READY=1 and the
# watchdog under the real manager), its sandbox as seen from inside, the
# restart after kill -9 without duplicated iptables rules, no DNS
# interception left after `systemctl stop`, and a self-update through
# systemd-run and apt-get to a newer package.
#
# Stood in for: the Debian archive by a local file: repository (the package's
# dependencies are downloaded once and kept in the cache; later runs need no
# network), the backend by tovek-test-backend, and the backend's update
# decision by nspawn_update_offer.py, a pass-through that sets
# "updateDeviceAgent" in one heartbeat answer (the test backend has no switch
# for it). The uplink is a veth without a peer that is up, in a network
# namespace of the test's own which the container shares; nothing there
# routes anywhere, and
# the agent is pointed at local addresses for everything it would reach
# (backend, STUN, ping targets, DNS upstream; DoH off).
#
# Usage: nspawn_test.sh build-dir. Needs root, systemd-nspawn, debootstrap,
# nsenter, dpkg-scanpackages, dnsmasq and /dev/net/tun. The container root
# is cached in $TOVEK_TEST_CACHE (default /var/cache/tovek-tests).
set -uo pipefail
BUILD=${1:?usage: nspawn_test.sh build-dir}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${TOVEK_TEST_CACHE:-/var/cache/tovek-tests}
MIRROR=${TOVEK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
SECURITY_MIRROR=${TOVEK_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
# shellcheck source=nspawn_lib.sh
. "$HERE/nspawn_lib.sh"
# shellcheck source=nspawn_notify.sh
. "$HERE/nspawn_notify.sh"

skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $1 (a missing prerequisite fails in CI)"; exit 1; fi
  echo "SKIP: $1"; exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
for c in systemd-nspawn debootstrap nsenter dpkg-scanpackages dnsmasq unshare curl; do
  command -v "$c" >/dev/null || skip "$c is not installed"
done
[ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is not installed"
[ -c /dev/net/tun ] || skip "/dev/net/tun is missing"
nspawn_cgroup_root >/dev/null || skip "no cgroup v2 hierarchy mounted"
AGENT_BIN=$BUILD/agent/tovek-device-agent
BACKEND_BIN=$BUILD/testbackend/tovek-test-backend
SIGN_BIN=$BUILD/sign/tovek-sign
for b in "$AGENT_BIN" "$BACKEND_BIN" "$SIGN_BIN"; do [ -x "$b" ] || { echo "FAIL: $b not built"; exit 1; }; done

T0=$(date +%s)
T=$(mktemp -d /tmp/tovek-nspawn.XXXXXX)
chmod 0755 "$T"
NS=tvkns$$
export NSPAWN_NAME=tovek-nspawn-$$
export NSPAWN_LOG=$T/nspawn.log
BACKEND_PID='' PROXY_PID='' DNSMASQ_PID=''
stamp() { echo "[$(( $(date +%s) - T0 ))s] $*"; }
cleanup() {
  nspawn_stop
  for p in $PROXY_PID $BACKEND_PID $DNSMASQ_PID; do kill "$p" 2>/dev/null; done
  for p in $PROXY_PID $BACKEND_PID $DNSMASQ_PID; do wait "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$T"
  [ -e "/run/netns/$NS" ] && echo "netns $NS left behind"
  stamp "cleaned up"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
not() { ! "$@"; }
die() {
  echo "FAIL: $*"
  [ -n "$NSPAWN_LEADER" ] && ct_timeout 10 journalctl --no-pager -n 40 -u tovek-device-agent.service 2>/dev/null
  exit 1
}

# --- Packages: the build's version and a newer one carrying the same programs.
mkdir -p "$T/pkg1" "$T/pkg2"
(cd "$BUILD" && cpack -G DEB -B "$T/pkg1" >"$T/cpack1.log" 2>&1) || { cat "$T/cpack1.log"; die "cpack"; }
PKG1=$(ls "$T"/pkg1/*.deb)
V1=$(dpkg-deb -f "$PKG1" Version)
V2=$V1+nspawn1
# The newer one is the same package under a higher version, repacked
# (uncompressed: quicker, and apt does not mind).
dpkg-deb -R "$PKG1" "$T/pkg2/tree" || die "unpacking $PKG1"
sed -i "s/^Version: .*/Version: $V2/" "$T/pkg2/tree/DEBIAN/control"
PKG2=$T/pkg2/tovek-device-agent_${V2}_$(dpkg-deb -f "$PKG1" Architecture).deb
dpkg-deb -Znone -b "$T/pkg2/tree" "$PKG2" >/dev/null || die "repacking as $V2"
rm -rf "$T/pkg2/tree"
dpkg --compare-versions "$V2" gt "$V1" || die "$V2 does not sort after $V1"
stamp "packages $V1 and $V2 built"

# --- The container root (cached) and the local repository.
ROOT=$("$HERE/nspawn_root.sh" "$CACHE") || die "no container root"
stamp "container root: $ROOT"
DEBS=$CACHE/debs
REPO=$T/repo
mkdir -p "$DEBS" "$REPO"
repo_index() {
  (cd "$REPO" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null) && chmod -R a+rX "$REPO"
}
fill_repo() {
  find "$REPO" -name '*.deb' -delete
  cp "$DEBS"/*.deb "$REPO"/ 2>/dev/null
  cp "$PKG1" "$REPO"/
  repo_index
}
fill_repo
# Whether the package installs into the cached root from the local repository
# alone; if not (first run, or the package's dependencies changed), apt-get
# downloads what is missing once, into the cache. This runs chrooted in a
# private mount namespace over an overlay of the root, with the host's network.
in_root_overlay() { # script
  rm -rf "$T/ovl"; mkdir -p "$T/ovl/upper" "$T/ovl/work" "$T/ovl/merged"
  unshare --mount --propagation private bash -euc '
    M=$1/merged
    mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/work" "$M"
    mount --rbind /dev "$M/dev"; mount -t proc proc "$M/proc"
    mkdir -p "$M/srv/tovek-repo"; mount --bind "$3" "$M/srv/tovek-repo"
    rm -f "$M/etc/resolv.conf"; cat /etc/resolv.conf >"$M/etc/resolv.conf"
    chroot "$M" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -euc "$4"
  ' in_root_overlay "$T/ovl" "$ROOT" "$REPO" "$1"
}
LOCAL_SOURCES='echo "deb [trusted=yes] file:/srv/tovek-repo ./" >/etc/apt/sources.list'
PKG1_IN=/srv/tovek-repo/$(basename "$PKG1")
if in_root_overlay "$LOCAL_SOURCES; apt-get update -qq; apt-get install -s $PKG1_IN" >"$T/resolve.log" 2>&1; then
  stamp "dependencies all in the local repository"
else
  stamp "downloading the package's dependencies into $DEBS"
  in_root_overlay "$LOCAL_SOURCES
    echo 'deb $MIRROR bookworm main' >>/etc/apt/sources.list
    echo 'deb $MIRROR bookworm-updates main' >>/etc/apt/sources.list
    echo 'deb $SECURITY_MIRROR bookworm-security main' >>/etc/apt/sources.list
    apt-get update -qq
    apt-get install -y -q --download-only $PKG1_IN" >"$T/download.log" 2>&1 || { cat "$T/download.log"; die "dependency download"; }
  find "$T/ovl/upper/var/cache/apt/archives" -maxdepth 1 -name "*.deb" ! -name "tovek-device-agent_*" -exec cp {} "$DEBS"/ \;
  fill_repo
  in_root_overlay "$LOCAL_SOURCES; apt-get update -qq; apt-get install -s $PKG1_IN" >"$T/resolve.log" 2>&1 ||
    { cat "$T/resolve.log"; die "the local repository does not satisfy the package's dependencies"; }
  stamp "dependencies cached: $(ls "$DEBS" | wc -l) package(s)"
fi
rm -rf "$T/ovl"

# --- The test's network namespace: an uplink, the backend, a resolver.
ip netns add "$NS" || die "netns"
nsx() { ip netns exec "$NS" "$@"; }
nsx ip link set lo up
# The uplink: a veth whose other end stays down, so nothing leaves through
# it (the dummy driver is not on every kernel).
nsx ip link add up0 type veth peer name up0p || die "uplink"
nsx ip addr add 10.77.0.1/24 dev up0
nsx ip link set up0 up
nsx ip route add default via 10.77.0.254 dev up0

DEVICE_ID=dev-nspawn
mkdir -p "$T/keys" "$T/backend"
"$SIGN_BIN" pubkey --key-dir "$T/keys" >/dev/null || die "tovek-sign"
head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' >"$T/keys/refresh-token"
chmod 600 "$T/keys/refresh-token"
ip netns exec "$NS" "$BACKEND_BIN" --listen 127.0.0.1:8444 --cert-dir "$T/backend" --max-wait-ms 20000 \
  --device "$DEVICE_ID:@$T/keys/device_ed25519.pub:$(cat "$T/keys/refresh-token")" >"$T/backend.log" 2>&1 &
BACKEND_PID=$!
eventually 10 test -s "$T/backend/admin-token" || { cat "$T/backend.log"; die "backend did not start"; }
ARM=$T/offer-update
ip netns exec "$NS" /usr/bin/python3 "$HERE/nspawn_update_offer.py" 127.0.0.1 8443 8444 "$T/backend" "$ARM" >"$T/proxy.log" 2>&1 &
PROXY_PID=$!
eventually 10 grep -q listening "$T/proxy.log" || { cat "$T/proxy.log"; die "update-offer proxy did not start"; }
ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --listen-address=10.77.0.1 \
  --bind-interfaces --user=root --pid-file="$T/dnsmasq.pid" --address=/probe.tovek.test/203.0.113.7 \
  >"$T/dnsmasq.log" 2>&1 &
DNSMASQ_PID=$!
admin() { # method path [json]
  nsx curl -sS --fail-with-body --cacert "$T/backend/ca.pem" -X "$1" -H "Authorization: Bearer $(cat "$T/backend/admin-token")" \
    -H 'Content-Type: application/json' ${3:+--data "$3"} "https://127.0.0.1:8444$2"
}
stamp "backend, update-offer proxy and resolver up in netns $NS"

# --- Boot.
nspawn_boot "$ROOT" "$NS" --bind-ro="$REPO:/srv/tovek-repo" || die "container boot"
stamp "container booted (systemd $(ct systemctl --version | awk 'NR==1 {print $2}'))"

# --- Configure the device, then install: the package's postinst enables and
# starts the service because the env file is there.
ct mkdir -p /etc/tovek /usr/local/share/ca-certificates
tar -C "$T/keys" -cf - . | ct tar -C /etc/tovek -xf - || die "keys"
ct sh -c 'umask 077; wg genkey >/etc/tovek/wg0.key'
ct sh -c 'cat >/usr/local/share/ca-certificates/tovek-test-backend.crt' <"$T/backend/ca.pem"
ct update-ca-certificates >/dev/null 2>&1 || die "update-ca-certificates"
echo "nameserver 10.77.0.1" | ct sh -c 'cat >/etc/tovek/upstream-resolv.conf'
ct sh -c 'cat >/etc/tovek/device-agent.env' <<EOF
DEVICE_ID=$DEVICE_ID
API_URL=https://127.0.0.1:8443
ENABLE_USERSPACE_WG=1
WG_LISTEN_PORT=51820
WG_NAT_OUT_IFACE=up0
STUN_SERVERS=127.0.0.1:3478
NETWORK_HEALTH_PROBE_TARGETS=10.77.0.1
HEARTBEAT_INTERVAL_SECONDS=2
ENABLE_PUNCH=0
TOVEK_CARRIER_ENABLED=0
ENABLE_DNS_PROXY=1
DNS_PROXY_DOH_URL=off
DNS_PROXY_DOH_BOOTSTRAP_IPS=10.77.0.1
DNS_PROXY_RESOLV_CONF=/etc/tovek/upstream-resolv.conf
EOF
echo "deb [trusted=yes] file:/srv/tovek-repo ./" | ct sh -c 'cat >/etc/apt/sources.list'
ct apt-get update -q >"$T/apt-update.log" 2>&1 || { cat "$T/apt-update.log"; die "apt-get update in the container"; }
ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$PKG1_IN" >"$T/apt-install.log" 2>&1 ||
  { cat "$T/apt-install.log"; die "apt-get install in the container"; }
stamp "package installed"

UNIT=tovek-device-agent.service
prop() { ct systemctl show -p "$1" --value "$UNIT"; }
installed_version() { ct dpkg-query -W -f '${Version}' tovek-device-agent; }
is_active() { [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; }
health_ok() { nsx curl -sf --max-time 2 http://127.0.0.1:51822/health >/dev/null; }
posted_count() { # operation
  admin GET /admin/state | /usr/bin/python3 -c "import json,sys; print(len(json.load(sys.stdin)['posted'].get('$1', [])))"
}
heartbeats_arrive() { [ "$(posted_count heartbeat)" -gt 0 ]; }
heartbeats_after() { [ "$(posted_count heartbeat)" -gt "$1" ]; }
dns_chain_present() { ct iptables-save -t nat | grep -q -- '-j TOVEK_DNS'; }
# The tables without counters: what the agent's rules look like.
rules() { ct iptables-save | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//'; }
tovek_rule_count() { rules | grep -Ec -- 'tovek0|TOVEK_DNS|-o up0 -j MASQUERADE'; }
journal() { ct journalctl --no-pager -o short-monotonic "$@"; }
on_failure_journal() { [ "$fails" -eq 0 ] || journal -n 60 -u "$UNIT"; }

check "installed version is $V1" test "$(installed_version)" = "$V1"
check "unit enabled by the package" test "$(ct systemctl is-enabled "$UNIT")" = enabled
check "service active (running) after the install" eventually 30 is_active
check "local API answers /health" eventually 30 health_ok
check "heartbeats reach the backend through the sandbox" eventually 30 heartbeats_arrive
wg_up() { nsx ip -o link show tovek0 | grep -q '[<,]UP[,>]' && [ "$(ct wg show tovek0 listen-port)" = 51820 ]; }
check "the WireGuard interface is up, wg reads its listen port" eventually 20 wg_up
check "the DNS interception is installed" eventually 20 dns_chain_present
stamp "service up"

# --- Type=notify: READY=1 and the watchdog under the real manager
# (nspawn_notify.sh); skipped, saying so, while the unit is Type=simple.
notify_checks
stamp "readiness checked"

# --- The sandbox, seen from inside the service.
PID=$(prop MainPID)
status_field() { ct awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
# The capabilities the unit keeps, as a mask; a name outside this table fails.
cap_bit() {
  case $1 in
    CAP_NET_BIND_SERVICE) echo 10 ;; CAP_NET_BROADCAST) echo 11 ;; CAP_NET_ADMIN) echo 12 ;; CAP_NET_RAW) echo 13 ;;
    *) echo "the unit keeps $1, which this test does not count as a network capability" >&2; echo 63 ;;
  esac
}
want=0
for c in $(ct sed -n 's/^CapabilityBoundingSet=//p' "/lib/systemd/system/$UNIT"); do
  want=$(( want | (1 << $(cap_bit "$c")) ))
done
eff=$(( 16#$(status_field CapEff) ))
bnd=$(( 16#$(status_field CapBnd) ))
printf 'agent pid %s: CapEff=%#x CapBnd=%#x unit set=%#x NoNewPrivs=%s Seccomp=%s\n' "$PID" "$eff" "$bnd" "$want" \
  "$(status_field NoNewPrivs)" "$(status_field Seccomp)"
check "sandbox: effective capabilities only the unit's network ones" test $(( eff & ~want )) = 0
check "sandbox: NET_ADMIN effective" test $(( eff & (1 << 12) )) != 0
check "sandbox: bounding set is the unit's" test "$bnd" = "$want"
check "sandbox: no new privileges" test "$(status_field NoNewPrivs)" = 1
check "sandbox: seccomp filter on" test "$(status_field Seccomp)" = 2
# Writes made in the service's own mount namespace, as root with every
# capability, so that only the mounts can refuse them.
writable_in_service() { ct nsenter --target "$PID" --mount sh -c "touch '$1/.tovek-probe' && rm '$1/.tovek-probe'" 2>/dev/null; }
writable_outside() { ct sh -c "touch '$1/.tovek-probe' && rm '$1/.tovek-probe'"; }
state_dir=/var/lib/$(ct sed -n 's/^StateDirectory=//p' "/lib/systemd/system/$UNIT")
check "sandbox: /usr writable outside the service (control)" writable_outside /usr
check "sandbox: /usr read-only in the service" not writable_in_service /usr
check "sandbox: /etc read-only in the service" not writable_in_service /etc
check "sandbox: /var/lib read-only in the service" not writable_in_service /var/lib
check "sandbox: key dir /etc/tovek writable" writable_in_service /etc/tovek
check "sandbox: state dir $state_dir writable" writable_in_service "$state_dir"
check "sandbox: /run writable" writable_in_service /run
ct touch /home/tovek-probe
check "sandbox: /home hidden from the service" test -z "$(ct nsenter --target "$PID" --mount ls -A /home 2>/dev/null)"
ct rm -f /home/tovek-probe
# The device policy is enforced by the manager's BPF program on the service's
# cgroup: a process moved into it opens /dev/net/tun but not the kmsg device
# (a node of our own, so that the container's /dev/kmsg plays no part),
# which opens outside it.
ct mknod -m 600 /dev/tovek-probe-kmsg c 1 11
svc_cgroup=$(find "$NSPAWN_CGROUP" -type d -path "*/system.slice/$UNIT" | head -n 1)
open_in_service() { # device
  (echo "$BASHPID" >"$svc_cgroup/cgroup.procs" && exec nsenter --target "$NSPAWN_LEADER" --mount sh -c "exec 3<>$1") 2>/dev/null
}
check "sandbox: the service's cgroup found" test -f "$svc_cgroup/cgroup.procs"
check "sandbox: /dev/net/tun opens in the service's cgroup" open_in_service /dev/net/tun
check "sandbox: another device is refused in the service's cgroup" not open_in_service /dev/tovek-probe-kmsg
check "sandbox: that device opens outside it (control)" ct sh -c 'exec 3</dev/tovek-probe-kmsg'
ct rm -f /dev/tovek-probe-kmsg
stamp "sandbox checked"

# --- kill -9: systemd restarts the agent, which takes over its rules without
# duplicating them.
rules >"$T/rules-before"
n_before=$(tovek_rule_count)
restarts_before=$(prop NRestarts)
ct kill -9 "$PID"
restarted() { local p; p=$(prop MainPID); [ "$p" != 0 ] && [ "$p" != "$PID" ] && is_active; }
check "restarted after kill -9 (Restart=always)" eventually 30 restarted
check "one restart counted" test "$(prop NRestarts)" = $(( restarts_before + 1 ))
check "local API back" eventually 30 health_ok
same_rules() { rules | diff -q - "$T/rules-before" >/dev/null; }
check "the same iptables rules, none duplicated ($n_before of the agent's)" eventually 20 same_rules
# and they stay so once the new process has settled.
eventually 10 heartbeats_after "$(posted_count heartbeat)"
check "still the same rules a heartbeat later" same_rules
same_rules || diff -u "$T/rules-before" <(rules)
stamp "restart after kill -9 checked"

# --- systemctl stop leaves no DNS interception.
ct systemctl stop "$UNIT"
check "stopped" test "$(prop ActiveState)" = inactive
dns_rules_left() { ct iptables-save | grep -q TOVEK_DNS; }
check "no TOVEK_DNS chain or rule after stop" not dns_rules_left
ct iptables-save | grep -E 'tovek0|TOVEK|up0' | sed 's/^/  left after stop: /'
ct systemctl start "$UNIT"
check "started again" eventually 30 is_active
check "the DNS interception is back" eventually 20 dns_chain_present
stamp "stop checked"

# --- Self-update: the newer package in the repository, the backend offers
# the update in a heartbeat answer, the agent hands it to a transient unit
# (systemd-run), which runs apt-get and restarts the service.
cp "$PKG2" "$REPO"/ && repo_index
pid_before_update=$(prop MainPID)
touch "$ARM"
updated() { [ "$(installed_version)" = "$V2" ]; }
check "the update is offered in a heartbeat" eventually 30 bash -c "! test -e '$ARM'"
check "installed version becomes $V2" eventually 120 updated
update_reported() {
  admin GET /admin/state | /usr/bin/python3 -c '
import json, sys
p = json.load(sys.stdin)["posted"]
sys.exit(0 if len(p.get("update_started", [])) == 1 and p.get("update_completed") == [{}] else 1)'
}
check "update started and completed without error, reported once" eventually 30 update_reported
back_after_update() { local p; p=$(prop MainPID); [ "$p" != 0 ] && [ "$p" != "$pid_before_update" ] && is_active && health_ok; }
check "service back after the update" eventually 60 back_after_update
ran_in_transient_unit() { ct journalctl --no-pager --field=_SYSTEMD_UNIT | grep -q '^tovek-device-agent-update-[0-9]*\.service$'; }
check "the upgrade ran in a transient unit" ran_in_transient_unit
hb=$(posted_count heartbeat)
more_heartbeats() { [ "$(posted_count heartbeat)" -gt "$hb" ]; }
check "heartbeats continue after the update" eventually 20 more_heartbeats
stamp "self-update checked"

on_failure_journal
[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
stamp "all checks passed"
