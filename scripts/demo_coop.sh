#!/usr/bin/env bash
# AI between devices: A holds the account's rooms, B is another device of the account
# attached to a room as its bot, M is a device of another account that joins the room by
# its invitation code; all three answer with the stand-in `corvane_fake_ai` as `claude`.
# A's answer ends with "@@ai_query: …": A posts the query, drives B's AI over
# "/dispatch" (B's answer grows in the room), M's AI answers on "/airesponse", and A's
# synthesis reports. Everything is removed at the end, also on failure.
DEMO_NAME=demo-coop
LAB_PREFIX=vqo$(($$ % 100000))
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/demo_lab.sh"
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
demo_need "$LAB_DAEMON" "$LAB_VQCTL" "$LAB_COORD" "$LAB_HEADLESS" "$FAKE_AI"

say "two devices of one account, one of another account, a coordination server, the helper daemons"
{ lab_up 77 && lab_default_routes && lab_coord_up 78 && lab_coord_add_c; } || die "namespaces"
lab_coord_start || die "coord_dev_server"
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"demo@corvane.test"}')
ACCOUNT=$(field "$OWNER" account_id); USER_ID=$(field "$OWNER" user_id)
MIA=$(lab_coord_admin POST /dev/accounts '{"email":"mia@other.test"}')
MACC=$(field "$MIA" account_id); MUSER=$(field "$MIA" user_id)
LAB_ALLOWED_UIDS=$LAB_APP_UID
lab_daemon_start a || die "daemon A"
lab_daemon_start b || die "daemon B"
lab_daemon_start c || die "daemon M"

say "each device's AI: the stand-in as claude"
for s in a b c; do
  mkdir -p "$LAB_TMP/$s/home/.local/bin"
  cp "$FAKE_AI" "$LAB_TMP/$s/home/.local/bin/claude"
done
cat >"$LAB_TMP/a/home/answers.json" <<'EOF_A'
{"cases": [{"when": "[§13-7 질의 종합 턴]", "steps": [{"text": "질의 종합: B와 M 모두에서 빌드가 되고, B에서는 테스트도 통과했습니다."}]},
           {"when": "빌드", "steps": [{"text": "B에 물어보겠습니다.\n@@ai_query: 빌드 되나?"}]}],
 "steps": [{"text": "default answer"}]}
EOF_A
cat >"$LAB_TMP/b/home/answers.json" <<'EOF_B'
{"cases": [{"when": "AI 질의(query id", "steps": [{"text": "B: 빌드 OK, "}, {"sleep_ms": 1500}, {"text": "테스트 42개 통과"}]}],
 "steps": [{"text": "default answer"}]}
EOF_B
cat >"$LAB_TMP/c/home/answers.json" <<'EOF_C'
{"cases": [{"when": "AI 질의(query id", "steps": [{"text": "M: 제 기기(다른 계정)에서도 빌드됩니다"}]}],
 "steps": [{"text": "default answer"}]}
EOF_C
for s in a b c; do chown -R "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/$s/home"; done
lab_app_input a
lab_app_input c
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_SCENARIO=$LAB_TMP/a/home/answers.json" "FAKE_AI_LOG=$LAB_TMP/a/home/fake_ai.jsonl")
lab_app_start a --tick-ms 2000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_SCENARIO=$LAB_TMP/b/home/answers.json" "FAKE_AI_LOG=$LAB_TMP/b/home/fake_ai.jsonl")
lab_app_start b --tick-ms 2000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_SCENARIO=$LAB_TMP/c/home/answers.json" "FAKE_AI_LOG=$LAB_TMP/c/home/fake_ai.jsonl")
lab_app_start c --tick-ms 2000 --sign-in "$MACC" "$MUSER" mia@other.test --connect
LAB_APP_ENV=()
lab_wait 30 ready a || die "A did not register"
lab_wait 30 ready b || die "B did not register"
lab_wait 30 ready c || die "M did not register"
VA=$(lab_app_state a vid); VB=$(lab_app_state b vid); VM=$(lab_app_state c vid)
HOST="http://[$(ov6 "$VA")]:9820"
echo "   A is vid $VA, B is vid $VB (both demo@corvane.test), M is vid $VM (mia@other.test); A's room host: $HOST"
lab_wait 30 sh -c "ip netns exec $(lab_ns b) curl -s -m 3 '$HOST/threads' | grep -q threads" ||
  die "A does not serve its rooms to B"
