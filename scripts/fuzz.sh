#!/usr/bin/env bash
# Long libFuzzer runs, one target after another, at low priority.
# Usage: scripts/fuzz.sh MINUTES [TARGET...]
#   TARGET: a fuzz test's name (wireguard.fuzz.device) or its short form
#   (wireguard.device); none: every target. BUILD_DIR (default build) is
#   configured when needed.
# Each target starts from its seeds in fuzz/<short name>/; new interesting
# inputs stay in BUILD_DIR/<package>/fuzz/corpus_<name>, crashes in
# BUILD_DIR/<package>/fuzz/crash_<name>_*. Add a crash worth keeping to the
# seeds (and a unit test) by hand.
set -euo pipefail
minutes=${1:?usage: scripts/fuzz.sh MINUTES [TARGET...]}
shift
[[ $minutes =~ ^[0-9]+$ ]] || { echo "MINUTES must be a whole number" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [[ ! -f $build/CTestTestfile.cmake ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The commands ctest would run, with their 15 s replaced by the long run.
mapfile -t tests < <(ctest --test-dir "$build" -L fuzz --show-only=json-v1 |
  jq -r '.tests[] | [.name, (.command | @json)] | @tsv')
((${#tests[@]})) || { echo "no fuzz targets in $build" >&2; exit 1; }

want() {
  ((${#wanted[@]} == 0)) && return 0
  local name=$1 short=${1/.fuzz./.}
  for t in "${wanted[@]}"; do [[ $t == "$name" || $t == "$short" ]] && return 0; done
  return 1
}
wanted=("$@")
status=0 ran=0
for line in "${tests[@]}"; do
  name=${line%%$'\t'*}
  want "$name" || continue
  mapfile -t cmd < <(jq -r '.[]' <<<"${line#*$'\t'}")
  for i in "${!cmd[@]}"; do
    [[ ${cmd[$i]} == -t ]] && cmd[$((i + 1))]=$((minutes * 60))
  done
  ran=$((ran + 1))
  start=$(date +%s)
  if nice -n 10 "${cmd[@]}"; then
    echo "== $name: $(($(date +%s) - start)) s, no findings"
  else
    rc=$?
    [[ $rc == 77 ]] && { echo "== $name skipped"; continue; }
    echo "== $name: FAILED after $(($(date +%s) - start)) s (crash inputs: $build/*/fuzz/crash_${name}_*)"
    status=1
  fi
done
((ran)) || { echo "no fuzz target matches: $*" >&2; exit 2; }
exit $status
