#!/usr/bin/env bash
# Installs the Debian packages that the benchmarks on the impairment rig (/work/shared/netrig) need,
# when they are missing (linux-perf for profiling the sending and receiving paths). As root it runs
# apt-get itself; otherwise it prints the command to run.
set -euo pipefail
packages=(vde2 nftables iperf3 ethtool iputils-ping gcc linux-perf)
bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"
