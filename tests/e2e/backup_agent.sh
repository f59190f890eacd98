#!/usr/bin/env bash
# Folder backup end to end: the per-user agent (corvane_vudavir --backup-agent) runs in
# namespace a as an unprivileged user beside the root daemon and backs the fixture of
# lib/backup_fixture.sh up to rclone's WebDAV server in namespace b, driven by vqctl:
#   - the first upload arrives whole (diff -r, the big file's sha256), status watching;
#   - a new file arrives once it has settled (5 s), the index query finds it, and knows
#     when it is gone; a link to a file outside the root never goes up;
#   - rclone gone: waiting_target and the "대상에 닿지 못함" error; back, "backup_now"
#     uploads the file, nothing twice (with VQ_LONG_TESTS=1 the 300 s rescan does it
#     without "backup_now");
#   - the agent killed in the middle of a shaped big upload: after a restart it knows
#     the index as it was and uploads exactly what is missing;
#   - the daemon refers callers to the agent, and refuses to back up once it is gone;
#   - vqctl sends nothing to a 17901 listener of another user;
#   - the first upload again against the core library's share server (mesh_core_serve).
# BACKUP_BIG_MB sets the big file's size (default 200).
set -uo pipefail
E2E_NAME=backup_agent
LAB_PREFIX=vqba$(( $$ % 10000 ))
. "$(dirname "$0")/lib/common.sh"
. "$SRC/tests/e2e/lib/backup_fixture.sh"

need_tools rclone setpriv sha256sum diff python3 tc
need_daemon
USER_ID=65534
OTHER_ID=65533

chmod 755 "$LAB_TMP"
BIN=$LAB_TMP/bin
HOME_DIR=$LAB_TMP/home
STATE="$HOME_DIR/Library/Application Support/com.corvane"
AGENT_LOG=$STATE/dax_backup_agent.log
mkdir -p "$BIN" "$HOME_DIR" "$LAB_TMP/dav" "$LAB_TMP/exp"
cp "$LAB_DAEMON" "$LAB_VQCTL" "$BIN/"
ROOT=$LAB_TMP/root
EXP=$LAB_TMP/exp/$(bf_remote_dir)
DAV=$LAB_TMP/dav
bf_make "$ROOT" "$EXP" "$LAB_TMP/outside" "${BACKUP_BIG_MB:-200}"
chmod -R a+rX "$ROOT" "$LAB_TMP/outside" "$BIN"
chown -R "$USER_ID:$USER_ID" "$HOME_DIR" "$ROOT"

check "namespaces" lab_up 73 || finish
# The overlay addresses live on the veth, which stands for the tunnel adapter here.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
# A backup target is a device's overlay address.
check "overlay addresses on the link" lab_overlay_link 73 || finish
lab_daemon_start a
DAEMON_DIR=$(lab_dir a)/daemon

as_user() { lab_in a setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups -- "$@"; }
# One request to the agent, as the user (the reply on stdout).
actl() { as_user "$BIN/vqctl" --port 17901 --timeout 30 "$1"; }
actl_quiet() { actl "$1" >/dev/null; }
agent_start() {
  lab_spawn a "$LAB_TMP/agent.err" setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups -- \
    env HOME="$HOME_DIR" CORVANE_DAEMON_DIR="$DAEMON_DIR" "$BIN/corvane_vudavir" --backup-agent
  AGENT_PID=$LAB_LAST_PID
  lab_wait 10 actl '{"cmd":"get_backup_status"}'
}
status() { actl '{"cmd":"get_backup_status"}'; }
field() { lab_json "$(status)" "$1"; }  # member of the status
phase_is() { [ "$(field phase)" = "$1" ]; }
agent_log_has() { grep -qF -- "$1" "$AGENT_LOG"; }
index_lines() { wc -l <"$STATE/backup_index.jsonl"; }
sum_of() { sha256sum "$1" | cut -d' ' -f1; }
remote() { echo "$DAV/$(bf_remote_dir)/$1"; }
config_request() {  # host
  bf_config "$LAB_TMP/config.json" "$1" "$ROOT"
  python3 -c 'import json,sys;print(json.dumps({"cmd":"set_backup_config","config":json.load(open(sys.argv[1]))},ensure_ascii=False))' \
    "$LAB_TMP/config.json"
}
dav_up() { lab_in a bash -c "exec 3<>/dev/tcp/$LAB_OV_B/9800" 2>/dev/null; }
rclone_start() {
  lab_spawn b "$LAB_TMP/rclone.log" env RCLONE_CONFIG=/nonexistent \
    rclone serve webdav "$DAV" --addr "$LAB_OV_B:9800"
  RCLONE_PID=$LAB_LAST_PID
  wait_for 20 dav_up
}

