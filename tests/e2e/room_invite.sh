#!/usr/bin/env bash
# The invite sheet end to end, with a user of another account. coord_dev_server in a
# namespace of its own; A (namespace a): our daemon and Corvane under Xvfb, signed in
# through a fake browser, hosting its room "Guests"; B (namespace b): our daemon and
# corvane_headless of another account. In A's window:
#   - My Projects → the room → Manage → Invite people → Create invite code: the card
#     shows the code, which A's "room_invites.json" holds as a central invitation;
#   - B joins with that code; A's strip then counts B and B's device as a bot; the sheet
#     lists B and the bot "online" (from A's device list, or the server when the list
#     does not know it: at most one GET);
#   - reopened within 15 s the sheet asks the server nothing more;
#   - B's link to a page at 198.51.100.10 (an address of A's side) shows a card in
#     A's room; one to A's loopback shows none, and that server gets no request;
#   - the narrow window's header names the room with its member chip;
#   - B's message naming A's user while A has another room open: the room's row shows
#     the unread badge and the at-sign, both gone once A read it.
# Screenshots of each step (VQ_E2E_SHOTS=DIR keeps them).
set -uo pipefail

E2E_NAME=room_invite
LAB_PREFIX=vqi$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_lab.sh"

desktop_lab_start 81 82
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id)
GUEST=$(lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}')
GACC=$(lab_json "$GUEST" account_id); GUSER=$(lab_json "$GUEST" user_id)

# --- A's room, in its store before the app starts: A hosts it, A its only member.
ROOMS=$APPDIR/chat/$ACCOUNT
ROOM=1741000000000_guests
mkdir -p "$ROOMS/chat_threads"
cat >"$ROOMS/chat_threads/$ROOM.json" <<EOF
{"id":"$ROOM","title":"Guests","updatedAt":$(date +%s),"seq":0,"messages":[],"room":true,
 "members":["owner@e2e.test"]}
EOF

# --- B: another account's device.
desktop_lab_b "$GACC" "$GUSER" guest@e2e.test
VB=$(lab_app_state b vid)

# --- A: the desktop session and Corvane.
desktop_lab_a owner%40e2e.test

# --- the room's panel, Manage, Invite people, Create invite code.
check "the rail's My Projects" press "My Projects"
# Picked again while the room's panel does not come: a click during the list's rebuild
# (the first tick's room refresh) lands on the row being replaced.
panel_alone() { shows '"name":"counts","text":"People 1 · Bots [0-9]+"' "$1"; }
pick_guests() { ui_pick_row "Guests" && panel_alone 10; }
check "the room \"Guests\" picked in the list" within 60 pick_guests
check "the panel: A alone, People 1" panel_alone 30
shot invite-e2e-panel-before
check "Manage opens the participant sheet" click_named manage
check "with Invite people" shows '"name":"invitePeople"' 10
check "Invite people opens the invite sheet" click_named invitePeople
check "with Create invite code" shows '"name":"createInvite"' 10
shot invite-e2e-invite-sheet
check "Create invite code" click_named createInvite
check "the created card shows an 8-digit code" shows '"name":"createdCode","text":"[0-9]{8}"' 30
CODE=$(text_of createdCode)
echo "# code $CODE"
check_not "no local-only warning: the server issued it" texts_have '"name":"localWarning"'
shot invite-e2e-created
central() {
  python3 - "$ROOMS/room_invites.json" "$CODE" "$ROOM" <<'EOF'
import json, sys
l = json.load(open(sys.argv[1]))
sys.exit(0 if any(i.get("code") == sys.argv[2] and i.get("roomId") == sys.argv[3]
                  and i.get("central") is True and not i.get("revoked") for i in l) else 1)
EOF
}
check "A's room_invites.json holds it, central" wait_for 10 central
check "the active list shows it with Copy and Revoke" shows "\"name\":\"invite-$CODE\"" 10
sheet_gone() { ! texts_have '"name":"(inviteSheet|participantSheet)"'; }
# One Escape a sheet: the invite sheet, then the participant sheet below it.
close_sheets() {  # sheets open
  local _
  for _ in $(seq "${1:-1}"); do in_a xdotool key Escape; sleep 0.5; done
  within 10 sheet_gone
}
check "Escape twice closes both sheets" close_sheets 2

# --- B joins with the code.
lab_app_say b "join $CODE"
check "B's join ends with the room's title" wait_for 90 grep -qF 'join ok Guests' "$LAB_TMP/b/headless.out"
member() {
  python3 - "$ROOMS/chat_threads/$ROOM.json" "$VB" <<'EOF'
import json, sys
t = json.load(open(sys.argv[1]))
sys.exit(0 if "guest@e2e.test" in t.get("members", [])
         and any(b.get("vid") == int(sys.argv[2]) for b in t.get("bots", [])) else 1)
EOF
}
check "A's room lists B and B's device as a bot" wait_for 30 member