lab_wait 30 sh -c "ip netns exec $(lab_ns a) curl -s -m 3 -o /dev/null -w '%{http_code}' -X POST 'http://[$(ov6 "$VB")]:9820/dispatch' --data-binary '{}' | grep -q 403" ||
  die "B's room host does not answer A"

say "a room on A with B attached as its bot"
ROOM=$(field "$(lab_in b curl -sS -m 10 -X POST "$HOST/new" \
  --data-binary '{"room":true,"title":"Build room"}')" id)
TFILE=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json
lab_app_stop a
python3 - "$TFILE" "$VB" <<'EOF_PY'
import json, sys
t = json.load(open(sys.argv[1]))
t["bots"] = [{"vid": int(sys.argv[2]), "owner": "demo@corvane.test", "device": "device-b", "ai": "mine"}]
json.dump(t, open(sys.argv[1], "w"), ensure_ascii=False)
EOF_PY
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_SCENARIO=$LAB_TMP/a/home/answers.json" "FAKE_AI_LOG=$LAB_TMP/a/home/fake_ai.jsonl")
lab_app_start a --tick-ms 2000
LAB_APP_ENV=()
lab_wait 30 sh -c "ip netns exec $(lab_ns b) curl -s -m 3 '$HOST/threads' | grep -q threads" ||
  die "A does not serve again"
echo "   room $ROOM, bot: device-b (vid $VB)"

say "M (another account) joins the room by A's invitation code"
lab_app_say a "invite $ROOM"
lab_wait 15 grep -q "^invite $ROOM [0-9]\{8\} " "$LAB_TMP/a/headless.out" || die "no invitation"
CODE=$(grep "^invite $ROOM " "$LAB_TMP/a/headless.out" | tail -n 1 | cut -d' ' -f3)
echo "M> join $CODE"
lab_app_say c "join $CODE"
lab_wait 60 grep -qF 'join ok Build room' "$LAB_TMP/c/headless.out" || die "M did not join"
grep '^join ' "$LAB_TMP/c/headless.out" | sed 's/^/   M: /'
lab_app_say c "select $ROOM"

say "B asks in the room; A's AI asks the room's other AIs"
echo "B> POST /message?id=$ROOM {\"text\":\"빌드 되는지 확인해 줘\"}"
lab_in b curl -sS -m 120 -X POST "$HOST/message?id=$ROOM" --data-binary \
  '{"text":"빌드 되는지 확인해 줘","sender":"demo@corvane.test","client_msg_id":"demo-1"}' >/dev/null ||
  die "no answer"
synthesised() {
  lab_in b curl -s -m 10 "$HOST/thread?id=$ROOM" | grep -qF '"text":"질의 종합'
}
lab_wait 60 synthesised || die "no synthesis"
lab_in b curl -sS -m 10 "$HOST/thread?id=$ROOM" | python3 -c '
import json,sys
msgs=json.load(sys.stdin)["messages"]
first=next((i for i,m in enumerate(msgs) if m.get("role")=="user"), 0)
for m in msgs[first:]:
    if m.get("role")=="system": continue
    who = m.get("sender") if m.get("role")=="user" else "%s [%s]" % (m.get("bot"), m.get("badge"))
    kind = m.get("kind") or m.get("role")
    print("   %-10s %-32s %s" % (kind, who, m.get("text","").replace("\n"," / ")))'
grep -E "aiQuery start" "$(lab_app_dir a)/vq_client.log" | sed 's/^/   A: /'
python3 -c '
import json,sys
def asked(path):
    for l in open(path):
        c=json.loads(l)
        if "AI 질의(query id" in c.get("prompt",""): return c
b, m = asked(sys.argv[1]), asked(sys.argv[2])
print("   B: its own AI (pid %s) was driven by A over /dispatch" % b["pid"])
print("   M: its own AI (pid %s) answered as the room\x27s bot on /airesponse, working in its folder of the room %s"
      % (m["pid"], m["cwd"].replace(sys.argv[3], "…")))' \
  "$LAB_TMP/b/home/fake_ai.jsonl" "$LAB_TMP/c/home/fake_ai.jsonl" "$LAB_TMP" || die "a device's AI was not asked"
