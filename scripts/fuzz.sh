#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   scripts/fuzz.sh                            run every target for 600 s
#   scripts/fuzz.sh [--no-build] NAME [SECONDS] run fuzz_NAME (SECONDS, default 600)
#   scripts/fuzz.sh --build-only               only build (the test command does this)
# --no-build skips the build, so that several targets can run at once from one build.
# Each run is one process. An input that runs longer than 10 s counts as a finding, like a crash or a
# broken property. The log, the findings and the grown corpus stay in build-fuzz/runs/<name>/; the last
# line of each run ("fuzz_NAME: ...") sums up executions, executions per second and coverage, and is
# kept in build-fuzz/runs/<name>/summary.txt. The exit status is 1 when any run had a finding.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="$repo_root/build-fuzz"

build_targets=1
if [ "${1:-}" = "--no-build" ]; then
  build_targets=0
  shift
fi
if [ "$build_targets" = 1 ]; then
  bash "$repo_root/scripts/install-deps.sh"
  CC=clang CXX=clang++ cmake -S "$repo_root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DTESSARIN_FUZZ=ON -DTESSARIN_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
fi
[ "${1:-}" = "--build-only" ] && exit 0

targets=()
if [ -n "${1:-}" ]; then
  targets=("$1")
else
  for f in "$build"/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
seconds=${2:-600}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for name in "${targets[@]}"; do
  run="$build/runs/$name"
  mkdir -p "$run/corpus"
  args=("$run/corpus")
  [ -d "$repo_root/fuzz/corpus/$name" ] && args+=("$repo_root/fuzz/corpus/$name")
  [ -f "$repo_root/fuzz/dict/$name.dict" ] && args+=("-dict=$repo_root/fuzz/dict/$name.dict")
  echo "== fuzz_$name for ${seconds}s"
  result=0
  shm=/tmp
  [ -d /dev/shm ] && shm=/dev/shm
  scratch=$(mktemp -d "$shm/tessarin-fuzz-run.XXXXXX")
  (cd "$run" && TESSARIN_FUZZ_SCRATCH="$scratch" "$build/fuzz/fuzz_$name" "${args[@]}" -max_total_time="$seconds" \
     -timeout=10 -print_final_stats=1 >"$run/fuzz.log" 2>&1) || result=$?
  rm -rf "$scratch"
  tail -n 12 "$run/fuzz.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/fuzz.log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$run/fuzz.log" | tail -n 1 || true)
  corpus=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' "$run/fuzz.log" | tail -n 1 || true)
  verdict="no finding"
  [ "$result" -ne 0 ] && verdict="FINDING (exit $result, see $run)" && status=1
  summary="fuzz_$name: ${executions:-?} executions, ${rate:-?} exec/s, ${coverage:-cov: ?}, ${corpus:-corp: ?}, $verdict"
  echo "$summary" | tee "$run/summary.txt"
done
exit $status
