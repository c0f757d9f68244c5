#!/usr/bin/env bash
# Builds one libFuzzer target with clang (-fsanitize=fuzzer,address,undefined)
# and runs it for a while; ctest calls it for every target (label `fuzz`),
# scripts/fuzz.sh for long runs.
# Usage: run-fuzzer.sh -t SECONDS -o OUT_DIR [-s SEED_DIR] NAME CLANG_ARGS...
# CLANG_ARGS: compiler flags, the fuzz entry source, the sources under test,
# libraries (-l/-L/-Wl,) and libFuzzer options written as +-option=value.
# Every source is compiled on its own (through ccache when present), so a
# target with many sources only rebuilds what changed.
# New interesting inputs go to OUT_DIR/corpus_NAME, crashes to
# OUT_DIR/crash_NAME_*; SEED_DIR is read, never written.
# clang 19 is preferred (GCC 12's <expected> needs it); CLANGXX overrides.
# Exits 77 (skipped) when clang or libFuzzer is missing, 1 under CI=true.
set -euo pipefail
secs=15
out=${TMPDIR:-/tmp}/tovek-fuzz
seeds=
while getopts "t:o:s:" o; do
  case $o in
    t) secs=$OPTARG ;;
    o) out=$OPTARG ;;
    s) seeds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
name=${1:?usage: run-fuzzer.sh -t SECONDS -o OUT_DIR [-s SEED_DIR] NAME CLANG_ARGS...}
shift

missing() {
  if [[ ${CI:-} == true ]]; then
    echo "$1 (CI: a missing prerequisite is a failure)" >&2
    exit 1
  fi
  echo "$1, skipping"
  exit 77
}

if [[ -n ${CLANGXX:-} ]]; then
  CXX=$CLANGXX
elif command -v clang++-19 >/dev/null; then
  CXX=clang++-19
else
  CXX=clang++
fi
command -v "$CXX" >/dev/null || missing "$CXX not found"
mkdir -p "$out"
probe=$out/probe-$$
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe.cpp"
if ! "$CXX" -fsanitize=fuzzer "$probe.cpp" -o "$probe" 2>/dev/null; then
  rm -f "$probe"*
  missing "libFuzzer not available for $CXX"
fi
rm -f "$probe"*

cflags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
sources=() links=() fopts=()
for a in "$@"; do
  case $a in
    +-*) fopts+=("${a#+}") ;;
    -l* | -L* | -Wl,*) links+=("$a") ;;
    *.cpp | *.cc | *.c) sources+=("$a") ;;
    *) cflags+=("$a") ;;
  esac
done
# Include directories in one order (headers are all under a package prefix),
# so a source shared by several targets compiles the same way for each.
mapfile -t cflags < <(printf '%s\n' "${cflags[@]}" | grep -v '^-I'; printf '%s\n' "${cflags[@]}" | grep '^-I' | LC_ALL=C sort -u)
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

objdir=$out/obj_$name
mkdir -p "$objdir"
objs=()
for src in "${sources[@]}"; do
  obj=$objdir/$(echo "$src" | sed 's|^/||; s|/|_|g').o
  lang=()
  [[ $src == *.c ]] && lang=(-x c -std=c11) # C sources (none yet) keep their own standard
  # One compile from a fixed directory, so ccache shares objects between targets.
  (cd / && "${launcher[@]}" "$CXX" "${cflags[@]}" -c "$src" -o "$obj")
  objs+=("$obj")
done
bin=$out/fuzz_$name
"$CXX" -fsanitize=fuzzer,address,undefined "${objs[@]}" "${links[@]}" -o "$bin"

corpus=$out/corpus_$name
mkdir -p "$corpus"
dirs=("$corpus")
[[ -n $seeds && -d $seeds ]] && dirs+=("$seeds")
echo "== fuzz_$name for ${secs}s (${CXX})"
if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$out/crash_${name}_" "${fopts[@]}" "${dirs[@]}" 2>"$out/fuzz_$name.log"; then
  tail -60 "$out/fuzz_$name.log"
  exit 1
fi
grep -E "^#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added" "$out/fuzz_$name.log" || tail -1 "$out/fuzz_$name.log"
