#!/usr/bin/env bash
# The desktop app joins a room of another account by code. coord_dev_server in a
# namespace of its own; B (namespace b): our daemon and corvane_headless of the room's
# owner, hosting "Plans" with two messages; A (namespace a): our daemon and Corvane under
# Xvfb of another account, signed in through a fake browser. In A's window:
#   - the sidebar's + → Join by code: a code nobody issued fails in the dialog with its
#     text and the failed stage;
#   - B's code, while B's room host still refuses connections: the dialog shows the
#     stages and the connect retries; once the path opens the join ends, the dialog
#     closes, the snack bar names the room, the room is in the tree with the host's
#     messages;
#   - the host lists A's account as a member and A's device as a bot;
#   - the room gone from the host's store while the host still serves A: A's banner says
#     the host no longer serves it and the tree's row carries the "not served" tag; the
#     past messages stay.
# Screenshots of each step (VQ_E2E_SHOTS=DIR keeps them).
set -uo pipefail

E2E_NAME=room_join_app
LAB_PREFIX=vqj$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_lab.sh"

desktop_lab_start 83 84
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
OACC=$(lab_json "$OWNER" account_id); OUSER=$(lab_json "$OWNER" user_id)
lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}' >/dev/null

# --- B: the owner's device, hosting "Plans" (in its store before it starts).
ROOMS=$(lab_app_dir b)/chat/$OACC
ROOM=1741000000000_plans
NOW=$(date +%s)
mkdir -p "$ROOMS/chat_threads"
cat >"$ROOMS/chat_threads/$ROOM.json" <<EOF
{"id":"$ROOM","title":"Plans","updatedAt":$NOW,"seq":2,"room":true,
 "members":["owner@e2e.test"],
 "messages":[{"role":"user","text":"What did the board decide?","ts":$((NOW - 60)),
              "sender":"owner@e2e.test"},
             {"role":"assistant","text":"The budget for the spring launch is approved.",
              "ts":$((NOW - 30))}]}
EOF
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$(lab_app_dir b)"
desktop_lab_b "$OACC" "$OUSER" owner@e2e.test
lab_app_say b "invite $ROOM"
invited() { grep -q "^invite $ROOM [0-9]\{8\} " "$LAB_TMP/b/headless.out"; }
check "B's invitation is an 8-digit code" wait_for 15 invited
CODE=$(grep "^invite $ROOM " "$LAB_TMP/b/headless.out" | tail -n 1 | cut -d' ' -f3)
echo "# code $CODE"

# --- A: the desktop session and Corvane, of the guest's account.
desktop_lab_a guest%40e2e.test

# The sidebar's + menu, its second item: Join by code.
open_join() {
  click_named AddButton || return 1
  sleep 0.5
  in_a xdotool key Down Down Return
  shows '"name":"InviteCode"' 10
}
type_code() {  # code
  click_named InviteCode && in_a xdotool type --delay 40 "$1" && click_named JoinButton
}

# A new account opens on its guide chats; the rooms are under My Projects.
check "the rail's My Projects" press "My Projects"
check "with the sidebar's +" shows '"name":"AddButton"' 10

# --- a code nobody issued: the dialog keeps the error and marks the stage failed.
check "+ → Join by code opens the dialog" open_join
shot join-app-dialog-empty
check "a code nobody issued" type_code 11112222
check "fails in the dialog with its text" shows '"text":"Invalid or expired invite\. Ask the inviter for a new code\."' 30
check "offering Try again" shows '"name":"JoinButton","text":"Try again"' 5
shot join-app-dialog-failed
check "Close closes it" click_named CancelButton
dialog_gone() { ! texts_have '"name":"JoinDialog"'; }
check "the dialog is gone" within 10 dialog_gone

# --- B's code: the stages while it runs, then the room. B's room host refuses
# connections at first, as while a path between the devices opens: the dialog shows
# the connect stage's retries; the path opens once it was seen.
in_b() { lab_in b "$@"; }
close_path() {
  in_b nft add table inet vqj &&
    in_b nft add chain inet vqj input '{ type filter hook input priority 0; }' &&
    in_b nft add rule inet vqj input tcp dport 9820 reject with tcp reset
}
open_path() { in_b nft delete table inet vqj; }
check "B's room host refuses connections for now" close_path
check "+ → Join by code again" open_join
check "B's code" type_code "$CODE"
check "the dialog runs: Hide in place of Join" shows '"name":"HideButton","text":"Hide"' 10
join_refused() { grep -q 'remoteCall POST http://[^ ]*/join FAILED' "$APPDIR/vq_client.log"; }
check "the connect stage retries" within 20 join_refused
shot join-app-dialog-running
check "the path opens" open_path
# The dialog closes and the snack bar names the room and the time the join took.
check "the join ends: the snack bar names the room" \
  within 90 texts_have '"text":"Joined \\"Plans\\" · [0-9]+\.[0-9]s"'
shot join-app-joined
check "the dialog is closed" dialog_gone
check "the room \"Plans\" is in the tree" ui_pick_row "Plans"
check "and shows the host's messages" shows 'The budget for the spring launch is approved\.' 30
check "the owner's question too" shows 'What did the board decide\?' 10
shot join-app-room
# A's device: its vid as its registration keeps it.
VA=$(grep -oE '"virtual_id": *[0-9]+' "$APPDIR/vq_registration.json" | head -n 1 | grep -oE '[0-9]+$')
member() {
  python3 - "$ROOMS/chat_threads/$ROOM.json" "${VA:-0}" <<'EOF'
import json, sys
t = json.load(open(sys.argv[1]))
sys.exit(0 if "guest@e2e.test" in t.get("members", [])
         and any(b.get("vid") == int(sys.argv[2]) for b in t.get("bots", [])) else 1)
EOF
}
check "the host lists A's account as a member and A's device as a bot" wait_for 30 member

# --- the room is gone from B's store while B still serves A (its grant stands): A's guest
# poll hears B no longer has it. The open room's banner says the host no longer serves it,
# the tree's row carries the "not served" tag, and the past messages stay.
no_tag() { ui_row_without ui_not_served_tag "Plans"; }
check "the row of \"Plans\", served, has no tag" no_tag
lab_app_stop b
rm -f "$ROOMS/chat_threads/$ROOM.json"
lab_app_start b --tick-ms 1000 --connect
check "B comes back registered, without the room" wait_for 60 registered b
check "A's banner: the host no longer serves this room" shows 'no longer serves this room' 90
check "with why, and what stays" shows 'The room was deleted on the host, or your access was removed\.' 5
check "the row of \"Plans\" carries the \"not served\" tag" within 20 ui_not_served_tag "Plans"
check "the past messages stay" shows 'The budget for the spring launch is approved\.' 5
shot join-app-not-served

finish
