#!/usr/bin/env bash
# Orders on the room channel (TCP 9101) of a room host, by who sent them. A holds the
# account's rooms with the stand-in engine as `claude` in its HOME; B, another device of
# the account, is a bot of room "Orders"; M, a device of another account, joined that
# room by its code and so is a bot of it too: both are peers of A's channel. B's order
# runs as the channel's command, as before. M's order runs only as M's turn in "Orders":
# its message stored as M's e-mail, the engine hooked in the room's folder, a file
# outside it refused, its shell command waiting for A's user (B refuses it), the answer
# going back as the result. M's order naming room "Private", which M is not in, runs
# nothing and is answered with the refusal.
# A's own orders (written under its channel's jobs/) go to the account's devices and to
# the bots of the room they name, narrowed by their "to": M never gets one for "Private"
# nor one addressed to B, and its answer to one it got lands in "Orders" as M's message,
# never as an AI's. M's orders keep their ids apart from the account's (B's order with an
# id M took first still runs), store nothing once answered or refused, and are capped.
set -uo pipefail

E2E_NAME=room_channel_orders
LAB_PREFIX=vqo$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/rooms_lab.sh"
. "$(dirname "$0")/lib/ai_lab.sh"
e2e_on_failure() {
  rooms_lab_dump 10 10 20
  echo "# core log a:"; sed 's/^/#   /' "$(lab_app_dir a)/dax_log.txt" 2>/dev/null | tail -n 20
  echo "# stand-in calls a:"; sed 's/^/#   /' "$LAB_TMP/a/fake_ai.jsonl" 2>/dev/null | cut -c1-300 | tail -n 4
}

need_built "$FAKE_AI"
rooms_lab_start 94 95

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
MIA=$(lab_coord_admin POST /dev/accounts '{"email":"mia@other.e2e"}')
MACC=$(json "$MIA" account_id); MUSER=$(json "$MIA" user_id)

ai_lab_engines "$LAB_TMP/a" claude <<'EOF_A'
{"cases": [
  {"when": "ZQ_MEMBER", "steps": [{"tool": "Read", "input": {"file_path": "/etc/hostname"}},
                                  {"tool": "Bash", "input": {"command": "echo hi > note.txt"}},
                                  {"text": "member order done"}]}],
 "steps": [{"text": "default answer"}]}
EOF_A
A_ENV=("${AI_LAB_ENV[@]}")
# The channel's command finds the engine on the login shell's PATH, as a user's does.
# shellcheck disable=SC2016 # expanded by that shell
echo 'PATH="$HOME/.local/bin:$PATH"' >"$LAB_TMP/a/home/.profile"
start() {  # side, device name, arguments...
  local side=$1 name=$2
  shift 2
  LAB_APP_HOSTNAME=$name lab_app_start "$side" --tick-ms 1000 "$@"
}
lab_app_input a
lab_app_input c
LAB_APP_ENV=("${A_ENV[@]}")
start a mac-a --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
LAB_APP_ENV=()
start b mac-b --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
start c mac-m --sign-in "$MACC" "$MUSER" mia@other.e2e --connect
check "A registers and its tunnel starts" wait_for 30 registered a
check "B registers and its tunnel starts" wait_for 30 registered b
check "M (another account) registers and its tunnel starts" wait_for 30 registered c
VA=$(lab_app_state a vid); VB=$(lab_app_state b vid); VM=$(lab_app_state c vid)
A6=$(ov6 "$VA"); B6=$(ov6 "$VB"); M6=$(ov6 "$VM")
HOST="http://[$A6]:9820"
b_curl() { lab_in b curl -sS -m 30 "$@"; }
serves() { lab_in b curl -s -m 3 "$HOST/threads" | grep -q threads; }
check "A serves its rooms to B" wait_for 60 serves

