#!/usr/bin/env bash
# Where rooms live, across two devices of one account with real daemons, the core
# library and coord_dev_server. A (the host) gets the guide threads once, claims the
# account's AI host, makes room folders under ~/corvane/<e-mail>, renames one once with
# its share folder, moves the unpinned rooms to a root on another file system (a copy,
# the old folder kept as ".bak-<secs>") and registers the room channel from its rooms'
# bots. B follows the account's AI host: bound as the account's pick, it moves along
# when the account's host changes. B's bot in a room of A makes B A's peer on the room
# channel (TCP 9101): an order A writes runs on B (the stand-in AI as `claude`) and its
# result comes back into A's room. C, a device of another account, joins the room: its
# bot adds a second peer in one rewrite; with A's AI shared to C's account, C's GET
# /memberdir names C's member folder on A, open to C's account and every member.
set -uo pipefail

E2E_NAME=rooms_places
LAB_PREFIX=vqp$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b c; do
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n 15
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 40
    echo "# core log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/dax_log.txt" 2>/dev/null | grep -v "^#   .*relay" | tail -n 25
  done
  echo "# stand-in calls on b:"; sed 's/^/#   /' "$LAB_TMP/b/fake_ai.jsonl" 2>/dev/null | cut -c1-400 | tail -n 4
}
e2e_cleanup_extra() { umount "$LAB_TMP/a/tmpfs" 2>/dev/null; }

need_tools python3 curl setpriv
need_daemon
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
for p in "$LAB_HEADLESS" "$LAB_COORD" "$FAKE_AI"; do
  [ -x "$p" ] || { notok "$p not built"; finish; }
done

lab() { lab_up 94 && lab_default_routes && lab_coord_up 95 && lab_coord_add_c; }
check "namespaces a, b, c, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
for s in a b c; do check "daemon $s starts" lab_daemon_start "$s"; done

json() { lab_json "$@"; }
EMAIL=owner@e2e.test
OWNER=$(lab_coord_admin POST /dev/accounts "{\"email\":\"$EMAIL\"}")
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
A_DIR=$(lab_app_dir a); B_DIR=$(lab_app_dir b)
A_STORE=$A_DIR/chat/$ACCOUNT
ROOT=$LAB_TMP/a/home/corvane/$EMAIL

# A tmpfs for the new room root, mounted before A starts so that A sees it.
mkdir -p "$LAB_TMP/a/tmpfs"
mount -t tmpfs -o size=16m,mode=0777 tmpfs "$LAB_TMP/a/tmpfs"

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
start_a() {
  lab_app_input a
  lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" "$EMAIL" --connect
}
start_a
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)

# ---- guide threads
guides_file() { python3 - "$A_STORE/seeded_guides.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
sys.exit(0 if list(j) == ["seeded", "count", "at"] and j["seeded"] is True and j["count"] == 9
         and isinstance(j["at"], int) else 1)
PY
}
check "a fresh account gets seeded_guides.json {seeded, count 9, at}" wait_for 30 guides_file
guide_count() { find "$A_STORE/chat_threads" -name 'guide_*.json' | wc -l; }
check "and nine guide threads" test "$(guide_count)" = 9
lab_app_say a "delete guide_3_ai_chat"
check "one guide deleted" wait_for 10 test ! -f "$A_STORE/chat_threads/guide_3_ai_chat.json"
lab_app_stop a
mv "$LAB_TMP/a/headless.out" "$LAB_TMP/a/headless.out.1"
start_a
check "A comes back" wait_for 30 registered a
check "no seeding after a restart" test "$(guide_count)" = 8
lab_app_say a "reseed-guides"
check "reseed-guides answers 1" wait_for 10 grep -q '^reseed-guides 1$' "$LAB_TMP/a/headless.out"
check "the deleted guide is back" test -f "$A_STORE/chat_threads/guide_3_ai_chat.json"

# ---- the account's AI host
lab_app_say a "claim-host"
check "A claims the account's AI host" wait_for 10 grep -q '^claim-host ok$' "$LAB_TMP/a/headless.out"
ai_host() { lab_coord_admin GET "/v1/account/ai-host?account_id=$ACCOUNT" | python3 -c \
  'import json,sys; print(json.load(sys.stdin)["ai_host_vid"])'; }
# Conditions a wait re-evaluates on every try (a "$(...)" argument would be read once).
names_a() { test "$(ai_host)" = "$VA"; }
check "the server names A" wait_for 15 names_a
check "published through chat §15" grep -qF "chat §15 ai-host PUT -> 200 account=$ACCOUNT vid=$VA ok=true" "$A_DIR/vq_client.log"

