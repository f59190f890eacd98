#!/usr/bin/env bash
# Upload speed to a real WebDAV server (rclone serve webdav in namespace b, the client in
# namespace a, a veth pair between them):
#   1. one 1 GB file: `vqbackup push` against `curl -T` of the same file;
#   2. 2,000 files of 64 KB in 20 folders: `vqbackup push` against one curl process over
#      one connection (a -K list with a MKCOL per folder and a PUT per file), with
#      `rclone copy` printed beside.
# Each run writes into a new folder of the share (rclone caches its listings). Prints
# MB/s and files/s and the ratios ours / curl (target at least 0.8). Root.
# Usage: run.sh [build-dir]. Env: BENCH_BIG_MB (default 1024), BENCH_SMALL_FILES (2000).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/backup_upload_bench.XXXXXX)
LAB_PREFIX=vqbb$(( $$ % 10000 ))
BIG_MB=${BENCH_BIG_MB:-1024}
SMALL=${BENCH_SMALL_FILES:-2000}
. "$SRC/scripts/mesh_lab.sh"
VQB=$LAB_BUILD/client/helper/vqbackup
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)"; exit 1; }
for tool in rclone curl python3; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$VQB" ] || { echo "vqbackup not built in $LAB_BUILD"; exit 1; }
trap 'lab_down; rm -rf "$LAB_TMP"' EXIT
trap 'exit 1' INT TERM

lab_up 72 || exit 1
DAV=$LAB_TMP/dav
mkdir -p "$DAV"
export RCLONE_CONFIG=$LAB_TMP/rclone.conf
lab_spawn b "$LAB_TMP/rclone.log" rclone serve webdav "$DAV" --addr "$LAB_ADDR_B:9800"
lab_wait 20 lab_in a bash -c "exec 3<>/dev/tcp/$LAB_ADDR_B/9800" || { echo "no WebDAV server"; exit 1; }
URL=http://$LAB_ADDR_B:9800

# Seconds one command takes.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >>"$LAB_TMP/cmd.log" 2>&1 || echo "# failed: $*" >&2
  t1=$(date +%s.%N)
  awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}'
}
# vqbackup push of one folder into share SHARE with a fresh state directory.
push_time() {  # folder, share
  local cfg=$LAB_TMP/$2.json
  cat >"$cfg" <<JSON
{"enabled":true,"target_host":"$LAB_ADDR_B","target_share":"$2","target_label":"b",
 "my_device":"a","roots":[{"id":"r","name":"r","path":"$1"}]}
JSON
  timed lab_in a "$VQB" push "$cfg" "$LAB_TMP/state-$2" --no-limit
}
div() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
ratio() { div "$1" "$2"; }

# --- one big file
mkdir -p "$LAB_TMP/big"
head -c "$((BIG_MB * 1024 * 1024))" /dev/urandom >"$LAB_TMP/big/big.bin"
t_ours=$(push_time "$LAB_TMP/big" big1)
lab_in a curl -s -o /dev/null -X MKCOL "$URL/big2"
t_curl=$(timed lab_in a curl -sS -f -o /dev/null -T "$LAB_TMP/big/big.bin" "$URL/big2/big.bin")
cmp -s "$LAB_TMP/big/big.bin" "$DAV/big1/a/r/big.bin" || echo "# our upload differs from the source"
mbs_ours=$(div "$BIG_MB" "$t_ours")
mbs_curl=$(div "$BIG_MB" "$t_curl")
rm -f "$LAB_TMP/big/big.bin" "$DAV/big1/a/r/big.bin" "$DAV/big2/big.bin"

# --- many small files
python3 - "$LAB_TMP/small" "$SMALL" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"d{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as fh:
        fh.write(os.urandom(64 * 1024))
PY
s_ours=$(push_time "$LAB_TMP/small" small1)
{
  echo "url = \"$URL/small2\""; echo 'request = "MKCOL"'; echo 'output = "/dev/null"'
  for d in "$LAB_TMP"/small/d*; do
    echo next; echo "url = \"$URL/small2/$(basename "$d")\""; echo 'request = "MKCOL"'
    echo 'output = "/dev/null"'
    for f in "$d"/*; do
      echo next; echo "url = \"$URL/small2/$(basename "$d")/$(basename "$f")\""
      echo "upload-file = \"$f\""; echo 'output = "/dev/null"'
    done
  done
} >"$LAB_TMP/curl.cfg"
s_curl=$(timed lab_in a curl -sS -K "$LAB_TMP/curl.cfg")
s_rclone=$(timed lab_in a rclone copy "$LAB_TMP/small" :webdav:small3 --webdav-url "$URL")
count() { find "$DAV/$1" -type f | wc -l; }
fps() { div "$SMALL" "$1"; }

echo "backup upload to rclone serve webdav over a veth pair"
printf '1 file of %d MB:        ours %.0f MB/s   curl -T %.0f MB/s   ratio ours/curl %.2f (target >= 0.8)\n' \
  "$BIG_MB" "$mbs_ours" "$mbs_curl" "$(ratio "$mbs_ours" "$mbs_curl")"
printf '%d files of 64 KB:   ours %.0f files/s   curl -K %.0f files/s   ratio ours/curl %.2f (target >= 0.8)   rclone copy %.0f files/s\n' \
  "$SMALL" "$(fps "$s_ours")" "$(fps "$s_curl")" "$(ratio "$(fps "$s_ours")" "$(fps "$s_curl")")" \
  "$(fps "$s_rclone")"
echo "files stored: ours $(count small1), curl $(count small2), rclone $(count small3)"