# Two rooms on A: "Orders" with its folder and B as its bot, "Private" without M.
ROOM=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"Orders"}')" id)
PRIV=$(json "$(b_curl -X POST "$HOST/new" --data-binary '{"room":true,"title":"Private"}')" id)
check "B makes the rooms on A ($ROOM, $PRIV)" test -n "$ROOM" -a -n "$PRIV"
THREADS=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads
FOLDER=$LAB_TMP/a/home/rooms/Orders
mkdir -p "$FOLDER"; chown -R "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/a/home/rooms"
lab_app_stop a
python3 - "$THREADS/$ROOM.json" "$VB" "$FOLDER" <<'EOF_PY'
import json, sys
t = json.load(open(sys.argv[1]))
t["bots"] = [{"vid": int(sys.argv[2]), "owner": "owner@e2e.test", "device": "mac-b", "ai": "mine"}]
t["folder"] = sys.argv[3]
t["onboarded"] = True
json.dump(t, open(sys.argv[1], "w"), ensure_ascii=False)
EOF_PY
LAB_APP_ENV=("${A_ENV[@]}")
start a mac-a
LAB_APP_ENV=()
check "A serves again with B as the room's bot" wait_for 60 serves
CODE=$(rooms_lab_invite a "$ROOM")
check "A invites to \"Orders\" ($CODE)" test -n "$CODE"
lab_app_say c "join $CODE"
check "M joins \"Orders\" by the code" wait_for 60 grep -qF 'join ok Orders' "$LAB_TMP/c/headless.out"

# A's channel: both bots' devices are its peers, and it listens on its overlay address.
ROOT=$(cat "$(lab_app_dir a)/vq_talk_root.txt" 2>/dev/null)
peers() { python3 - "$ROOT/config.toml" "$B6" "$M6" <<'EOF_PY'
import ipaddress, re, sys
text = open(sys.argv[1]).read()
listed = {ipaddress.ip_address(a) for a in re.findall(r"\[([0-9a-f:]+)\]:9101", text.split("sync_peers", 1)[1])}
sys.exit(0 if {ipaddress.ip_address(a) for a in sys.argv[2:]} <= listed else 1)
EOF_PY
}
check "A's channel has B and M as peers" wait_for 60 peers
listening() { lab_in a ss -Htln | grep -qF "[$A6]:9101"; }
check "A's channel listens on [$A6]:9101" wait_for 30 listening

# An order as a peer sends it: from a side's own namespace, over the tunnel.
send_order() {  # side, job, device name, room, text
  local order body
  order=$(printf -- '---\nthread: %s\n---\n%s\n' "$4" "$5")
  body=$(python3 -c 'import json,sys; print(json.dumps({"id":sys.argv[1],"from":sys.argv[2],
"thread":sys.argv[3],"to":"","title":"order","order":sys.argv[4]}))' "$2" "$3" "$4" "$order")
  lab_in "$1" curl -s -m 10 -X POST -H 'Content-Type: application/json' --data-binary "$body" \
    "http://[$A6]:9101/v1/talk/jobs"
}
result_of() { cat "$ROOT/jobs/$1/results/mac-a/1.md" 2>/dev/null; }  # job
# The result's status line and a text it holds.
result_has() {  # job, status, text
  local r
  r=$(result_of "$1")
  grep -qx "status: $2" <<<"$r" && grep -qF "$3" <<<"$r"
}
answered() { [ -s "$ROOT/jobs/$1/results/mac-a/1.md" ]; }  # job
# M's jobs keep nothing on disk once answered: their result is the one A sends M.
m_result() {  # job
  python3 - "$(lab_app_dir a)/mesh_core_talk.json" "$VM/$1" <<'EOF_PY'
import json, sys
st = json.load(open(sys.argv[1]))
for o in st.get("outbox", []):
    if o["job"] == sys.argv[2] and o["path"] == "/v1/talk/results":
        b = json.loads(o["body"])
        print("---\nstatus: %s\n---\n%s" % (b["status"], b["body"]))
EOF_PY
}
m_answered() { [ -n "$(m_result "$1")" ]; }  # job
m_result_has() {  # job, status, text
  local r
  r=$(m_result "$1")
  grep -qx "status: $2" <<<"$r" && grep -qF "$3" <<<"$r"
}
# A stand-in call's field, by a word of its prompt or argv: "argv" (joined by "|"),
# "cwd", "hooks" (tool=decision, joined by " ").
call_field() {  # word, field
  python3 - "$LAB_TMP/a/fake_ai.jsonl" "$1" "$2" <<'EOF_PY'
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
c = [c for c in calls if sys.argv[2] in c.get("prompt", "") + " ".join(c.get("argv", []))]
if c:
    c = c[-1]
    if sys.argv[3] == "argv": print("|".join(c["argv"]))
    elif sys.argv[3] == "hooks": print(" ".join(h["tool"] + "=" + h["decision"] for h in c.get("hooks", [])))
    else: print(c.get(sys.argv[3], ""))
EOF_PY
}
calls() { grep -c . "$LAB_TMP/a/fake_ai.jsonl"; }

