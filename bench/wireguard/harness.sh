#!/usr/bin/env bash
# Throughput and CPU cost of userspace WireGuard implementations, side by side
# in one run. Two namespaces joined by a veth (192.168.242.1 <-> .2); for each
# implementation a tunnel (10.97.242.1 <-> .2, MTU 1420) carries iperf3
# (client in a, server in b): 1x TCP, 4x TCP and UDP -b 0 -l 1300. The CPU of
# the WireGuard processes on both sides comes from /proc/PID/stat.
#
# Usage (root): harness.sh 'label=command' ...
#   command runs in each namespace, creates the interface, serves the UAPI
#   socket /var/run/wireguard/<if>.sock and stays in the foreground; "{if}" is
#   replaced by the interface name (appended when absent). "cmdA :: cmdB" runs
#   another command on side b (interop).
# Columns beyond rate and CPU: stalls (1 s intervals under a tenth of the mean
# rate) for every implementation; for the agent's runner also WireGuard
# datagrams per receive call on the receiving side and the device's counted
# drops.
# Env: DURATION (s per test, default 8), SKIP_RAW=1 (no veth baseline),
#   KEEP_LOGS (a directory for the implementations' logs).
# Needs iproute2, wireguard-tools, iperf3, jq.
set -euo pipefail
umask 077
NA=tvkb-a NB=tvkb-b IA=tvkb0 IB=tvkb1
VA=192.168.242.1 VB=192.168.242.2 TA=10.97.242.1 TB=10.97.242.2
DURATION=${DURATION:-8}
HZ=$(getconf CLK_TCK)
TMP=$(mktemp -d /tmp/tvkb.XXXXXX)
WG=()
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

