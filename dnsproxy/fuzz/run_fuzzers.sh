#!/usr/bin/env bash
# Builds the DNS proxy's libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined)
# and runs each for a while.  Usage: run_fuzzers.sh [-t SECONDS] [-o BUILD_DIR] [TARGET...]
# Exits 77 (skipped) when clang++ or libFuzzer is unavailable.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$here/..
secs=15
out=${TMPDIR:-/tmp}/tovek-dnsproxy-fuzz
while getopts "t:o:" o; do
  case $o in
    t) secs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
((${#targets[@]})) || targets=(message)

CXX=${CLANGXX:-clang++}
command -v "$CXX" >/dev/null || { echo "clang++ not found, skipping"; exit 77; }
probe=${TMPDIR:-/tmp}/dnsfz-probe-$$
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe.cc"
if ! "$CXX" -fsanitize=fuzzer "$probe.cc" -o "$probe" 2>/dev/null; then
  rm -f "$probe"*
  echo "libFuzzer not available, skipping"; exit 77
fi
rm -f "$probe"*

mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$src/include")
declare -A sources=(
  [message]="$src/src/message.cpp"
)
rc=0
for t in "${targets[@]}"; do
  bin=$out/fuzz_$t
  # shellcheck disable=SC2086
  "$CXX" "${flags[@]}" "$here/fuzz_$t.cpp" ${sources[$t]} -o "$bin"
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
