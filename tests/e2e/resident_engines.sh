#!/usr/bin/env bash
# Resident engines across devices. A holds the account's rooms with the stand-in engine
# as `claude` and `codex` on its login shell's PATH; B, another device of the account,
# follows A as its mirror. Both run our daemon and corvane_headless, coord_dev_server
# runs on a bridge both reach. A's user picks the engine ("engine ID") and reads the pool
# ("pool"): two messages in a room are answered by one process for each engine, a switch
# of engine ends the old engines, a message B sends into the room goes to the same warm
# process; B's "/compute" over the overlay keeps one warm engine per key and, once that
# engine is killed, gets "cold_required"; A's SIGTERM leaves nothing of the groups of the
# three engines it holds, a background child included.
set -uo pipefail

E2E_NAME=resident_engines
LAB_PREFIX=vqr$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/ai_lab.sh"
e2e_on_failure() {
  ai_lab_dump 20 300 8
  # Every start and end of an engine on A, however far back: one that went between two
  # turns says there how it ended.
  echo "# resident engines on A:"
  grep -F 'resident: ' "$(lab_app_dir a)/vq_client.log" 2>/dev/null | sed 's/^/#   /' | tail -n 40
}

need_tools setpriv pgrep
ai_lab_start 94 95

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

# A's HOME: the stand-in as claude and codex on the login shell's PATH, and what it says.
ai_lab_engines "$LAB_TMP/a" claude codex <<'EOF_SCENARIO'
{"cases": [{"when": "ZQ_BG", "steps": [{"grandchild": true}, {"result": "started in the background"}]}],
 "steps": [{"text": "default answer"}]}
EOF_SCENARIO

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
for s in a b; do lab_app_input "$s"; done
LAB_APP_ENV=("${AI_LAB_ENV[@]}")
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
LAB_APP_ENV=()
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "A registers and its tunnel starts" wait_for 30 registered a
check "B registers and its tunnel starts" wait_for 30 registered b
VA=$(lab_app_state a vid)
HOST="http://[$(ov6 "$VA")]:9820"
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
serves() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to B" wait_for 30 serves

out_count() { grep -c "^$2" "$LAB_TMP/$1/headless.out"; }  # side, line start
# Sends a line to a side's app core and waits for its "chat-command ok NAME" line.
run_cmd() {  # side, line
  local before name=${2%% *}
  before=$(out_count "$1" "chat-command ok $name\$")
  lab_app_say "$1" "$2"
  wait_for 90 sh -c "[ \$(grep -c '^chat-command ok $name\$' '$LAB_TMP/$1/headless.out') -gt $before ]"
}
last_pool() { grep '^pool ' "$LAB_TMP/a/headless.out" | tail -n 1; }
pool_now() { run_cmd a pool && last_pool; }
calls() { wc -l <"$LAB_TMP/a/fake_ai.jsonl"; }
call_field() {  # line number (1-based, or "$" for the last), field
  sed -n "$1p" "$LAB_TMP/a/fake_ai.jsonl" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$2"
}
room_id() {  # title: the id of A's room of that title
  lab_in a curl -sS -m 10 http://127.0.0.1:9820/threads | python3 -c '
import json,sys
t=[x["id"] for x in json.load(sys.stdin)["threads"] if x.get("title")==sys.argv[1]]
print(t[0] if t else "")' "$1"
}
A_LOG=$(lab_app_dir a)/vq_client.log
starts() { grep -c '엔진 기동' "$A_LOG"; }

# 1. Each engine, chosen by A's user: a room's two answers come from one process.
check "A's user picks codex" run_cmd a "engine codex"
check "a new room on A" run_cmd a "new-room Codex room"
check "a first message is answered" run_cmd a "send first for codex"
check "a second one too" run_cmd a "send second for codex"
check "both codex turns ran on one process ($(call_field 1 pid))" \
  test "$(calls)|$(call_field 1 pid)|$(call_field 1 turn)|$(call_field 2 turn)" = "2|$(call_field 2 pid)|1|2"