# 1. B, a device of the account: the channel's command, as before.
check "B's order is taken" test "$(send_order b own-1 mac-b "$PRIV" 'ZQ_OWN list the files')" = '{"ok":true}'
check "A runs it and answers" wait_for 60 answered own-1
ARGV=$(call_field own-1/thread.md argv)
echo "# B's order: argv $ARGV; cwd $(call_field own-1/thread.md cwd)"
check "… with the channel's command: claude --dangerously-skip-permissions -p on the job's thread.md" \
  grep -qF -- "--dangerously-skip-permissions|-p|$ROOT/jobs/own-1/thread.md" <<<"$ARGV"
check "… status ok" result_has own-1 ok 'default answer'

# 2. M, another account's member of "Orders": its guarded turn there.
BEFORE=$(calls)
check "M's order for \"Orders\" is taken" \
  test "$(send_order c m-1 mac-m "$ROOM" 'ZQ_MEMBER tidy the room folder')" = '{"ok":true}'
thread() { b_curl "$HOST/thread?id=$1"; }
approval() { thread "$ROOM" | python3 -c '
import json,sys
a=json.load(sys.stdin).get("approvals",[])
print(a[0]["id"]+"|"+a[0]["tool"] if len(a)==1 else "")'; }
has_approval() { [ -n "$(approval)" ]; }
check "its shell command waits for A's user, as one approval in the room" wait_for 60 has_approval
APPROVAL=$(approval)
check "… for Bash" test "${APPROVAL#*|}" = Bash
REFUSED=$(b_curl -X POST "$HOST/approve" --data-binary "{\"id\":\"${APPROVAL%%|*}\",\"ok\":false}")
check "B, A's user, refuses it" test "$REFUSED" = '{"ok":true}'
check "A answers M's order" wait_for 60 m_answered m-1
ARGV=$(call_field ZQ_MEMBER argv); CWD=$(call_field ZQ_MEMBER cwd); HOOKS=$(call_field ZQ_MEMBER hooks)
echo "# M's order: argv $ARGV; cwd $CWD; hooks $HOOKS"
check "… as a turn of the room's engine with the hook on every tool call" \
  grep -qE -- '--settings\|[^|]*/vq_hook_settings_all\.json' <<<"$ARGV"
not_command() { ! grep -qF 'jobs/m-1' <<<"$ARGV"; }
check "… not the channel's command" not_command
check "… working in the room's folder" test "$CWD" = "$FOLDER"
check "… the file outside it refused, the shell command refused by A's user" \
  test "$HOOKS" = "Read=deny Bash=deny"
check "… nothing written" test ! -e "$FOLDER/note.txt"
check "… its answer goes back to M" m_result_has m-1 ok 'member order done'
as_m() { thread "$ROOM" | python3 -c '
import json,sys
m=[x for x in json.load(sys.stdin)["messages"] if x.get("cid")=="talk-'"$VM"'/m-1"]
print(m[0].get("sender","") if m else "")'; }
check "… and stands in the room as M's message" test "$(as_m)" = mia@other.e2e
check "one engine run for it" test "$(calls)" -eq $((BEFORE + 1))

# 3. M naming "Private", a room it is not in: nothing runs, the refusal goes back.
BEFORE=$(calls)
check "M's order for \"Private\" is taken" \
  test "$(send_order c m-2 mac-m "$PRIV" 'ZQ_MEMBER read the private room')" = '{"ok":true}'
check "A answers it" wait_for 60 m_answered m-2
# In A's language (the lab's apps run in English).
check "… with the refusal" m_result_has m-2 fail \
  "⚠️ This host did not run this order — it names no room that the sending device's account is a member of."
check "… logged with its reason" grep -qF \
  "runPendingTalkJob: job $VM/m-2 from mac-m (vid $VM) refused: the sender's account is no member of the room it names (room $PRIV)" \
  "$(lab_app_dir a)/dax_log.txt"
check "… and no engine ran" test "$(calls)" -eq "$BEFORE"

# The rooms show B's orders as before (the watch of the channel announces them), not M's:
# once B's next order is announced, the watch has passed M's refused one too.
check "B's next order for \"Private\" is taken" \
  test "$(send_order b own-2 mac-b "$PRIV" 'ZQ_OWN once more')" = '{"ok":true}'
# Whether a message of a room holds a text: "yes" or "no" (nothing when unreadable).
holds() {  # room, text
  thread "$1" | python3 -c '
import json,sys
print("yes" if any(sys.argv[1] in (m.get("text") or "") for m in json.load(sys.stdin)["messages"]) else "no")' "$2"
}
no_text() { [ "$(holds "$1" "$2")" = no ]; }  # room, text
announced() { [ "$(holds "$1" "(talk $2)")" = yes ]; }  # room, job
check "\"Private\" announces B's order" wait_for 60 announced "$PRIV" own-2
check "… but nothing of M's refused order" no_text "$PRIV" 'read the private room'
check "… nor of its refusal" no_text "$PRIV" 'This host did not run this order'
check "\"Orders\" announces no order of M (M asked there itself)" no_text "$ROOM" '(talk m-1)'
queued_for_m() { python3 - "$(lab_app_dir a)/mesh_core_talk.json" "[$M6]:9101" <<'EOF_PY'
import json, sys
st = json.load(open(sys.argv[1]))
jobs = {j["id"]: j for j in st["jobs"]}
rep = lambda i: [r for r in jobs.get(i, {}).get("reported", []) if r["peer"] == sys.argv[2]]
sys.exit(0 if rep("m-1") and rep("m-2") and rep("m-2")[0]["status"] == "fail" else 1)
EOF_PY
}
check "both results are addressed to M's channel" queued_for_m

# 4. A's own orders: who they go to, and where their answers land.
STATE=$(lab_app_dir a)/mesh_core_talk.json
own_order() {  # job, front matter lines (\n-separated), text
  mkdir -p "$ROOT/jobs/$1"
  printf -- '---\n%b\n---\n%s\n' "$2" "$3" >"$ROOT/jobs/$1/order.md.tmp"
  mv "$ROOT/jobs/$1/order.md.tmp" "$ROOT/jobs/$1/order.md"
  chown -R "$LAB_APP_UID:$LAB_APP_UID" "$ROOT/jobs/$1"  # as A's AI, A's user, writes it
}
# The devices an own order went to ("B", "M", joined by ","), once it went out.
sent_to() {  # job
  python3 - "$STATE" "$1" "[$B6]:9101" "[$M6]:9101" <<'EOF_PY'
import ipaddress, json, sys
st = json.load(open(sys.argv[1]))
j = [j for j in st["jobs"] if j["id"] == sys.argv[2] and j.get("own")]
if not j: sys.exit(1)
canon = lambda p: str(ipaddress.ip_address(p.rsplit(":", 1)[0].strip("[]")))
names = {canon(sys.argv[3]): "B", canon(sys.argv[4]): "M"}
print(",".join(sorted(names.get(canon(p), p) for p in j[0]["peers"])))
EOF_PY
}
went_out() { sent_to "$1" >/dev/null; }  # job
# An answer as a peer sends it.
send_result() {  # side, job, device name, text
  local body
  body=$(python3 -c 'import json,sys; print(json.dumps({"job":sys.argv[1],"device":sys.argv[2],
"n":1,"status":"ok","verdict":"v","body":sys.argv[3]}))' "$2" "$3" "$4")
  lab_in "$1" curl -s -m 10 -X POST -H 'Content-Type: application/json' --data-binary "$body" \
    "http://[$A6]:9101/v1/talk/results"
}
own_order own-p 'thread: '"$PRIV" 'ZQ_OWN sum up the private room'
own_order own-b 'thread: '"$ROOM"'\nto: [mac-b]' 'ZQ_OWN for B alone'
own_order own-r 'thread: '"$ROOM" 'ZQ_OWN for every bot of the room'
for j in own-p own-b own-r; do check "A's order $j goes out" wait_for 30 went_out "$j"; done
echo "# sent to: own-p $(sent_to own-p), own-b $(sent_to own-b), own-r $(sent_to own-r)"
check "… the order for \"Private\" to B alone" test "$(sent_to own-p)" = B
check "… the order to mac-b in \"Orders\" to B alone" test "$(sent_to own-b)" = B
check "… the order for every bot of \"Orders\" to B and M" test "$(sent_to own-r)" = B,M
refused_403() { grep -q '"ok":false' <<<"$1" && grep -qF 'not sent to this peer' <<<"$1"; }
check "M's answer to the \"Private\" order is refused" \
  refused_403 "$(send_result c own-p mac-m 'ZQ_FORGED private answer')"
