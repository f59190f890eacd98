#!/usr/bin/env bash
# The AI turn on a room host. A holds the account's rooms with the stand-in engine as
# `claude` in its HOME; B, another device of the account, talks to A over the overlay:
# a message to a room with a folder is answered by a turn that B's long poll sees grow,
# judged and labelled, written into the room document; the model ladder re-runs with a
# stronger model, a switch during a slow turn replaces its stopped answer, "/stop" cuts
# a turn and its process group; "/compute" streams to B and stops when B's curl goes;
# the AI proxy lends A's login to the provider stand-in (TLS with a test authority) and
# nothing of B's own credentials; engines stay resident (one process per room thread and
# per "/compute" key) and A's SIGTERM leaves nothing of them behind.
set -uo pipefail

E2E_NAME=ai_turn_host
LAB_PREFIX=vqt$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/ai_lab.sh"
e2e_on_failure() {
  ai_lab_dump 15 300 8
}

need_tools setpriv openssl pgrep
PROVIDER=$LAB_BUILD/devtools/fake_ai/corvane_fake_provider
need_built "$PROVIDER"
ai_lab_start 96 97

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

# A's HOME: the stand-in as claude on the login shell's PATH, its scenarios, a login of
# the provider's tool; a test authority and the provider stand-in in A's namespace.
AHOME=$LAB_TMP/a/home
mkdir -p "$AHOME/.claude" "$AHOME/rooms/Plans" "$LAB_TMP/pki"
TOKEN=sk-e2e-host-token-4711
printf '{"claudeAiOauth":{"accessToken":"%s","expiresAt":1}}' "$TOKEN" >"$AHOME/.claude/.credentials.json"
chmod 600 "$AHOME/.claude/.credentials.json"
# Growing answers are one message streamed in deltas (raw lines of the tool's stream),
# then its result. The slow answer goes on past each part only once B's /watch has seen it.
ai_lab_engines "$LAB_TMP/a" claude <<'EOF_SCENARIO'
{"cases": [
  {"when": "ZQ_LAST", "steps": [{"text": "last answer"}]},
  {"when": "ZQ_BG", "steps": [{"grandchild": true}, {"result": "started in the background"}]},
  {"when": "ZQ_COMPUTE_LONG", "steps": [{"text": "long compute "}, {"sleep_ms": 60000}]},
  {"when": "ZQ_COMPUTE", "steps": [{"raw": "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"part one \"}}}"}, {"sleep_ms": 1500}, {"raw": "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"part two\"}}}"}, {"result": "part one part two"}]},
  {"when": "ZQ_STOP", "steps": [{"text": "stoppable "}, {"sleep_ms": 60000}]},
  {"when": "ZQ_SWITCH", "model": "opus", "steps": [{"text": "switched answer"}]},
  {"when": "ZQ_SWITCH", "steps": [{"text": "switch me "}, {"sleep_ms": 60000}]},
  {"when": "ZQ_UP", "steps": [{"text": "hello there"}]},
  {"when": "ZQ_MARKERS", "steps": [{"text": "배포 일정을 정리했습니다.\n@@basis: a §결정 목록\n@@decision: 배포는 금요일 오후에 한다\n@@todo: owner 금요일 배포 준비\n"}]},
  {"when": "ZQ_SLOW", "steps": [{"raw": "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-fake-sonnet\",\"content\":[]}}"}, {"raw": "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"회의는 \"}}}"}, {"wait_file": "@LAB_TMP@/a/saw-1"}, {"raw": "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"3시에 \"}}}"}, {"wait_file": "@LAB_TMP@/a/saw-2"}, {"raw": "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"시작합니다. 끝.\"}}}"}, {"result": "회의는 3시에 시작합니다. 끝."}]}],
 "steps": [{"text": "default answer"}]}
EOF_SCENARIO
(
  cd "$LAB_TMP/pki" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=e2e-ca
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1' >ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext
) >/dev/null 2>&1
chmod 755 "$LAB_TMP/pki"; chmod 644 "$LAB_TMP/pki/ca.pem"
PLOG=$LAB_TMP/provider.jsonl
lab_spawn a "$LAB_TMP/provider.out" "$PROVIDER" 0 "$PLOG" --tls "$LAB_TMP/pki/srv.pem" "$LAB_TMP/pki/srv.key"
PROVIDER_PID=$LAB_LAST_PID
check "the provider stand-in listens with TLS in A's namespace" wait_for 10 grep -q '^listening' "$LAB_TMP/provider.out"
PPORT=$(awk '/^listening/ {print $2}' "$LAB_TMP/provider.out")

