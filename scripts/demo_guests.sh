#!/usr/bin/env bash
# Another account in a room: device A of one account hosts a room and invites to it by
# code; device B of another account joins by that code (a line for every stage of the
# join), posts into the room, and A shows the message under B's e-mail. Both are app
# cores without a screen (corvane_headless) on our daemon, in namespaces a and b, with a
# coordination server (coord_dev_server) in its own. Everything is removed at the end,
# also on failure.
DEMO_NAME=demo-guests
LAB_PREFIX=vqj$(($$ % 100000))
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/demo_lab.sh"
demo_need "$LAB_DAEMON" "$LAB_VQCTL" "$LAB_COORD" "$LAB_HEADLESS"

out() { echo "$LAB_TMP/$1/headless.out"; }

say "two accounts, a coordination server, the helper daemons"
{ lab_up 79 && lab_default_routes && lab_coord_up 80; } || die "namespaces"
lab_coord_start || die "coord_dev_server"
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"demo@corvane.test"}')
ACCOUNT=$(field "$OWNER" account_id); USER_ID=$(field "$OWNER" user_id)
GUEST=$(lab_coord_admin POST /dev/accounts '{"email":"guest@corvane.test"}')
GACC=$(field "$GUEST" account_id); GUSER=$(field "$GUEST" user_id)
echo "   account $ACCOUNT (demo@corvane.test) for A, account $GACC (guest@corvane.test) for B"
LAB_ALLOWED_UIDS=$LAB_APP_UID
lab_daemon_start a || die "daemon A"
lab_daemon_start b || die "daemon B"

say "A signs in and hosts a room"
lab_app_input a
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect
lab_wait 30 ready a || die "A did not register"
VA=$(lab_app_state a vid)
lab_app_say a "new-room Launch plans"
lab_wait 15 grep -qF 'chat-command ok new-room' "$(out a)" || die "no room on A"
ROOMS=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads
ROOM=$(python3 - "$ROOMS" <<'PY'
import json, os, sys
for f in os.listdir(sys.argv[1]):
    t = json.load(open(os.path.join(sys.argv[1], f)))
    if t.get("title") == "Launch plans":
        print(t["id"])
PY
)
[ -n "$ROOM" ] || die "the room's file is missing"
echo "   A (vid $VA) hosts the room $ROOM \"Launch plans\""

say "A invites to it: a code of the coordination server"
lab_app_say a "invite $ROOM"
lab_wait 15 grep -q "^invite $ROOM [0-9]\{8\} " "$(out a)" || die "no invitation"
CODE=$(grep "^invite $ROOM " "$(out a)" | tail -n 1 | cut -d' ' -f3)
grep "^invite $ROOM " "$(out a)" | tail -n 1 | sed 's/^/   A> /'

say "B, a device of account $GACC, signs in and joins by the code"
lab_app_input b
lab_app_start b --tick-ms 1000 --sign-in "$GACC" "$GUSER" guest@corvane.test --connect
lab_wait 30 ready b || die "B did not register"
echo "   B is vid $(lab_app_state b vid)"
echo "   B> join $CODE"
lab_app_say b "join $CODE"
lab_wait 60 grep -q '^join \(ok\|failed\)' "$(out b)" || die "the join did not end"
lab_wait 30 grep -q '^join bot done' "$(out b)"
grep '^join ' "$(out b)" | sed 's/^/   B> /'
grep -q '^join ok' "$(out b)" || die "B could not join"

say "B posts into the room"
echo "   B> send Hello from the guest account"
lab_app_say b "select $ROOM"
lab_app_say b "send Hello from the guest account"
posted() { grep -qF 'Hello from the guest account' "$ROOMS/$ROOM.json"; }
lab_wait 30 posted || die "the post did not reach A"

say "A shows the room's messages"
lab_app_say a "chat-dump $ROOM"
lab_wait 10 grep -q "^chat-dump {" "$(out a)" || die "no dump on A"
grep '^chat-dump {' "$(out a)" | tail -n 1 | cut -d' ' -f2- | python3 -c '
import json, sys
t = json.load(sys.stdin)
print("   members:", ", ".join(t.get("members", [])))
print("   bots:   ", ", ".join("%s (vid %s)" % (b.get("owner"), b.get("vid")) for b in t.get("bots", [])))
for m in t.get("messages", []):
    text = (m.get("text") or "").splitlines() or [""]
    print("   A> %-20s %s%s" % (m.get("sender") or m.get("role"), text[0], " …" if len(text) > 1 else ""))'
