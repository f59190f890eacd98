#!/usr/bin/env bash
# Background jobs and room talk jobs on a room host. A holds the account's rooms with
# the stand-in engine as `claude`; B, another device of the account, posts to A's rooms
# over the overlay. The engine runs the launcher line of its prompt: the room shows the
# job's start, its failure with both log paths, then the follow-up answer. A job still
# runs after A's SIGTERM; after A's restart its end and follow-up come once. Both
# devices run room channels (TCP 9101): an order written in A's channel root runs on B
# and A's room shows the order and B's result under B's name; a ".talk" fixture in the
# room's folder is mirrored once; after another restart nothing is posted again.
set -uo pipefail

E2E_NAME=ai_jobs
LAB_PREFIX=vqj$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/ai_lab.sh"
e2e_on_failure() {
  ai_lab_dump 15 300 8
  for r in "${ROOMS[@]}"; do echo "# room $r:"; room_texts "$r" | sed 's/^/#   /' | tail -n 20; done
}
# Jobs outlive the app by design: whatever still runs at the end is stopped here, by
# the session each job leads.
e2e_cleanup_extra() {
  local f pid
  for f in "$(lab_app_dir a)"/chat/*/bg_jobs/*/job.json; do
    [ -f "$f" ] || continue
    pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$f" 2>/dev/null)
    [ -n "$pid" ] && [ "$pid" -gt 1 ] && pkill -KILL -s "$pid" 2>/dev/null
  done
  return 0
}

need_tools setpriv pkill
ai_lab_start 96 97

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

AHOME=$LAB_TMP/a/home
FOLDER=$AHOME/rooms/Build
mkdir -p "$FOLDER"
# The follow-up's case first: its prompt holds the earlier conversation too. The long job
# ends once the test lets it (after A's restart), however slow the machine.
ai_lab_engines "$LAB_TMP/a" claude <<'EOF_SCENARIO'
{"cases": [
  {"when": "[xiltalk 자동]", "steps": [{"text": "follow-up: checked the logs"}]},
  {"when": "ZQ_FAIL", "steps": [{"launch_job": {"command": "sleep 2; echo hi; echo broke >&2; exit 3", "label": "failing build"}}, {"text": "started the build"}]},
  {"when": "ZQ_LONG", "steps": [{"launch_job": {"command": "for _ in $(seq 900); do [ -e @LAB_TMP@/a/long-go ] && break; sleep 0.2; done; echo long done", "label": "long install"}}, {"text": "started the install"}]}],
 "steps": [{"text": "default answer"}]}
EOF_SCENARIO
A_ENV=("${AI_LAB_ENV[@]}")

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
LAB_APP_ENV=("${A_ENV[@]}")
# The room channel knows a peer by the name the account's device list gives it: each
# side runs under the host name its channel sends as.
LAB_APP_HOSTNAME=mac-a lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
LAB_APP_ENV=()
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)
ROOT_B=$(lab_app_dir b)/rooms
# shellcheck disable=SC2016 # expanded by the job's shell
LAB_APP_HOSTNAME=mac-b lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect \
  --talk "$ROOT_B" mac-b "[$(ov6 "$VA")]:9101" 'echo "ran on mac-b"; echo verdict-from-B'
check "B registers and its tunnel starts" wait_for 30 registered b
VB=$(lab_app_state b vid)
A6=$(ov6 "$VA")
HOST="http://[$A6]:9820"
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
b_curl() { lab_in b curl -sS -m 90 "$@"; }
serves() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to B" wait_for 30 serves

