#!/usr/bin/env bash
# Rules and approvals on a room host. A holds the account's rooms with the stand-in
# engine as `claude` in its HOME (it runs the hook our settings give it before each
# Bash call); B, another device of the account, sees and answers approvals over the
# overlay: "rm -rf build" in the room's folder waits as one approval in the thread, runs
# after B approves, stays undone after B refuses and is refused at once when the room
# folder's rules gate it; every decision lands in A's audit log, which B reads through
# "/audit"; an answer B sends for another room is refused and the call keeps waiting;
# "/approve" on A's loopback is refused.
set -uo pipefail

E2E_NAME=rule_approval
LAB_PREFIX=vqr$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/ai_lab.sh"
e2e_on_failure() {
  ai_lab_dump 15 400 4
}

need_tools pgrep
ai_lab_start 94 95

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

AHOME=$LAB_TMP/a/home
FOLDER=$AHOME/rooms/Plans
mkdir -p "$FOLDER/build"
ai_lab_engines "$LAB_TMP/a" claude <<'EOF_SCENARIO'
{"cases": [{"when": "ZQ_RM", "steps": [{"tool": "Bash", "input": {"command": "rm -rf build"}}, {"text": "정리했습니다"}]}],
 "steps": [{"text": "default answer"}]}
EOF_SCENARIO
A_ENV=("${AI_LAB_ENV[@]}")
registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
LAB_APP_ENV=("${A_ENV[@]}")
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
LAB_APP_ENV=()
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "A registers and its tunnel starts" wait_for 30 registered a
check "B registers and its tunnel starts" wait_for 30 registered b
VA=$(lab_app_state a vid)
HOST="http://[$(ov6 "$VA")]:9820"
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
b_curl() { lab_in b curl -sS -m 90 "$@"; }
serves() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to B" wait_for 30 serves

# A room whose folder holds build/ (the folder goes into the thread file while A is down).
ROOM=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"Plans"}')" id)
check "B makes a room on A ($ROOM)" test -n "$ROOM"
TFILE=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json
AUDIT=$(lab_app_dir a)/chat/$ACCOUNT/rule_audit.jsonl
lab_app_stop a
python3 - "$TFILE" "$FOLDER" <<'EOF_PY'
import json, sys
t = json.load(open(sys.argv[1]))
t["folder"] = sys.argv[2]
json.dump(t, open(sys.argv[1], "w"), ensure_ascii=False)
EOF_PY
LAB_APP_ENV=("${A_ENV[@]}")
lab_app_start a --tick-ms 1000
LAB_APP_ENV=()
check "A serves again with the room's folder set" wait_for 30 serves

