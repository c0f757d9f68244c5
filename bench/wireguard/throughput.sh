#!/usr/bin/env bash
# Throughput and CPU cost of tovek-wg against Debian's wireguard-go, through harness.sh
# in this folder: wireguard-go<->wireguard-go, ours<->ours, ours<->wireguard-go, and the
# agent's data plane (tovek-wg-runner) with UDP offload on and as configured by default.
# Usage (root): bench/wireguard/throughput.sh [path/to/tovek-wg [path/to/tovek-wg-runner]]
# (env as harness.sh). Figures and the conditions they were taken in: README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/wireguard/tovek-wg}
[[ -x $bin ]] || { echo "tovek-wg not found at $bin (pass its path)" >&2; exit 1; }
runner=${2:-$(dirname "$(dirname "$bin")")/bench/wg/tovek-wg-runner}
agent=()
[[ -x $runner ]] && agent=("agent-offload=env WG_DISABLE_UDP_OFFLOAD=0 $runner {if}" "agent-default=$runner {if}")
script=$here/harness.sh
exec "$script" \
  'wireguard-go=wireguard-go -f' \
  "ours=$bin -f {if}" \
  "ours-wggo=$bin -f {if} :: wireguard-go -f" \
  "${agent[@]}"
