#!/usr/bin/env bash
# Upload speed to a real WebDAV server (rclone serve webdav in namespace b, the client in
# namespace a, a veth pair between them):
#   1. one 1 GB file: `vqbackup push` against `curl -T` of the same file;
#   2. 2,000 files of 64 KB in 20 folders: `vqbackup push` against one curl process over
#      one connection (a -K list with a MKCOL per folder and a PUT per file), and the same
#      list without "Expect: 100-continue" (as we send none; curl then sends head and
#      body apart, which the server answers more slowly), with one `rclone copy` beside.
# Ours and curl run alternately, each round in the other order, every run into a new
# folder of the share (rclone caches its listings); the medians give MB/s and files/s
# and the ratios ours / curl (targets: the big file at least 1.0, the small files at least
# 0.9). Root.
# Usage: run.sh [build-dir]. Env: BENCH_ROUNDS (3), BENCH_BIG_MB (1024),
# BENCH_SMALL_FILES (2000), BENCH_BASE (another build directory, say of the previous
# main: its vqbackup takes its turns in the same rounds, as "base").
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/backup_upload_bench.XXXXXX)
LAB_PREFIX=vqbb$(( $$ % 10000 ))
ROUNDS=${BENCH_ROUNDS:-3}
BIG_MB=${BENCH_BIG_MB:-1024}
SMALL=${BENCH_SMALL_FILES:-2000}
. "$SRC/scripts/mesh_lab.sh"
VQB=$LAB_BUILD/client/helper/vqbackup
lab_bench_needs rclone curl python3
[ -x "$VQB" ] || { echo "vqbackup not built in $LAB_BUILD"; exit 1; }
BASE_VQB=
if [ -n "${BENCH_BASE:-}" ]; then
  BASE_VQB=$(cd "$BENCH_BASE" && pwd)/client/helper/vqbackup
  [ -x "$BASE_VQB" ] || { echo "vqbackup not built in $BENCH_BASE"; exit 1; }
fi
trap 'lab_down; rm -rf "$LAB_TMP"' EXIT
trap 'exit 1' INT TERM

LOAD0=$(cut -d" " -f1-3 /proc/loadavg)
lab_up 72 || exit 1
# A backup target is a device's overlay address; curl goes the same way.
lab_overlay_link 72 || exit 1
DAV=$LAB_TMP/dav
mkdir -p "$DAV"
export RCLONE_CONFIG=$LAB_TMP/rclone.conf
lab_spawn b "$LAB_TMP/rclone.log" rclone serve webdav "$DAV" --addr "$LAB_OV_B:9800"
lab_wait 20 lab_in a bash -c "exec 3<>/dev/tcp/$LAB_OV_B/9800" || { echo "no WebDAV server"; exit 1; }
URL=http://$LAB_OV_B:9800
RUN=0

div() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
# Sets T to the seconds one command takes; a failure is reported and counts as a very
# slow run. The runners below set T and LAST (the folder their files went to) and run in
# this shell, never in a subshell, so that RUN keeps counting.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  if ! "$@" >>"$LAB_TMP/cmd.log" 2>&1; then
    echo "# failed: $*" >&2
    T=1e9
    return
  fi
  t1=$(date +%s.%N)
  T=$(awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}')
}

ours() {  # folder to back up; the files land under share o<run>
  push_with "$VQB" "$1"
}
base() { push_with "$BASE_VQB" "$1"; }
push_with() {  # vqbackup, folder to back up
  local vqb=$1
  shift
  RUN=$((RUN + 1))
  local share=o$RUN
  cat >"$LAB_TMP/$share.json" <<JSON
{"enabled":true,"target_host":"$LAB_OV_B","target_share":"$share","target_label":"b",
 "my_device":"a","roots":[{"id":"r","name":"r","path":"$1"}]}
JSON
  LAST=$DAV/$share/a/r
  timed lab_in a "$vqb" push "$LAB_TMP/$share.json" "$LAB_TMP/state-$share" --no-limit
}
curl_big() {  # file
  RUN=$((RUN + 1))
  lab_in a curl -s -o /dev/null -X MKCOL "$URL/c$RUN"
  LAST=$DAV/c$RUN
  timed lab_in a curl -sS -f -o /dev/null -T "$1" "$URL/c$RUN/big.bin"
}
curl_small() {  # folder of folders
  RUN=$((RUN + 1))
  local cfg=$LAB_TMP/curl-$RUN.cfg
  python3 - "$1" "$URL/c$RUN" "${CURL_NO_EXPECT:-}" >"$cfg" <<'PY'
import os, sys
root, base, plain = sys.argv[1], sys.argv[2], sys.argv[3]
out = [f'url = "{base}"', 'request = "MKCOL"', 'output = "/dev/null"']
for d in sorted(os.listdir(root)):
    out += ["next", f'url = "{base}/{d}"', 'request = "MKCOL"', 'output = "/dev/null"']
    for f in sorted(os.listdir(os.path.join(root, d))):
        out += ["next", f'url = "{base}/{d}/{f}"',
                f'upload-file = "{os.path.join(root, d, f)}"', 'output = "/dev/null"']
        if plain:
            out.append('header = "Expect:"')
print("\n".join(out))
PY
  LAST=$DAV/c$RUN
  timed lab_in a curl -sS -K "$cfg"
}
# curl with the request headers we send: no "Expect: 100-continue".
curl_small_plain() { CURL_NO_EXPECT=1 curl_small "$1"; }
# Rounds of the given runners (each "runner argument"), the order rotated every round,
# each run's files removed after it; sets M[i] to the median seconds of runner i.
compare() {  # "runner argument"...
  local n=$# r i k runner arg
  local -a specs=("$@") times
  for r in $(seq "$ROUNDS"); do
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + r) % n))
      read -r runner arg <<<"${specs[$i]}"
      "$runner" "$arg"
      times[i]="${times[i]:-} $T"
      rm -rf "$LAST"
    done
  done
  M=()
  for i in $(seq 0 $((n - 1))); do
    # shellcheck disable=SC2086 # the times are separated by blanks on purpose
    M[i]=$(printf '%s\n' ${times[i]} | median)
  done
}

