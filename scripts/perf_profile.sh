# shellcheck shell=bash
# perf around one measurement, for the benches' profile scripts (source it; needs
# LAB_TMP): the software counters of some processes (CPU time, context switches,
# migrations, each per GB moved) and a cpu-clock profile of them, read back by any of
# perf report's sort keys.

perf_profile_start() {  # pids (comma-separated), seconds, [perf record options...]
  local pids=$1 secs=$2
  shift 2
  perf stat -e task-clock,context-switches,cpu-migrations -p "$pids" -o "$LAB_TMP/stat" \
    -- sleep "$secs" &
  PERF_STAT_PID=$!
  perf record -q -e cpu-clock -F 999 "$@" -p "$pids" -o "$LAB_TMP/perf.data" -- sleep "$secs" \
    >/dev/null 2>&1 &
  PERF_RECORD_PID=$!
}

# iperf3's JSON on stdin: the Mbit/s and the bytes received ("0 0" for no answer).
iperf_rate_bytes() {
  python3 -c '
import json,sys
try:
    s=json.load(sys.stdin)["end"]["sum_received"]
    print(round(s["bits_per_second"]/1e6), s["bytes"])
except Exception: print(0, 0)'
}

perf_profile_wait() {
  wait "$PERF_STAT_PID" "$PERF_RECORD_PID"
}

perf_profile_counters() {  # bytes moved
  awk -v b="$1" '/task-clock|context-switches|cpu-migrations/ {
    gsub(",", "", $1); printf "  %-18s %12.0f  %12.0f per GB\n", $2, $1, (b > 0 ? $1 * 1e9 / b : 0) }' \
    "$LAB_TMP/stat"
}

perf_profile_top() {  # sort key(s), lines
  perf report -i "$LAB_TMP/perf.data" --no-children --sort "$1" --stdio 2>/dev/null |
    grep -E '^ +[0-9]' | head -"$2"
}