# B runs the room channel's orders with the stand-in AI as `claude`, through the
# channel's default command.
BHOME=$LAB_TMP/b/home
mkdir -p "$BHOME/.local/bin"
cp "$FAKE_AI" "$BHOME/.local/bin/claude"
echo '{"steps": [{"text": "mirror-answer: ran on mac-b", "form": "block"}]}' >"$LAB_TMP/b/scenario.json"
touch "$LAB_TMP/b/fake_ai.jsonl"
chmod 644 "$LAB_TMP/b/scenario.json"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$BHOME" "$LAB_TMP/b/fake_ai.jsonl"
B_AI="$BHOME/.local/bin/claude --dangerously-skip-permissions -p \"{job}/thread.md 를 읽고 지시대로 수행한 뒤 한 줄 결론을 출력해줘\""
lab_app_input b
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_LOG=$LAB_TMP/b/fake_ai.jsonl" "FAKE_AI_SCENARIO=$LAB_TMP/b/scenario.json")
# The room channel knows B by the name the account's device list gives it.
LAB_APP_HOSTNAME=mac-b lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" "$EMAIL" --connect \
  --talk "$(lab_app_dir b)/talk" mac-b "[$(ov6 "$VA")]:9101" "$B_AI"
LAB_APP_ENV=()
check "B registers and its tunnel starts" wait_for 30 registered b
VB=$(lab_app_state b vid)
lab_app_say b "host $VA account"
b_config() { python3 - "$B_DIR/chat/$ACCOUNT/chat_config.json" "$1" "$2" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
sys.exit(0 if j.get("remoteHostVid") == int(sys.argv[2]) and j.get("hostPickedBy") == sys.argv[3] else 1)
PY
}
check "B follows A as the account's pick" wait_for 15 b_config "$VA" account
VC=$(json "$(lab_coord_admin POST /dev/devices "{\"account_id\":$ACCOUNT,\"device_name\":\"mac-c\",\"os_info\":\"macOS 14\"}")" virtual_id)
check "a third device of the account ($VC)" test -n "$VC"
lab_coord_admin POST /dev/ai-host "{\"account_id\":$ACCOUNT,\"vid\":$VC}" >/dev/null
check "/dev/ai-host names it the account's AI host" test "$(ai_host)" = "$VC"
check "B's tick logs the rebind" wait_for 30 grep -qF "chat §15 remote host := $VC (account)" "$B_DIR/vq_client.log"
check "chat_config.json names the new host, picked by the account" b_config "$VC" account

# ---- room folders
a_host() { lab_in a curl -sS -m 10 "$@"; }
A_HOST=http://127.0.0.1:9820
check "A serves its rooms" wait_for 30 a_host -f "$A_HOST/threads"
ROOM=$(json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"deviceName":"mac-a"}')" id)
folder_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("folder",""))' \
  "$A_STORE/chat_threads/$1.json"; }
TEMP=$(folder_of "$ROOM")
check "a room without a title gets $ROOT/new_room-xxxx ($TEMP)" \
  bash -c "[[ '$TEMP' =~ ^$ROOT/new_room-[0-9a-f]{4}\$ ]] && [ -d '$TEMP' ]"
check_not "its share registered without a failure" grep -qF "room folder share register failed" "$A_DIR/vq_client.log"
mkdir -p "$TEMP/$(basename "$TEMP")-share" && chown -R "$LAB_APP_UID:$LAB_APP_UID" "$TEMP"
lab_app_say a "rename $ROOM Q3: plan / review?"
check "renamed once to Q3_plan_review" wait_for 10 test -d "$ROOT/Q3_plan_review"
check "with its share folder" wait_for 5 test -d "$ROOT/Q3_plan_review/Q3_plan_review-share"
check "the temporary folder is gone" test ! -e "$TEMP"
lab_app_say a "rename $ROOM Quarterly"
sleep 1
check "a second rename leaves the folder" test "$(folder_of "$ROOM")" = "$ROOT/Q3_plan_review"