# --- A's strip counts B and its bot; the sheet shows B's bot online, one GET.
check "A's strip: People 2" shows '"name":"counts","text":"People 2 · Bots [1-9][0-9]*"' 30
COUNTS=$(text_of counts)
echo "# counts: $COUNTS"
bots_with_b() {
  python3 - "$ROOMS/chat_threads/$ROOM.json" "$COUNTS" <<'EOF'
import json, sys
t = json.load(open(sys.argv[1]))
vids = {b.get("vid") for b in t.get("bots", []) if b.get("vid")}
sys.exit(0 if sys.argv[2].endswith("Bots %d" % len(vids)) else 1)
EOF
}
check "its bot count is the room's distinct bots, B's among them" bots_with_b
shot invite-e2e-panel-after
lab_coord_admin POST /dev/last-seen "{\"virtual_id\":$VB,\"age_secs\":0}" >/dev/null
lab_coord_admin DELETE /dev/requests >/dev/null
presence_gets() {
  lab_coord_admin GET /dev/requests | python3 -c '
import json, sys
r = json.load(sys.stdin)["requests"]
print(sum(1 for q in r if q["method"] == "GET" and q["target"].startswith("/v1/presence")))'
}
check "Manage again" click_named manage
check "the sheet lists B" shows 'guest@e2e\.test' 10
check "B's bot: online (A's device list holds B's shared device)" shows '"name":"presence","text":"online"' 20
shot invite-e2e-sheet-after
# B's device is in A's device list once B's grant names A (shared from another account):
# its presence comes from there; a bot the list does not know is asked of the server.
GETS=$(presence_gets)
echo "# GET /v1/presence after the first open: $GETS"
check "the server was asked at most once (GET /v1/presence)" test "$GETS" -le 1
check "Escape closes the sheet" close_sheets
check "reopened within 15 s" click_named manage
check "the sheet again" shows '"name":"participantSheet"' 10
sleep 1
check "and the server is not asked again" test "$(presence_gets)" = "$GETS"
check "Escape closes it" close_sheets

# --- B's links in the room: a page at an address of A's network gets a card; one at
# A's loopback gets none, and that server is never reached.
# A web server answering on an address: its page, and each request it takes logged.
web_server() {  # address, port, title, log
  # shellcheck disable=SC2016 # the inner program's
  lab_spawn a "$4.out" python3 -c '
import http.server, sys
addr, port, title, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(log, "a").write(self.path + "\n")
        body = ("<html><head><title>%s</title><meta property=\"og:title\" content=\"%s\">"
                "</head><body>hello</body></html>" % (title, title)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer((addr, port), H).serve_forever()' "$1" "$2" "$3" "$4"
}
answers() { in_a curl -s -m 2 -o /dev/null "http://$1/ping" && : >"$2"; }  # address:port, log
# (A second address of A's link to B: this kernel may have no dummy devices.)
check "a page's address on A's side (198.51.100.10)" in_a ip addr add 198.51.100.10/32 dev "${LAB_PREFIX}va"
: >"$LAB_TMP/page.log"; : >"$LAB_TMP/loop.log"
web_server 198.51.100.10 8080 "Quarterly numbers" "$LAB_TMP/page.log"
web_server 127.0.0.1 8081 "Loopback secret" "$LAB_TMP/loop.log"
check "the page's server answers" wait_for 10 answers 198.51.100.10:8080 "$LAB_TMP/page.log"
check "the loopback server answers" wait_for 10 answers 127.0.0.1:8081 "$LAB_TMP/loop.log"
lab_app_say b "select $ROOM"
lab_app_say b "send the numbers: http://198.51.100.10:8080/q3.html"
check "B's link shows in A's room" shows 'the numbers: ' 30
check "with its card: the page's title" shows '"name":"linkPreview","text":"Quarterly numbers"' 30
check "fetched once" test "$(grep -c '^/q3.html$' "$LAB_TMP/page.log")" = 1
shot invite-e2e-link-card
lab_app_say b "send mine: http://127.0.0.1:8081/secret.html"
check "B's loopback link shows in A's room" shows '"text":"[^"]*mine: ' 30
sleep 3
check_not "without a card" texts_have '"name":"linkPreview","text":"Loopback secret"'
check "and A's loopback server was never reached" test ! -s "$LAB_TMP/loop.log"
shot invite-e2e-link-loopback

# --- the narrow window: the header names the room and carries its member chip.
in_a xdotool windowsize "$MAIN" 560 760
check "narrow: the header's member chip counts 2" shows '"name":"headerMemberChip","text":"2"' 20
shot invite-e2e-narrow-header
in_a xdotool windowsize "$MAIN" 1280 760

# --- B writes in "Guests" while A has another room open: the row counts it (the unread
# badge) and, as it names A's user, carries the at-sign; read on A, both go.
side_room() {
  in_a curl -s -m 10 -X POST http://127.0.0.1:9820/new -d '{"room": true, "title": "Side"}' |
    grep -q '"id"'
}
check "a second room of A's, \"Side\", made through its own room host" side_room
check "A picks it in the list" ui_pick_row "Side"
no_marks() { ui_row_without ui_unread_badge "Guests" && ui_row_without ui_mention_mark "Guests"; }
check "Guests, read, shows neither mark" within 20 no_marks
lab_app_say b "send @owner the numbers for Q3 are in"
check "B's message: Guests shows the unread badge" within 30 ui_unread_badge "Guests"
check "and the at-sign: it names A's user" ui_mention_mark "Guests"
shot invite-e2e-unread-mention
check "Guests picked" ui_pick_row "Guests"
check "shows B's message" shows 'the numbers for Q3 are in' 20
check "Side picked again" ui_pick_row "Side"
check "Guests, read, shows neither mark any more" within 20 no_marks

finish
