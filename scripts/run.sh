#!/usr/bin/env bash
# Installs what is missing, builds the release programs and the stand-ins into build-release/, and runs
# the whole product on this machine in a demo home of its own (build-release/demo, made afresh each run,
# so nothing of the user's own desktop is read or touched): scripts/system-run.sh, whose steps end with
# "N passed, M failed". As root it installs the missing packages, and the run goes on in a network
# namespace of loopback only with the product run by a user of its own; otherwise a missing package
# is named and the run fails. Ctrl-C stops everything it started and exits non-zero.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$repo_root/scripts/install-deps.sh"
build="$repo_root/build-release"
# The stand-ins are programs of the tests tree: it is configured, and only what the run needs is built.
mkdir -p "$build"
echo "Building the release programs and the stand-ins into $build (log: $build/build.log) ..."
if ! { cmake -S "$repo_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=ON &&
  cmake --build "$build" -j "$jobs" --target tessarin_system_programs; } >"$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log"
  echo "The build failed; the whole log is $build/build.log."
  exit 1
fi
exec bash "$repo_root/scripts/system-run.sh" --build "$build" --demo "$build/demo"