check "M's answer to the order for B is refused" \
  refused_403 "$(send_result c own-b mac-m 'ZQ_FORGED answer for B')"
ANSWER=$(send_result c own-r mac-m 'ZQ_M_ANSWER from mia')
check "M's answer to the order it got is taken ($ANSWER)" test "$ANSWER" = '{"ok":true}'
ANSWER=$(send_result b own-p mac-b 'ZQ_B_ANSWER private sum')
check "B's answer to the \"Private\" order is taken ($ANSWER)" test "$ANSWER" = '{"ok":true}'
ANSWER=$(send_result b own-r mac-b 'ZQ_B_ANSWER room')
check "B's answer in \"Orders\" is taken ($ANSWER)" test "$ANSWER" = '{"ok":true}'
check "… M's kept apart, with who sent it" \
  grep -qF "\"vid\": $VM" <(python3 -m json.tool "$ROOT/jobs/own-r/results/mac-m@$VM/sender.json")
# A message of a room holding a text: "<role>|<sender>|<bot label>", or nothing.
message() {  # room, text
  thread "$1" | python3 -c '
import json,sys
m=[x for x in json.load(sys.stdin)["messages"] if sys.argv[1] in (x.get("text") or "")]
print("%s|%s|%s" % (m[0].get("role",""), m[0].get("sender",""), m[0].get("bot","")) if m else "")' "$2"
}
posted() { [ -n "$(message "$1" "$2")" ]; }  # room, text
check "\"Private\" shows B's answer" wait_for 60 posted "$PRIV" 'ZQ_B_ANSWER private sum'
check "… as B's bot" test "$(message "$PRIV" 'ZQ_B_ANSWER private sum')" = 'assistant||owner(mac-b)'
check "\"Orders\" shows M's answer" wait_for 60 posted "$ROOM" 'ZQ_M_ANSWER from mia'
echo "# M's answer in \"Orders\": $(message "$ROOM" 'ZQ_M_ANSWER from mia')"
check "… as M's member, not as an AI's answer" \
  test "$(message "$ROOM" 'ZQ_M_ANSWER from mia')" = 'user|mia@other.e2e|'