check "rclone serves WebDAV in b" rclone_start
check "the agent starts as uid $USER_ID" agent_start
check "the agent's start line" agent_log_has "backup: 시작 — 꺼짐 · 폴더 0개 · 색인 0건"

echo "# ${SECONDS}s"
# --- the daemon refers callers to the listening agent
ref=$(lab_ctl a '{"cmd":"get_backup_status"}')
check "the daemon refers to the agent" \
  test "$ref" = '{"ok":false,"error":"이 기기의 백업은 사용자 세션 에이전트가 맡는다(127.0.0.1:17901)"}'

echo "# ${SECONDS}s"
# --- first upload
expected=$(find "$EXP" -type f | wc -l)
# Uploads are plain HTTP: a target outside the overlay is refused, and so is a share
# that would leave its folder on the target.
refused=$(actl "$(config_request "$LAB_ADDR_B")")
check "a target outside the overlay is refused" test "$refused" = \
  "{\"ok\":false,\"error\":\"백업 대상 주소가 오버레이 밖에 있음: $LAB_ADDR_B (기기의 오버레이 주소 100.64.0.0/10 또는 fd2f:9c0a:71e4::/96만 가능)\"}"
refused=$(actl "$(BF_SHARE=../../escape config_request "$LAB_OV_B")")
check "a share of more than one segment is refused" python3 -c \
  "import json,sys; sys.exit(0 if json.loads(sys.argv[1])['error'].startswith('백업 공유 이름이 올바르지 않음: ../../escape') else 1)" "$refused"
check "nothing was saved" test ! -e "$STATE/backup_config.json"
check "set_backup_config" actl_quiet "$(config_request "$LAB_OV_B")"
all_up() { phase_is watching && [ "$(field uploaded)" = "$expected" ]; }
check "all $expected files uploaded, phase watching" wait_for 120 all_up
check "the server's tree equals the expected tree" diff -r "$LAB_TMP/exp" "$DAV"
check "the big file's sha256 matches" test "$(sum_of "$ROOT/$(bf_big)")" = "$(sum_of "$(remote "$(bf_big)")")"
check "root state ok" test "$(field root_states.0.state)" = ok
check "one root watched" test "$(field watching)/$(field roots)" = 1/1
check "the summary line" agent_log_has "backup: 올림 $expected/$expected · 실패 0 · 권한거부 0 (색인 $expected건)"

echo "# ${SECONDS}s"
# --- a new file, once it has settled
t0=$(date +%s.%N)
as_user sh -c "printf fresh >'$ROOT/fresh.txt'"
check "a new file arrives" wait_for 60 test -f "$(remote fresh.txt)"
t1=$(date +%s.%N)
delay=$(python3 -c "print(f'{$t1 - $t0:.1f}')")
echo "# the new file arrived ${delay} s after its write"
check "no earlier than 5 s after its write" python3 -c "import sys; sys.exit(0 if $t1 - $t0 >= 5 else 1)"
row_exists() { lab_json "$(actl '{"cmd":"query_backup_index","query":"FRESH","limit":400}')" rows.0.source_exists; }
q=$(actl '{"cmd":"query_backup_index","query":"FRESH","limit":400}')
check "the index query finds it" test "$(lab_json "$q" total)/$(lab_json "$q" rows.0.path)" = 1/fresh.txt
check "its source exists" test "$(row_exists)" = True
rm -f "$ROOT/fresh.txt"
check "and no longer once deleted" test "$(row_exists)" = False

