#!/usr/bin/env bash
# AI between devices. A holds the account's rooms, B is another device of the account
# attached to a room as its bot; each has the stand-in engine as `claude` in its HOME.
# An answer on A that ends with "@@ai_query: …" posts the query, drives B over
# "/dispatch" (B's answer grows in A's room while B's live mark shows), and ends in one
# synthesis. An order to everyone with B slowed is cut by "/stop": the dispatch goes,
# B stops its run and its stand-in, and the room says the order was stopped. From B,
# "/airesponse" naming an e-mail it cannot prove, or a bot it does not own, is refused.
set -uo pipefail

E2E_NAME=ai_coop
LAB_PREFIX=vqt$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b; do
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n 10
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 30
    echo "# stand-in calls $s:"; sed 's/^/#   /' "$LAB_TMP/$s/fake_ai.jsonl" 2>/dev/null | cut -c1-200 | tail -n 6
  done
  echo "# room:"; lab_in b curl -s -m 5 "$HOST/thread?id=$ROOM" | cut -c1-3000 | sed 's/^/#   /'
}

need_tools python3 curl setpriv pgrep
need_daemon
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
for p in "$LAB_HEADLESS" "$LAB_COORD" "$FAKE_AI"; do
  [ -x "$p" ] || { notok "$p not built"; finish; }
done

lab() { lab_up 94 && lab_default_routes && lab_coord_up 95; }
check "namespaces a, b, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
for s in a b; do check "daemon $s starts" lab_daemon_start "$s"; done

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

# Each side's HOME: the stand-in as claude, its scenario and call log. Cases are picked
# by what the prompt contains: the synthesis and the bot prompts first (they quote the
# room's conversation).
for s in a b; do
  mkdir -p "$LAB_TMP/$s/home/.local/bin"
  cp "$FAKE_AI" "$LAB_TMP/$s/home/.local/bin/claude"
  touch "$LAB_TMP/$s/fake_ai.jsonl"
done
delta() { printf '{"raw": "{\\"type\\":\\"stream_event\\",\\"event\\":{\\"type\\":\\"content_block_delta\\",\\"index\\":0,\\"delta\\":{\\"type\\":\\"text_delta\\",\\"text\\":\\"%s\\"}}}"}' "$1"; }
cat >"$LAB_TMP/a/scenario.json" <<EOF_A
{"cases": [
  {"when": "[§13-7 질의 종합 턴]", "steps": [{"text": "B에서 빌드가 됩니다."}]},
  {"when": "[§13-9 지시 종합 턴]", "steps": [{"text": "지시 종합 — 끝"}]},
  {"when": "ZQ_ORDER", "steps": [{"text": "B에 시킵니다.\n@@ai_order@모두: 테스트를 돌려라"}]},
  {"when": "ZQ_ASK", "steps": [{"text": "확인해 볼게요.\n@@ai_query: 빌드 되나?"}]}],
 "steps": [{"text": "default answer"}]}
EOF_A
cat >"$LAB_TMP/b/scenario.json" <<EOF_B
{"cases": [
  {"when": "AI 지시(order id", "steps": [{"text": "테스트 시작 "}, {"sleep_ms": 120000}]},
  {"when": "AI 질의(query id", "steps": [$(delta "B: 빌드 ") , {"sleep_ms": 2500}, $(delta "되고 "), {"sleep_ms": 2500}, $(delta "테스트도 통과"), {"result": "B: 빌드 되고 테스트도 통과"}]}],
 "steps": [{"text": "default answer"}]}
EOF_B
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/a/home" "$LAB_TMP/b/home" "$LAB_TMP/a/fake_ai.jsonl" "$LAB_TMP/b/fake_ai.jsonl"
chmod 644 "$LAB_TMP/a/scenario.json" "$LAB_TMP/b/scenario.json"
side_env() {  # side
  echo SHELL=/bin/bash "HOME=$LAB_TMP/$1/home" "FAKE_AI_LOG=$LAB_TMP/$1/fake_ai.jsonl" "FAKE_AI_SCENARIO=$LAB_TMP/$1/scenario.json"
}

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
read -r -a LAB_APP_ENV <<<"$(side_env a)"
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
read -r -a LAB_APP_ENV <<<"$(side_env b)"
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
LAB_APP_ENV=()
check "A registers and its tunnel starts" wait_for 30 registered a
check "B registers and its tunnel starts" wait_for 30 registered b
VA=$(lab_app_state a vid); VB=$(lab_app_state b vid)
HOST="http://[$(ov6 "$VA")]:9820"
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
check "A's daemon has B as a peer, connected" wait_for 30 peer_is a "$VB" connected direct
b_curl() { lab_in b curl -sS -m 90 "$@"; }
serves() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to B" wait_for 30 serves
b_serves() { lab_in a curl -s -m 3 -o /dev/null -w '%{http_code}' -X POST "http://[$(ov6 "$VB")]:9820/dispatch" --data-binary '{}' | grep -q 403; }
check "B's room host answers A (and refuses a dispatch for no room)" wait_for 30 b_serves

