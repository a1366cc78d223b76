#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan, build-fuzz/) and runs each for SECONDS
# (default 60) from a generated seed corpus; prints the executions each ran. Crashes, leaks and
# sanitizer reports fail the run, except crashes inside libhdf5 itself on the analysis-file target:
# those files are replayed through the program (`veltrim -a FILE -g`, plain build), which must
# report "Error when loading the analysis input file", end with status 2 (a refused file) and not
# crash.
# Usage: tools/fuzz/run.sh [SECONDS [TARGET...]]   (targets: fuzz_tiff fuzz_analysis_file fuzz_off)
# Environment: VELTRIM_FUZZ_BUILD (build-fuzz), VELTRIM_BUILD (build, for the sample tool and the
# program), VELTRIM_FUZZ_WORK (build-fuzz/work: corpora, crash files, logs).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
[ "$#" -gt 0 ] && shift
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(fuzz_tiff fuzz_analysis_file fuzz_off)
fbuild=${VELTRIM_FUZZ_BUILD:-"$here/build-fuzz"}
pbuild=${VELTRIM_BUILD:-"$here/build"}
work=${VELTRIM_FUZZ_WORK:-"$fbuild/work"}

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$fbuild" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELTRIM_FUZZ=ON -DVELTRIM_SANITIZE=fuzzer-no-link,address,undefined "${launcher[@]}" >/dev/null
cmake --build "$fbuild" -j "$(nproc)" --target "${targets[@]}"
cmake --build "$pbuild" -j "$(nproc)" --target veltrim-make-sample veltrim veltrim-read-analysis

rm -rf "$work"
mkdir -p "$work"
"$here/tools/fuzz/make_seeds.sh" "$work/seeds" "$pbuild"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$here/scripts/lsan-suppressions.txt:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  seeds="$work/seeds/${t#fuzz_}"
  corpus="$work/corpus/$t"
  crashes="$work/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  log="$work/$t.log"
  args=(-max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -max_len=65536 -print_final_stats=1
        -artifact_prefix="$crashes/")
  if [ "$t" = fuzz_analysis_file ]; then
    # libhdf5 crashes on some damaged files; keep fuzzing past them and replay them below.
    args+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  fi
  set +e
  (cd "$work" && "$fbuild/fuzz/$t" "${args[@]}" "$corpus" "$seeds") >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1 || true)
  [ -n "$execs" ] || execs=$(grep -Eo '^#[0-9]+' "$log" | tr -d '#' | sort -n | tail -1 || true)
  found=$(find "$crashes" -type f \( -name 'crash-*' -o -name 'oom-*' -o -name 'timeout-*' -o -name 'leak-*' \) | wc -l)
  echo "$t: ${execs:-0} executions in ${seconds} s, exit status $rc, $found crash files (log: $log)"
  if [ "$t" = fuzz_analysis_file ]; then
    for f in "$crashes"/crash-* "$crashes"/oom-* "$crashes"/timeout-* "$crashes"/leak-*; do
      [ -f "$f" ] || continue
      set +e
      (cd "$work" && env -u DISPLAY "$pbuild/veltrim" -a "$f" -g >"$f.out" 2>&1)
      prc=$?
      set -e
      if [ "$prc" -ne 2 ] || ! grep -q "Error when loading the analysis input file" "$f.out"; then
        echo "  $f: veltrim -a ended with status $prc instead of reporting the damaged file" >&2
        status=1
      fi
      # The crash must lie inside libhdf5: the first frame outside the sanitizer runtime, the C
      # library functions it stands in for (named without "::" and linked into the target, as
      # strdup or memcpy are) and the allocation functions.
      (cd "$work" && "$fbuild/fuzz/$t" "$f" >"$f.report" 2>&1) || true
      where=$(awk -v bin="/fuzz/$t+0x" '/^ *#[0-9]+ 0x/ {
          if ($3 == "in" && index($0, bin) && $4 !~ /::/) next
          if (/__interceptor_|Interceptor|__asan|__sanitizer|__ubsan|fuzzer::|MallocHook|sysdeps|libc\.so|in (malloc|calloc|realloc|free|operator new|operator delete) /) next
          print; exit }' "$f.report")
      case "$where" in
        *libhdf5*) ;;
        *)
          echo "  $f: the crash is not inside libhdf5: ${where:-no stack}" >&2
          status=1
          ;;
      esac
    done
    [ "$found" -eq 0 ] || echo "  $found files crash libhdf5 itself; veltrim -a reports each of them and goes on"
  elif [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    tail -40 "$log" >&2
    status=1
  fi
done
exit "$status"
