#!/usr/bin/env bash
# Tunnel throughput between two namespaces on a veth pair, five ways in one run:
#   veth     plain TCP over the veth itself (the machine's ceiling);
#   ours     our two daemons, adapter offloads on and crypto workers (the defaults);
#   ours-1c  our two daemons with the crypto on the packet threads alone
#            (CORVANE_CRYPTO_THREADS=0): one core per direction;
#   ours-ct  our two daemons with CORVANE_CRYPTO_THREADS=${BENCH_CRYPTO:-4} (only when
#            BENCH_CASES names it);
#   ours-pp  our two daemons packet by packet (CORVANE_TUN_OFFLOAD=off);
#   wggo     two wireguard-go instances.
# Before the rounds, bench_wg_crypto measures what one core seals and opens (1,400-byte
# packets), the figure a stream through the tunnel must beat to show that it uses more
# than one core.
# For each: iperf3 TCP with 1 and 4 streams, ping RTT, CPU seconds the two daemons used
# per GB moved, and their peak RSS. The cases take turns, round after round, so that a
# busy moment of a shared machine does not fall on one case alone; the medians are
# compared and the spread (min-max over the rounds) is printed with them.
# With BENCH_BASE (another build directory, say of the previous main), its daemons take
# a turn of their own in every round, as "base" (its defaults), and as "base-ct" with
# CORVANE_CRYPTO_THREADS=${BENCH_BASE_CRYPTO:-3} when BENCH_CASES names it.
# profile.sh beside this script shows where one stream's time goes in the daemons.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 10), BENCH_ROUNDS (default 3),
# BENCH_WGGO_MTU (default 1420, wireguard-go's own default; our adapter's MTU is 1280),
# BENCH_BASE, BENCH_CASES (the cases to run, default "veth ours ours-1c ours-pp wggo",
# plus "base" with BENCH_BASE).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/tunnel_bench.XXXXXX)
SECS=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-3}
WGGO_MTU=${BENCH_WGGO_MTU:-1420}
BASE=
[ -n "${BENCH_BASE:-}" ] && BASE=$(cd "$BENCH_BASE" && pwd)
CASES=${BENCH_CASES:-veth ours ours-1c ours-pp wggo${BASE:+ base}}
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
. "$SRC/scripts/mesh_lab.sh"
OUR_DAEMON=$LAB_DAEMON
OUR_VQCTL=$LAB_VQCTL
lab_bench_needs iperf3 wireguard-go wg python3
cleanup() {
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

VA=11; VB=12
RESULTS=$LAB_TMP/results
DAEMON_PIDS=()
TARGET=

# CPU seconds (user + system) used so far by the daemons of the case.
cpu_secs() {
  local p total=0 t
  for p in "${DAEMON_PIDS[@]}"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  python3 -c "print($total / $(getconf CLK_TCK))"
}
# iperf3 from side a to TARGET: "<Mbit/s> <bytes>".
iperf() {  # streams
  lab_in a iperf3 -c "$TARGET" -t "$SECS" -P "$1" -J 2>/dev/null | python3 -c '
import json,sys
try:
    s=json.load(sys.stdin)["end"]["sum_received"]
    print(round(s["bits_per_second"]/1e6), s["bytes"])
except Exception: print(0, 0)'
}
# One case's figures, appended to RESULTS as "case key value" lines.
measure() {  # case
  local c=$1 before after out n
  lab_spawn b "$LAB_TMP/iperf-$c.log" iperf3 -s -B "$TARGET"
  lab_wait 5 lab_in b sh -c "ss -Htln | grep -q ':5201 '"
  lab_in a iperf3 -c "$TARGET" -t 2 >/dev/null 2>&1  # warm-up: handshake, caches
  for n in 1 4; do
    before=$(cpu_secs)
    out=$(iperf $n)
    after=$(cpu_secs)
    echo "$c r$n ${out% *}" >>"$RESULTS"
    if [ "${#DAEMON_PIDS[@]}" -gt 0 ] && [ "${out#* }" -gt 0 ]; then
      echo "$c cpu$n $(python3 -c "print(round(($after - $before) / (${out#* } / 1e9), 2))")" >>"$RESULTS"
    fi
  done
  echo "$c rtt $(lab_in a ping -q -c 40 -i 0.05 "$TARGET" 2>/dev/null | awk -F/ '/^rtt/ {print $5}')" >>"$RESULTS"
  for n in "${DAEMON_PIDS[@]}"; do
    echo "$c rss $(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$n/status" 2>/dev/null)" >>"$RESULTS"
  done
}

run_veth() {
  lab_up 95 || return 1
  DAEMON_PIDS=()
  TARGET=$LAB_ADDR_B
  measure veth
}
run_ours() {  # case, offload setting, [build directory], [crypto threads]
  if [ -n "${3:-}" ]; then
    LAB_DAEMON=$3/client/helper/corvane_vudavir
    LAB_VQCTL=$3/client/helper/vqctl
  else
    LAB_DAEMON=$OUR_DAEMON
    LAB_VQCTL=$OUR_VQCTL
  fi
  lab_up 95 || return 1
  local env=("CORVANE_TUN_OFFLOAD=$2")
  [ -n "${4:-}" ] && env+=("CORVANE_CRYPTO_THREADS=$4")
  { lab_daemon_start a "${env[@]}" && lab_daemon_start b "${env[@]}"; } ||
    { echo "daemons did not start"; return 1; }
  { lab_start_tunnel a $VA && lab_start_tunnel b $VB; } || { echo "tunnels did not start"; return 1; }
  lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
  lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"
  TARGET=$(ov4 $VB)
  lab_ping a "$TARGET" || { echo "no path through our tunnel"; return 1; }
  DAEMON_PIDS=("$LAB_PID_a" "$LAB_PID_b")
  measure "$1"
}
run_wggo() {
  lab_up 96 || return 1
  local s
  for s in a b; do
    (umask 077; wg genkey >"$LAB_TMP/$s.key")
    wg pubkey <"$LAB_TMP/$s.key" >"$LAB_TMP/$s.pub"
  done
  DAEMON_PIDS=()
  wggo() {  # side, own address, peer address, peer side
    local n=${LAB_PREFIX}$1
    lab_wggo_start "$1" "$n" "$LAB_TMP/wg-$1.log" || return 1
    DAEMON_PIDS+=("$LAB_LAST_PID")
    lab_in "$1" wg set "$n" private-key "$LAB_TMP/$1.key" listen-port 51820 \
      peer "$(cat "$LAB_TMP/$4.pub")" allowed-ips "$3/32" endpoint "$(lab_addr "$4"):51820"
    lab_in "$1" ip addr add "$2/32" dev "$n"
    lab_in "$1" ip link set "$n" mtu "$WGGO_MTU" up
    lab_in "$1" ip route add "$3/32" dev "$n"
  }
  { wggo a "$(ov4 $VA)" "$(ov4 $VB)" b && wggo b "$(ov4 $VB)" "$(ov4 $VA)" a; } ||
    { echo "wireguard-go did not start"; return 1; }
  TARGET=$(ov4 $VB)
  lab_ping a "$TARGET" || { echo "no path through wireguard-go"; return 1; }
  measure wggo
}

# One core's seal + open, in Gbit/s (the engine's figure of bench_wg_crypto).
CRYPTO_BENCH=$LAB_BUILD/bench/wg_crypto/bench_wg_crypto
ONE_CORE=
if [ -x "$CRYPTO_BENCH" ]; then
  ONE_CORE=$("$CRYPTO_BENCH" 2 2>/dev/null | awk '/^engine encapsulate\+decapsulate/ {print $(NF-1)}')
fi

: >"$RESULTS"
for round in $(seq "$ROUNDS"); do
  LAB_PREFIX=vqb$(( $$ % 10000 ))r$round
  echo "# round $round of $ROUNDS" >&2
  for c in $CASES; do
    case $c in
      veth) run_veth ;;
      ours) run_ours ours on ;;
      ours-1c) run_ours ours-1c on "" 0 ;;
      ours-ct) run_ours ours-ct on "" "${BENCH_CRYPTO:-4}" ;;
      ours-pp) run_ours ours-pp off ;;
      wggo) run_wggo ;;
      base) [ -n "$BASE" ] && run_ours base on "$BASE" ;;
      base-ct) [ -n "$BASE" ] && run_ours base-ct on "$BASE" "${BENCH_BASE_CRYPTO:-3}" ;;
    esac
    lab_down
  done
