#!/usr/bin/env bash
# Throughput and CPU cost of tovek-wg against Debian's wireguard-go, through the shared
# benchmark script: wireguard-go<->wireguard-go, ours<->ours, ours<->wireguard-go.
# Usage (root): bench/wireguard/throughput.sh [path/to/tovek-wg]   (env as wg-throughput.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/wireguard/tovek-wg}
[[ -x $bin ]] || { echo "tovek-wg not found at $bin (pass its path)" >&2; exit 1; }
script=${WG_THROUGHPUT:-/work/shared/bench/wg-throughput.sh}
exec "$script" \
  'wireguard-go=wireguard-go -f' \
  "ours=$bin -f {if}" \
  "ours-wggo=$bin -f {if} :: wireguard-go -f"
