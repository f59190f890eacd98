#!/usr/bin/env bash
# Where the relay paths' time goes: one iperf3 TCP stream from A to B through R's TLS
# relay (and, with BENCH_PATHS, through its UDP relay), the lab of run.sh. For each path,
# perf's software counters of each of the three daemons (CPU time, context switches,
# migrations, each per GB moved) and a cpu-clock profile of all three by thread and the
# top symbols of the busiest threads.
# Usage: profile.sh [build-dir] [label]. Env: BENCH_SECONDS (default 8), BENCH_PATHS
# (default "tls"; "udp tls" for both). Run it for two builds one after the other to
# compare them.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LABEL=${2:-$LAB_BUILD}
SECS=${BENCH_SECONDS:-8}
PATHS=${BENCH_PATHS:-tls}
LAB_TMP=$(mktemp -d /tmp/relay_profile.XXXXXX)
# shellcheck disable=SC2034  # read by mesh_lab.sh
LAB_PREFIX=vqrf$(($$ % 10000))
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/scripts/perf_profile.sh"
. "$SRC/bench/relay_throughput/lab.sh"
lab_bench_needs iperf3 perf python3 nft
cleanup() { lab_down; rm -rf "$LAB_TMP"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

relay_lab_udp "$LAB_BUILD" || exit 1
echo "relay profile: $LABEL; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for path in $PATHS; do
  if [ "$path" = tls ]; then relay_lab_tls || exit 1; fi
  lab_in a iperf3 -c "$(ov4 $VB)" -t 2 >/dev/null 2>&1  # warm-up
  for side in a r b; do
    eval "pid=\$LAB_PID_$side"
    # shellcheck disable=SC2154  # set by the eval above
    perf stat -e task-clock,context-switches,cpu-migrations -p "$pid" -o "$LAB_TMP/stat.$side" \
      -- sleep "$SECS" &
    eval "STAT_PID_$side=\$!"
  done
  perf_profile_start "$LAB_PID_a,$LAB_PID_r,$LAB_PID_b" "$SECS" --per-thread
  out=$(lab_in a iperf3 -c "$(ov4 $VB)" -t "$SECS" -J 2>/dev/null | iperf_rate_bytes)
  perf_profile_wait
  # shellcheck disable=SC2154  # set by the evals above
  wait "$STAT_PID_a" "$STAT_PID_r" "$STAT_PID_b"
  bytes=${out#* }
  echo "== $path relay: 1 stream ${out% *} Mbit/s over $SECS s"
  for side in a r b; do
    echo "daemon $side (perf stat), total and per GB moved:"
    cp "$LAB_TMP/stat.$side" "$LAB_TMP/stat"
    perf_profile_counters "$bytes"
  done
  for side in a r b; do
    eval "pid=\$LAB_PID_$side"
    echo "daemon $side: cpu-clock samples by thread (share of all three daemons')"
    perf report -i "$LAB_TMP/perf.data" --no-children --pid "$pid" --sort pid --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | head -6
  done
  echo "cpu-clock samples by symbol:"
  perf_profile_top sym 20
  echo "top symbols of the busiest threads:"
  perf_profile_top pid,sym 30
done
exit 0
