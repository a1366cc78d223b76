#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test (window tests under Xvfb), twice: the plain
# build (build/), then the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/, stops at the first report, leaks included). Then each fuzz target runs for about a
# minute (build-fuzz/, clang). Arguments go to both ctest runs.
# VELTRIM_SANITIZED=0 skips the sanitized run; VELTRIM_FUZZ_SECONDS (default 60) sets the fuzzing
# time per target, 0 skips it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRIM_BUILD:-"$here/build"}
"$here/scripts/setup.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

if [ "${VELTRIM_SANITIZED:-1}" != 0 ]; then
  asan=${VELTRIM_ASAN_BUILD:-"$here/build-asan"}
  "$here/scripts/setup.sh" --no-install "$asan" -DVELTRIM_SANITIZE=address,undefined
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$here/scripts/lsan-suppressions.txt:print_suppressions=0"
  ctest --test-dir "$asan" --output-on-failure -j "$(nproc)" "$@"
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

fuzz=${VELTRIM_FUZZ_SECONDS:-60}
if [ "$fuzz" != 0 ]; then
  "$here/tools/fuzz/run.sh" "$fuzz"
fi
