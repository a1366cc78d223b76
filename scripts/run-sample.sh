#!/usr/bin/env bash
# Sets the machine up, builds, and starts veltrim.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRIM_BUILD:-"$here/build"}
"$here/scripts/setup.sh" "$build"
exec "$build/veltrim" "$@"
