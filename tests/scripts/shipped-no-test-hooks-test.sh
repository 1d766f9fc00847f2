#!/usr/bin/env bash
# shipped-no-test-hooks-test.sh HOOKED --shipped FILE...: the test hooks' object (tests/hooks/) leaves a
# marker text in whatever links it. HOOKED, a tests' variant, must hold it (else the check proves
# nothing); no FILE that the build ships may.
set -uo pipefail
marker="tessarin-test-hooks-linked-in"
hooked="${1:?usage: $0 HOOKED --shipped FILE...}"
shift
[ "${1:-}" = "--shipped" ] || { echo "usage: $0 HOOKED --shipped FILE..." >&2; exit 2; }
shift
failed=0
if ! grep -qaF -- "$marker" "$hooked"; then
  echo "FAIL  the tests' variant $hooked holds no test hooks: the check cannot tell"
  failed=1
fi
for file in "$@"; do
  if [ ! -f "$file" ]; then
    echo "FAIL  $file is not built"
    failed=1
  elif grep -qaF -- "$marker" "$file"; then
    echo "FAIL  $file carries the test hooks"
    failed=1
  else
    echo "PASS  $file carries no test hook"
  fi
done
exit "$failed"
