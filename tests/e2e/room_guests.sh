#!/usr/bin/env bash
# Another account in a room. A's host (a) and A's second device (b) and a device of
# account B (c), each with our daemon and corvane_headless (1 s ticks), coord_dev_server
# on a bridge all three reach. The host invites to a room; B joins it by code with every
# stage reported; the host lists B as a member with B's account and a bot of B's device;
# B's post is stored as B's e-mail; A's second device invites to another room, B joins it
# (the host fetching B's new grant), B's poll of it marks the host down while A's link is
# down and is served again when it is up; the host adds the second device's bot and opens
# it to B; the second device removes B from its room: the notice, B's bot gone, the
# room's invitations revoked (file and server), B's grant released, B marks the room
# removed while the other stays served; B's post, its /join and the old code are refused;
# B restarted without its list of rooms gets the one it still belongs to from the server.
# A public host: B, given the AI engine, makes a room on A's host; it lies in B's own
# store under the host's root, which serves it again after the host restarts.
set -uo pipefail

E2E_NAME=room_guests
LAB_PREFIX=vqg$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/rooms_lab.sh"
e2e_on_failure() { rooms_lab_dump 10 25 15; }

# The server asks every call for a session token (except sign-in and registration): each
# app core gets one from the server's sign-in exchange.
LAB_COORD_ARGS=(--require-token)
rooms_lab_start 96 97

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
GUEST=$(lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}')
GACC=$(json "$GUEST" account_id); GUSER=$(json "$GUEST" user_id)

TOKEN=$(lab_coord_token owner@e2e.test); GTOKEN=$(lab_coord_token guest@e2e.test)
check "the server's sign-in exchange gives both accounts a session token" test -n "$TOKEN" -a -n "$GTOKEN"

for s in a c; do lab_app_input "$s"; done
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test "$TOKEN" --connect
check "A's host registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)
lab_app_start c --tick-ms 1000 --sign-in "$GACC" "$GUSER" guest@e2e.test "$GTOKEN" --connect
check "B's device registers and its tunnel starts" wait_for 30 registered c
VC=$(lab_app_state c vid)
HOST="http://[$(ov6 "$VA")]:9820"
ROOMS=$(lab_app_dir a)/chat/$ACCOUNT

# A room on the host, and its invitation: a code of the coordination server.
lab_app_say a "new-room Guests"
room_made() { grep -qF 'chat-command ok new-room' "$LAB_TMP/a/headless.out"; }
check "the host makes a room" wait_for 15 room_made
ROOM=$(python3 - "$ROOMS/chat_threads" <<'PY'
import json, os, sys
for f in os.listdir(sys.argv[1]):
    t = json.load(open(os.path.join(sys.argv[1], f)))
    if t.get("title") == "Guests":
        print(t["id"])
PY
)
check "its id is known ($ROOM)" test -n "$ROOM"
lab_app_say a "invite $ROOM"
invited() { grep -q "^invite $ROOM [0-9]\{8\} " "$LAB_TMP/a/headless.out"; }
check "the host's invitation is an 8-digit code" wait_for 15 invited
CODE=$(grep "^invite $ROOM " "$LAB_TMP/a/headless.out" | tail -n 1 | cut -d' ' -f3)
check "the host keeps the code in its list" wait_for 5 grep -qF "\"code\":\"$CODE\"" "$ROOMS/room_invites.json"

# B joins by the code: every stage done.
lab_app_say c "join $CODE"
check "B's join ends with the room's title" wait_for 60 grep -qF 'join ok Guests' "$LAB_TMP/c/headless.out"
for stage in code host connect thread bot; do
  check "B's join reports stage $stage done" wait_for 30 grep -q "^join $stage done" "$LAB_TMP/c/headless.out"
done
member() { python3 - "$ROOMS/chat_threads/${1:-$ROOM}.json" "$GACC" "$VC" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
acc = dict((k, v) for k, v in (t.get("memberAccounts") or {}).items()) if isinstance(t.get("memberAccounts"), dict) else {}
ok = "guest@e2e.test" in t.get("members", []) and any(b.get("vid") == int(sys.argv[3]) for b in t.get("bots", []))
sys.exit(0 if ok and acc.get("guest@e2e.test", int(sys.argv[2])) == int(sys.argv[2]) else 1)
PY
}
check "the host lists B as member with B's account and a bot of B's device" wait_for 20 member

# B posts into the room: stored as B's e-mail.
lab_app_say c "select $ROOM"
lab_app_say c "send hello from B"
posted() { python3 - "$ROOMS/chat_threads/$ROOM.json" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
sys.exit(0 if any(m.get("text") == "hello from B" and m.get("sender") == "guest@e2e.test"
                  for m in t.get("messages", [])) else 1)
PY
}
check "B's post is stored as B's e-mail on the host" wait_for 30 posted

