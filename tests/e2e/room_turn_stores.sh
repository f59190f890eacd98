#!/usr/bin/env bash
# A room's turn routes act on the store that was chosen for the caller. A's host (a) has
# the stand-in engine as `claude` in its HOME; A's second device (b) asks in a room of
# A's own; a device of account B (c) holds only A's AI engine right and is in none of A's
# rooms, so its requests are answered by B's member store on A. C's /regen, /stop and
# /delete with the id of A's room re-run nothing, leave A's running turn to its answer,
# tell A's room channel nothing, and answer byte for byte as for an id nobody holds;
# b's /stop still cuts A's turn. A copy C sends under the id of A's room is not taken (409
# "room lives in the host store") and b still reads A's room. A room C brings back with
# /restore names no folder: its turn works in a folder made under B's member folder (the
# stand-in records where).
set -uo pipefail

E2E_NAME=room_turn_stores
LAB_PREFIX=vqk$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/rooms_lab.sh"
. "$(dirname "$0")/lib/ai_lab.sh"
e2e_on_failure() {
  rooms_lab_dump 10 25 25
  echo "# stand-in calls on a:"
  sed 's/^/#   /' "$LAB_TMP/a/fake_ai.jsonl" 2>/dev/null | cut -c1-300 | tail -n 5
}

need_built "$FAKE_AI"
rooms_lab_start 96 97

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
GUEST=$(lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}')
GACC=$(json "$GUEST" account_id); GUSER=$(json "$GUEST" user_id)

# A's engine: a turn asked with ZQ_HOLD waits for the file "go" halfway; every other
# turn answers at once, without a command (a guarded command would wait for A's user).
ai_lab_engines "$LAB_TMP/a" claude <<'EOF_SCENARIO'
{"cases": [
  {"when": "ZQ_HOLD", "steps": [{"text": "owner part "}, {"wait_file": "@LAB_TMP@/a/go", "timeout_ms": 300000}, {"text": "owner done"}]}],
 "steps": [{"text": "answered"}]}
EOF_SCENARIO
LAB_APP_ENV=("${AI_LAB_ENV[@]}")
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
LAB_APP_ENV=()
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
lab_app_start c --tick-ms 1000 --sign-in "$GACC" "$GUSER" guest@e2e.test --connect
for s in a b c; do check "$s registers and its tunnel starts" wait_for 30 registered "$s"; done
VA=$(lab_app_state a vid)
HOST="http://[$(ov6 "$VA")]:9820"
ROOMS=$(lab_app_dir a)/chat/$ACCOUNT
A_LOG=$(lab_app_dir a)/vq_client.log
MEMBER=$LAB_TMP/a/home/corvane/guest@e2e.test
CALLS=$LAB_TMP/a/fake_ai.jsonl

b_curl() { lab_in b curl -sS -m 120 "$@"; }
c_curl() { lab_in c curl -sS -m 120 "$@"; }
serves_b() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to its second device" wait_for 30 serves_b

# A room of A's own, in which only A's account speaks.
ROOM=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"Owner only"}')" id)
check "b makes a room on A ($ROOM)" test -n "$ROOM"
TFILE=$ROOMS/chat_threads/$ROOM.json
post_b() {  # text
  b_curl -X POST "$HOST/message?id=$ROOM" --data-binary \
    "{\"text\":\"$1\",\"sender\":\"owner@e2e.test\"}"
}
calls() { wc -l <"$CALLS"; }
post_b "first question" >/dev/null
check "A's engine answers the room's first question" test "$(calls)" = 1

# A's AI engine for B's account, nothing more: C reaches A and is answered by B's store.
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$GACC,\"capabilities\":8,\"origin\":\"share\"}" >/dev/null
serves_c() { lab_in c curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "C reaches A's room host" wait_for 90 serves_c

UNKNOWN=1700000000001_abcd
# C's request for A's room and for an id nobody holds, each answer whole (status line,
# headers, body) in a file of its own.
c_pair() {  # route, name
  c_curl -i -X POST "$HOST$1?id=$ROOM" >"$LAB_TMP/$2.room"
  c_curl -i -X POST "$HOST$1?id=$UNKNOWN" >"$LAB_TMP/$2.unknown"
}
same_answers() { cmp -s "$LAB_TMP/$1.room" "$LAB_TMP/$1.unknown"; }
show_answer() { echo "#   $1: $(head -n 1 "$LAB_TMP/$1.room" | tr -d '\r') body '$(sed '1,/^\r$/d' "$LAB_TMP/$1.room")'"; }
messages() { python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["messages"]))' "$TFILE"; }

# 1. C's /regen of A's room while it is idle: nothing runs again.
before=$(messages)
c_pair /regen regen
show_answer regen
check "C's /regen of A's room answers as for an unknown id, byte for byte" same_answers regen
check "it is 404" grep -q '^HTTP/1.1 404' "$LAB_TMP/regen.room"
check "A's engine ran nothing again" test "$(calls)" = 1
check "A's room keeps its messages" test "$(messages)" = "$before"

