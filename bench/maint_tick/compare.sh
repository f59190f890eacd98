#!/usr/bin/env bash
# The maintenance tick bench of two builds (say the previous main and this branch) in
# alternating rounds, so that a busy moment of a shared machine does not fall on one
# alone; each round's figures are printed under its build's label, with the load.
# Usage: compare.sh base-build-dir new-build-dir [rounds (3)]. Run as root to include
# the network changes against a home router.
set -uo pipefail
BASE=$(cd "$1" && pwd)
NEW=$(cd "$2" && pwd)
ROUNDS=${3:-3}
for dir in "$BASE" "$NEW"; do
  [ -x "$dir/bench/maint_tick/bench_maint_tick" ] || { echo "no bench_maint_tick in $dir"; exit 1; }
done
for round in $(seq "$ROUNDS"); do
  for label in base new; do
    if [ "$label" = base ]; then dir=$BASE; else dir=$NEW; fi
    echo "=== round $round, $label ($dir), load $(cut -d' ' -f1-3 /proc/loadavg)"
    "$dir/bench/maint_tick/bench_maint_tick" set_peers | grep -E 'network change|longest wait'
    "$dir/bench/maint_tick/bench_maint_tick" tick |
      grep -E '^ +1000 |^heap|^1000 peers|^  mean|^  the change'
  done
done
