#!/usr/bin/env bash
# A soak of the real agent with everything on, under load for MINUTES, then a
# quiet minute: the end-to-end soak (agent/tests/e2e_soak_test.sh, which
# describes the network and the load) at the benchmark's rates. Prints the
# /health, /status and /metrics latency, punch offers answered versus
# offered, the DNS and egress counts, descriptors, threads and RssAnon at the
# start, the peak and the end, every exit of the agent, and the checks'
# verdicts.
#
# Usage (as root): bench/soak.sh MINUTES [build-dir]
# Environment: the rates of e2e_soak_test.sh (SOAK_*; SOAK_PROFILE=storm for
#   the storm profile), SOAK_QUIET_SECONDS (default 60), SOAK_KEEP_LOGS (a
#   directory for the logs), SOAK_SAMPLES (a file for the per-second readings).
# Builds needed: tovek-device-agent tovek-sign tovek-test-backend
#   tovek-test-relay tovek-relay-node tovek-test-egress.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MINUTES=${1:?usage: bench/soak.sh MINUTES [build-dir]}
BUILD=${2:-$ROOT/build}
[[ $MINUTES =~ ^[0-9]+$ ]] && [ "$MINUTES" -gt 0 ] || { echo "MINUTES: a whole number above 0"; exit 2; }
echo "bench/soak.sh $MINUTES min (profile ${SOAK_PROFILE:-default}) at $(date -u +%FT%TZ) on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$SECONDS
"$ROOT/agent/tests/e2e_soak_test.sh" "$BUILD" $((MINUTES * 60)) "${SOAK_QUIET_SECONDS:-60}"
rc=$?
echo "wall time $((SECONDS - t0)) s, exit status $rc"
exit $rc
