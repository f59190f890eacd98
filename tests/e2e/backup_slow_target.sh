#!/usr/bin/env bash
# Folder backup to slow targets: the per-user agent runs in namespace a and backs up one
# large file to a target in namespace b.
#   - a target that answers MKCOL a byte every 2 s, then one that answers PUT so: each
#     request ends with the reason in last_error within two minutes of its answer's start;
#   - a real WebDAV server (rclone) behind tc at a rate where the file needs about
#     twice five minutes: it arrives whole (size and sha256), last_error empty.
# BACKUP_SLOW_MB sets the file's size (default 36), BACKUP_SLOW_KBIT the link's rate
# (default 500). The script mostly sleeps: it looks at the agent every few seconds.
set -uo pipefail
E2E_NAME=backup_slow_target
LAB_PREFIX=vqbs$(( $$ % 10000 ))
. "$(dirname "$0")/lib/common.sh"
. "$SRC/tests/e2e/lib/backup_fixture.sh"

need_tools rclone setpriv sha256sum python3 tc
need_daemon
USER_ID=65534
SIZE_MB=${BACKUP_SLOW_MB:-36}
RATE_KBIT=${BACKUP_SLOW_KBIT:-500}

chmod 755 "$LAB_TMP"
BIN=$LAB_TMP/bin
HOME_DIR=$LAB_TMP/home
STATE="$HOME_DIR/Library/Application Support/com.corvane"
AGENT_LOG=$STATE/dax_backup_agent.log
ROOT=$LAB_TMP/root
DAV=$LAB_TMP/dav
MODE=$LAB_TMP/trickle.mode
TRICKLE_LOG=$LAB_TMP/trickle.log
mkdir -p "$BIN" "$HOME_DIR" "$ROOT" "$DAV" "$LAB_TMP/daemon"
cp "$LAB_DAEMON" "$LAB_VQCTL" "$SRC/tests/e2e/lib/trickle_dav.py" "$BIN/"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$ROOT/big.bin"
chmod -R a+rX "$ROOT" "$BIN"
chown -R "$USER_ID:$USER_ID" "$HOME_DIR" "$ROOT"
: >"$MODE"
: >"$TRICKLE_LOG"
chmod 666 "$MODE" "$TRICKLE_LOG"

check "namespaces" lab_up 74 || finish
# A backup target is a device's overlay address.
check "overlay addresses on the link" lab_overlay_link 74 || finish

as_user() { lab_in a setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups -- "$@"; }
actl() { as_user "$BIN/vqctl" --port 17901 --timeout 30 "$1"; }
actl_quiet() { actl "$1" >/dev/null; }
status() { actl '{"cmd":"get_backup_status"}'; }
field() { lab_json "$(status)" "$1"; }
agent_start() {
  lab_spawn a "$LAB_TMP/agent.err" setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups -- \
    env HOME="$HOME_DIR" CORVANE_DAEMON_DIR="$LAB_TMP/daemon" "$BIN/corvane_vudavir" --backup-agent
  AGENT_PID=$LAB_LAST_PID
  lab_wait 10 actl '{"cmd":"get_backup_status"}'
}
config_request() {
  bf_config "$LAB_TMP/config.json" "$LAB_OV_B" "$ROOT"
  python3 -c 'import json,sys;print(json.dumps({"cmd":"set_backup_config","config":json.load(open(sys.argv[1]))},ensure_ascii=False))' \
    "$LAB_TMP/config.json"
}
dav_up() { lab_in a bash -c "exec 3<>/dev/tcp/$LAB_OV_B/9800" 2>/dev/null; }
sum_of() { sha256sum "$1" | cut -d' ' -f1; }
REMOTE=$DAV/$(bf_remote_dir)/big.bin

# Looks every INTERVAL seconds, up to SECONDS, without loading the machine meanwhile.
wait_slowly() {  # seconds, interval, command...
  local limit=$1 every=$2 start=$SECONDS
  shift 2
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep "$every"
  done
  return 1
}
error_has() { grep -qF -- "$1" <<<"$(field last_error)"; }
# Seconds from the trickled answer's start (the target's log) to now, and to the end of
# the agent's pass (its summary line, to the second).
since_answer() {  # method
  python3 -c '
import re,sys,time
t=[float(l.split()[2]) for l in open(sys.argv[1]) if l.startswith(sys.argv[2]+" ")][-1]
ends=[int(m.group(1)) for m in re.finditer(r"^\[(\d+)\] backup: 올림 ", open(sys.argv[3], encoding="utf-8").read(), re.M)]
print("%.0f %d" % (time.time()-t, ends[-1]-int(t) if ends else -1))' "$TRICKLE_LOG" "$1" "$AGENT_LOG"
}
# The target trickles METHOD's answer: the request ends with REASON in last_error (after
# "대상에 닿지 못함: "), within two minutes of the answer's start.
trickled() {  # method, reason, seconds to wait
  local took agent
  check "a trickled $1 ends with the reason in last_error" \
    wait_slowly "$3" 1 error_has "대상에 닿지 못함: $2" || return 1
  read -r took agent <<<"$(since_answer "$1")"
  echo "# the trickled $1 was given up ${agent} s after its answer began (seen here after ${took} s): $(field last_error)"
  check "within two minutes of its answer's start" test "$took" -le 120
}