ai_lab_env "$LAB_TMP/a" "CORVANE_AI_PROVIDER_URL=https://127.0.0.1:$PPORT" \
  "CORVANE_AI_PROVIDER_CA=$LAB_TMP/pki/ca.pem"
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
A6=$(ov6 "$VA")
HOST="http://[$A6]:9820"
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
b_curl() { lab_in b curl -sS -m 90 "$@"; }
serves() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to B" wait_for 30 serves

# A room with a folder: made and renamed from B; the folder goes into its thread file.
ROOM=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"E2E AI room"}')" id)
check "B makes a room on A ($ROOM)" test -n "$ROOM"
b_curl -X POST "$HOST/rename?id=$ROOM" --data-binary '{"title":"Plans"}' >/dev/null
TFILE=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json
lab_app_stop a
python3 - "$TFILE" "$AHOME/rooms/Plans" <<'EOF_PY'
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
# The newest assistant message of the room as B sees it, one key of it ("" when none).
last_answer() {  # key
  thread | python3 -c '
import json,sys
m=[x for x in json.load(sys.stdin)["messages"] if x.get("role")=="assistant"]
v=m[-1].get(sys.argv[1],"") if m else ""
print(v if isinstance(v,str) else json.dumps(v,ensure_ascii=False))' "$1"
}
post() {  # text, client id
  b_curl -X POST "$HOST/message?id=$ROOM" --data-binary \
    "{\"text\":\"$1\",\"sender\":\"owner@e2e.test\",\"client_msg_id\":\"$2\"}"
}

# 1. A simple question on a slow answer: B's long poll, held before the message is sent,
# sees the answer grow.
watch_loop() {  # since; appends each answer text B sees to seen.txt
  local since=$1 w
  for _ in $(seq 60); do
    w=$(b_curl "$HOST/watch?id=$ROOM&since=$since") || return
    since=$(json "$w" seq)
    json "$w" messages | python3 -c '
import json,sys
m=[x for x in json.load(sys.stdin) if x.get("role")=="assistant"]
print(m[-1].get("text","") if m else "")' >>"$LAB_TMP/seen.txt"
    grep -q '^회의는' "$LAB_TMP/seen.txt" && touch "$LAB_TMP/a/saw-1"
    grep -q '^회의는 3시에' "$LAB_TMP/seen.txt" && touch "$LAB_TMP/a/saw-2"
    grep -qF '끝.' "$LAB_TMP/seen.txt" && return
  done
}
: >"$LAB_TMP/seen.txt"
watch_loop "$(json "$(thread)" seq)" &
WATCH_PID=$!
sleep 1
post "ZQ_SLOW 오늘 회의는 몇 시인가요?" c-slow >"$LAB_TMP/post-slow.out"
wait "$WATCH_PID"
check "B's /watch saw the answer grow" python3 -c '
import sys
seen=[l for l in open(sys.argv[1]).read().split("\n") if l]
full="회의는 3시에 시작합니다. 끝."
part=[l for l in seen if l and l!=full and full.startswith(l)]
sys.exit(0 if part and full in seen else 1)' "$LAB_TMP/seen.txt"
sed 's/^/#   seen: /' "$LAB_TMP/seen.txt" | sort -u
check "the answer is labelled \"jdg\" R 간단질문 0.90 and \"mdl\" sonnet" \
  test "$(last_answer jdg)|$(last_answer mdl)" = "R 간단질문 0.90|sonnet"
check "the first turn posted \"📘 방 문서 생성: main.md …\"" sh -c \
  "grep -qF '📘 방 문서 생성: main.md (이 방의 기획서' '$TFILE'"
check "main.md is in the room's folder" test -f "$AHOME/rooms/Plans/main.md"

# 2. Markers: the room document gains a decision, a to-do and a history line.
cp "$AHOME/rooms/Plans/main.md" "$LAB_TMP/main.before"
post "ZQ_MARKERS 배포는 금요일 오후로 하자, 정리해줘" c-mark >/dev/null
diff -u "$LAB_TMP/main.before" "$AHOME/rooms/Plans/main.md" | sed 's/^/#   /'
check "main.md gained the decision" grep -qF '· 배포는 금요일 오후에 한다 · 근거: owner ' "$AHOME/rooms/Plans/main.md"
check "… the to-do" grep -qF -- '- [ ] owner 금요일 배포 준비 (' "$AHOME/rooms/Plans/main.md"
check "… and the history line" grep -qF "결정 #1 기록, 할 일 +1 — 대화 $ROOM" "$AHOME/rooms/Plans/main.md"
check "the answer drops the markers" test "$(last_answer text)" = "배포 일정을 정리했습니다."
check "… and carries \"mk\"" test "$(last_answer mk)" = '{"basis": "a §결정 목록", "decisions": ["#1"], "todos": 1}'

