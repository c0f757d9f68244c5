#!/usr/bin/env bash
# Sets up, builds and runs every test. Run as root: network tests create
# (and always remove) their own network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"
# Namespace tests run one at a time; the rest in parallel.
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" -LE netns
ctest --test-dir "$BUILD" --output-on-failure -L netns