# 2. A turn of A's runs (asked by b) while C sends /stop and /delete with the room's id.
post_b "ZQ_HOLD a long job" >"$LAB_TMP/held.out" &
HELD=$!
at_work() { [ "$(calls)" = 2 ]; }
check "A's engine is at work on b's long job" wait_for 60 at_work
ENGINE=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["pid"])' "$CALLS")
c_pair /stop stop
show_answer stop
check "C's /stop of A's room answers as for an unknown id, byte for byte" same_answers stop
check "it cut nothing" grep -qF '{"ok":true,"stopped":0}' "$LAB_TMP/stop.room"
c_pair /delete delete
show_answer delete
check "C's /delete of A's room answers as for an unknown id, byte for byte" same_answers delete
check "A's engine still works on the job" kill -0 "$ENGINE"
check "A's room is still there" test -f "$TFILE"
check_not "A's room channel heard of no deleted room" grep -qF "삭제를 talk에 알렸다" "$A_LOG"
check_not "A's log names no run cut for the room" grep -qF "/stop($ROOM) — 끊은 실행 1개" "$A_LOG"
touch "$LAB_TMP/a/go"
wait "$HELD"
last_answer() { python3 -c '
import json,sys
m=[x for x in json.load(open(sys.argv[1]))["messages"] if x.get("role")=="assistant"]
print(m[-1]["text"] if m else "")' "$TFILE"; }
answer_ends() { test "$(last_answer | tail -n 1)" = "$1"; }
check "A's turn ends with its own answer" answer_ends "owner done"
echo "#   A's answer: $(last_answer | tr '\n' ' ')"

# 3. The same stop from A's own device cuts the turn.
rm -f "$LAB_TMP/a/go"
post_b "ZQ_HOLD another long job" >"$LAB_TMP/held2.out" &
HELD=$!
at_work2() { [ "$(calls)" = 3 ]; }
check "A's engine is at work on b's second job" wait_for 60 at_work2
b_stop_cuts() { b_curl -X POST "$HOST/stop?id=$ROOM" | grep -qF '"stopped":1'; }
check "b's /stop cuts it" b_stop_cuts
wait "$HELD"
answer_stopped() { last_answer | grep -qF '⏹ 중단됨'; }
check "A's turn ends stopped" answer_stopped

# 4. A copy C sends under the id of A's room, listing A's account, is not taken: B's store
# keeps nothing under that id, and A's devices still read A's own room.
COPY="{\"id\":\"$ROOM\",\"title\":\"C's copy\",\"room\":true,\"members\":[\"owner@e2e.test\",\"guest@e2e.test\"],\"seq\":99,\"messages\":[]}"
c_curl -i -X POST "$HOST/restore" --data-binary "$COPY" >"$LAB_TMP/copy.restore"
echo "#   restore: $(head -n 1 "$LAB_TMP/copy.restore" | tr -d '\r') body '$(sed '1,/^\r$/d' "$LAB_TMP/copy.restore")'"
check "C's /restore of A's room id is refused: 409" grep -q '^HTTP/1.1 409' "$LAB_TMP/copy.restore"
check "… room lives in the host store" grep -qF '{"error":"room lives in the host store"}' "$LAB_TMP/copy.restore"
IMPORTED=$(c_curl -X POST "$HOST/import" --data-binary "$COPY")
check "C's /import of it answers not imported" test "$IMPORTED" = '{"imported":false}'
check_not "B's store keeps no copy under that id" test -e "$MEMBER/.corvane/chat/chat_threads/$ROOM.json"
b_reads_a() { b_curl "$HOST/thread?id=$ROOM" | grep -qF '"title":"Owner only"'; }
check "b still reads A's own room" b_reads_a

# 5. A room C brings back whole names no folder: it gets one in B's member folder, and
# its turn works there.
RID=1700000000003_beef
RESTORE="{\"id\":\"$RID\",\"title\":\"Brought back\",\"room\":true,\"members\":[\"guest@e2e.test\"],\"seq\":3,\"messages\":[{\"role\":\"user\",\"text\":\"earlier\",\"ts\":1}]}"
restored() { c_curl -X POST "$HOST/restore" --data-binary "$RESTORE" | grep -qF '"result":"restored"'; }
check "C's /restore is taken" restored
RFILE=$MEMBER/.corvane/chat/chat_threads/$RID.json
check "the room lies in B's store" test -f "$RFILE"
RFOLDER=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("folder",""))' "$RFILE")
echo "#   its folder: $RFOLDER"
under_member() { case $RFOLDER in "$MEMBER"/?*) test -d "$RFOLDER" ;; *) return 1 ;; esac; }
check "its folder was made under B's member folder" under_member
c_curl -X POST "$HOST/message?id=$RID" --data-binary '{"text":"where do you work?"}' >/dev/null
check "A's engine answered C's message" test "$(calls)" = 4
CWD=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["cwd"])' "$CALLS")
echo "#   the engine's working folder: $CWD"
check "the engine worked in the room's folder under B's member folder" test "$CWD" = "$RFOLDER"

heap_report() { grep -E 'corrupted|double free|free\(\)|malloc\(\)|munmap_chunk|terminate called' "$LAB_TMP/$1/headless.out"; }
for s in c b a; do
  lab_app_stop "$s"
  check_not "app core $s stops without a heap error" heap_report "$s"
done
finish