# A pinned room and another unpinned one; then the root moves onto the tmpfs.
OTHER=$(json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"title":"Notes","deviceName":"mac-a"}')" id)
PINNED=$(json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"title":"Pinned","deviceName":"mac-a"}')" id)
echo hello > "$ROOT/Notes/a.txt"; chown "$LAB_APP_UID:$LAB_APP_UID" "$ROOT/Notes/a.txt"
PIN_DIR=$LAB_TMP/a/home/pinned
lab_app_say a "pin $PINNED $PIN_DIR"
pinned_at_own() { test "$(folder_of "$PINNED")" = "$PIN_DIR"; }
check "the pinned room points at its own folder" wait_for 10 pinned_at_own
NEW_ROOT=$LAB_TMP/a/tmpfs/rooms
lab_app_say a "room-root $NEW_ROOT"
check "room-root moves the unpinned rooms" wait_for 15 grep -q '^room-root moved=2 failed=0$' "$LAB_TMP/a/headless.out"
check "copied across file systems" test -f "$NEW_ROOT/Notes/a.txt"
check "the old folder is kept as .bak-<secs>" bash -c "ls -d '$ROOT'/Notes.bak-* >/dev/null 2>&1"
check "so did the other unpinned room" test "$(folder_of "$OTHER")" = "$NEW_ROOT/Notes"
check "the renamed room moved too" test "$(folder_of "$ROOM")" = "$NEW_ROOT/Q3_plan_review"
check "the pinned room stays" test "$(folder_of "$PINNED")" = "$PIN_DIR"
check "xiltalk_root.json holds the new root" python3 -c '
import json,sys; j=json.load(open(sys.argv[1])); sys.exit(0 if j=={"root":sys.argv[2],"v":2} else 1)' \
  "$A_DIR/xiltalk_root.json" "$NEW_ROOT"

# ---- the room channel: its peers come from the rooms' bots
TALK_ROOT=$(cat "$A_DIR/vq_talk_root.txt" 2>/dev/null || echo "$A_STORE/room_talk/.talk")
CONFIG=$TALK_ROOT/config.toml
ula() { python3 -c 'import sys; v=int(sys.argv[1]); print("fd2f:9c0a:71e4:0:0:0:%x:%x" % ((v>>16)&65535, v&65535))' "$1"; }
A6=$(ula "$VA"); B6=$(ula "$VB")
# "KEY=VALUE" of config.toml's listen and sync_peers, quotes taken off.
talk_setting() { python3 - "$CONFIG" "$1" <<'PY'
import sys
for line in open(sys.argv[1], encoding="utf-8"):
    k, _, v = line.partition("=")
    if k.strip() == sys.argv[2]:
        print(v.strip().strip('"'))
PY
}
rewrites() { grep -cF "§6bh talk 채널 갱신" "$A_DIR/vq_client.log"; }
lab_app_say a "add-bot $ROOM $VB"
check "A makes B a bot of its room" wait_for 15 grep -qF "add-bot ok $ROOM $VB" "$LAB_TMP/a/headless.out"
lab_app_say a "talk-channel"
listens_on_a() { test "$(talk_setting listen 2>/dev/null)" = "[$A6]:9101"; }
check "config.toml listens on [A ULA]:9101" wait_for 15 listens_on_a
check "and names B as its one sync peer" test "$(talk_setting sync_peers)" = "[$B6]:9101"
before=$(stat -c '%i %Y' "$CONFIG" 2>/dev/null)
REWRITES=$(rewrites)
sleep 1.1
lab_app_say a "talk-channel"
check "a second call answers 이미 맞음" wait_for 10 grep -qF "talk-channel talk 채널: 이미 맞음" "$LAB_TMP/a/headless.out"
check "and keeps the inode and mtime" test "$(stat -c '%i %Y' "$CONFIG")" = "$before"
listening() { lab_in "$1" ss -Htln | grep -qF "[$(ov6 "$2")]:9101"; }
check "A listens on 9101" wait_for 15 listening a "$VA"
check "B listens on 9101" wait_for 15 listening b "$VB"

# An order from the host, to B: B runs it with its AI and the result comes back.
JOB=place-1
mkdir -p "$TALK_ROOT/jobs/$JOB"
printf -- '---\nthread: %s\nto: [mac-b]\n---\nsay where you ran\n' "$ROOM" >"$TALK_ROOT/jobs/$JOB/order.md.tmp"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$TALK_ROOT/jobs/$JOB"
mv "$TALK_ROOT/jobs/$JOB/order.md.tmp" "$TALK_ROOT/jobs/$JOB/order.md"
RESULT=$TALK_ROOT/jobs/$JOB/results/mac-b/1.md
check "B's result lands on A under results/mac-b/" wait_for 90 test -s "$RESULT"
check "with the answer of B's AI" grep -qF "mirror-answer: ran on mac-b" "$RESULT"
# The prompt names the job's thread.md as a path that exists on B, quotes and all.
B_THREAD=$(lab_app_dir b)/talk/jobs/$JOB/thread.md
ran_on_b() { python3 - "$LAB_TMP/b/fake_ai.jsonl" "$B_THREAD" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    argv = json.loads(line).get("argv", [])
    if argv and argv[-1].startswith(sys.argv[2] + " "):
        sys.exit(0)
sys.exit(1)
PY
}
check "B's AI was asked to read the order's thread.md at $B_THREAD" ran_on_b
check "which B holds" test -s "$B_THREAD"
room_texts() {
  a_host "$A_HOST/thread?id=$ROOM" | python3 -c '
import json,sys
for m in json.load(sys.stdin).get("messages", []):
    print(m.get("role","") + "|" + m.get("bot","") + "|" + m.get("text","").replace("\n","\\n"))'
}
ordered() { room_texts | grep -qF "→ mac-b 질의 (talk $JOB)"; }
check "A's room shows the order" wait_for 30 ordered
answered() { room_texts | grep -qE '^assistant\|owner\(mac-b\)\|.*mirror-answer: ran on mac-b'; }
check "and B's result under \"owner(mac-b)\"" wait_for 30 answered

