#!/usr/bin/env bash
# Checks the layering, installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the fuzz targets with clang, runs every test.
# --tsan: builds with ThreadSanitizer instead (RelWithDebInfo, into build-tsan/) and runs every test
# there. Arguments after -- go to ctest (-R NAME: only those tests).
# Every process of a test, the programs it starts included, writes its sanitizer reports into a file
# under <build>/sanitizer-reports/<program>/<test>/ (scripts/sanitizer-reports.sh, the tests' wrapper):
# a report fails its test, and one written after its test ended (a process that outlived it) fails
# the run. TESSARIN_JOBS sets the build's and ctest's job count (scripts/env.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
tsan=0
ctest_arguments=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tsan) tsan=1 ;;
    --) shift; ctest_arguments=("$@"); break ;;
    *) echo "usage: $0 [--tsan] [-- CTEST-ARGUMENTS...]" >&2; exit 2 ;;
  esac
  shift
done
# The layering check first: it needs no build and fails in a moment.
bash "$repo_root/scripts/check-layers.sh"
bash "$repo_root/scripts/install-deps.sh"
# No test sends name queries or broadcasts off this machine (the engine's off-machine lookups).
export TECL_NETBIOS_FALLBACK=off TECL_HOST_DISCOVERY=off
if [ "$tsan" = 1 ]; then
  build="$repo_root/build-tsan"
  cmake -S "$repo_root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TSAN=ON -DTESSARIN_TESTS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$repo_root/scripts/tsan.supp}
else
  build="$repo_root/build-test"
  cmake -S "$repo_root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTESSARIN_SANITIZE=ON -DTESSARIN_TESTS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  # The libFuzzer targets are built (not run) with every test run, so none of them rots.
  bash "$repo_root/scripts/fuzz.sh" --build-only
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TESSARIN_SANITIZER_REPORTS="$reports"
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" --timeout 300 "${ctest_arguments[@]}" || status=$?
# Reports of processes that outlived their test, and of any test the wrapper did not see end.
mapfile -t found < <(find "$reports" -type f -name 'report.*' | sort)
if [ ${#found[@]} -gt 0 ]; then
  echo "Sanitizer reports (${#found[@]}):" >&2
  for report in "${found[@]}"; do
    relative=${report#"$reports"/}
    name=${relative##*/report.}
    test_folder=${relative%/*}
    echo "  process ${name%.*} (pid ${name##*.}) in test ${test_folder#*/} of ${test_folder%%/*}: $report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
