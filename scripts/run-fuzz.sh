#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time; fails on the first crash.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
status=0
for t in $(find "$build" -maxdepth 4 -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  echo "== $name for ${seconds}s"
  if "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      >"$corpus.log" 2>&1; then
    tail -n 1 "$corpus.log"
  else
    echo "FAILED: $name"; tail -n 40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
