#!/usr/bin/env bash
# Installs what is missing, builds the release programs and runs the transfer client in the
# foreground; Ctrl-C stops it cleanly (it shuts down as on a Shutdown command).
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
if [ ! -x "$client" ]; then
  echo "The transfer client is not built yet; the libraries are in $build."
  exit 1
fi
app_folder=$(dirname "$client")
port=10001
if [ -f "$app_folder/TessarinClient.json" ]; then
  port=$(python3 -c 'import json,sys
try:
    v = json.load(open(sys.argv[1])).get("api-port", 10001)
    print(v if isinstance(v, int) and 1 <= v <= 65535 else 10001)
except Exception:
    print(10001)' "$app_folder/TessarinClient.json" 2>/dev/null || echo 10001)
fi
echo "Transfer client: $client"
echo "Application folder (configuration TessarinClient.json): $app_folder"
echo "Logs: $app_folder/Logs/TessarinClient.log"
# The client's local websocket server (127.0.0.1 only, mutual TLS with the installation's certificate).
echo "Local link: wss://127.0.0.1:$port"
echo "Press Ctrl-C to stop."
exec "$client"