# --- one big file
mkdir -p "$LAB_TMP/big"
head -c "$((BIG_MB * 1024 * 1024))" /dev/urandom >"$LAB_TMP/big/big.bin"
ours "$LAB_TMP/big"  # warm-up, and a check of what arrives
cmp -s "$LAB_TMP/big/big.bin" "$LAST/big.bin" || echo "# our upload differs from the source"
rm -rf "$LAST"
if [ -n "$BASE_VQB" ]; then
  compare "ours $LAB_TMP/big" "curl_big $LAB_TMP/big/big.bin" "base $LAB_TMP/big"
  big_base=${M[2]}
else
  compare "ours $LAB_TMP/big" "curl_big $LAB_TMP/big/big.bin"
fi
big_ours=${M[0]}; big_curl=${M[1]}
rm -f "$LAB_TMP/big/big.bin"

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
if [ -n "$BASE_VQB" ]; then
  compare "ours $LAB_TMP/small" "curl_small $LAB_TMP/small" "curl_small_plain $LAB_TMP/small" \
    "base $LAB_TMP/small"
  s_base=${M[3]}
else
  compare "ours $LAB_TMP/small" "curl_small $LAB_TMP/small" "curl_small_plain $LAB_TMP/small"
fi
s_ours=${M[0]}; s_curl=${M[1]}; s_plain=${M[2]}
timed lab_in a rclone copy "$LAB_TMP/small" :webdav:rclone --webdav-url "$URL"
s_rclone=$T
stored_rclone=$(find "$DAV/rclone" -type f | wc -l)

mbs_ours=$(div "$BIG_MB" "$big_ours"); mbs_curl=$(div "$BIG_MB" "$big_curl")
fps_ours=$(div "$SMALL" "$s_ours"); fps_curl=$(div "$SMALL" "$s_curl")
fps_plain=$(div "$SMALL" "$s_plain")
echo "backup upload to rclone serve webdav over a veth pair, medians of $ROUNDS alternating rounds"
printf '1 file of %d MB:      ours %.0f MB/s   curl -T %.0f MB/s   ratio ours/curl %.2f (target >= 1.0)\n' \
  "$BIG_MB" "$mbs_ours" "$mbs_curl" "$(div "$mbs_ours" "$mbs_curl")"
printf '%d files of 64 KB: ours %.0f files/s   curl -K %.0f files/s   ratio ours/curl %.2f (target >= 0.9)\n' \
  "$SMALL" "$fps_ours" "$fps_curl" "$(div "$fps_ours" "$fps_curl")"
printf '                      curl -K without Expect (our headers) %.0f files/s, ratio ours/that %.2f\n' \
  "$fps_plain" "$(div "$fps_ours" "$fps_plain")"
printf '                      rclone copy %.0f files/s (%d files stored)\n' \
  "$(div "$SMALL" "$s_rclone")" "$stored_rclone"
if [ -n "$BASE_VQB" ]; then
  printf 'base (%s): 1 file %.0f MB/s, ratio base/curl %.2f; small files %.0f files/s, ratio base/curl %.2f\n' \
    "$BENCH_BASE" "$(div "$BIG_MB" "$big_base")" "$(div "$big_curl" "$big_base")" \
    "$(div "$SMALL" "$s_base")" "$(div "$s_curl" "$s_base")"
fi
echo "load average at the start: $LOAD0, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