done

python3 - "$RESULTS" "$(nproc)" "$SECS" "$ROUNDS" "$WGGO_MTU" "$(wireguard-go --version 2>/dev/null | head -1)" "$LOAD0 at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end" "$ONE_CORE" "$(nice)" <<'EOF'
import statistics, sys
path, cores, secs, rounds, mtu, wgver, load, one_core, niceness = sys.argv[1:]
data = {}
for line in open(path):
    parts = line.split()
    if len(parts) != 3:
        continue
    try:
        data.setdefault((parts[0], parts[1]), []).append(float(parts[2]))
    except ValueError:
        pass
cases = [c for c in ["veth", "ours", "ours-1c", "ours-ct", "ours-pp", "wggo", "base", "base-ct"]
         if any(k[0] == c for k in data)]
def med(c, k):
    v = data.get((c, k))
    return statistics.median(v) if v else None
def cell(c, k, digits=0):
    v = data.get((c, k))
    if not v:
        return "-"
    f = (lambda x: f"{x:.{digits}f}")
    return f"{f(statistics.median(v))} ({f(min(v))}-{f(max(v))})"
print(f"tunnel_throughput ({cores} cores, shared machine; {rounds} rounds, cases alternating, "
      f"iperf3 {secs} s; our MTU 1280, wireguard-go MTU {mtu}, {wgver}; load average {load}; "
      f"nice {niceness})")