check "the agent starts as uid $USER_ID" agent_start
lab_spawn b "$LAB_TMP/trickle.err" python3 "$BIN/trickle_dav.py" "$LAB_OV_B" 9800 "$MODE" "$TRICKLE_LOG"
TRICKLE_PID=$LAB_LAST_PID
check "the trickling target listens in b" wait_for 20 dav_up

echo "# ${SECONDS}s"
# --- MKCOL's status line a byte every 2 s
echo MKCOL >"$MODE"
check "set_backup_config" actl_quiet "$(config_request)"
trickled MKCOL "MKCOL 응답 줄이 요청 뒤 20초 안에 다 오지 않음 — 받은 것 " 180
check "the engine waits for the target" test "$(field phase)" = waiting_target

echo "# ${SECONDS}s"
# --- PUT's answer a byte every 2 s, after its whole body
echo PUT >"$MODE"
actl '{"cmd":"backup_now"}' >/dev/null
trickled PUT "PUT 응답 머리가 본문을 다 보낸 뒤 60초 안에 다 오지 않음 — 받은 것 " 240
check "nothing counted as uploaded" test "$(field uploaded)" = 0
lab_stop_pid "$TRICKLE_PID"

echo "# ${SECONDS}s"
# --- an honest target on a slow link, backed up to by an agent started afresh: a new
# uploader, which asks this server for the folders too, and an empty index
lab_stop_pid "$AGENT_PID"
rm -f "$STATE/backup_index.jsonl"
lab_spawn b "$LAB_TMP/rclone.log" env RCLONE_CONFIG=/nonexistent \
  rclone serve webdav "$DAV" --addr "$LAB_OV_B:9800"
check "rclone serves WebDAV in b" wait_for 20 dav_up
DEV=${LAB_PREFIX}va
check "the link towards b is shaped to $RATE_KBIT kbit/s" \
  lab_in a tc qdisc add dev "$DEV" root tbf rate "${RATE_KBIT}kbit" burst 32kb latency 400ms
# What the file needs at that rate, and the wait: twice that.
needs=$((SIZE_MB * 1024 * 1024 * 8 / (RATE_KBIT * 1000)))
echo "# ${SIZE_MB} MiB at ${RATE_KBIT} kbit/s needs at least ${needs} s"
check "the agent starts again" agent_start
current_is() { [ "$(field current)" = "$1" ]; }
check "the big file is being uploaded" wait_slowly 120 1 current_is big.bin
t0=$SECONDS
uploaded() { grep -qF '"uploaded":1,' <<<"$(status)"; }
check "the big file arrives over the slow link" wait_slowly $((needs * 2)) 5 uploaded
took=$((SECONDS - t0))
echo "# the upload took ${took} s (the old limit for a whole PUT: 300 s)"
check "it needed more than the old limit" test "$took" -gt 300
check "last_error is empty" test -z "$(field last_error)"
check "phase watching" test "$(field phase)" = watching
check "its size matches" test "$(stat -c %s "$REMOTE" 2>/dev/null)" = "$((SIZE_MB * 1024 * 1024))"
check "its sha256 matches" test "$(sum_of "$ROOT/big.bin")" = "$(sum_of "$REMOTE")"
# A PUT cut short would have ended its pass ("올림 0/1") and been sent again: the agent's
# upload passes since its start.
passes=$(awk '/backup agent starting/ { n = 0 } /backup: 올림 / { p[n++] = $0 }
  END { for (i = 0; i < n; i++) print p[i] }' "$AGENT_LOG")
echo "# the agent's passes since its start: ${passes}"
check "one pass, its one PUT never cut" \
  test "$(grep -c . <<<"$passes")/$(grep -c 'backup: 올림 1/1 · 실패 0 · 권한거부 0' <<<"$passes")" = 1/1

e2e_on_failure() {
  echo "# agent log:"; sed 's/^/#   /' "$AGENT_LOG" 2>/dev/null | tail -30
  echo "# agent stderr:"; tail -5 "$LAB_TMP/agent.err" 2>/dev/null | sed 's/^/#   /'
  echo "# target's log:"; sed 's/^/#   /' "$TRICKLE_LOG" | tail -10
  echo "# status: $(status 2>&1)"
}
finish