# A's second device follows the host and invites to a second room from there: the code
# lands in the host's list.
lab_app_input b
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test "$TOKEN" --connect
check "A's second device registers" wait_for 30 registered b
lab_app_say a "new-room Mirror room"
two_rooms() { [ "$(grep -c 'chat-command ok new-room' "$LAB_TMP/a/headless.out")" -ge 2 ]; }
check "the host makes a second room" wait_for 15 two_rooms
ROOM1=$(python3 - "$ROOMS/chat_threads" <<'PY'
import json, os, sys
for f in os.listdir(sys.argv[1]):
    t = json.load(open(os.path.join(sys.argv[1], f)))
    if t.get("title") == "Mirror room":
        print(t["id"])
PY
)
lab_app_say b "follow-host $VA"
follows() { grep -q "^chat .*$ROOM1" "$LAB_TMP/b/headless.out"; }
check "the second device lists the host's rooms" wait_for 30 follows
lab_app_say b "invite $ROOM1"
check "its invitation is an 8-digit code" wait_for 20 grep -q "^invite $ROOM1 [0-9]\{8\} " "$LAB_TMP/b/headless.out"
CODE1=$(grep "^invite $ROOM1 " "$LAB_TMP/b/headless.out" | tail -n 1 | cut -d' ' -f3)
check "the host keeps the second device's code in its list" wait_for 10 grep -qF "\"code\":\"$CODE1\"" "$ROOMS/room_invites.json"

# B joins the second device's room. The host's copy of the device list does not show the
# grant B's redemption made yet: the refused /join makes it fetch the list again.
lab_app_say c "join $CODE1"
check "B joins the second device's room" wait_for 60 grep -qF 'join ok Mirror room' "$LAB_TMP/c/headless.out"
no_member_warning() { ! grep -q "^join warning" "$LAB_TMP/c/headless.out"; }
check "B's joins end without the member warning" no_member_warning
check "the host lists B as member of it with B's account and a bot of B's device" wait_for 20 member "$ROOM1"

# A's link down: B's poll of that room fails, is logged and backs off, the host counts
# as down from the second failure; link up: the room is served again.
guest_room() {  # room, then the fields the latest listing of it must show
  lab_app_say c guest-rooms
  sleep 0.5
  grep "^guest-room $1 " "$LAB_TMP/c/headless.out" | tail -n 1 | grep -q "$2"
}
lab_in a ip link set "${LAB_PREFIX}as" down
check "A's link down: B logs the host of the second room unreachable" wait_for 40 grep -qF \
  "§6bz-122 guest room $ROOM1 — host unreachable x1, next try in 10s" "$(lab_app_dir c)/vq_client.log"
check "A's link down: the host is down on B" wait_for 40 guest_room "$ROOM1" "host=$VA host-down=1 "
lab_in a ip link set "${LAB_PREFIX}as" up
check "A's link up: the room is served again on B" wait_for 120 guest_room "$ROOM1" "host-down=0 .* failures=0"

# The host adds the second device's bot to that room: the second device logs the room's
# binding, and the host opens the bot's device to the room's other account (B).
VB=$(lab_app_state b vid)
lab_app_say a "add-bot $ROOM1 $VB"
check "the host adds the second device's bot" wait_for 20 grep -q "^add-bot ok $ROOM1 $VB" "$LAB_TMP/a/headless.out"
check "the second device logs the room's binding" wait_for 30 grep -qF \
  "roombind: 방 $ROOM1 바인딩 생성(호스트 $VA, §15-7)" "$(lab_app_dir b)/vq_client.log"
check "the host opens the bot's device to B (§6bd.16)" wait_for 30 grep -qF \
  "§6bd.16 room bot reach granted: vid=$VB -> account $GACC" "$(lab_app_dir a)/vq_client.log"

# The AI engine of A's host for B's account, by the server's admin (used by the public
# host below; given now so that the host's device list shows it by then).
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$GACC,\"capabilities\":8,\"origin\":\"share\"}" >/dev/null

