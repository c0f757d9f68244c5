#!/usr/bin/env bash
# Sets up, builds and runs the agent with examples/local.env in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target tovek-device-agent
mkdir -p out/local
set -a
. examples/local.env
set +a
echo "tovek-device-agent on http://$LISTEN_ADDR (try: curl http://$LISTEN_ADDR/health)"
exec "$BUILD/agent/tovek-device-agent"