check "the codex engine was the app-server" sh -c "echo \"$(call_field 1 argv)\" | grep -q app-server"
CODEX_GROUP=$(call_field 1 pgid)
one_codex() { pool_now | grep -qE "^pool cap=[0-9]+ engines=[^:,]+:$(call_field 1 pid):idle:2\$"; }
check "\"pool\" shows one idle engine with two turns" one_codex
check "A's user picks claude" run_cmd a "engine claude"
check "the switch ended the codex engine's group" wait_for 10 sh -c "! pgrep -g $CODEX_GROUP"
empty_pool() { pool_now | grep -qE '^pool cap=[0-9]+ engines=-$'; }
check "… and the pool is empty" empty_pool
check "a new room on A for claude" run_cmd a "new-room Claude room"
ROOM=$(room_id "Claude room")
check "it is on A's list ($ROOM)" test -n "$ROOM"
check "a first message is answered" run_cmd a "send first for claude"
check "a second one too" run_cmd a "send second for claude"
check "both claude turns ran on one process ($(call_field 3 pid))" \
  test "$(calls)|$(call_field 3 pid)|$(call_field 3 dialect)" = "4|$(call_field 4 pid)|claude"
CLAUDE_PID=$(call_field 3 pid)
check "A's log: one start for each engine, the second claude turn warm" \
  test "$(starts)|$(grep -c 'runAi RESIDENT warm done' "$A_LOG")" = "2|2"

# 2. The mirror: B follows A and writes in the room; A answers on the same warm process.
b_lists() { grep '^chat serving=' "$LAB_TMP/b/headless.out" | tail -n 1 | grep -q "threads=.*$ROOM:"; }
check "B follows A" run_cmd b "follow-host $VA"
check "B lists A's room" wait_for 15 b_lists
check "B opens it" run_cmd b "select $ROOM"
check "B sends into it" run_cmd b "send third from the mirror"
answered_three() { [ "$(calls)" -ge 5 ]; }
check "A's AI answers B's message" wait_for 60 answered_three
check "on the same process ($CLAUDE_PID), its third turn" \
  test "$(call_field 5 pid)|$(call_field 5 turn)" = "$CLAUDE_PID|3"
dump_has() {  # text: B's dump of the room holds it
  lab_app_say b "chat-dump $ROOM"
  sleep 0.3
  grep '^chat-dump ' "$LAB_TMP/b/headless.out" | tail -n 1 | grep -qF "$1"
}
check "B's room shows the answer" wait_for 15 dump_has "default answer"

# 3. "/compute" from B over the overlay: one warm engine per key, "cold_required" once
#    it is gone.
compute() { lab_in b curl -sS -N -m 90 -X POST "$HOST/compute" --data-binary "$1"; }
compute '{"prompt":"warm one","key":"k1"}' >"$LAB_TMP/c1.out"; P1=$(call_field '$' pid)
compute '{"prompt":"warm two","key":"k1","warm":true}' >"$LAB_TMP/c2.out"; P2=$(call_field '$' pid)
check "/compute with a key streams the answer" sh -c "tail -n 1 '$LAB_TMP/c1.out' | grep -qF '\"done\":true'"
check "… and again warm" sh -c "tail -n 1 '$LAB_TMP/c2.out' | grep -qF '\"reply\":\"default answer\"'"
check "… from the same process ($P1 = $P2)" test -n "$P1" -a "$P1" = "$P2"
kill -9 "$P1"
gone() { ! kill -0 "$P1" 2>/dev/null; }
check "the key's engine is killed" wait_for 10 gone
check "a warm request then gets {\"error\":\"cold_required\",\"done\":true}" test \
  "$(compute '{"prompt":"warm three","key":"k1","warm":true}')" = '{"error":"cold_required","done":true}'

# 4. Three engines, one with a background child: A's SIGTERM leaves nothing of them.
compute '{"prompt":"ZQ_BG","key":"k2"}' >/dev/null
G2=$(call_field '$' pgid)
CHILD=$(call_field '$' grandchildren | tr -dc '0-9')
compute '{"prompt":"three","key":"k3"}' >/dev/null
G3=$(call_field '$' pgid)
G1=$(call_field 3 pgid)
three() { [ "$(pool_now | tr ',' '\n' | grep -c ':idle:')" = 3 ]; }
check "\"pool\" shows three engines" three
check "their groups run ($G1 $G2 $G3, background child $CHILD)" \
  sh -c "pgrep -g $G1 >/dev/null && pgrep -g $G2 >/dev/null && pgrep -g $G3 >/dev/null && kill -0 $CHILD"
lab_app_stop a
for g in "$G1" "$G2" "$G3"; do
  check "after A's SIGTERM nothing of group $g is left" wait_for 10 sh -c "! pgrep -g $g"
done
check "… nor the background child" wait_for 10 sh -c "! kill -0 $CHILD 2>/dev/null"

finish
