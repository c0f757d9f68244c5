#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined) and runs
# each for a while.  Usage: run_fuzzers.sh [-t SECONDS] [-o BUILD_DIR] [TARGET...]
# Exits 77 (skipped) when clang++ or libFuzzer is unavailable.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$here/..
secs=15
out=${TMPDIR:-/tmp}/tovek-wg-fuzz
while getopts "t:o:" o; do
  case $o in
    t) secs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
((${#targets[@]})) || targets=(uapi handshake offload)

CXX=${CLANGXX:-clang++}
command -v "$CXX" >/dev/null || { echo "clang++ not found, skipping"; exit 77; }
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"${TMPDIR:-/tmp}/wgfz-probe-$$.cc"
if ! "$CXX" -fsanitize=fuzzer "${TMPDIR:-/tmp}/wgfz-probe-$$.cc" -o "${TMPDIR:-/tmp}/wgfz-probe-$$" 2>/dev/null; then
  rm -f "${TMPDIR:-/tmp}/wgfz-probe-$$"*
  echo "libFuzzer not available, skipping"; exit 77
fi
rm -f "${TMPDIR:-/tmp}/wgfz-probe-$$"*

mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$src/include")
declare -A sources=(
  [uapi]="$src/src/uapi.cpp $src/src/allowed_ips.cpp"
  [handshake]="$src/src/noise.cpp $src/src/crypto.cpp"
  [offload]="$src/src/tun_offload.cpp"
)
declare -A libs=([uapi]="" [handshake]="-lcrypto" [offload]="")
rc=0
for t in "${targets[@]}"; do
  bin=$out/fuzz_$t
  # shellcheck disable=SC2086
  "$CXX" "${flags[@]}" "$here/fuzz_$t.cpp" ${sources[$t]} ${libs[$t]} -o "$bin"
  mkdir -p "$out/corpus_$t"
  echo "== fuzz_$t for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=1024 -print_final_stats=0 \
      -artifact_prefix="$out/crash_${t}_" "$out/corpus_$t" 2>"$out/fuzz_$t.log"; then
    tail -50 "$out/fuzz_$t.log"
    rc=1
  else
    grep -E "^#[0-9]+.*DONE" "$out/fuzz_$t.log" || tail -1 "$out/fuzz_$t.log"
  fi
done
exit $rc
