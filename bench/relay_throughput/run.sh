#!/usr/bin/env bash
# Relay throughput: iperf3 TCP from A to B through a third device R serving as their
# personal UDP relay (UDP between A and B dropped by nftables), then through R's TLS
# relay on TCP (all UDP dropped in A's namespace), then, in the same run, directly once
# the drop rules are gone; 1 and 4 streams, ping RTT of each path, and the ratios relay /
# direct, TLS / UDP relay and TLS / direct. The UDP relay does no cryptography, so it
# should keep at least half of the direct throughput; the TLS relay at least half of the
# UDP relay's. All three devices run our daemon in namespaces on one bridge.
# Rounds repeat the whole sequence on a fresh lab; with BENCH_BASE (another build
# directory, say of the previous main) its daemons take every other turn, so both are
# measured under the same load. Medians over the rounds, min-max beside them.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 8), BENCH_ROUNDS (default 1),
# BENCH_BASE.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/relay_bench.XXXXXX)
SECS=${BENCH_SECONDS:-8}
ROUNDS=${BENCH_ROUNDS:-1}
BASE=
[ -n "${BENCH_BASE:-}" ] && BASE=$(cd "$BENCH_BASE" && pwd)
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/bench/relay_throughput/lab.sh"
lab_bench_needs iperf3 python3 nft
cleanup() { lab_down; rm -rf "$LAB_TMP"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

RESULTS=$LAB_TMP/results
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
iperf() {  # address, streams: Mbit/s received
  lab_in a iperf3 -c "$1" -t "$SECS" -P "$2" -J 2>/dev/null | python3 -c '
import json,sys
try: print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}
rtt() { lab_in a ping -q -c 40 -i 0.05 "$1" 2>/dev/null | awk -F/ '/^rtt/ {print $5}'; }
measure() {  # case label, path label, address
  iperf "$3" 1 >/dev/null  # warm-up
  {
    echo "$1 $2-r1 $(iperf "$3" 1)"
    echo "$1 $2-r4 $(iperf "$3" 4)"
    echo "$1 $2-rtt $(rtt "$3")"
  } >>"$RESULTS"
}
# One pass over the three paths with the daemons of a build.
run_case() {  # case label, build directory
  local c=$1
  relay_lab_udp "$2" || return 1
  measure "$c" relay "$(ov4 $VB)"
  relay_path_is relay || echo "# warning: the path left the relay during the run"
  relay_lab_tls || return 1
  measure "$c" tls "$(ov4 $VB)"
  relay_path_is relay || echo "# warning: the path left the TLS relay during the run"
  relay_lab_direct || return 1
  measure "$c" direct "$(ov4 $VB)"
}

: >"$RESULTS"
for round in $(seq "$ROUNDS"); do
  LAB_PREFIX=vqbr$(( $$ % 1000 ))$round
  # Each round in the other order, so neither build always goes first.
  cases=(ours)
  [ -n "$BASE" ] && { if [ $((round % 2)) = 1 ]; then cases=(ours base); else cases=(base ours); fi; }
  for c in "${cases[@]}"; do
    echo "# round $round of $ROUNDS: $c" >&2
    if [ "$c" = base ]; then run_case base "$BASE"; else run_case ours "$LAB_BUILD"; fi
    lab_down
  done
done

python3 - "$RESULTS" "$(nproc)" "$SECS" "$ROUNDS" "$LOAD0" "$(cut -d' ' -f1-3 /proc/loadavg)" "$BASE" <<'PY'
import statistics, sys
path, cores, secs, rounds, load0, load1, base = sys.argv[1:]
data = {}
for line in open(path):
    p = line.split()
    if len(p) != 3:
        continue
    try:
        data.setdefault((p[0], p[1]), []).append(float(p[2]))
    except ValueError:
        pass
def med(c, k):
    v = data.get((c, k))
    return statistics.median(v) if v else None
def cell(c, k, digits=0):
    v = data.get((c, k))
    if not v:
        return "-"
    f = lambda x: f"{x:.{digits}f}"
    return f(statistics.median(v)) if len(v) == 1 else f"{f(statistics.median(v))} ({f(min(v))}-{f(max(v))})"
def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "n/a"
print(f"relay_throughput ({cores} cores, {secs} s per run, {rounds} round(s), MTU 1280, three daemons "
      f"on one bridge; load average {load0} at the start, {load1} at the end)")
for c in ["ours", "base"]:
    if not any(k[0] == c for k in data):
        continue
    print(f"{c}{' (' + base + ')' if c == 'base' else ''}: median (min-max)")
    print(f"{'':22}{'UDP relay':>22}{'TLS relay':>22}{'direct':>22}{'relay/direct':>14}{'TLS/relay':>11}{'TLS/direct':>12}")
    for label, key, d in (("TCP 1 stream Mbit/s", "r1", 0), ("TCP 4 streams Mbit/s", "r4", 0),
                          ("ping RTT ms", "rtt", 3)):
        r, t, x = (med(c, f"{p}-{key}") for p in ("relay", "tls", "direct"))
        print(f"{label:22}{cell(c, 'relay-' + key, d):>22}{cell(c, 'tls-' + key, d):>22}"
              f"{cell(c, 'direct-' + key, d):>22}{ratio(r, x):>14}{ratio(t, r):>11}{ratio(t, x):>12}")
PY
