#!/usr/bin/env bash
# Where one stream's time goes in the two daemons: one iperf3 TCP stream from A to B
# through our tunnel (two namespaces on a veth pair), and meanwhile perf's software
# counters (CPU time, context switches, migrations, each per GB moved) and a cpu-clock
# profile of both daemons, summed by thread, by library, by symbol and by both. The machine's
# counters of instructions and cycles are not asked for: a virtual machine often has
# none.
# Usage: profile.sh [build-dir] [crypto threads, default 0] [label]. Env: BENCH_SECONDS
# (default 8). Run it for two builds or two settings one after the other to compare
# them, e.g. "profile.sh build 0; profile.sh build 4; profile.sh ../old/build 3".
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
CRYPTO=${2:-0}
LABEL=${3:-$LAB_BUILD}
SECS=${BENCH_SECONDS:-8}
LAB_TMP=$(mktemp -d /tmp/tunnel_profile.XXXXXX)
# shellcheck disable=SC2034  # read by mesh_lab.sh
LAB_PREFIX=vqf$(($$ % 10000))
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/scripts/perf_profile.sh"
lab_bench_needs iperf3 perf python3
cleanup() {
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

lab_up 94 || exit 1
for side in a b; do
  lab_daemon_start "$side" CORVANE_TUN_OFFLOAD=on "CORVANE_CRYPTO_THREADS=$CRYPTO" ||
    { echo "daemons did not start"; exit 1; }
done
{ lab_start_tunnel a 11 && lab_start_tunnel b 12; } || { echo "tunnels did not start"; exit 1; }
lab_set_peers a "$(lab_peer 12 "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
lab_set_peers b "$(lab_peer 11 "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"
TARGET=$(ov4 12)
lab_ping a "$TARGET" || { echo "no path through our tunnel"; exit 1; }
lab_spawn b "$LAB_TMP/iperf.log" iperf3 -s -B "$TARGET"
lab_wait 5 lab_in b sh -c "ss -Htln | grep -q ':5201 '"
lab_in a iperf3 -c "$TARGET" -t 2 >/dev/null 2>&1  # warm-up: handshake, caches

perf_profile_start "$LAB_PID_a,$LAB_PID_b" "$SECS"
out=$(lab_in a iperf3 -c "$TARGET" -t "$SECS" -J 2>/dev/null | iperf_rate_bytes)
perf_profile_wait
bytes=${out#* }
echo "tunnel profile: $LABEL, CORVANE_CRYPTO_THREADS=$CRYPTO, 1 stream ${out% *} Mbit/s over $SECS s;" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "both daemons (perf stat), total and per GB moved:"
perf_profile_counters "$bytes"
for key in comm dso sym comm,sym; do
  echo "cpu-clock samples by $key:"
  perf_profile_top "$key" "$([ "$key" = comm,sym ] && echo 30 || echo 12)"
done