ROOMS=()
new_room() {  # title
  local id
  id=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"jobs"}')" id)
  b_curl -X POST "$HOST/rename?id=$id" --data-binary "{\"title\":\"$1\"}" >/dev/null
  echo "$id"
}
ROOM=$(new_room Build); ROOMS+=("$ROOM")
ROOM2=$(new_room Install); ROOMS+=("$ROOM2")
check "B makes two rooms on A ($ROOM, $ROOM2)" test -n "$ROOM" -a -n "$ROOM2"
CHAT=$(lab_app_dir a)/chat/$ACCOUNT
ROOT_A=$(lab_app_dir a)/rooms
# The first room gets its folder; A comes back with its room channel pointed at B.
lab_app_stop a
python3 - "$CHAT/chat_threads/$ROOM.json" "$FOLDER" <<'EOF_PY'
import json, sys
t = json.load(open(sys.argv[1]))
t["folder"] = sys.argv[2]
json.dump(t, open(sys.argv[1], "w"), ensure_ascii=False)
EOF_PY
start_a() {
  LAB_APP_ENV=("${A_ENV[@]}")
  LAB_APP_HOSTNAME=mac-a lab_app_start a --tick-ms 1000 --talk "$ROOT_A" mac-a "[$(ov6 "$VB")]:9101" 'true'
  LAB_APP_ENV=()
}
start_a
check "A serves again" wait_for 30 serves
check "A installed the launcher (0700)" test "$(stat -c %a "$CHAT/xiljob.sh" 2>/dev/null)" = 700

# The texts of a room's messages, one per record, line feeds as "\n".
room_texts() {  # room
  b_curl "$HOST/thread?id=$1" | python3 -c '
import json,sys
for m in json.load(sys.stdin).get("messages", []):
    print(m.get("role","") + "|" + m.get("bot","") + "|" + m.get("text","").replace("\n","\\n"))'
}
count() {  # room, pattern (fixed text)
  room_texts "$1" | grep -cF -- "$2"
}
post() {  # room, text
  b_curl -X POST "$HOST/message?id=$1" --data-binary \
    "{\"text\":\"$2\",\"sender\":\"owner@e2e.test\",\"client_msg_id\":\"c-$RANDOM$RANDOM\"}" >/dev/null
}

# 1. A failing job: start, failure with both logs, then the follow-up answer.
post "$ROOM" "ZQ_FAIL please build"
has_follow() { [ "$(count "$ROOM" 'follow-up: checked the logs')" -ge 1 ]; }
check "the room gets the follow-up answer" wait_for 90 has_follow
ORDER=$(room_texts "$ROOM" | grep -nE '^assistant\|[^|]*\|(⏳ 백그라운드 작업 시작 — failing build|⚠️ 백그라운드 작업 실패 — failing build|follow-up: checked the logs)' | cut -d: -f1 | tr '\n' ' ')
check "start, failure and follow-up come in this order, once each ($ORDER)" python3 -c '
import sys; n=[int(x) for x in sys.argv[1].split()]; sys.exit(0 if len(n)==3 and n==sorted(n) else 1)' "$ORDER"
END=$(room_texts "$ROOM" | grep -F '⚠️ 백그라운드 작업 실패 — failing build')
JOB1=$(sed -n 's/.*(job \([0-9-]*\)).*/\1/p' <<<"$(room_texts "$ROOM" | grep -F '⏳ 백그라운드 작업 시작 — failing build')")
check "the failure says exit 3" grep -qF '(exit 3, ' <<<"$END"
tails() { grep -qF '[출력 끝부분]\nhi' <<<"$END" && grep -qF '[오류 출력]\nbroke' <<<"$END"; }
check "… with both tails" tails
check "… and both log paths" grep -qF "로그: $CHAT/bg_jobs/$JOB1/out.log / $CHAT/bg_jobs/$JOB1/err.log" <<<"$END"
check "… out.log and err.log kept apart" sh -c "grep -qx hi '$CHAT/bg_jobs/$JOB1/out.log' && grep -qx broke '$CHAT/bg_jobs/$JOB1/err.log'"
check "the follow-up's prompt starts with the automatic input" python3 -c '
import json,sys
for line in open(sys.argv[1]):
    p=json.loads(line).get("prompt","")
    if "[xiltalk 자동] 백그라운드 작업 \"failing build\"(job " in p: sys.exit(0)
