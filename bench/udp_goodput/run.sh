#!/usr/bin/env bash
# Goodput of the engine's UDP transport on the impairment rig (../shared/netrig beside the repository), beside TCP with
# BBR and CUBIC (iperf3) on the same rig in the same run, and the same transfer on plain loopback.
# Root only (network namespaces). Usage: bench/udp_goodput/run.sh [BUILD_DIR]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$repo/build-bench}"
# The impairment rig stands beside the repository (NETRIG names another copy).
rig="${NETRIG:-$repo/../shared/netrig}"
[ -x "$rig/rig.sh" ] || { echo "no impairment rig at $rig (set NETRIG)" >&2; exit 1; }
bin="$build/bench/udp_goodput"
bash "$repo/scripts/install-bench-deps.sh"
[ -x "$bin" ] || { echo "build udp_goodput first (-DTESSARIN_BENCH=ON)" >&2; exit 1; }
tcp_time=${TCP_TIME:-15}
# The far side naks a gap again after its measured round trip and 10 ms, as a transfer server would
# (RTT + 30 ms until the first round trip is measured).
export UDP_GOODPUT_LIMIT=${UDP_GOODPUT_LIMIT:-90}

# One UDP run: server in rig-b, client in rig-a. Prints the whole transfer's goodput (from the first
# byte sent until the last was acknowledged) and the steady state's (counted at the receiver as the TCP
# figure is: the first 2 s left out, and the last second, where a transfer of fixed length repairs its
# last losses), then "sha_ok cpu_client_per_gb cpu_server_per_gb"
# (CPU of the transport: each side's own making and hashing of the stream is left out) and the client's
# cores per Gbit/s of goodput, with the kernel's share of it (on one machine the kernel work of the path
# behind the sender's socket, loopback or the rig's bridge, runs in the sender's system calls).
# Datagrams (or segmented sends) dropped so far by the bottleneck queue towards rig-b.
queue_drops() {
  "$rig/rig.sh" stats 2>/dev/null | sed -n 's/.*tbf on tap-a:.*dropped \([0-9]*\).*/\1/p' | head -1 | grep . || echo 0
}

# FAR=sized runs the far side of the transport's own receiver rules (its window sized from round trip and
# receive rate) in place of ours (a fixed 60,000-datagram window).
udp_run() {  # rate_mbit bytes target_rate_bytes(0: adaptive) [ns_a ns_b ip]
  local rate=$1 bytes=$2 target=$3 na=${4:-rig-a} nb=${5:-rig-b} ip=${6:-10.201.0.2}
  local far=""
  [ "${FAR:-ours}" = sized ] && far=sized
  local nak=$(( (${RTT_MS:-0} + 30) * 1000 ))
  local port=$((40000 + RANDOM % 20000))
  local out; out=$(mktemp)
  local pre_b=(ip netns exec "$nb") pre_a=(ip netns exec "$na")
  [ "$na" = "-" ] && pre_a=() && pre_b=()
  "${pre_b[@]}" "$bin" server "$ip" "$port" "$bytes" 1464 "$nak" $far >"$out" 2>&1 &
  local spid=$!
  sleep 0.5
  local drops_before=0 drops_after=0
  [ "$na" != "-" ] && drops_before=$(queue_drops)
  # PROFILE=1 records the client's CPU with perf (the target-rate run on the 1 Gbit/s path, see below).
  local prof=() perf_out=""
  if [ "${PROFILE_THIS:-0}" = 1 ] && command -v perf >/dev/null; then
    perf_out=$(mktemp); prof=(perf record -q -F 997 -g -o "$perf_out" --)
  fi
  local c; c=$("${pre_a[@]}" "${prof[@]}" "$bin" client "$ip" "$port" "$bytes" "$target" 2>&1 || true)
  sleep 1; kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true
  [ "$na" != "-" ] && drops_after=$(queue_drops)
  local s; s=$(cat "$out"); rm -f "$out"
  python3 - "$rate" "$c" "$s" "$((drops_after - drops_before))" "${LOSS_PCT:-0}" <<'PY'
import re, sys
rate, c, s, drops, loss = float(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]) / 100
resent = re.search(r"resent=(\d+)", c)
sent = re.search(r"\bsent=(\d+)", c)
m = re.search(r"CLIENT(_PARTIAL)? bytes=(\d+) seconds=([\d.]+) mbit=([\d.]+) sha256=(\w+) cpu=([\d.]+) sys=([\d.]+)", c)
if not m:
    print("failed:", c.strip()[-200:]); sys.exit()
