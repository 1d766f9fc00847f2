#!/usr/bin/env bash
# Runs one test so that a sanitizer report of any process in it counts: the test program's own, and
# those of every program it starts (whose output goes nowhere, whose exit codes nobody reads).
#
#   sanitizer-reports.sh [--test NAME] COMMAND [ARGUMENT...]
#
# With TESSARIN_SANITIZER_REPORTS naming a folder (scripts/test.sh sets it), every process that
# inherits the environment writes its reports (AddressSanitizer, LeakSanitizer, UndefinedBehavior-
# Sanitizer, ThreadSanitizer) into <folder>/<program>/<test>/ as "report.<process name>.<pid>" instead
# of to its standard error. When the command has ended and a report file is there, this prints each
# (naming the process and the test) and fails, whatever the command's own exit code. Without the
# variable it runs the command unchanged. The test's name is the --gtest_filter of the command (every
# test program's tests are run one per command under ctest) unless --test gives it.
#
# A process that outlives its test writes into the same folder later; scripts/test.sh looks at the
# whole folder once more after the run.
set -uo pipefail
test_name=""
if [ "${1:-}" = "--test" ]; then
  test_name=${2:?--test wants a name}
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--test NAME] COMMAND [ARGUMENT...]" >&2
  exit 2
fi
root=${TESSARIN_SANITIZER_REPORTS:-}
if [ -z "$root" ]; then
  exec "$@"
fi
program=$(basename -- "$1")
if [ -z "$test_name" ]; then
  for argument in "$@"; do
    case "$argument" in
      --gtest_filter=*) test_name=${argument#--gtest_filter=} ;;
    esac
  done
fi
[ -n "$test_name" ] || test_name="$program"
# A folder name of the test's: parameterised tests carry slashes.
folder_name=$(printf '%s' "$test_name" | tr -c 'A-Za-z0-9._=+,-' '_')
folder="$root/$program/$folder_name"
# Programs that a test runs as another user write here too.
mkdir -p "$folder"
chmod 1777 "$root" "$root/$program" "$folder" 2>/dev/null || true
# The test's own files from an earlier run with the same folder.
rm -f "$folder"/report.*

settings="log_path=$folder/report:log_exe_name=1"
for variable in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  current=${!variable:-}
  export "$variable=${current:+$current:}$settings"
done

"$@"
status=$?

shopt -s nullglob
reports=("$folder"/report.*)
if [ ${#reports[@]} -gt 0 ]; then
  for report in "${reports[@]}"; do
    # report.<process name>.<pid>
    name=${report##*/report.}
    echo "SANITIZER REPORT in process ${name%.*} (pid ${name##*.}), test $test_name of $program: $report" >&2
    cat -- "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