# 3. The ladder from B: up re-runs with opus (the warm engine switches in place, a new
#    one starts with "--model opus") and writes the feedback line.
post "ZQ_UP 짧게 인사해줘" c-up >/dev/null
UP=$(b_curl -X POST "$HOST/thread/model?id=$ROOM" --data-binary '{"op":"up"}')
check "/thread/model {\"op\":\"up\"} answers ok" test "$UP" = '{"ok":true}'
last_call_has() { tail -n 1 "$LAB_TMP/a/fake_ai.jsonl" | python3 -c '
import json,sys
c=json.loads(sys.stdin.read()); a=c["argv"]
sys.exit(0 if c.get("model")==sys.argv[1] or
         any(a[i]=="--model" and a[i+1]==sys.argv[1] for i in range(len(a)-1)) else 1)' "$1"; }
check "the request ran again with opus" last_call_has opus
check "model_feedback.jsonl has the step up" grep -qF \
  "\"thread\":\"$ROOM\",\"op\":\"up\",\"from\":\"sonnet\",\"to\":\"opus\",\"why\":\"arrow\"}" \
  "$(lab_app_dir a)/model_feedback.jsonl"
b_curl -X POST "$HOST/thread/model?id=$ROOM" --data-binary '{"op":"set","model":"auto"}' >/dev/null

# 4. A switch during a slow turn drops the stopped answer and runs again.
running() { thread | grep -qF "$1"; }
post "ZQ_SWITCH 긴 작업을 해줘" c-switch >/dev/null &
POST_PID=$!
check "the slow turn streams" wait_for 30 running 'switch me'
SW=$(b_curl -X POST "$HOST/thread/model?id=$ROOM" --data-binary '{"op":"switch","model":"opus"}')
wait "$POST_PID"
check "the switch answers ok after the re-run" test "$SW" = '{"ok":true}'
check_not "no stopped answer is left" running '⏹ 중단됨'
check "the re-run answered with opus" test "$(last_answer text)|$(last_answer mdr)" = "switched answer|opus"

# 5. "/stop" mid-turn: one run cut, the answer ends "⏹ 중단됨", its process group gone.
post "ZQ_STOP 오래 걸리는 일" c-stop >/dev/null &
POST_PID=$!
check "a long turn streams" wait_for 30 running 'stoppable'
PGID=$(tail -n 1 "$LAB_TMP/a/fake_ai.jsonl" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["pgid"])')
check "its process group runs ($PGID)" pgrep -g "$PGID"
STOP=$(b_curl -X POST "$HOST/stop?id=$ROOM")
check "/stop answers {\"ok\":true,\"stopped\":1}" test "$STOP" = '{"ok":true,"stopped":1}'
wait "$POST_PID"
ANSWER=$(last_answer text)
check "the answer ends \"⏹ 중단됨\" ($ANSWER)" test "${ANSWER%⏹ 중단됨}" != "$ANSWER" -a -z "${ANSWER##*⏹ 중단됨}"
check "the group is gone" wait_for 10 sh -c "! pgrep -g $PGID"

# 6. "/compute" from B streams lines and the final one; a caller that leaves stops it.
lab_in b curl -sS -N -m 60 -X POST "$HOST/compute" --data-binary '{"prompt":"ZQ_COMPUTE hi"}' \
  >"$LAB_TMP/compute.out"
sed 's/^/#   /' "$LAB_TMP/compute.out"
check "/compute streamed progress, then the final line" python3 -c '
import json,sys
lines=[json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if len(lines)>=2 and "done" not in lines[0] and lines[-1].get("done") is True
         and lines[-1]["reply"]=="part one part two" else 1)' "$LAB_TMP/compute.out"
# Started straight (no shell function between), so that $! is curl itself.
ip netns exec "$(lab_ns b)" curl -sS -N -m 60 -X POST "$HOST/compute" \
  --data-binary '{"prompt":"ZQ_COMPUTE_LONG"}' >"$LAB_TMP/compute-long.out" 2>/dev/null &
CURL_PID=$!
check "a long /compute streams its first line" wait_for 30 grep -q 'long compute' "$LAB_TMP/compute-long.out"
CPGID=$(tail -n 1 "$LAB_TMP/a/fake_ai.jsonl" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["pgid"])')
kill "$CURL_PID"; wait "$CURL_PID" 2>/dev/null
check "A's log: \"§6bm.3 요청 소켓이 닫혀 실행을 중단한다: compute-<n>\"" wait_for 15 grep -qE \
  '§6bm\.3 요청 소켓이 닫혀 실행을 중단한다: compute-[0-9]+$' "$(lab_app_dir a)/vq_client.log"
check "… and its process group is gone" wait_for 10 sh -c "! pgrep -g $CPGID"

# 7. The AI proxy: B's own credentials never reach the provider, A's login does.
ASK='{"model":"m","stream":true,"messages":[{"role":"user","content":"%s"}]}'
# shellcheck disable=SC2059
ask() { printf "$ASK" "$1"; }
PROXIED=$(b_curl -N -H 'x-api-key: b-own-key' -H 'Authorization: Bearer b-own-token' \
  -H 'anthropic-version: 2023-06-01' --data-binary "$(ask hello)" "$HOST/v1/messages")
check "the answer streams back through A" grep -qF 'event: message_start' <<<"$PROXIED"
plog_last() { tail -n 1 "$PLOG" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$1"; }
check "the provider saw \"Bearer <A's token>\"" test "$(plog_last authorization)" = "Bearer $TOKEN"
check "… and no x-api-key" test -z "$(plog_last x_api_key)"
ip netns exec "$(lab_ns b)" curl -sS -N -m 60 --data-binary "$(ask HOLD_AFTER_FIRST)" \
  "$HOST/v1/messages" >"$LAB_TMP/held.out" 2>/dev/null &
CURL_PID=$!
check "the first event reaches curl while the provider still holds the stream" \
  wait_for 15 grep -qF 'event: message_start' "$LAB_TMP/held.out"
check "… (curl still reading)" kill -0 "$CURL_PID"
kill "$CURL_PID"; wait "$CURL_PID" 2>/dev/null
code() { b_curl -o /dev/null -w '%{http_code}' "$@"; }
check "a 429 of the provider passes through" test "$(code --data-binary "$(ask FAIL_429)" "$HOST/v1/messages")" = 429
check "\"../\" is refused" test "$(code --path-as-is --data-binary '{}' "$HOST/v1/messages/../complete")" = 400
check "\"%2e%2e\" is refused" test "$(code --data-binary '{}' "$HOST/v1/messages/%2e%2e/complete")" = 400
mv "$AHOME/.claude/.credentials.json" "$AHOME/.claude/away.json"
NOSUB=$(b_curl -w ' %{http_code}' --data-binary "$(ask x)" "$HOST/v1/messages")
check "no login → 503 \"host has no Claude subscription\"" test "$NOSUB" = \
  '{"error":{"type":"proxy_error","message":"host has no Claude subscription"}} 503'
mv "$AHOME/.claude/away.json" "$AHOME/.claude/.credentials.json"
lab_stop_pid "$PROVIDER_PID"
check "the provider down → 502" test "$(code --data-binary "$(ask x)" "$HOST/v1/messages")" = 502
check_not "the token is in no log of A" grep -rqF "$TOKEN" "$(lab_app_dir a)" "$LAB_TMP/a/headless.out"

# 8. Resident engines: the room's answers come from one process; "/compute" keeps a warm
#    engine per key and says "cold_required" once it is gone; A's SIGTERM ends the whole
#    group of every engine it holds, background children included.
call_field() {  # line number (1-based, or "$" for the last), field
  sed -n "$1p" "$LAB_TMP/a/fake_ai.jsonl" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$2"
}
check "the room's first two answers came from one engine process" \
  test "$(call_field 1 pid)" = "$(call_field 2 pid)"
compute() { b_curl -N -X POST "$HOST/compute" --data-binary "$1" | tail -n 1; }
C1=$(compute '{"prompt":"warm one","key":"k1"}'); P1=$(call_field '$' pid)
C2=$(compute '{"prompt":"warm two","key":"k1","warm":true}'); P2=$(call_field '$' pid)
check "/compute with a key answers" grep -qF '"reply":"default answer"' <<<"$C1"
check "… and again warm ($C2)" grep -qF '"reply":"default answer"' <<<"$C2"
check "… from the same process ($P1 = $P2)" test "$P1" = "$P2"
kill -9 "$P1"
C3=$(compute '{"prompt":"warm three","key":"k1","warm":true}')
check "the engine killed, a warm request gets cold_required" \
  test "$C3" = '{"error":"cold_required","done":true}'
post "ZQ_LAST 마지막 질문" c-last >/dev/null
G1=$(call_field '$' pgid)
compute '{"prompt":"ZQ_BG","key":"k2"}' >/dev/null
G2=$(call_field '$' pgid)
CHILD=$(call_field '$' grandchildren | tr -dc '0-9')
compute '{"prompt":"three","key":"k3"}' >/dev/null
G3=$(call_field '$' pgid)
check "three engines run (groups $G1 $G2 $G3, background child $CHILD)" \
  sh -c "pgrep -g $G1 && pgrep -g $G2 && pgrep -g $G3 && kill -0 $CHILD"
lab_app_stop a
for g in "$G1" "$G2" "$G3"; do
  check "after A's SIGTERM nothing of group $g is left" wait_for 10 sh -c "! pgrep -g $g"
done
check "… nor the background child" wait_for 10 sh -c "! kill -0 $CHILD 2>/dev/null"

finish
