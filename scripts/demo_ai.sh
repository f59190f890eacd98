#!/usr/bin/env bash
# The AI turn between two devices of one account: A holds the rooms and answers with an
# AI engine (here the stand-in `corvane_fake_ai` as `claude` in A's HOME, so that no
# provider is needed); B makes a room on A over the overlay, posts a message that A's AI
# answers (the answer and its judgement printed) and a second one on the same warm
# engine, then streams a plain answer of A's engine through "/compute"; last, A's engine
# wants to delete a folder, the call waits as an approval in the room until B releases
# it, and the audit log tells the story; then a long build runs as a background job:
# the room shows its start, its failure with the logs' tails, and the AI's follow-up.
# Everything is removed at the end, also on failure.
DEMO_NAME=demo-ai
LAB_PREFIX=vqi$(($$ % 100000))
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/demo_lab.sh"
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
demo_need "$LAB_DAEMON" "$LAB_VQCTL" "$LAB_COORD" "$LAB_HEADLESS" "$FAKE_AI"

say "two devices of one account, a coordination server, the helper daemons"
{ lab_up 79 && lab_default_routes && lab_coord_up 80; } || die "namespaces"
lab_coord_start || die "coord_dev_server"
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"demo@corvane.test"}')
ACCOUNT=$(field "$OWNER" account_id); USER_ID=$(field "$OWNER" user_id)
LAB_ALLOWED_UIDS=$LAB_APP_UID
lab_daemon_start a || die "daemon A"
lab_daemon_start b || die "daemon B"

say "device A's AI engine: the stand-in as claude on its login shell's PATH"
AHOME=$LAB_TMP/a/home
mkdir -p "$AHOME/.local/bin" "$AHOME/demo-build"
cp "$FAKE_AI" "$AHOME/.local/bin/claude"
# What the stand-in answers: a background job's follow-up, a long build (started through
# the job launcher its prompt shows), a deletion, the room's question (the first case
# whose text the prompt holds, history included), and anything else.
cat >"$AHOME/answers.json" <<EOF_ANSWERS
{"cases": [{"when": "[xiltalk 자동]", "steps": [{"text": "빌드 로그를 확인했습니다: 헤더 파일 config.h 가 없어 실패했습니다. 헤더를 만든 뒤 다시 빌드하겠습니다."}]},
           {"when": "빌드해줘", "steps": [{"launch_job": {"label": "demo build", "command": "sleep 2; echo compiling main.c; echo 'main.c:1: fatal error: config.h: No such file' >&2; exit 2"}},
                                       {"text": "빌드를 백그라운드 작업으로 시작했습니다. 끝나면 결과를 이어서 보고합니다."}]},
           {"when": "지워줘", "steps": [{"tool": "Bash", "input": {"command": "rm -rf $AHOME/demo-build"}},
                                       {"text": "빌드 폴더를 지웠습니다."}]},
           {"when": "몇 시인가요", "steps": [{"text": "오늘 회의는 오후 3시에 시작합니다."}]}],
 "steps": [{"text": "Hello B, this is the engine of device A answering through /compute."}]}
EOF_ANSWERS
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$AHOME"
echo "   $AHOME/.local/bin/claude"
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_LOG=$AHOME/fake_ai.jsonl" "FAKE_AI_SCENARIO=$AHOME/answers.json")
lab_app_start a --tick-ms 2000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect
LAB_APP_ENV=()
lab_app_start b --tick-ms 2000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect
lab_wait 30 ready a || die "A did not register"
lab_wait 30 ready b || die "B did not register"
VA=$(lab_app_state a vid); VB=$(lab_app_state b vid)
HOST="http://[$(ov6 "$VA")]:9820"
echo "   A is vid $VA, B is vid $VB; A's room host: $HOST"
lab_wait 30 sh -c "ip netns exec $(lab_ns b) curl -s -m 3 '$HOST/threads' | grep -q threads" ||
  die "A does not serve its rooms to B"

say "B makes a room on A and asks its AI"
ROOM=$(field "$(lab_in b curl -sS -m 10 -X POST "$HOST/new" \
  --data-binary '{"room":true,"title":"Demo room"}')" id)
echo "B> POST /new → room $ROOM"
echo "B> POST /message?id=$ROOM {\"text\":\"오늘 회의는 몇 시인가요?\"}"
ANSWERED=$(lab_in b curl -sS -m 120 -X POST "$HOST/message?id=$ROOM" --data-binary \
  '{"text":"오늘 회의는 몇 시인가요?","sender":"demo@corvane.test","client_msg_id":"demo-1"}')
