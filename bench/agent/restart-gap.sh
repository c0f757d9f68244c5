#!/usr/bin/env bash
# The gap a tunnel client sees across a kill -9 and restart of the agent:
# time from the restart to the first ping reply, with the peer endpoint store
# and without it (the restarted agent reads an empty path). Runs the
# end-to-end restart test in its own namespaces, RUNS restarts each way.
#
# Usage (as root): bench/agent/restart-gap.sh [build-dir]
# Environment: RUNS (default 3).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${RUNS:-3}
for without in 0 1; do
  echo "== $([ $without = 1 ] && echo without || echo with) the peer endpoint store"
  E2E_RESTART_RUNS=$RUNS E2E_RESTART_WITHOUT_STORE=$without "$ROOT/agent/tests/e2e_restart_test.sh" "$BUILD" |
    grep -E '^(restart|gaps|FAIL)'
done
