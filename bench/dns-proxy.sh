#!/usr/bin/env bash
# DNS forwarding throughput and latency: our proxy against dnsmasq, both
# forwarding to the same upstream, measured with dnsperf in one run. Two
# upstreams, one round each:
#   unbound  Unbound answering a static zone (no recursion), several threads;
#   local    dnsmasq answering the same names from a hosts file: one thread,
#            competing with the forwarders for the same CPUs, as a small
#            local resolver on the device would.
#
# Everything runs in a network namespace of its own on loopback addresses:
#   127.0.0.2  Unbound, the first upstream
#   127.0.0.6  dnsmasq answering locally, the second upstream
#   127.0.0.3  bench_dnsproxy (the proxy, no cache) to Unbound; .7 to dnsmasq
#   127.0.0.4  dnsmasq with its cache off (--cache-size=0) to Unbound: the
#              like-for-like row; .8 to the local dnsmasq
#   127.0.0.5  dnsmasq with a cache to Unbound: for reference only, the proxy has none
# dnsperf asks each in turn with the same query file and settings and reports
# queries per second; latency (average, p50, p99, max) comes from its
# per-query output (-v). "cpu/q" is the server's CPU time (user + system, all
# threads) per completed query: less sensitive than qps to other load on the
# machine.
#
# Usage (as root): bench/dns-proxy.sh [build-dir]
# Environment: DURATION (seconds per server, default 20), CLIENTS (dnsperf -c,
#   default 4), OUTSTANDING (dnsperf -q, default 100), NAMES (zone size, default 1000),
#   PERF_OUT (a file: record a perf profile of the proxy during its run there),
#   ROUNDS (default 1: how many times the proxy and dnsmasq without cache are
#   measured, each round in the other order, so that a change in the
#   machine's load does not always fall on the same one), UPSTREAMS (default
#   "unbound local").
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
DURATION=${DURATION:-20} CLIENTS=${CLIENTS:-4} OUTSTANDING=${OUTSTANDING:-100} NAMES=${NAMES:-1000} ROUNDS=${ROUNDS:-1}
UPSTREAMS=${UPSTREAMS:-unbound local}
BIN=$BUILD/bench/dns/bench_dnsproxy
[ -x "$BIN" ] || { echo "build bench_dnsproxy first: cmake --build $BUILD --target bench_dnsproxy"; exit 2; }
for t in unbound dnsmasq dnsperf dig; do command -v $t >/dev/null || { echo "$t is missing (scripts/setup.sh)"; exit 2; }; done

NS=dnsbench$$
DIR=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
in_ns() { ip netns exec "$NS" "$@"; }
wait_answer() { # server
  for _ in $(seq 1 100); do
    [ -n "$(in_ns dig +short +time=1 +tries=1 @"$1" n1.bench.test 2>/dev/null | grep -v '^;')" ] && return 0
    sleep 0.1
  done
  echo "no answer from $1"; return 1
}

ip netns add "$NS"
in_ns ip link set lo up

{
  echo "server:"
  echo "  interface: 127.0.0.2@53"
  echo "  do-daemonize: no"; echo '  username: ""'; echo '  chroot: ""'; echo '  pidfile: ""'
  echo "  directory: \"$DIR\""; echo "  use-syslog: no"; echo '  logfile: ""'; echo "  verbosity: 0"
  echo "  module-config: \"iterator\""
  echo "  access-control: 127.0.0.0/8 allow"
  echo "  local-zone: \"bench.test.\" static"
  for i in $(seq 1 "$NAMES"); do echo "  local-data: \"n$i.bench.test. A 10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256))\""; done
  echo "remote-control:"; echo "  control-enable: no"
} >"$DIR/unbound.conf"
for i in $(seq 1 "$NAMES"); do echo "n$i.bench.test A"; done >"$DIR/queries"
for i in $(seq 1 "$NAMES"); do echo "10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256)) n$i.bench.test"; done >"$DIR/hosts"

ip netns exec "$NS" unbound -d -c "$DIR/unbound.conf" >"$DIR/unbound.log" 2>&1 &
pids+=($!)
# The local upstream: hosts entries are answered whatever the cache size.
ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --addn-hosts="$DIR/hosts" --listen-address=127.0.0.6 --bind-interfaces --cache-size=0 --user=root \
  --pid-file="$DIR/dnsmasq-local.pid" >"$DIR/dnsmasq-local.log" 2>&1 &
pids+=($!)
wait_answer 127.0.0.2
wait_answer 127.0.0.6