sys.exit(1)' "$LAB_TMP/a/fake_ai.jsonl"

# 2. A job outlives A's SIGTERM; after the restart its end and follow-up come once.
post "$ROOM2" "ZQ_LONG please install"
started() { [ "$(count "$ROOM2" '⏳ 백그라운드 작업 시작 — long install')" -ge 1 ]; }
check "the long job is announced" wait_for 60 started
JOB2=$(basename "$(dirname "$(grep -lx 'long install' "$CHAT"/bg_jobs/*/label.txt | head -n 1)")")
PID2=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$CHAT/bg_jobs/$JOB2/job.json")
lab_app_stop a
check "after A's SIGTERM the job still runs (pid $PID2)" kill -0 "$PID2"
check "… and has not ended yet" test ! -e "$CHAT/bg_jobs/$JOB2/done.json"
start_a
check "A serves again after the restart" wait_for 30 serves
touch "$LAB_TMP/a/long-go"
follow2() { [ "$(count "$ROOM2" 'follow-up: checked the logs')" -ge 1 ]; }
check "the job's end and follow-up come after the restart" wait_for 90 follow2
check "the end says done" test "$(count "$ROOM2" '✅ 백그라운드 작업 완료 — long install')" = 1
check "the start text stays single" test "$(count "$ROOM2" '⏳ 백그라운드 작업 시작 — long install')" = 1

# 3. Talk channels: an order in A's channel root runs on B; a ".talk" fixture in the
# room's folder.
mkdir -p "$ROOT_A/jobs/job-1"
printf -- '---\nthread: %s\nto: [mac-b]\n---\nsay where you ran\n' "$ROOM" >"$ROOT_A/jobs/job-1/order.md.tmp"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$ROOT_A/jobs/job-1"
mv "$ROOT_A/jobs/job-1/order.md.tmp" "$ROOT_A/jobs/job-1/order.md"
FX=$FOLDER/.talk/jobs/fx-1
mkdir -p "$FX/results/studio"
printf -- '---\nthread: %s\nto: studio\n---\nfixture question\n' "$ROOM" >"$FX/order.md"
printf -- '---\nstatus: ok\n---\nfixture answer from studio\n' >"$FX/results/studio/1.md"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$FOLDER/.talk"
ordered() { [ "$(count "$ROOM" '→ mac-b 질의 (talk job-1)\n\nsay where you ran')" = 1 ]; }
check "A's room shows the order to mac-b" wait_for 60 ordered
answered() { room_texts "$ROOM" | grep -qE '^assistant\|owner\(mac-b\)\|ran on mac-b'; }
check "… and B's result under \"owner(mac-b)\"" wait_for 90 answered
fixture() { [ "$(count "$ROOM" '→ studio 질의 (talk fx-1)\n\nfixture question')" = 1 ] &&
  [ "$(count "$ROOM" 'owner(studio)|fixture answer from studio')" = 1 ]; }
check "the room folder's .talk fixture is mirrored once" wait_for 30 fixture

# 4. Another restart posts nothing again.
BEFORE1=$(room_texts "$ROOM" | wc -l); BEFORE2=$(room_texts "$ROOM2" | wc -l)
lab_app_stop a
start_a
check "A serves after the second restart" wait_for 30 serves
sleep 12  # two ticks of both watches
check "nothing is posted again in the first room" test "$(room_texts "$ROOM" | wc -l)" = "$BEFORE1"
check "nor in the second" test "$(room_texts "$ROOM2" | wc -l)" = "$BEFORE2"
check "state files are private" sh -c "test \"\$(stat -c %a '$CHAT/bg_jobs_state.json')\" = 600 &&
  test \"\$(stat -c %a '$CHAT/talk_room_jobs.json')\" = 600"

lab_app_stop a
lab_app_stop b
finish
