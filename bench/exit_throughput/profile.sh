#!/usr/bin/env bash
# Where the exit's time goes: one iperf3 TCP stream from A through B's user-space NAT to
# the internet's namespace (up: A's packets opened by B and relayed by the NAT), then one
# from the internet back to A (down, iperf3 -R: the NAT's replies sealed by B and sent
# to A). For each, perf's software counters of B's daemon (CPU time, context switches,
# migrations, each per GB moved) and a cpu-clock profile of it by thread (the NAT's
# threads have no names of their own: by thread id), by symbol, and the top symbols of
# its busiest threads.
# Usage: profile.sh [build-dir] [label]. Env: BENCH_SECONDS (default 8),
# BENCH_DIRECTIONS (default "up down"). Run it for two builds one after the other to
# compare them.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LABEL=${2:-$LAB_BUILD}
SECS=${BENCH_SECONDS:-8}
DIRECTIONS=${BENCH_DIRECTIONS:-up down}
LAB_TMP=$(mktemp -d /tmp/exit_profile.XXXXXX)
# shellcheck disable=SC2034  # read by mesh_lab.sh
LAB_PREFIX=vqxf$(($$ % 10000))
# shellcheck disable=SC2034  # read by mesh_lab.sh
LAB_DAEMON=$LAB_BUILD/client/helper/corvane_vudavir
# shellcheck disable=SC2034  # read by mesh_lab.sh
LAB_VQCTL=$LAB_BUILD/client/helper/vqctl
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/scripts/exit_lab.sh"
. "$SRC/scripts/perf_profile.sh"
lab_bench_needs iperf3 perf python3 dnsmasq
cleanup() {
  exit_nat_ns_del
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

VA=31
VB=32
exit_lab_up 96 || { echo "lab"; exit 1; }
exit_dns_start || { echo "dnsmasq did not start"; exit 1; }
exit_lab_daemons $VA $VB || { echo "daemons did not start"; exit 1; }
lab_spawn_in "$(exit_ns)" "$LAB_TMP/iperf.log" iperf3 -s -B "$EXIT_INET4"
lab_wait 5 exit_in sh -c "ss -Htln | grep -q ':5201 '"
exit_gateway true | grep -q '"ok":true' || { echo "exit gateway did not start"; exit 1; }
vpn_consume $VB | grep -q '"ok":true' || { echo "VPN use did not switch"; exit 1; }
lab_in a iperf3 -c "$EXIT_INET4" -t 2 >/dev/null 2>&1  # warm-up: flows, caches

echo "exit profile: $LABEL; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for dir in $DIRECTIONS; do
  reverse=()
  [ "$dir" = down ] && reverse=(-R)
  perf_profile_start "$LAB_PID_b" "$SECS" --per-thread
  out=$(lab_in a iperf3 -c "$EXIT_INET4" "${reverse[@]}" -t "$SECS" -J 2>/dev/null |
    iperf_rate_bytes)
  perf_profile_wait
  bytes=${out#* }
  echo "== $dir: 1 stream ${out% *} Mbit/s over $SECS s"
  echo "B's daemon (perf stat), total and per GB moved:"
  perf_profile_counters "$bytes"
  echo "cpu-clock samples by thread:"
  perf_profile_top pid 10
  echo "cpu-clock samples by symbol:"
  perf_profile_top sym 15
  echo "top symbols of the busiest threads:"
  perf_profile_top pid,sym 25
done
exit 0
