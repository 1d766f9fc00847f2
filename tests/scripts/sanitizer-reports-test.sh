#!/usr/bin/env bash
# The tests' report wrapper with stand-in programs that write reports where the sanitizer options they
# inherit tell them to: a report of the test's own process or of one it starts (while the test's own
# process ends with 0) fails the test, naming the process and the test, and shows the report; a clean
# run keeps its exit code; without the reports folder the command runs with the environment unchanged.
# Usage: sanitizer-reports-test.sh <path of sanitizer-reports.sh>
set -uo pipefail
wrapper="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A stand-in of a sanitized program: reports as the runtime does, into <log_path>.<name>.<pid> of the
# last log_path in the named options variable.
cat >"$work/reporter.sh" <<'SCRIPT'
#!/usr/bin/env bash
variable=$1 name=$2 status=$3
options=${!variable:-}
path=${options##*log_path=}
path=${path%%:*}
[ "$path" != "$options" ] || { echo "no log_path in $variable: '$options'" >&2; exit 99; }
echo "WARNING: ThreadSanitizer: data race (stand-in)" >"$path.$name.$$"
exit "$status"
SCRIPT
# A test program that starts a reporting child and ends first.
cat >"$work/parent.sh" <<SCRIPT
#!/usr/bin/env bash
( sleep 0.2; bash "$work/reporter.sh" "\$1" "\$2" 0 ) &
wait
exit 0
SCRIPT
cat >"$work/clean.sh" <<'SCRIPT'
#!/usr/bin/env bash
exit "$1"
SCRIPT

# run <case> <want status> <want text in the output (empty: none)> <command...>
run() {
  local name="$1" status="$2" want="$3" got rc
  shift 3
  got="$(TESSARIN_SANITIZER_REPORTS="$work/reports" "$wrapper" "$@" 2>&1)"
  rc=$?
  if [ "$rc" -ne "$status" ] || { [ -n "$want" ] && [[ "$got" != *"$want"* ]]; } ||
    { [ -z "$want" ] && [ -n "$got" ]; }; then
    printf 'case %s: status %s (want %s), output:\n%s\nwanted: %s\n' "$name" "$rc" "$status" "$got" "${want:-nothing}"
    failures=$((failures + 1))
  fi
}

run clean-pass 0 "" bash "$work/clean.sh" 0 --gtest_filter=Suite.Clean
run clean-failure 3 "" bash "$work/clean.sh" 3 --gtest_filter=Suite.Failing
for variable in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
  run "own-$variable" 1 "SANITIZER REPORT in process prog.exe (pid " \
    bash "$work/reporter.sh" "$variable" prog.exe 0 --gtest_filter=Suite.Own
done
run child 1 "process Child.exe (pid " bash "$work/parent.sh" TSAN_OPTIONS Child.exe --gtest_filter=Suite/Param.Case/0
run child-names-test 1 "test Suite/Param.Case/0 of bash" bash "$work/parent.sh" TSAN_OPTIONS Child.exe \
  --gtest_filter=Suite/Param.Case/0
run child-shows-report 1 "data race (stand-in)" bash "$work/parent.sh" ASAN_OPTIONS Child.exe --gtest_filter=S.T
run named-test 1 "test System.Whole of bash" --test System.Whole bash "$work/reporter.sh" ASAN_OPTIONS x 0
run failing-and-report 7 "process x (pid " bash "$work/reporter.sh" ASAN_OPTIONS x 7 --gtest_filter=S.T
# Options the caller set stay, ahead of the wrapper's.
got="$(TESSARIN_SANITIZER_REPORTS="$work/reports" ASAN_OPTIONS=abort_on_error=1 "$wrapper" bash -c 'echo "$ASAN_OPTIONS"')"
case "$got" in
  abort_on_error=1:log_path=*) ;;
  *) echo "kept options: got '$got'"; failures=$((failures + 1)) ;;
esac
# Without the folder: the command unchanged, its environment too.
got="$(env -u TESSARIN_SANITIZER_REPORTS ASAN_OPTIONS=x=1 "$wrapper" bash -c 'echo "$ASAN_OPTIONS"; exit 4')"
rc=$?
if [ "$rc" -ne 4 ] || [ "$got" != "x=1" ]; then
  echo "without folder: status $rc, options '$got'"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
