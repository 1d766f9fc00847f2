#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   scripts/fuzz.sh                 run every target for 600 s
#   scripts/fuzz.sh NAME [SECONDS]  run fuzz_NAME (SECONDS, default 600)
#   scripts/fuzz.sh --build-only    only build (CI does this)
# Findings and the grown corpus stay in build-fuzz/runs/<name>/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$repo_root/scripts/install-deps.sh"
build="$repo_root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$repo_root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DTESSARIN_FUZZ=ON -DTESSARIN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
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
for name in "${targets[@]}"; do
  run="$build/runs/$name"
  mkdir -p "$run/corpus"
  args=("$run/corpus")
  [ -d "$repo_root/fuzz/corpus/$name" ] && args+=("$repo_root/fuzz/corpus/$name")
  [ -f "$repo_root/fuzz/dict/$name.dict" ] && args+=("-dict=$repo_root/fuzz/dict/$name.dict")
  echo "== fuzz_$name for ${seconds}s"
  (cd "$run" && "$build/fuzz/fuzz_$name" "${args[@]}" -max_total_time="$seconds" -runs=10000000 \
     -print_final_stats=1 2>&1 | tail -n 25)
done