thread() { b_curl "$HOST/thread?id=$ROOM"; }
# The one approval B sees in the room: "id|tool|ruleId|detected", "" when none.
approval() { thread | python3 -c '
import json,sys
a=json.load(sys.stdin).get("approvals",[])
print("|".join([a[0]["id"],a[0]["tool"],a[0]["ruleId"],a[0]["detected"]]) if len(a)==1 else "")'; }
has_approval() { [ -n "$(approval)" ]; }
no_approvals() { thread | python3 -c 'import json,sys; sys.exit(1 if json.load(sys.stdin).get("approvals") else 0)'; }
post() { b_curl -X POST "$HOST/message?id=$ROOM" --data-binary \
  "{\"text\":\"ZQ_RM $1\",\"sender\":\"owner@e2e.test\",\"client_msg_id\":\"$1\"}" >/dev/null; }
audit_tail() {  # n → the kinds and outcomes of A's last n audit lines
  tail -n "$1" "$AUDIT" | python3 -c '
import json,sys
print(" ".join(j["k"]+("/"+j["outcome"] if "outcome" in j else "") for j in map(json.loads, sys.stdin)))'; }
last_hook() { tail -n 1 "$LAB_TMP/a/fake_ai.jsonl" | python3 -c '
import json,sys
h=json.loads(sys.stdin.read()).get("hooks",[])
print(h[-1]["decision"]+"|"+h[-1].get("reason","") if h else "")'; }

# 1. Approved from B.
post c-yes &
POST_PID=$!
check "the stand-in's rm waits as one approval in the room B sees" wait_for 60 has_approval
A1=$(approval)
check "… Bash, destructive-confirm, \"파일 삭제(rm)\"" test "${A1#*|}" = "Bash|destructive-confirm|파일 삭제(rm)"
check "… and build/ is still there" test -d "$FOLDER/build"
# Answered for another room (by the query, or by the body's "room"): refused, still waiting.
OTHER=1700000000001_abcd
for WRONG in "$HOST/approve?id=$OTHER|{\"id\":\"${A1%%|*}\",\"ok\":true}" \
             "$HOST/approve|{\"id\":\"${A1%%|*}\",\"ok\":true,\"room\":\"$OTHER\"}"; do
  GOT=$(b_curl -w ' %{http_code}' -X POST "${WRONG%%|*}" --data-binary "${WRONG#*|}")
  check "B's /approve for another room → 409" \
    test "$GOT" = '{"error":"the approval does not wait in that room"} 409'
done
check "… the rm still waits" has_approval
check "… build/ is still there" test -d "$FOLDER/build"
check "… and A logged the refusals" \
  grep -qF "rule gate: approval ${A1%%|*} answered for room $OTHER" "$(lab_app_dir a)/vq_client.log"
APPROVE=$(b_curl -X POST "$HOST/approve" --data-binary "{\"id\":\"${A1%%|*}\",\"ok\":true}")
check "B's /approve answers ok" test "$APPROVE" = '{"ok":true}'
wait "$POST_PID"
check "build/ is gone after the approval" test ! -e "$FOLDER/build"
check "the answer landed" sh -c "grep -qF '정리했습니다' '$TFILE'"
check "approvals are empty again" no_approvals
check "the audit log ends with ask, answer/approved" test "$(audit_tail 2)" = "ask answer/approved"
B_AUDIT=$(b_curl "$HOST/audit?n=2" | python3 -c '
import json,sys
print(" ".join(e["k"]+("/"+e["outcome"] if "outcome" in e else "") for e in json.load(sys.stdin)["events"]))')
check "B reads the same through /audit" test "$B_AUDIT" = "ask answer/approved"

# 2. Refused from B: the stand-in gets the deny reason, build/ stays.
mkdir -p "$FOLDER/build"; chown "$LAB_APP_UID:$LAB_APP_UID" "$FOLDER/build"
post c-no &
POST_PID=$!
check "a second rm waits" wait_for 60 has_approval
A2=$(approval)
b_curl -X POST "$HOST/approve" --data-binary "{\"id\":\"${A2%%|*}\",\"ok\":false}" >/dev/null
wait "$POST_PID"
check "build/ stays after the refusal" test -d "$FOLDER/build"
check "the stand-in logged the user's refusal" sh -c "test \"\$(echo '$(last_hook)' | cut -c1-5)\" = 'deny|'"
check "… with its reason" grep -qF '사용자가 승인하지 않았습니다' <<<"$(last_hook)"
check "the audit log ends with answer/denied" test "$(audit_tail 1)" = "answer/denied"

# 3. The room folder's rules gate deletions: refused at once, one deny line.
mkdir -p "$FOLDER/.vq"
printf '@rule destructive-confirm\nenforce: gate\n\n삭제는 하지 않는다.\n' >"$FOLDER/.vq/ai_rules.md"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$FOLDER/.vq"
post c-gate
check "the gated rm is refused without asking" test "$(audit_tail 1)" = "deny"
check "… build/ stays" test -d "$FOLDER/build"
check "… and the stand-in saw the block" grep -qF '이 호출을 막았습니다' <<<"$(last_hook)"

# 4. The engine runs on A as the app's user: A's loopback may not release a request.
LOCAL=$(lab_in a curl -s -m 10 -w ' %{http_code}' -X POST http://127.0.0.1:9820/approve \
  --data-binary '{"id":"x","ok":true}')
check "/approve on A's loopback → 403" test "$LOCAL" = "approval requires an own device 403"

finish
