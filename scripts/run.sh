#!/usr/bin/env bash
# Installs what is missing, builds the release programs and runs the transfer client.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$repo_root/scripts/install-deps.sh"
build="$repo_root/build-release"
cmake -S "$repo_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
missing=$(cat "$build/programs-missing.txt")
if [ -n "$missing" ]; then
  echo "Not built yet: ${missing//;/, }"
fi
client="$build/client/TessarinClient.exe"
if [ -x "$client" ]; then
  exec "$client"
fi
echo "The transfer client is not built yet; the libraries are in $build."