echo "# ${SECONDS}s"
# --- a link to an outside file made while watching
as_user ln -s "$LAB_TMP/outside/secret.txt" "$ROOT/link2.txt"
as_user sh -c "printf marker >'$ROOT/marker.txt'"
check "a file written after the link arrives" wait_for 60 test -f "$(remote marker.txt)"
check "the link never goes up" test ! -e "$(remote link2.txt)"

echo "# ${SECONDS}s"
# --- the target goes away and comes back
lab_stop_pid "$RCLONE_PID"
before=$(index_lines)
as_user sh -c "printf late >'$ROOT/late.txt'"
check "no target: waiting_target" wait_for 60 phase_is waiting_target
check "no target: the error says so" python3 -c \
  "import sys; sys.exit(0 if sys.argv[1].startswith('대상에 닿지 못함: ') else 1)" "$(field last_error)"
check "rclone is back" rclone_start
if [ "${VQ_LONG_TESTS:-0}" = 1 ]; then
  check "the 300 s rescan uploads the file" wait_for 400 test -f "$(remote late.txt)"
else
  actl '{"cmd":"backup_now"}' >/dev/null
  check "backup_now after the back-off uploads the file" wait_for 90 test -f "$(remote late.txt)"
fi
check "the summary says 1/1" wait_for 20 agent_log_has "backup: 올림 1/1 · 실패 0 · 권한거부 0"
lines_are() { [ "$(index_lines)" -eq "$1" ]; }
check "nothing sent twice" wait_for 20 lines_are $((before + 1))

echo "# ${SECONDS}s"
# --- the agent killed in the middle of a big upload
DEV=${LAB_PREFIX}va
check "the veth is shaped to 80 Mbit/s" \
  lab_in a tc qdisc add dev "$DEV" root tbf rate 80mbit burst 256kb latency 400ms
indexed_before=$(field indexed)
as_user touch "$ROOT/$(bf_big)" "$ROOT/notes.txt" "$ROOT/Docs/2024/q1/report.txt"
current_is() { [ "$(field current)" = "$1" ]; }
check "the big file is being uploaded" wait_for 60 current_is "$(bf_big)"
kill -9 "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null
lab_forget_pid "$AGENT_PID"
lab_in a tc qdisc del dev "$DEV" root
indexed_at_kill=$(python3 -c '
import json,sys
keys=set()
for line in open(sys.argv[1], encoding="utf-8"):
    try: e=json.loads(line)
    except ValueError: continue
    keys.add((e["r"],e["p"],e["s"],e["m"]))
print(len(keys))' "$STATE/backup_index.jsonl")
missing=$((3 - (indexed_at_kill - indexed_before)))
echo "# killed with $((indexed_at_kill - indexed_before)) of the 3 changed files indexed"
check "the agent restarts" agent_start
check "its start line counts the index as it was" \
  agent_log_has "backup: 시작 — 켜짐 · 폴더 1개 · 색인 ${indexed_at_kill}건"
check "the next summary uploads exactly the $missing missing" wait_for 120 agent_log_has \
  "backup: 올림 $missing/$missing · 실패 0 · 권한거부 0 (색인 $((indexed_at_kill + missing))건)"
check "the big file's sha256 matches after the restart" \
  test "$(sum_of "$ROOT/$(bf_big)")" = "$(sum_of "$(remote "$(bf_big)")")"

echo "# ${SECONDS}s"
# --- the daemon without an agent
lab_stop_pid "$AGENT_PID"
refusal='{"ok":false,"error":"이 기기의 백업은 사용자 세션 에이전트가 맡는다(127.0.0.1:17901) — 에이전트가 실행 중이 아니다"}'
check "no agent: the daemon refuses set_backup_config" \
  test "$(lab_ctl a "$(config_request "$LAB_OV_B")")" = "$refusal"
check "no agent: and backup_now" test "$(lab_ctl a '{"cmd":"backup_now"}')" = "$refusal"
check "no agent: the refusal is logged" log_has a "backup: 사용자 세션 에이전트가 없어 백업 명령을 거절한다"
check "no agent: the daemon's status is off" \
  test "$(lab_json "$(lab_ctl a '{"cmd":"get_backup_status"}')" phase)" = off
check "the daemon wrote no backup file" \
  test ! -e "$DAEMON_DIR/backup_config.json" -a ! -e "$DAEMON_DIR/backup_index.jsonl"

echo "# ${SECONDS}s"
# --- vqctl and a 17901 listener of another user
FAKE=$LAB_TMP/fake
mkdir -p "$FAKE"
chown "$OTHER_ID:$OTHER_ID" "$FAKE"
# The system's python: the other user may not reach a per-user installation.
lab_spawn a "$FAKE/err" setpriv --reuid="$OTHER_ID" --regid="$OTHER_ID" --clear-groups -- \
  /usr/bin/python3 -c '
import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("127.0.0.1",17901)); s.listen(1)
open(sys.argv[1],"w").close()
c,_=s.accept(); n=0
while True:
    b=c.recv(65536)
    if not b: break
    n+=len(b)
