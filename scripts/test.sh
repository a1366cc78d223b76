#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test (window tests under Xvfb).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRIM_BUILD:-"$here/build"}
"$here/scripts/setup.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