stop_wg() {
  local p
  for p in "${WG[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${WG[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  WG=()
  rm -f "/var/run/wireguard/$IA.sock" "/var/run/wireguard/$IB.sock"
}
cleanup() {
  stop_wg
  pkill -f "iperf3 -s -B $VB" 2>/dev/null || true
  pkill -f "iperf3 -s -B $TB" 2>/dev/null || true
  ip netns del "$NA" 2>/dev/null || true
  ip netns del "$NB" 2>/dev/null || true
  [[ -n ${KEEP_LOGS:-} ]] && mkdir -p "$KEEP_LOGS" && cp "$TMP"/*.log "$KEEP_LOGS"/ 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$NA"; ip netns add "$NB"
ip link add vb-a netns "$NA" type veth peer name vb-b netns "$NB"
in_ns "$NA" ip addr add "$VA/24" dev vb-a; in_ns "$NA" ip link set vb-a up; in_ns "$NA" ip link set lo up
in_ns "$NB" ip addr add "$VB/24" dev vb-b; in_ns "$NB" ip link set vb-b up; in_ns "$NB" ip link set lo up

cpu_ticks() { local t=0 p; for p in "${WG[@]}"; do
  t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$t"; }

# iperf3 from a to $1 with extra args; prints "Gbit/s bytes loss%-or-retransmits
# stalls", stalls being the 1 s intervals that carried under a tenth of the
# test's mean rate.
iperf() {
  local to=$1; shift
  in_ns "$NB" iperf3 -s -B "$to" -1 >/dev/null 2>&1 &
  local srv=$! j
  sleep 0.3
  j=$(in_ns "$NA" iperf3 -c "$to" -t "$DURATION" -J "$@" 2>/dev/null || true)
  wait "$srv" 2>/dev/null || true
  local stalls='([.intervals[].sum.bits_per_second] as $r | ($r | add / length) as $m | [$r[] | select(. < $m / 10)] | length)'
  if jq -e '.end.sum.lost_percent' >/dev/null 2>&1 <<<"$j"; then
    jq -r "[(.end.sum.bits_per_second/1e9*(100-.end.sum.lost_percent)/100*100|round/100),
            (.end.sum.bytes*(100-.end.sum.lost_percent)/100|floor), \"loss \\(.end.sum.lost_percent*10|round/10) %\", $stalls] | @tsv" <<<"$j"
  elif jq -e '.end.sum_received' >/dev/null 2>&1 <<<"$j"; then
    jq -r "[(.end.sum_received.bits_per_second/1e9*100|round/100), .end.sum_received.bytes,
            \"retr \\(.end.sum_sent.retransmits // 0)\", $stalls] | @tsv" <<<"$j"
  else
    printf '0\t0\tfailed\t-\n'
  fi
}

# The agent's runner prints its receive counters on SIGUSR1 (others have
# none): WireGuard datagrams received on side b, where the data arrives, the
# receive calls that brought them, and the device's counted drops on both
# sides.
runner_stats() {
  local side log line in=0 calls=0 drops=0
  for side in "$IA" "$IB"; do
    log=$TMP/$side.log
    grep -q '^tovek-wg-runner: .* up ' "$log" 2>/dev/null || { echo "- - -"; return; }
  done
  for side in 0 1; do
    local n; n=$(grep -c 'stats inbound=' "$TMP/${SIDES[$side]}.log" || true)
    kill -USR1 "${WG[$side]}"
    for _ in $(seq 20); do [[ $(grep -c 'stats inbound=' "$TMP/${SIDES[$side]}.log" || true) -gt $n ]] && break; sleep 0.05; done
    line=$(grep 'stats inbound=' "$TMP/${SIDES[$side]}.log" | tail -1)
    [[ $line =~ inbound=([0-9]+)\ batches=([0-9]+)\ drops=([0-9]+) ]] || { echo "- - -"; return; }
    # Receive batching where the data arrives (side b); drops on both sides.
    [[ $side == 1 ]] && in=${BASH_REMATCH[1]} calls=${BASH_REMATCH[2]}
    drops=$((drops + BASH_REMATCH[3]))
  done
  echo "$in $calls $drops"
}
SIDES=("$IA" "$IB")

printf '| impl | test | Gbit/s | loss / retr | stalls | CPU-s/GB | datagrams per receive | device drops |\n'
printf '|---|---|---|---|---|---|---|---|\n'
if [[ ${SKIP_RAW:-0} != 1 ]]; then
  IFS=$'\t' read -r g _ r st < <(iperf "$VB")
  printf '| veth | tcp1 | %s | %s | %s | - | - | - |\n' "$g" "$r" "$st"
fi

start_side() { # ns iface command
  local cmd=$3
  [[ $cmd == *"{if}"* ]] && cmd=${cmd//\{if\}/$2} || cmd="$cmd $2"
  # ip netns exec directly (not through a function), so $! is the process itself.
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 bash -c "exec $cmd" >"$TMP/$2.log" 2>&1 &
  WG+=($!)
}

for entry in "$@"; do
  label=${entry%%=*}; cmd=${entry#*=}
  cmdA=${cmd%% :: *}; cmdB=$cmdA
  [[ $cmd == *" :: "* ]] && cmdB=${cmd#* :: }
  start_side "$NA" "$IA" "$cmdA"; start_side "$NB" "$IB" "$cmdB"
  for _ in $(seq 50); do
    [[ -S /var/run/wireguard/$IA.sock && -S /var/run/wireguard/$IB.sock ]] && break; sleep 0.1
  done
  wg genkey >"$TMP/a.key"; wg genkey >"$TMP/b.key"
  in_ns "$NA" wg set "$IA" private-key "$TMP/a.key" listen-port 51820 \
    peer "$(wg pubkey <"$TMP/b.key")" endpoint "$VB:51821" allowed-ips "$TB/32"
  in_ns "$NB" wg set "$IB" private-key "$TMP/b.key" listen-port 51821 \
    peer "$(wg pubkey <"$TMP/a.key")" endpoint "$VA:51820" allowed-ips "$TA/32"
  in_ns "$NA" ip addr add "$TA/24" dev "$IA"; in_ns "$NA" ip link set "$IA" mtu 1420 up
  in_ns "$NB" ip addr add "$TB/24" dev "$IB"; in_ns "$NB" ip link set "$IB" mtu 1420 up
  in_ns "$NA" ping -c 3 -i 0.2 -W 2 "$TB" >/dev/null 2>&1 || echo "[$label] tunnel ping failed" >&2
  for t in tcp1 tcp4 udp; do
    case $t in tcp1) args=() ;; tcp4) args=(-P 4) ;; udp) args=(-u -b 0 -l 1300) ;; esac
    read -r in0 calls0 drops0 < <(runner_stats)
    before=$(cpu_ticks)
    IFS=$'\t' read -r g bytes r st < <(iperf "$TB" "${args[@]}")
    used=$(( $(cpu_ticks) - before ))
    read -r in1 calls1 drops1 < <(runner_stats)
    cpu=$(awk -v u="$used" -v hz="$HZ" -v b="$bytes" 'BEGIN { if (b > 0) printf "%.2f", u / hz / (b / 1e9); else print "-" }')
    per=- dropped=-
    if [[ $in0 != - && $calls1 -gt $calls0 ]]; then
      per=$(awk -v d=$((in1 - in0)) -v c=$((calls1 - calls0)) 'BEGIN { printf "%.1f", d / c }')
      dropped=$((drops1 - drops0))
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$t" "$g" "$r" "$st" "$cpu" "$per" "$dropped"
  done
  stop_wg
done
