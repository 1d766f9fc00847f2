#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing. As root it runs apt-get
# itself; otherwise it prints the one command to run and fails.
set -euo pipefail
missing=()
for p in "$@"; do
  # The status read whole, then judged (a reader that stops early would fail the pipe under pipefail).
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
