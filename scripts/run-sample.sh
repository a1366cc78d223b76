#!/usr/bin/env bash
# Sets the machine up, builds, and starts veltrim (on the synthetic sample stack when no arguments are given).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRIM_BUILD:-"$here/build"}
"$here/scripts/setup.sh" "$build"
# The build writes a synthetic sample stack (tools/make_sample_stack.cpp).
if [ "$#" -eq 0 ]; then set -- -i "$build/sample/sample.tif"; fi
exec "$build/veltrim" "$@"