partial, b, secs, mbit, sha, cpu = m.group(1), int(m.group(2)), float(m.group(3)), float(m.group(4)), m.group(5), float(m.group(6))
sys_cpu = float(m.group(7))
ms = re.search(r"sha256=(\w+) cpu=([\d.]+) own=[\d.]+ steady_mbit=([\d.]+)", s)
same = "partial" if partial else ("identical" if ms and ms.group(1) == sha else "DIFFERENT")
scpu = float(ms.group(2)) if ms else float("nan")
gb = b / 1e9 if b else float("nan")
pct = 100 * mbit / rate if rate > 0 else float("nan")
per_gbit = 1 / secs / (mbit / 1000)
steady = float(ms.group(3)) if ms else 0.0
steady_text = f"steady {100 * steady / rate:5.1f}%" if steady > 0 else "steady   -  "
# Datagrams sent (new and resent) per datagram of the file (1464 file bytes each), and that figure
# with the path's random loss taken off (1 / (1 - loss) sends a datagram are what the loss costs).
per_file = int(sent.group(1)) / -(-b // 1464) if sent and b else float("nan")
print(f"{pct:6.1f}% {mbit:8.1f} Mbit/s  {steady_text}  {same:9}  cpu s/GB client {cpu/gb:5.2f} server {scpu/gb:5.2f}  core/Gbit client {cpu*per_gbit:.3f} (kernel {sys_cpu*per_gbit:.3f})  resent {resent.group(1) if resent else '?'}  sent/file {per_file:.3f} (beyond the loss {per_file * (1 - loss):.3f})  queue drops {drops}")
# The client's CPU split: user and kernel core/Gbit of the transport (the benchmark's own making and
# hashing of the stream, on the main thread, left out), each thread's user/system seconds, and the
# socket calls per datagram sent.
own = re.search(r" own=([\d.]+)", c)
own_s = float(own.group(1)) if own else 0.0
split = re.search(r"SPLIT (.*)", c)
times = re.search(r"TIMES (.*)", c)
if times:
    print(f"      times: {times.group(1)}")
print(f"      client split: user {(cpu - sys_cpu) * per_gbit:.3f} kernel {sys_cpu * per_gbit:.3f} core/Gbit; threads (user/system s, main incl. own {own_s:.2f}) {split.group(1) if split else '?'}")
PY
  if [ -n "$perf_out" ]; then
    echo "      perf: the client's hottest symbols (self, % of its samples)"
    perf report -q -i "$perf_out" --stdio --no-children --sort comm,dso,sym --percent-limit 1.5 -g none 2>/dev/null |
      grep -v '^$' | head -25 | sed 's/^/        /'
    rm -f "$perf_out"
  fi
}

