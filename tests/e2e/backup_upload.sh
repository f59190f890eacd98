#!/usr/bin/env bash
# Folder backup to a real WebDAV server: rclone serves a directory in namespace b,
# vqbackup pushes the fixture of lib/backup_fixture.sh from namespace a as an
# unprivileged user, and the server's directory must then hold exactly the expected tree.
set -uo pipefail
E2E_NAME=backup_upload
LAB_PREFIX=vqbu$(( $$ % 10000 ))
. "$(dirname "$0")/lib/common.sh"
. "$SRC/tests/e2e/lib/backup_fixture.sh"

[ "$(id -u)" = 0 ] || { notok "run as root"; finish; }
need_tools rclone setpriv sha256sum diff
[ -x "$LAB_BUILD/client/helper/vqbackup" ] || { notok "vqbackup not built"; finish; }

# Everything the unprivileged user touches lives in a directory it can reach.
chmod 755 "$LAB_TMP"
mkdir -p "$LAB_TMP/bin" "$LAB_TMP/state" "$LAB_TMP/dav" "$LAB_TMP/exp"
cp "$LAB_BUILD/client/helper/vqbackup" "$LAB_TMP/bin/"
ROOT=$LAB_TMP/root
EXP=$LAB_TMP/exp/$(bf_remote_dir)
DAV=$LAB_TMP/dav
CFG=$LAB_TMP/config.json
OUT=$LAB_TMP/push.out
bf_make "$ROOT" "$EXP" "$LAB_TMP/outside" "${BACKUP_BIG_MB:-200}"
chmod -R a+rX "$ROOT" "$LAB_TMP/outside" "$LAB_TMP/bin"
chown 65534:65534 "$LAB_TMP/state"

lab_up 71 || { notok "namespaces"; finish; }
# A backup target is a device's overlay address.
lab_overlay_link 71 || { notok "overlay addresses"; finish; }
bf_config "$CFG" "$LAB_OV_B" "$ROOT"
chmod 644 "$CFG"

dav_up() { lab_in a bash -c "exec 3<>/dev/tcp/$LAB_OV_B/9800" 2>/dev/null; }
lab_spawn b "$LAB_TMP/rclone.log" env RCLONE_CONFIG="$LAB_TMP/rclone.conf" \
  rclone serve webdav "$DAV" --addr "$LAB_OV_B:9800"
RCLONE_PID=$LAB_LAST_PID
check "rclone serves WebDAV in b" wait_for 20 dav_up

push() {  # runs vqbackup push as uid 65534 in a; output in $OUT
  lab_in a setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    "$LAB_TMP/bin/vqbackup" push "$CFG" "$LAB_TMP/state" >"$OUT" 2>&1
}
out_has() { grep -qF -- "$1" "$OUT"; }
uploaded_lines() { grep -c '^uploaded: ' "$OUT"; }

expected_count=$(find "$EXP" -type f | wc -l)
push
check "first push uploads the $expected_count expected files" \
  out_has "summary: uploaded $expected_count, failed 0, denied 0"
check "server tree equals the expected tree (NFC names, nothing excluded)" \
  diff -r "$LAB_TMP/exp" "$DAV"
big_sum() { sha256sum "$1" | cut -d' ' -f1; }
check "the big file's sha256 matches" \
  test "$(big_sum "$ROOT/$(bf_big)")" = "$(big_sum "$DAV/$(bf_remote_dir)/$(bf_big)")"
check "the index holds one line per upload" \
  test "$(wc -l <"$LAB_TMP/state/backup_index.jsonl")" -eq "$expected_count"

push
check "second push uploads nothing" out_has "summary: uploaded 0, failed 0, denied 0"

touch -d '2001-02-03 04:05:06' "$ROOT/Docs/2024/q1/report.txt"
push
check "a touched file is the only one uploaded" \
  test "$(uploaded_lines)" = 1 -a "$(grep '^uploaded: ' "$OUT")" = "uploaded: Docs/2024/q1/report.txt"

printf 'locked' >"$ROOT/locked.txt"
chmod 000 "$ROOT/locked.txt"
mkdir -p "$ROOT/closed"
printf 'inside' >"$ROOT/closed/inner.txt"
chmod 000 "$ROOT/closed"
push
check "an unreadable file is refused with the permission text" out_has \
  "failed: locked.txt: 권한 거부 — 이 폴더의 파일 접근 허용이 필요함: Permission denied (os error 13)"
check "a closed folder is reported" \
  out_has "[$BF_ROOT_NAME] 권한 거부 — 하위 폴더 1곳을 건너뛰었습니다: $ROOT/closed"
chmod 644 "$ROOT/locked.txt"
chmod 755 "$ROOT/closed"

lab_stop_pid "$RCLONE_PID"
push
check "no server: the transfer fails and stops" \
  out_has "전송 실패: Connection refused (os error 111)"
check "no server: the summary says the target is unreachable" out_has ", target unreachable"

e2e_on_failure() { echo "# last push:"; sed 's/^/#   /' "$OUT" | tail -20; }
finish
