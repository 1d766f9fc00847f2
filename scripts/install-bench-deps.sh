#!/usr/bin/env bash
# Installs the Debian packages that the benchmarks need, when they are missing: the impairment rig's
# (../shared/netrig beside the repository), linux-perf for profiling the sending and receiving paths, and the peers that
# bench_SdkTransferBench starts beside the SDK (scp to a throw-away sshd, curl to a throw-away nginx;
# the benchmark starts and stops its own instances, never the system's services). As root it runs
# apt-get itself; otherwise it prints the command to run.
set -euo pipefail
packages=(vde2 nftables iperf3 ethtool iputils-ping gcc linux-perf openssh-server openssh-client nginx curl)
bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"
