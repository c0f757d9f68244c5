#!/usr/bin/env bash
# Builds one libFuzzer target with clang (-fsanitize=fuzzer,address,undefined)
# and runs it for a while; ctest calls it for every target (label `fuzz`).
# Usage: run-fuzzer.sh -t SECONDS -o OUT_DIR NAME CLANG_ARGS...
# (CLANG_ARGS: include flags, the fuzz entry source, the sources under test
# and libraries). Exits 77 (skipped) when clang++ or libFuzzer is unavailable.
set -euo pipefail
secs=15
out=${TMPDIR:-/tmp}/tovek-fuzz
while getopts "t:o:" o; do
  case $o in
    t) secs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
name=${1:?usage: run-fuzzer.sh -t SECONDS -o OUT_DIR NAME CLANG_ARGS...}
shift

CXX=${CLANGXX:-clang++}
command -v "$CXX" >/dev/null || { echo "clang++ not found, skipping"; exit 77; }
mkdir -p "$out"
probe=$out/probe-$$
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe.cpp"
if ! "$CXX" -fsanitize=fuzzer "$probe.cpp" -o "$probe" 2>/dev/null; then
  rm -f "$probe"*
  echo "libFuzzer not available, skipping"; exit 77
fi
rm -f "$probe"*

bin=$out/fuzz_$name
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all "$@" -o "$bin"
mkdir -p "$out/corpus_$name"
echo "== fuzz_$name for ${secs}s"
if ! "$bin" -max_total_time="$secs" -rss_limit_mb=1024 -print_final_stats=0 \
    -artifact_prefix="$out/crash_${name}_" "$out/corpus_$name" 2>"$out/fuzz_$name.log"; then
  tail -50 "$out/fuzz_$name.log"
  exit 1
fi
grep -E "^#[0-9]+.*DONE" "$out/fuzz_$name.log" || tail -1 "$out/fuzz_$name.log"