# ---- a guest: C, a device of another account, joins the room
GEMAIL=guest@e2e.test
GUEST=$(lab_coord_admin POST /dev/accounts "{\"email\":\"$GEMAIL\"}")
GACC=$(json "$GUEST" account_id); GUSER=$(json "$GUEST" user_id)
lab_app_input c
lab_app_start c --tick-ms 1000 --sign-in "$GACC" "$GUSER" "$GEMAIL" --connect
check "C registers and its tunnel starts" wait_for 30 registered c
VC=$(lab_app_state c vid); C6=$(ula "$VC")
lab_app_say a "invite $ROOM"
invited() { grep -q "^invite $ROOM [0-9]\{8\} " "$LAB_TMP/a/headless.out"; }
check "A invites to the room" wait_for 15 invited
CODE=$(grep "^invite $ROOM " "$LAB_TMP/a/headless.out" | tail -n 1 | cut -d' ' -f3)
lab_app_say c "join $CODE"
check "C joins the room" wait_for 60 grep -q '^join ok ' "$LAB_TMP/c/headless.out"
has_bot() { python3 -c '
import json,sys; t=json.load(open(sys.argv[1]))
sys.exit(0 if any(b.get("vid")==int(sys.argv[2]) for b in t.get("bots",[])) else 1)' \
  "$A_STORE/chat_threads/$ROOM.json" "$1"; }
check "the room has C's bot" wait_for 20 has_bot "$VC"
lab_app_say a "talk-channel"
peers_both() { test "$(talk_setting sync_peers)" = "[$B6]:9101,[$C6]:9101"; }
check "the guest's bot adds the second peer" wait_for 15 peers_both
check "in one rewrite" test "$(rewrites)" = $((REWRITES + 1))
in_order() { grep -cF "talk-channel talk 채널: 이미 맞음 (listen [$A6]:9101, 상대 2대)" "$LAB_TMP/a/headless.out"; }
IN_ORDER=$(in_order)
lab_app_say a "talk-channel"
in_order_again() { test "$(in_order)" = $((IN_ORDER + 1)); }
check "then the channel is in order again" wait_for 10 in_order_again
check "no further rewrite" test "$(rewrites)" = $((REWRITES + 1))

# ---- the guest's member folder: A's AI shared to C's account
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$GACC,\"capabilities\":8}" >/dev/null
memberdir() {
  lab_app_say c "host-call $VA GET /memberdir"
  wait_for 5 grep -q '^host-call ok {"share"' "$LAB_TMP/c/headless.out"
}
check "C's GET /memberdir answers" wait_for 60 memberdir
MEMBER_DIR=$LAB_TMP/a/home/corvane/$GEMAIL
ANSWER=$(grep '^host-call ok {"share"' "$LAB_TMP/c/headless.out" | tail -n 1 | cut -d' ' -f3-)
SHARE=$(json "$ANSWER" share)
check "with {share, path}: $ANSWER" python3 -c '
import json,sys; j=json.loads(sys.argv[1])
sys.exit(0 if list(j)==["share","path"] and j["share"] and j["path"]==sys.argv[2] else 1)' \
  "$ANSWER" "$MEMBER_DIR"
check "the member folder exists on A" test -d "$MEMBER_DIR"
acl_lists_guest() { python3 -c '
import json,sys; j=json.load(open(sys.argv[1]))
sys.exit(0 if sorted(j["shares"].get(sys.argv[2], []))==[int(sys.argv[3]), 4294967295] else 1)' \
  "$A_DIR/folder_acl.json" "$SHARE" "$GACC"; }
check "folder_acl.json lists {guest, 4294967295} for it" wait_for 10 acl_lists_guest

# Each app core stops on SIGTERM without a report of the C library's heap checks.
heap_report() { grep -E 'corrupted|double free|free\(\)|malloc\(\)|munmap_chunk|terminate called' "$LAB_TMP/$1/headless.out"; }
for s in c b a; do
  lab_app_stop "$s"
  check_not "app core $s stops without a heap error" heap_report "$s"
done

finish