# A room on A with B attached as its bot, owned by the account's e-mail.
ROOM=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"Coop"}')" id)
check "B makes a room on A ($ROOM)" test -n "$ROOM"
TFILE=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json
lab_app_stop a
python3 - "$TFILE" "$VB" <<'EOF_PY'
import json, sys
t = json.load(open(sys.argv[1]))
t["bots"] = [{"vid": int(sys.argv[2]), "owner": "owner@e2e.test", "device": "dev-b", "ai": "mine"}]
t["onboarded"] = True
json.dump(t, open(sys.argv[1], "w"), ensure_ascii=False)
EOF_PY
read -r -a LAB_APP_ENV <<<"$(side_env a)"
lab_app_start a --tick-ms 1000
LAB_APP_ENV=()
check "A serves again with B as the room's bot" wait_for 30 serves
thread() { b_curl "$HOST/thread?id=$ROOM"; }
post() {  # text, client id
  b_curl -X POST "$HOST/message?id=$ROOM" --data-binary \
    "{\"text\":\"$1\",\"sender\":\"owner@e2e.test\",\"client_msg_id\":\"$2\"}"
}
# A field of the room's messages: "kind" → the first message of that kind, as JSON.
msg_of_kind() {  # kind
  thread | python3 -c '
import json,sys
m=[x for x in json.load(sys.stdin)["messages"] if x.get("kind")==sys.argv[1]]
print(json.dumps(m[-1],ensure_ascii=False) if m else "")' "$1"
}
live_json() { thread | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("live",[]),ensure_ascii=False))'; }

# 1. The query: posted, B's reply grows, B's live mark, one synthesis.
post "ZQ_ASK 빌드가 되는지 B에서 확인해 줘" c-ask >/dev/null &
POST_PID=$!
asked() { [ -n "$(msg_of_kind ai_query)" ]; }
check "A posts the \"ai_query\"" wait_for 60 asked
QID=$(json "$(msg_of_kind ai_query)" qid)
check "… with the query text" test "$(json "$(msg_of_kind ai_query)" text)" = "빌드 되나?"
: >"$LAB_TMP/seen.txt"; : >"$LAB_TMP/live.txt"
grow() {
  local r; r=$(json "$(msg_of_kind ai_reply)" text 2>/dev/null)
  [ -n "$r" ] && echo "$r" >>"$LAB_TMP/seen.txt"
  live_json >>"$LAB_TMP/live.txt"
  grep -qF '테스트도 통과' "$LAB_TMP/seen.txt"
}
check "B's reply arrives in A's room" wait_for 90 grow
sort -u "$LAB_TMP/seen.txt" | sed 's/^/#   seen: /'
check "… growing by its progress lines" python3 -c '
import sys
seen=[l for l in open(sys.argv[1]).read().split("\n") if l]
full="B: 빌드 되고 테스트도 통과"
sys.exit(0 if any(l!=full and full.startswith(l) for l in seen) and full in seen else 1)' "$LAB_TMP/seen.txt"
check "while B answered, A's live listed \"… · 질의 응답\" with tag o:$QID" python3 -c '
import json,sys
for line in open(sys.argv[1]):
    for m in json.loads(line or "[]"):
        if m.get("g")=="o:"+sys.argv[2] and m.get("l","").endswith(" · 질의 응답"): sys.exit(0)
sys.exit(1)' "$LAB_TMP/live.txt" "$QID"
check "B's stand-in prompt held \"(query id $QID)\"" grep -qF "(query id $QID)" "$LAB_TMP/b/fake_ai.jsonl"
synth() { thread | python3 -c '
import json,sys
sys.exit(0 if any(x.get("text","").startswith("질의 종합") for x in json.load(sys.stdin)["messages"]) else 1)'; }
check "a message starting \"질의 종합\" follows" wait_for 60 synth
no_query_mark() { ! live_json | grep -qF "o:$QID"; }
check "no live mark of the query is left" wait_for 10 no_query_mark
wait "$POST_PID" 2>/dev/null

# 2. From B: an answer naming an e-mail or a bot it cannot prove is refused.
forged() {  # body
  lab_in b curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST "$HOST/airesponse?id=$ROOM" --data-binary "$1"
}
check "/airesponse from B naming another account's e-mail answers 400" \
  test "$(forged "{\"qid\":\"$QID\",\"email\":\"mia@other.e2e\",\"text\":\"x\"}")" = 400
check "/airesponse from B naming a bot it does not own answers 400" \
  test "$(forged "{\"qid\":\"$QID\",\"vid\":4242,\"text\":\"x\"}")" = 400

# 3. An order to everyone with B slowed, cut by "/stop".
post "ZQ_ORDER 테스트를 B에서 돌려" c-order >/dev/null &
POST_PID=$!
ordering() { live_json | grep -qF ' · 지시 실행'; }
check "B carries out the order (A's live says so)" wait_for 60 ordering
B_PID=$(python3 -c '
import json,sys
calls=[json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print([c for c in calls if "AI 지시(order id" in c.get("prompt","")][-1]["pid"])' "$LAB_TMP/b/fake_ai.jsonl" 2>/dev/null)
check "B's stand-in for the order runs ($B_PID)" kill -0 "${B_PID:-0}"
STOP=$(b_curl -X POST "$HOST/stop?id=$ROOM")
check "/stop answers {\"ok\":true,\"stopped\":1}" test "$STOP" = '{"ok":true,"stopped":1}'
b_stopped() { grep -qF "§6bm.3 요청 소켓이 닫혀 실행을 중단한다: dispatch-$ROOM" "$(lab_app_dir b)/vq_client.log"; }
check "B's log: \"§6bm.3 요청 소켓이 닫혀 실행을 중단한다: dispatch-$ROOM\"" wait_for 15 b_stopped
check "no stand-in is left on B" wait_for 15 sh -c "! kill -0 ${B_PID:-0} 2>/dev/null"
stopped_note() { thread | grep -qF "⏹ AI 지시 수집을 중단했습니다 (order id "; }
check "the room says \"⏹ AI 지시 수집을 중단했습니다 (order id …)\"" stopped_note
no_marks() { [ "$(live_json)" = "[]" ]; }
check "no live mark is left" wait_for 10 no_marks
wait "$POST_PID" 2>/dev/null

finish