declare -A pid_of
proxy() { # listen upstream
  echo "nameserver $2" >"$DIR/resolv-$2.conf"
  ip netns exec "$NS" "$BIN" "$1:53" "$DIR/resolv-$2.conf" 127.0.0.0/8 256 >"$DIR/proxy-$1.log" 2>&1 &
  pids+=($!)
  pid_of[$1]=$!
}
forwarder() { # listen upstream cache
  ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --server="$2" \
    --listen-address="$1" --bind-interfaces --cache-size="$3" --dns-forward-max=256 --user=root \
    --pid-file="$DIR/dnsmasq-$1.pid" >"$DIR/dnsmasq-$1.log" 2>&1 &
  pids+=($!)
  pid_of[$1]=$!
}
proxy 127.0.0.3 127.0.0.2
forwarder 127.0.0.4 127.0.0.2 0
forwarder 127.0.0.5 127.0.0.2 10000
proxy 127.0.0.7 127.0.0.6
forwarder 127.0.0.8 127.0.0.6 0
for a in 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.7 127.0.0.8; do wait_answer $a; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run() { # label server
  local out=$DIR/perf-$2 t0 t1
  t0=$(cpu_ticks "${pid_of[$2]}")
  local rec=""
  if [ -n "${PERF_OUT:-}" ] && [ "$2" = 127.0.0.3 ] && command -v perf >/dev/null; then
    perf record -q -g -o "$PERF_OUT" -p "${pid_of[$2]}" >/dev/null 2>&1 &
    rec=$!
  fi
  in_ns dnsperf -s "$2" -d "$DIR/queries" -l "$DURATION" -c "$CLIENTS" -q "$OUTSTANDING" -t 5 -v >"$out" 2>&1 || true
  local qps completed lost
  qps=$(awk '/Queries per second:/ {print $4}' "$out")
  completed=$(awk '/Queries completed:/ {print $3}' "$out")
  lost=$(awk '/Queries lost:/ {print $3}' "$out")
  t1=$(cpu_ticks "${pid_of[$2]}")
  if [ -n "$rec" ]; then kill -INT "$rec"; wait "$rec" 2>/dev/null || true; fi
  local cpu
  cpu=$(awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v n="${completed:-0}" \
    'BEGIN { if (n > 0) printf "%.1fus", t / hz / n * 1e6; else print "-" }')
  # Per-query lines: "> NOERROR n1.bench.test A 0.000123" (seconds).
  local stats
  stats=$(awk '/^> / {print $NF}' "$out" | sort -g | awk '
    { v[NR] = $1; s += $1 }
    END {
      if (NR == 0) { print "- - - -"; exit }
      p50 = v[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1]; p99 = v[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
      printf "%.3f %.3f %.3f %.3f", s / NR * 1000, p50 * 1000, p99 * 1000, v[NR] * 1000
    }')
  read -r avg p50 p99 max <<<"$stats"
  printf "%-24s %10s %10s %8s %8s %8s %8s %8s %8s\n" "$1" "$qps" "$completed" "$lost" "$avg" "$p50" "$p99" "$max" "$cpu"
}

echo "dnsperf -l $DURATION -c $CLIENTS -q $OUTSTANDING; $NAMES names; latency in ms"
for up in $UPSTREAMS; do
  case $up in
    unbound) p=127.0.0.3 f=127.0.0.4 title="upstream Unbound (static zone)" ;;
    local) p=127.0.0.7 f=127.0.0.8 title="upstream dnsmasq answering locally (one thread, same CPUs)" ;;
    *) echo "unknown upstream $up"; exit 2 ;;
  esac
  echo; echo "$title"
  printf "%-24s %10s %10s %8s %8s %8s %8s %8s %8s\n" server qps completed lost avg p50 p99 max cpu/q
  for r in $(seq 1 "$ROUNDS"); do
    if [ $((r % 2)) = 1 ]; then
      run "proxy (no cache)" $p
      run "dnsmasq (cache off)" $f
    else
      run "dnsmasq (cache off)" $f
      run "proxy (no cache)" $p
    fi
  done
  [ "$up" != unbound ] || run "dnsmasq (cache on)" 127.0.0.5
done
echo
for p in 127.0.0.3 127.0.0.7; do
  pid=${pid_of[$p]}
  echo "proxy $p peak resident memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$pid/status")"
  kill "$pid"
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  echo "proxy $p counters: $(tail -n 1 "$DIR/proxy-$p.log")"
done
