#!/usr/bin/env bash
# Installs the Debian packages that the benchmarks on the impairment rig (/work/shared/netrig) need,
# when they are missing. As root it runs apt-get itself; otherwise it prints the command to run.
set -euo pipefail
packages=(vde2 nftables iperf3 ethtool iputils-ping gcc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq && apt-get install -y -qq "${missing[@]}"
