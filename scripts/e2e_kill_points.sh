#!/usr/bin/env bash
# Kills an end-to-end script at several points of its run and reports what it left: its
# namespaces (named after its pid, see tests/e2e/lib/common.sh) and any process it or
# its namespaces started that still runs.
#
#   scripts/e2e_kill_points.sh [build] SCRIPT SIGNALS DELAY...
#
# SIGNALS is TERM, INT, HUP or two of them joined by "+" (TERM+TERM: a second TERM
# KILL_GAP (0.5) seconds after the first, while the script cleans up). Each DELAY (seconds after the
# start) is one run. Prints one line a run: the delay, the last check the script had
# passed, what was left (then removed); then the sum.
set -uo pipefail

[ "$(id -u)" = 0 ] || { echo "the scripts need network namespaces: run as root"; exit 1; }
build=$1 script=$2 signals=$3
shift 3
SRC=${VQ_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
VQ_BUILD_DIR=$(cd "$build" && pwd) || exit 1
export VQ_SOURCE_DIR=$SRC VQ_BUILD_DIR
prefix=$(sed -n 's/^LAB_PREFIX=\([a-z]*\)\$.*/\1/p' "$script" | head -n 1)
[ -n "$prefix" ] || { echo "no LAB_PREFIX in $script"; exit 1; }
OUT=$(mktemp -d /tmp/kill_points.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# Pids of a process's descendants, and of everything in the namespaces of a prefix, each
# as "pid:start time" (a pid used again later is not the same process).
tree() {  # pid
  local c
  # shellcheck disable=SC2013 # pids, one word each
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do echo "$c"; tree "$c"; done
}
stamp() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }  # pid
snapshot() {  # pid, namespace prefix
  local p ns
  {
    tree "$1"
    for ns in $(ip netns list | awk '{print $1}' | grep "^$2"); do ip netns pids "$ns"; done
  } | sort -u | while read -r p; do echo "$p:$(stamp "$p")"; done
}

runs=0 leaks=0
for delay; do
  # As a terminal starts it: INT at its default (a background job of this shell would
  # ignore it).
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp("bash", ["bash", sys.argv[1]])' "$script" >"$OUT/run.out" 2>&1 &
  pid=$!
  ns_prefix=$prefix$((pid % 100000))
  : >"$OUT/seen"
  end=$(date +%s.%N | awk -v d="$delay" '{printf "%.3f", $1 + d}')
  # Everything it starts is noted until the signal.
  while awk -v e="$end" -v n="$(date +%s.%N)" 'BEGIN {exit !(n < e)}'; do
    snapshot "$pid" "$ns_prefix" >>"$OUT/seen"
    sleep 0.05
  done
  snapshot "$pid" "$ns_prefix" >>"$OUT/seen"
  first=${signals%%+*}
  kill -s "$first" "$pid" 2>/dev/null
  if [ "$first" != "$signals" ]; then sleep "${KILL_GAP:-0.5}"; kill -s "${signals#*+}" "$pid" 2>/dev/null; fi
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" 2>/dev/null
  sleep 0.5
  left_ns=$(ip netns list | awk '{print $1}' | grep "^$ns_prefix" | tr '\n' ' ')
  left_procs='' left_pids=()
  while read -r entry; do
    p=${entry%%:*}
    if [ -z "${entry#*:}" ] || [ "$(stamp "$p")" != "${entry#*:}" ]; then continue; fi
    # A zombie has ended (its parent reaps it).
    [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = Z ] && continue
    left_pids+=("$p")
    left_procs+="$p($(tr '\0' ' ' <"/proc/$p/cmdline" | cut -c1-60)) "
  done < <(sort -u "$OUT/seen")
  last=$(grep -E '^(ok|not ok) - ' "$OUT/run.out" | tail -n 1 | cut -c1-60)
  runs=$((runs + 1))
  if [ -n "$left_ns$left_procs" ]; then
    leaks=$((leaks + 1))
    echo "$signals at ${delay}s (after: ${last:-nothing}): left namespaces [$left_ns] processes [$left_procs]"
    # Removed here, so that the next run starts clean.
    for p in ${left_pids[@]+"${left_pids[@]}"}; do kill -9 "$p" 2>/dev/null; done
    for ns in $left_ns; do ip netns del "$ns"; done
  else
    echo "$signals at ${delay}s (after: ${last:-nothing}): nothing left"
  fi
done
echo "runs $runs, runs that left something $leaks"