# The second device removes B from its room, through the host.
lab_coord_admin DELETE /dev/requests >/dev/null
lab_app_say b "remove-member $ROOM1 guest@e2e.test"
check "the second device removes B" wait_for 20 grep -q "^remove-member ok $ROOM1 guest@e2e.test" "$LAB_TMP/b/headless.out"
room_has() {  # room, python condition on the thread t
  python3 - "$ROOMS/chat_threads/$1.json" "$2" "$VC" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
vc = int(sys.argv[3])
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
check "the room shows the removal notice" wait_for 10 room_has "$ROOM1" \
  'any("내보냈습니다" in (m.get("text") or "") for m in t.get("messages", []))'
check "the host logs the removal (§6bz-74)" wait_for 10 grep -qF \
  "§6bz-74 member removed: room=$ROOM1 email=guest@e2e.test" "$(lab_app_dir a)/vq_client.log"
check "B is no member of the room and its bot is gone" room_has "$ROOM1" \
  '"guest@e2e.test" not in t.get("members", []) and all(b.get("vid") != vc for b in t.get("bots", []))'
check "the room's invitations are revoked in the host's file" wait_for 10 python3 -c '
import json,sys
l=json.load(open(sys.argv[1])); sys.exit(0 if l and all(i["revoked"] for i in l if i["roomId"]==sys.argv[2]) else 1)' \
  "$ROOMS/room_invites.json" "$ROOM1"
server_saw() { lab_coord_admin GET /dev/requests | grep -qF "$1"; }
check "the server is told: revoke" wait_for 10 server_saw room_invite_revoke
check "the server is told: release" wait_for 10 server_saw room_invite_release
check "B marks the room removed (§6bz-84)" wait_for 60 grep -qF \
  "§6bz-84 guest room $ROOM1 — removed by host" "$(lab_app_dir c)/vq_client.log"
check "B lists the room removed" wait_for 20 guest_room "$ROOM1" "removed=1 "
check "B's other room is still served" wait_for 20 guest_room "$ROOM" "host-down=0 not-served=0 removed=0 failures=0"

# What B still tries in the room it left is refused: its post, its /join, the old code.
lab_app_say c "select $ROOM1"
lab_app_say c "send after removal"
post_refused() { lab_in c curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST "$HOST/message?id=$ROOM1" \
  --data-binary '{"text":"after removal"}' | grep -qx 403; }
check "B's post into the room is refused" wait_for 20 post_refused
sleep 2
check_not "the room holds no post of B after the removal" room_has "$ROOM1" \
  'any(m.get("text") == "after removal" for m in t.get("messages", []))'
refused_join() {
  [ "$(lab_in c curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST "$HOST/join" \
    --data-binary "{\"room_id\":\"$ROOM1\"}")" = 403 ]
}
check "B's /join for the room is refused" wait_for 20 refused_join
lab_app_say c "join $CODE1"
check "the old code is refused" wait_for 30 grep -q '^join failed' "$LAB_TMP/c/headless.out"

# Each app core stops on SIGTERM without a report of the C library's heap checks.
heap_report() { grep -E 'corrupted|double free|free\(\)|malloc\(\)|munmap_chunk|terminate called' "$LAB_TMP/$1/headless.out"; }

# B restarted without its list of joined rooms: the server's list brings back the room it
# still belongs to, not the one it was removed from.
lab_app_stop c
check_not "B's app core stops without a heap error" heap_report c
rm -f "$(lab_app_dir c)/chat/$GACC/guest_rooms.json"
lab_app_start c --tick-ms 1000
check "B comes back registered" wait_for 30 registered c
check "B restores one room from the server (+1 room(s))" wait_for 30 grep -qF \
  "§5 guest room list restored from server: +1 room(s)" "$(lab_app_dir c)/vq_client.log"
guest_count() { lab_app_say c guest-rooms; sleep 0.5; grep '^guest-rooms ' "$LAB_TMP/c/headless.out" | tail -n 1 | grep -qx "guest-rooms $1"; }
check "B follows one room again" wait_for 20 guest_count 1
check "it is the host's room" wait_for 20 guest_room "$ROOM" "host=$VA "

# A public host: its root holds a store for each account with its AI engine. B, with A's
# host as its host, makes a room there; the host restarts and serves it again.
PUB=$LAB_TMP/public
mkdir -p "$PUB"
chown "$LAB_APP_UID:$LAB_APP_UID" "$PUB"
lab_app_say a "public-host $PUB"
check "A becomes a public host" wait_for 15 grep -qxF "public-host $PUB" "$LAB_TMP/a/headless.out"
lab_app_say c "host $VA"
check "B takes A's host as its host" wait_for 20 grep -qx "host $VA" "$LAB_TMP/c/headless.out"
lab_app_say c "new-room B's own room"
B_STORE=$PUB/guest@e2e.test/.corvane/chat/chat_threads
b_room() { grep -l "B's own room" "$B_STORE"/*.json 2>/dev/null | head -n 1; }
check "B's room lies in B's store under the host's root" wait_for 30 b_room
BROOM=$(basename "$(b_room)" .json)
check "the host does not hold it among its own rooms" test ! -e "$ROOMS/chat_threads/$BROOM.json"
lab_app_stop a
check_not "A's app core stops without a heap error" heap_report a
lab_app_start a --tick-ms 1000
check "A comes back registered" wait_for 30 registered a
b_room_served() { lab_in c curl -s -m 5 "$HOST/thread?id=$BROOM" | grep -qF "B's own room"; }
check "that store serves B's room after the host's restart" wait_for 40 b_room_served

for s in c b a; do
  lab_app_stop "$s"
  check_not "app core $s stops without a heap error" heap_report "$s"
done

finish
