#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers (GCC's), each run in a build
# directory of its own through ccache:
#   thread   TSan over the concurrent packages: the userspace device
#            (wireguard/), the blocking pool and offload (common/), the
#            runner and relay clients (wg/, with the test relay they talk to),
#            h3/, dnsproxy/ and the egress (masque/);
#   address  ASan + UBSan (every UB finding fatal) over the whole suite.
# Usage: scripts/sanitize.sh [thread|address]...   (default: thread address)
# Environment: TSAN_BUILD_DIR (build-tsan), ASAN_BUILD_DIR (build-asan),
# JOBS (nproc). Run as root: the netns tests create (and remove) their own
# network namespaces, one test at a time as in scripts/test.sh.
# Findings the runs must not fail on are suppressed, each with its reason,
# in scripts/sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
runs=("$@")
[[ ${#runs[@]} -gt 0 ]] || runs=(thread address)

# Benchmarks are never tests: left out of both builds.
# -O1 with line tables only: a lighter build than -O2 -g on two cores, and
# the reports still name file and line.
configure() {  # <dir> <sanitizer>
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEK_SANITIZE="$2" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
}

stamp() { date +%s; }
report=()
took() {  # <what> <start>
  local s=$(( $(stamp) - $2 ))
  report+=("$(printf '%-24s %3dm%02ds' "$1" $((s / 60)) $((s % 60)))")
}

# Libraries and tools the tests run but this tree does not build (OpenSSL,
# GnuTLS, the system's programs) are not instrumented; halt on the first
# finding with both stacks of a race.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/scripts/sanitize/ubsan.supp"
# verify_asan_link_order=0: the clock-fault test preloads libfaketime ahead
# of the ASan runtime, which is harmless for what it checks.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0:verify_asan_link_order=0"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$root/scripts/sanitize/tsan.supp"

# Test executables of the packages TSan covers. wg/'s relay clients are tested
# against the test relay, so its tests in testrelay/ belong here.
tsan_dirs=(common wireguard wg testrelay h3 dnsproxy masque)
tsan_targets=(
  common_test
  tovek_wireguard_tests tovek_wireguard_netns_tests tovek_wireguard_tun_tests
  wg_test wg_netns_test wg_lookup_netns_test quic_relay_test derp_relay_test testrelay_quic_test
  h3_test
  dnsproxy_test dnsproxy_upstream_test dnsproxy_netns_test dnsproxy_intercept_test
  masque_test masque_session_test masque_netns_test
)
# Left out of the TSan run:
#  - masque_e2e_egress runs the whole agent with the test backend and relay
#    (the agent's threads are the packages above, whose tests run here; the
#    agent process itself runs under ASan);
#  - the libFuzzer targets (label fuzz), built with clang by
#    scripts/run-fuzzer.sh.
tsan_exclude='^masque_e2e_egress$'

# Left out of the ASan run, none of them runs code of this tree under a
# sanitizer:
#  - package_deb, package_upgrade, package_nspawn: they build the .deb from the
#    build directory and check its contents, maintainer scripts and the unit
#    under systemd-nspawn; a package of sanitized binaries (libasan linked, not
#    stripped) is not the one they are about, and the agent's code they run
#    is run by the process and end-to-end tests here;
#  - systemd_unit: systemd-analyze on the unit file, the agent not started;
#  - sign_cli is kept (it runs tovek-sign);
#  - the libFuzzer targets (label fuzz), built with clang by
#    scripts/run-fuzzer.sh with its own ASan+UBSan;
#  - ServerTest.OutOfDescriptorsBacksOffAndRecovers: it uses up the process's
#    descriptors on purpose, and UBSan's vptr check itself needs a descriptor
#    (a pipe) to test that memory is readable, so it reports every checked
#    call in that window as a call on an invalid object. Its subject, the
#    accept back-off, runs under ASan in every other server test's accepts.
asan_exclude='^(package_deb|package_upgrade|package_nspawn|systemd_unit|ServerTest\.OutOfDescriptorsBacksOffAndRecovers)$'

run_ctest() {  # <label> <ctest args...>: the parallel part, then netns one at a time
  local label=$1; shift
  local s rc=0
  s=$(stamp)
  ctest --output-on-failure -j"$jobs" -LE 'netns|fuzz' -E "$exclude" "$@" || rc=1
  took "$label tests" "$s"
  s=$(stamp)
  ctest --output-on-failure -L netns -LE fuzz -E "$exclude" "$@" || rc=1
  took "$label netns tests" "$s"
  return $rc
}

status=0
for run in "${runs[@]}"; do
  case $run in
    thread)
      dir=${TSAN_BUILD_DIR:-build-tsan}
      s=$(stamp)
      configure "$dir" thread
      cmake --build "$dir" -j"$jobs" --target "${tsan_targets[@]}"
      took "TSan build" "$s"
      exclude="$tsan_exclude"
      pass=0
      s=$(stamp)
      for d in "${tsan_dirs[@]}"; do
        ctest --test-dir "$dir/$d" --output-on-failure -j"$jobs" -LE 'netns|fuzz' -E "$exclude" || pass=1
      done
      took "TSan tests" "$s"
      s=$(stamp)
      for d in "${tsan_dirs[@]}"; do
        ctest --test-dir "$dir/$d" --output-on-failure -L netns -LE fuzz -E "$exclude" || pass=1
      done
      took "TSan netns tests" "$s"
      [[ $pass -eq 0 ]] || { echo "TSan run: FAILED"; status=1; }
      ;;
    address)
      dir=${ASAN_BUILD_DIR:-build-asan}
      s=$(stamp)
      configure "$dir" address
      cmake --build "$dir" -j"$jobs"
      took "ASan build" "$s"
      exclude="$asan_exclude"
      run_ctest ASan --test-dir "$dir" || { echo "ASan run: FAILED"; status=1; }
      ;;
    *)
      echo "usage: $0 [thread|address]..." >&2
      exit 2
      ;;
  esac
done
printf '%s\n' "${report[@]}"
exit $status