tcp_pct() {  # cc rate
  python3 "$rig/bench.py" tcp --cc "$1" --time "$tcp_time" | python3 -c "
import json,sys; j=json.loads(sys.stdin.read()); g=j.get('steady_mbps') or j.get('goodput_mbps') or 0
print(f\"{100*g/$2:6.1f}% {g:8.1f} Mbit/s\")"
}

# The sender CPU of iperf3 on the rig as it is (rig-a to rig-b, 10 s), in cores per Gbit/s of
# goodput: the same path's CPU figure for a TCP sender and for a plain UDP sender (one sendto a datagram).
iperf_cpu() {  # iperf3 client arguments
  ip netns exec rig-b timeout 40 iperf3 -s -1 -p 5299 -J >/dev/null 2>&1 &
  local spid=$!
  sleep 0.4
  ip netns exec rig-a timeout 30 iperf3 -c 10.201.0.2 -p 5299 -J -t 10 "$@" 2>/dev/null | python3 -c "
import json, sys
try:
    j = json.load(sys.stdin); e = j['end']
    if 'sum_received' in e:
        bits = e['sum_received']['bits_per_second']
    else:
        bits = e['sum']['bits_per_second'] * (1 - e['sum'].get('lost_percent', 0) / 100)
    cpu = e['cpu_utilization_percent']['host_total'] / 100
    print(f'{bits / 1e6:8.1f} Mbit/s  sender {cpu:.3f} core, {cpu / (bits / 1e9):.3f} core/Gbit')
except Exception as x:
    print('failed:', x)"
  wait "$spid" 2>/dev/null || true
}

echo "== $(uptime)"
if [ "${NO_LOOPBACK:-0}" != 1 ]; then
  echo "== loopback (no rig): 1 GB"
  udp_run 1000 1000000000 0 - - 127.0.0.1
fi

# File sizes: UDP_BYTES_100 at 100 Mbit/s (300 MB, a run of about 25 s), UDP_BYTES_1000 at 1 Gbit/s.
b100=${UDP_BYTES_100:-300000000} b1000=${UDP_BYTES_1000:-1000000000}
# UDP_PATHS picks paths ("rate rtt loss" separated by commas, e.g. "100 100 5"); NO_TCP=1 and
# NO_LOOPBACK=1 leave those runs out, UDP_MODES picks modes from adaptive (our far side), sized (the
# far side of the transport's own receiver rules) and target (for quick looks; a report runs
# everything). RIG_OPTS adds rig settings (e.g. RATE_IMPL=tbf-post).
paths=()
IFS=, read -r -a wanted <<<"${UDP_PATHS:-100 100 0,100 100 1,100 100 5,1000 20 0}"
for w in "${wanted[@]}"; do
  set -- $w
  if [ "$1" = 1000 ]; then paths+=("$1 $2 $3 $b1000"); else paths+=("$1 $2 $3 $b100"); fi
done
for path in "${paths[@]}"; do
  set -- $path
  rate=$1 rtt=$2 loss=$3 bytes=$4
  export RTT_MS=$rtt LOSS_PCT=$loss
  echo "== RATE=$rate Mbit/s RTT=$rtt ms LOSS=$loss% ${RIG_OPTS:-}  load:$(uptime | sed 's/.*load average://')"
  "$rig/rig.sh" up RATE="$rate" RTT="$rtt" LOSS="$loss" ${RIG_OPTS:-} >/dev/null
  if [ "${NO_TCP:-0}" != 1 ]; then
    echo "  TCP BBR    $(tcp_pct bbr "$rate")"
    echo "  TCP CUBIC  $(tcp_pct cubic "$rate")"
  fi
  # RATE counts Ethernet frames: 1464 file bytes travel in 1514-byte frames.
  target=$((rate * 1000000 / 8 * 1464 / 1514))
  if [ "$rate" = 1000 ] && [ "${NO_TCP:-0}" != 1 ]; then
    echo "  CPU iperf3 TCP CUBIC      $(iperf_cpu -C cubic)"
    echo "  CPU iperf3 UDP at target  $(iperf_cpu -u -b "$((target * 8 / 1000000))M" -l 1464 -w 4M)"
  fi
  modes=${UDP_MODES:-adaptive,sized,target}
  case ",$modes," in *,adaptive,*) echo "  UDP adaptive          $(udp_run "$rate" "$bytes" 0)";; esac
  case ",$modes," in *,sized,*) echo "  UDP adaptive, sized   $(FAR=sized udp_run "$rate" "$bytes" 0)";; esac
  profile=0
  [ "$rate" = 1000 ] && [ "${PROFILE:-0}" = 1 ] && profile=1
  case ",$modes," in *,target,*) echo "  UDP target rate       $(PROFILE_THIS=$profile udp_run "$rate" "$bytes" "$target")";; esac
  "$rig/rig.sh" down >/dev/null || true
done