print("median (min-max over the rounds)")
print(f"{'':24}" + "".join(f"{c:>22}" for c in cases))
rows = [("TCP 1 stream Mbit/s", "r1", 0), ("TCP 4 streams Mbit/s", "r4", 0),
        ("ping RTT ms", "rtt", 3), ("CPU s/GB, 1 stream", "cpu1", 2),
        ("CPU s/GB, 4 streams", "cpu4", 2), ("daemon peak RSS MiB", "rss", 0)]
for label, key, digits in rows:
    print(f"{label:24}" + "".join(f"{cell(c, key, digits):>22}" for c in cases))
def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "n/a"
print()
for key, label in (("r1", "1 stream"), ("r4", "4 streams")):
    print(f"{label}: ours/wireguard-go {ratio(med('ours', key), med('wggo', key))}, "
          f"ours/plain veth {ratio(med('ours', key), med('veth', key))}, "
          f"ours/one core per direction {ratio(med('ours', key), med('ours-1c', key))}, "
          f"ours/packet-by-packet {ratio(med('ours', key), med('ours-pp', key))}, "
          f"packet-by-packet/wireguard-go {ratio(med('ours-pp', key), med('wggo', key))}"
          + (f", base/plain veth {ratio(med('base', key), med('veth', key))}, "
             f"ours/base {ratio(med('ours', key), med('base', key))}" if 'base' in cases else "")
          + (f", ours/base-ct {ratio(med('ours', key), med('base-ct', key))}"
             if 'base-ct' in cases else "")
          + (f", ours-ct/one core per direction {ratio(med('ours-ct', key), med('ours-1c', key))}"
             if 'ours-ct' in cases else ""))
if one_core:
    oc = float(one_core) * 1000
    print(f"one core seals and opens {oc:.0f} Mbit/s (bench_wg_crypto, 1,400-byte packets): "
          f"1 stream ours/one core {ratio(med('ours', 'r1'), oc)}, "
          f"4 streams ours/one core {ratio(med('ours', 'r4'), oc)}"
          + (f", 1 stream base/one core {ratio(med('base', 'r1'), oc)}" if 'base' in cases else "")
          + (f", 1 stream ours-ct/one core {ratio(med('ours-ct', 'r1'), oc)}, 4 streams "
             f"ours-ct/one core {ratio(med('ours-ct', 'r4'), oc)}" if 'ours-ct' in cases else ""))
else:
    print("one core's seal + open: bench_wg_crypto not built")
EOF