open(sys.argv[1],"w").write(str(n))' "$FAKE/bytes"
FAKE_PID=$LAB_LAST_PID
wait_for 10 test -e "$FAKE/bytes"
out=$(as_user "$BIN/vqctl" --port 17901 '{"cmd":"get_backup_status"}' 2>&1)
check "vqctl refuses a listener of uid $OTHER_ID" \
  test "$out" = "vqctl: 127.0.0.1:17901 belongs to uid $OTHER_ID, not to this user"
received_nothing() { [ "$(cat "$FAKE/bytes")" = 0 ]; }
check "and sent it nothing" wait_for 10 received_nothing
lab_stop_pid "$FAKE_PID"

echo "# ${SECONDS}s"
# --- the first upload against the core library's share server
if [ -x "$LAB_CORE" ]; then
  B4=100.64.9.1; A4=100.64.9.2
  lab_in b ip addr add "$B4/24" dev "${LAB_PREFIX}vb"
  lab_in a ip addr add "$A4/24" dev "${LAB_PREFIX}va"
  SHARE_DIR=$LAB_TMP/core/$BF_SHARE
  mkdir -p "$SHARE_DIR"
  check "mesh_core_serve starts in b" lab_core_start b "$(lab_ns b)" "$LAB_TMP/core/app"
  lab_core_call b "vq_share_register {\"path\":\"$SHARE_DIR\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" >/dev/null
  # No guests: a is a device of the same account.
  lab_core_call b 'vq_talk_set_folder_acl {"guest_addrs":[],"addr_accounts":[],"acl":[],"files":[],"rooms":[]}' >/dev/null
  check "b serves $B4:9800" lab_wait 10 sh -c "ip netns exec $(lab_ns b) ss -Htln | grep -qF '$B4:9800'"
  rm -rf "$STATE"
  rm -f "$ROOT/marker.txt" "$ROOT/late.txt" "$ROOT/link2.txt"
  check "a fresh agent" agent_start
  check "set_backup_config towards mesh_core_serve" actl_quiet "$(config_request "$B4")"
  check "all $expected files uploaded" wait_for 120 all_up
  check "the share holds the expected tree" diff -r "$LAB_TMP/exp/$BF_SHARE" "$SHARE_DIR"
  check "the big file's sha256 matches there" \
    test "$(sum_of "$ROOT/$(bf_big)")" = "$(sum_of "$LAB_TMP/core/$(bf_remote_dir)/$(bf_big)")"
fi

e2e_on_failure() {
  echo "# agent log:"; sed 's/^/#   /' "$AGENT_LOG" 2>/dev/null | tail -30
  echo "# agent stderr:"; tail -5 "$LAB_TMP/agent.err" 2>/dev/null | sed 's/^/#   /'
  echo "# status: $(status 2>&1)"
}
finish