python3 -c '
import json,sys
t=json.loads(sys.argv[1])
a=[m for m in t["messages"] if m.get("role")=="assistant"][-1]
print("   answer: %s" % a.get("text"))
print("   jdg:    %s" % a.get("jdg"))
print("   mdl:    %s" % a.get("mdl"))
print("   by:     %s [%s]" % (a.get("bot"), a.get("badge")))' "$ANSWERED" || die "no answer"

say "B asks again: the same engine answers, kept warm for the room's thread"
lab_in b curl -sS -m 120 -X POST "$HOST/message?id=$ROOM" --data-binary \
  '{"text":"장소는 어디인가요?","sender":"demo@corvane.test","client_msg_id":"demo-2"}' >/dev/null ||
  die "no second answer"
grep -E "엔진 기동|runAi RESIDENT" "$(lab_app_dir a)/vq_client.log" | sed 's/^/   A: /'

say "B streams a plain answer of A's engine through /compute (newline-delimited JSON)"
echo "B> curl -N -X POST $HOST/compute --data-binary '{\"prompt\":\"hello from B\"}'"
lab_in b curl -sS -N -m 120 -X POST "$HOST/compute" --data-binary '{"prompt":"hello from B"}' |
  sed 's/^/   /'

say "A's engine wants to delete a folder: the call waits for the user's approval"
echo "B> POST /message?id=$ROOM {\"text\":\"빌드 폴더 지워줘\"}"
lab_in b curl -sS -m 120 -X POST "$HOST/message?id=$ROOM" --data-binary \
  '{"text":"빌드 폴더 지워줘","sender":"demo@corvane.test","client_msg_id":"demo-3"}' >/dev/null &
POST_PID=$!
approval() {
  lab_in b curl -sS -m 10 "$HOST/thread?id=$ROOM" | python3 -c '
import json,sys
a=json.load(sys.stdin).get("approvals",[])
print(json.dumps(a[0],ensure_ascii=False) if a else "")'
}
lab_wait 60 sh -c "[ -n \"\$(ip netns exec $(lab_ns b) curl -s -m 5 '$HOST/thread?id=$ROOM' | grep -o '\"approvals\"')\" ]" ||
  die "no approval appeared"
WAITING=$(approval)
echo "   the room's approvals (as B sees them): $WAITING"
echo "   $AHOME/demo-build exists: $([ -d "$AHOME/demo-build" ] && echo yes || echo no)"
ID=$(field "$WAITING" id)
echo "B> POST /approve {\"id\":\"$ID\",\"ok\":true}"
lab_in b curl -sS -m 10 -X POST "$HOST/approve" --data-binary "{\"id\":\"$ID\",\"ok\":true}" | sed 's/^/   /'
echo
wait "$POST_PID"
echo "   $AHOME/demo-build exists: $([ -d "$AHOME/demo-build" ] && echo yes || echo no)"
echo "B> GET /audit?n=3"
lab_in b curl -sS -m 10 "$HOST/audit?n=3" | python3 -c '
import json,sys
for e in json.load(sys.stdin)["events"]:
    print("   " + json.dumps(e, ensure_ascii=False))'

say "B asks for a long build: A's engine starts it as a background job and answers at once"
echo "B> POST /message?id=$ROOM {\"text\":\"프로젝트 빌드해줘\"}"
lab_in b curl -sS -m 120 -X POST "$HOST/message?id=$ROOM" --data-binary \
  '{"text":"프로젝트 빌드해줘","sender":"demo@corvane.test","client_msg_id":"demo-4"}' >/dev/null ||
  die "no answer to the build"
room_json() { lab_in b curl -sS -m 10 "$HOST/thread?id=$ROOM"; }
followed() { room_json | grep -q '헤더를 만든 뒤'; }
lab_wait 60 followed || die "no follow-up after the background job"
echo "   the room after the job (A follows it every 5 s, posts its start and end, wakes the AI):"
room_json | python3 -c '
import json,sys
ms=json.load(sys.stdin)["messages"]
start=max(i for i,m in enumerate(ms) if m.get("text")=="프로젝트 빌드해줘")
for m in ms[start:]:
    who=m.get("bot") or m.get("sender") or m.get("role")
    text=m.get("text","")
    print("   [%s] %s" % (who, text.replace("\n","\n      ")))'

say "what A's engine was run with"
python3 -c '
import json,sys
for line in open(sys.argv[1]):
    c=json.loads(line)
    print("   uid %s, cwd %s: %s" % (c["uid"], c["cwd"], " ".join(c["argv"])))' "$AHOME/fake_ai.jsonl"
