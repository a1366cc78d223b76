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
  # Instrumented, the end-to-end runs on whole stacks take 20 to 60 times longer. The sanitized run
  # keeps one small and one large detection stack, two of the stacks written by numpy, one stage-6
  # and one tracking sample (the same assertions), none of the large analysis stacks and none of the
  # 1024 and 2048 pixel slices; the plain run above runs every case.
  repeats='DetectStacks\.EveryMarkerOnceAtDefaultSettings/(r32_n00|r32_n07|r36_n02|r36_n07|r32_n02_160x176|r32_n07_160x176|r36_n02_160x176)( |$)'
  repeats+='|Stage6EndToEnd\.IcpGivesEveryMarkerOnePatternPointAndTheMeshIsTheMarkerLattice/turned( |$)'
  repeats+='|DetectForeignStacks\.EveryMarkerOnceAtDefaultSettings/(c1_s40_8bit|c2_ch0_r25|c1_r5_240x256)( |$)'
  repeats+='|DetectLargeSlices\.EveryMarkerOnceAtDefaultSettings/'
  repeats+='|TrackEndToEnd\.EveryMarkerOfEveryFrameWithAndWithoutTheFlow/sinking( |$)'
  # The traction analysis on 256 to 1024 pixel stacks: the plain run covers them.
  repeats+='|AnalysisScale(FromTruth)?\.'
  ctest --test-dir "$asan" --output-on-failure -j "$(nproc)" -E "$repeats" "$@"
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

fuzz=${VELTRIM_FUZZ_SECONDS:-60}
if [ "$fuzz" != 0 ]; then
  "$here/tools/fuzz/run.sh" "$fuzz"
fi