check "… B's beside it as B's bot" test "$(message "$ROOM" 'ZQ_B_ANSWER room')" = 'assistant||owner(mac-b)'
check "nothing M forged reached a room" no_text "$PRIV" ZQ_FORGED
check "… nor \"Orders\"" no_text "$ROOM" ZQ_FORGED

# 5. What M's orders keep here: nothing once answered or refused, within an allowance.
gone() { [ ! -e "$ROOT/from/$VM/$1" ] && [ ! -e "$ROOT/jobs/$1" ]; }  # job
check "M's answered order left nothing on disk" gone m-1
check "M's refused order left nothing on disk" gone m-2

# 6. Ids: M takes "own-3" before B sends it; B's order still runs as the channel's command.
check "M's order \"own-3\" is taken" \
  test "$(send_order c own-3 mac-m "$PRIV" 'ZQ_MEMBER squat the id')" = '{"ok":true}'
check "B's order \"own-3\" is taken too" \
  test "$(send_order b own-3 mac-b "$PRIV" 'ZQ_OWN the id is mine')" = '{"ok":true}'
check "A runs B's and answers it" wait_for 60 answered own-3
check "… with the channel's command" grep -qF -- "|$ROOT/jobs/own-3/thread.md" <<<"$(call_field own-3/thread.md argv)"
# A's log tells another account's refusals once a minute per reason (m-2's was the line),
# so this one is known by what it leaves: its order gone, no engine run, nothing posted.
m3_gone() { [ ! -e "$ROOT/from/$VM/own-3" ]; }
check "M's \"own-3\" is refused apart from it" wait_for 60 m3_gone
check "… no engine ran for it" test -z "$(call_field "ZQ_MEMBER squat" argv)"
check "… and \"Private\" holds none of it" no_text "$PRIV" 'ZQ_MEMBER squat'

# M floods A with orders: taken up to its account's allowance, then refused for now.
FLOOD=$LAB_TMP/flood.txt
for i in $(seq 1 40); do send_order c "f-$i" mac-m "$PRIV" "ZQ_FLOOD $i"; echo; done >"$FLOOD"
TAKEN=$(grep -c '"ok":true' "$FLOOD"); LATER=$(grep -c 'too many jobs of this account' "$FLOOD")
echo "# flood of 40: $TAKEN taken, $LATER told to try later"
check "… not all of them taken: M's account is told to try later" test "$TAKEN" -lt 40 -a "$LATER" -ge 1
held() { find "$ROOT/from" -name order.md 2>/dev/null | wc -l; }
check "… no more on disk than taken" test "$(held)" -le "$TAKEN"
drained() { [ "$(held)" -eq 0 ]; }
check "… and none left once A refused them" wait_for 120 drained

for s in c b a; do lab_app_stop "$s"; done
finish
