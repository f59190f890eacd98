#!/usr/bin/env bash
# Folder scan speed: `vqbackup scan --no-limit` over 100,000 small files in 1,000 folders
# against `find TREE -type f -printf '%s %T@ %p\n'` on the same warm tree, runs
# alternating; then again with every file in the index (the scan then collects nothing
# but still looks each file up). Prints the medians and the ratio ours / find (target
# at most 1.5).
# Usage: run.sh [build-dir]. Env: BENCH_RUNS (default 7), BENCH_FILES (default 100000).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
VQB=$BUILD/client/helper/vqbackup
RUNS=${BENCH_RUNS:-7}
FILES=${BENCH_FILES:-100000}
[ -x "$VQB" ] || { echo "vqbackup not built in $BUILD"; exit 1; }
TMP=$(mktemp -d /tmp/backup_scan_bench.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
TREE=$TMP/tree

python3 - "$TREE" "$FILES" "$TMP/index.jsonl" <<'PY'
import os, sys
tree, files, index = sys.argv[1], int(sys.argv[2]), sys.argv[3]
folders = 1000
per = files // folders
with open(index, "w") as idx:
    for d in range(folders):
        rel_dir = f"g{d // 100:02d}/d{d % 100:03d}"
        os.makedirs(os.path.join(tree, rel_dir))
        for f in range(per):
            rel = f"{rel_dir}/file{f:03d}.txt"
            p = os.path.join(tree, rel)
            with open(p, "w") as fh:
                fh.write(f"content of {rel}\n")
            st = os.stat(p)
            idx.write('{"r":"bench","p":"%s","s":%d,"m":%d,"u":0,"d":"bench"}\n'
                      % (rel, st.st_size, st.st_mtime_ns // 1_000_000))
PY

# Seconds one command takes, output discarded.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}'
}
div() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

check_counts() {  # expected collected, scan args...
  local want=$1; shift
  local got
  got=$("$VQB" scan "$TREE" --no-limit "$@" | awk '/^collected/ {print $2}')
  [ "$got" = "$want" ] || { echo "scan collected $got files, expected $want"; exit 1; }
}

measure() {  # label, scan args...
  local label=$1; shift
  local ours=() theirs=() m_ours m_find
  for _ in $(seq "$RUNS"); do
    ours+=("$(timed "$VQB" scan "$TREE" --no-limit "$@")")
    theirs+=("$(timed find "$TREE" -type f -printf '%s %T@ %p\n')")
  done
  m_ours=$(printf '%s\n' "${ours[@]}" | median)
  m_find=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-26s ours %.3f s   find %.3f s   ratio ours/find %.2f (target <= 1.5)\n' \
    "$label" "$m_ours" "$m_find" "$(div "$m_ours" "$m_find")"
}

check_counts "$FILES"
check_counts 0 --index "$TMP/index.jsonl" --id bench
# Warm the caches once before measuring.
"$VQB" scan "$TREE" --no-limit >/dev/null
find "$TREE" -type f >/dev/null
echo "backup scan: $FILES files in 1000 folders, median of $RUNS warm runs each"
measure "nothing indexed" 
measure "every file indexed" --index "$TMP/index.jsonl" --id bench
