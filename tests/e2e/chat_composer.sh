#!/usr/bin/env bash
# The chat composer of the real application on a real X server, typed into through a
# real input method. coord_dev_server on a bridge all three sides reach; each side runs
# our daemon. H (namespace a): Corvane under Xvfb with ibus-daemon and the Hangul engine
# on the test's own session bus (QT_IM_MODULE=ibus) and the stand-in as claude, signed
# in through a fake browser, with a room of this account alone ("Plan", its AI on) and
# a room "Shared" already in its app folder. M (b): corvane_headless of the same
# account, following H's rooms. G (c): corvane_headless of another account, which
# joins "Shared" by the code H's invite sheet makes. Keys come by xdotool through the X
# server, so the input method sees them as a user's:
#   - H's invite sheet (participant sheet, "Invite people", "Create invite code") gives
#     the code G joins "Shared" with; Escape closes the invite sheet, a second one the
#     participant sheet under it;
#   - Hangul on, "dkssud" while M posts "ping" into Plan: the composition stays as it
#     is; Return: the room's file and M's copy hold "안녕" once (and every other message
#     once), and H shows the typing bubble until the stand-in has answered it;
#   - Shift+Return breaks the line in the field instead of sending; Return sends both;
#   - an image put on the clipboard, Ctrl+V, Return: the message carries a copy whose
#     sha256 equals the image's;
#   - "Attach", "File": the file dialog opens; a file's path typed there and Return close
#     it, its chip shows, and Return sends the file with the message (sha256 equal);
#   - the stand-in answers as claude; "Model" then "opus": "From the next turn: opus", and
#     the next turn of the stand-in runs on opus; with the AI badge off no answer follows;
#   - a message sent while the stand-in answers slowly stops the room's answer first (the
#     room-wide stop of the pane's stop button), then goes out and is answered;
#   - a draft left in Plan survives picking "Shared" in the sidebar and coming back;
#   - in "Shared" (G, this device's AI and G's device), " @" opens the picker over the
#     room's people then its AIs; Down steps through them and wraps, Return writes
#     "@<label> " and the sent text holds it;
#   - "Record" with no audio input: the no-microphone notice;
#   - screenshots in the three palettes and in Korean (chosen in the settings);
#   - in Korean, G uploads 150 MiB into "Shared": "첨부 업로드 승인 (1건)" with its size,
#     G's device, the room and the reason; 허용: the file lands in the room's attachment
#     folder, whole; two more: "(2건)", kept through Escape and a palette change;
#     전체 거부: G reports both refused and neither lands.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there. COMPOSER_DEMO=1 (make demo) stops after
# the Korean message is answered by the stand-in and G's large upload is allowed in the
# approval dialog and has landed, with screenshots of both.
set -uo pipefail

E2E_NAME=chat_composer
LAB_PREFIX=vqk$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_session.sh"
. "$(dirname "$0")/lib/rooms_lab.sh"

FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai

e2e_on_failure() {
  local f
  for f in corvane.out driver.out browser.log xvfb.out ibus.out; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15 | cut -c1-600
  done
  echo "# vq_client.log:"; sed 's/^/#   /' "$APPDIR/vq_client.log" 2>/dev/null | tail -n 20
  echo "# stand-in calls:"; sed 's/^/#   /' "$LAB_TMP/fake_ai.jsonl" 2>/dev/null | cut -c1-400 | tail -n 4
  echo "# Plan's model:"; grep -o '"md[am]":"[^"]*"' "$PLAN" 2>/dev/null | sed 's/^/#   /'
  echo "# Plan's messages:"; /usr/bin/python3 -c '
import json, sys
for m in json.load(open(sys.argv[1]))["messages"][-12:]:
    print("#  ", m.get("role"), repr((m.get("text") or "")[:80]))' "$PLAN" 2>/dev/null
  dump_log a 15
  for s in b c; do
    dump_log "$s" 10
    echo "# app core $s:"; grep -v '^transfer ' "$LAB_TMP/$s/headless.out" 2>/dev/null |
      sed 's/^/#   /' | tail -n 15 | cut -c1-600
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 10
  done
}
e2e_cleanup_extra() { desktop_session_down; }

desktop_need xclip ibus-daemon ibus sha256sum /usr/libexec/ibus-engine-hangul
need_built "$CORVANE" "$GRAB" "$LAB_COORD" "$FAKE_AI"

rooms_lab_start 87 88
[ "$FAIL" -eq 0 ] || finish
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"composer@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id); USER_ID=$(lab_json "$OWNER" user_id)
GUEST=$(lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}')
GACC=$(lab_json "$GUEST" account_id); GUSER=$(lab_json "$GUEST" user_id)
# M, the account's second device, and G, a device of the guest's account, sign in while
# H's window comes up.
for s in b c; do lab_app_input "$s"; done
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" composer@e2e.test --connect
LAB_APP_HOSTNAME=G-laptop lab_app_start c --tick-ms 1000 --sign-in "$GACC" "$GUSER" guest@e2e.test \
  --connect

# --- two chats of the account, as the chat service keeps them, before the app starts.
NOW=$(date +%s)
THREADS=$APPDIR/chat/$ACCOUNT/chat_threads
mkdir -p "$THREADS"
# "Plan": a room of this account alone, its AI on.
cat >"$THREADS/1741000000000_plan1.json" <<EOF
{"id":"1741000000000_plan1","title":"Plan","updatedAt":$((NOW - 60)),"seq":1,"room":true,
 "members":["composer@e2e.test"],"messages":[
 {"role":"user","text":"fixture message of Plan","ts":$((NOW - 60)),"sender":"composer@e2e.test"}]}
EOF
PLAN=$THREADS/1741000000000_plan1.json
# "Shared": this account's room that G joins (people only by default), with a working
# folder (its attachments land in a folder of it).
SHARED_FOLDER=$LAB_TMP/home/rooms/Shared
mkdir -p "$SHARED_FOLDER"
cat >"$THREADS/1741000000001_shared1.json" <<EOF
{"id":"1741000000001_shared1","title":"Shared","updatedAt":$((NOW - 120)),"seq":1,"room":true,
 "folder":"$SHARED_FOLDER","members":["composer@e2e.test"],"messages":[
 {"role":"user","text":"fixture message of Shared","ts":$((NOW - 120)),"sender":"composer@e2e.test"}]}
EOF
SHARED=$THREADS/1741000000001_shared1.json

# --- the desktop session: Xvfb, a session bus with the accessibility bus and ibus.
export E2E_EMAIL=composer%40e2e.test
DESKTOP_IM=ibus-hangul desktop_session_up || finish
# The stand-in as claude on the login shell's PATH, its calls logged, playing the
# scenario file below.
export SHELL=/bin/bash FAKE_AI_LOG=$LAB_TMP/fake_ai.jsonl FAKE_AI_SCENARIO=$HOME/.local/bin/turns.json
mkdir -p "$HOME/.local/bin"
cp "$FAKE_AI" "$HOME/.local/bin/claude"
# The first case the prompt holds plays: the message sent after the stop is answered at
# once (a fresh engine's prompt carries the conversation before it); "SCENARIO: slow"
# starts, then waits; "안녕" takes 4 s (the typing bubble stands meanwhile); anything
# else gets the stand-in's ordinary answer.
cat >"$HOME/.local/bin/turns.json" <<'EOF'
{"cases":[
 {"when":"after the stop","steps":[{"text":"Answered after the stop."},
  {"result":"Answered after the stop."}]},
 {"when":"SCENARIO: slow","steps":[{"text":"Thinking it over slowly. "},{"sleep_ms":120000},
  {"text":"done"},{"result":"done"}]},
 {"when":"안녕","steps":[{"sleep_ms":4000},{"text":"반가워요, 안녕하세요!"},
  {"result":"반가워요, 안녕하세요!"}]}]}
EOF
: >"$FAKE_AI_LOG"

# The composer's field holds TEXT, read through the driver: one look through the
# accessibility tree takes seconds on a loaded machine, and finds TEXT anywhere.
field_holds() { local t; t=$(text_of composerField) && [[ $t == *"$1"* ]]; }
field_has() { within "${2:-10}" field_holds "$1"; }  # text, [seconds]
# shellcheck disable=SC2119 # Corvane without arguments of its own
corvane_start
keys() { in_a xdotool key --delay 80 "$@"; }
typed() { in_a xdotool type --delay 80 "$1"; }
# On a loaded machine a key can overtake the one before: typed again over the field's
# text until the field holds it.
type_exactly() {  # text
  local _
  for _ in 1 2 3; do
    keys ctrl+a BackSpace && typed "$1" && field_has "$1" 3 && return 0
  done
  return 1
}
# The user messages of the chat's file with exactly this text.
sent_count() {  # text [chat file]
  /usr/bin/python3 - "${2:-$PLAN}" "$1" <<'EOF'
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
print(sum(1 for m in msgs if m.get("role") == "user" and m.get("text") == sys.argv[2]))
EOF
}
sent_once() { [ "$(sent_count "$@")" = 1 ]; }

check "the main window shows" lab_wait 30 main_up
MAIN=$(main_win)
in_a xdotool windowsize "$MAIN" 1280 760
check "the device signs in through the browser" press "Sign in with Google"
check "and registers" lab_wait 60 test -s "$APPDIR/vq_registration.json"
check "the home page is up" shows '"name":"rail-projects"' 30
check "the rail's My Projects" press "My Projects"
check "the projects section" shows '"text":"Pick a project"' 20
check "select Plan" within 30 ui_pick_row Plan
check "the chat shows" shows '"name":"modeLabel"' 45
check "the composer shows" shows '"name":"composerField"' 20
[ "$FAIL" -eq 0 ] || finish
VH=$(lab_json "$(cat "$APPDIR/vq_registration.json")" virtual_id)
PLAN_ID=1741000000000_plan1
SHARED_ID=1741000000001_shared1
out() { echo "$LAB_TMP/$1/headless.out"; }

# --- M follows H's rooms.
check "M registers and its tunnel starts" wait_for 60 registered b
lab_app_say b "follow-host $VH"
m_lists() { grep '^chat serving=' "$(out b)" | tail -n 1 | grep -q "threads=.*$PLAN_ID:"; }
check "M lists H's rooms" wait_for 60 m_lists
lab_app_say b "select $PLAN_ID"

# --- G joins "Shared" by the code of H's invite sheet.
check "G registers and its tunnel starts" wait_for 60 registered c
check "select Shared" within 30 ui_pick_row Shared
check "the room panel's Manage" shows '"name":"manage"' 30
# A click on a button while its sheet still slides in can miss it: clicked again until
# what it opens shows.
opens() {  # button's name, a pattern of what then shows
  click_named "$1" && within 5 texts_have "$2"
}
check "opens the participant sheet" within 30 opens manage '"name":"invitePeople"'
check "its Invite people opens the invite sheet" within 30 opens invitePeople '"name":"createInvite"'
check "Create invite code: an 8-digit code" within 40 opens createInvite \
  '"name":"createdCode","text":"[0-9]{8}"'
CODE=$(grep -o '"name":"createdCode","text":"[0-9]*"' <<<"$ANSWER" | grep -o '[0-9]\{8\}')
shot composer-e2e-invite
check "Escape" keys Escape
invite_gone() { ! texts_have '"name":"inviteSheet"'; }
check "closes the invite sheet" within 30 invite_gone
check "a second Escape" keys Escape
sheets_gone() { ! texts_have '"name":"(inviteSheet|participantSheet)"'; }
check "closes the participant sheet under it" within 30 sheets_gone
lab_app_say c "join $CODE"
check "G's join ends with the room's title" wait_for 90 grep -qF 'join ok Shared' "$(out c)"
G_NAME=
member() {
  G_NAME=$(/usr/bin/python3 - "$SHARED" "$(lab_app_state c vid)" <<'EOF'
import json, sys
t = json.load(open(sys.argv[1]))
bots = [b for b in t.get("bots", []) if str(b.get("vid")) == sys.argv[2]]
if "guest@e2e.test" in t.get("members", []) and bots:
    print(bots[0].get("device") or bots[0].get("name") or "")
EOF
  )
  [ -n "$G_NAME" ]
}
check "H lists G as a member with a bot of G's device" wait_for 30 member
echo "# G's device: $G_NAME"
check "back to Plan" within 30 ui_pick_row Plan
check "Plan's chat shows" shows "fixture message of Plan" 20

# --- Korean through the input method, while M posts into the room.
check "the field takes the focus" click_named composerField
check "the Hangul engine is on" in_a ibus engine hangul
sleep 1
check "xdotool types dkssud" typed dkssud
check "the field holds 안 while 녕 composes" field_has "안" 10
lab_app_say b "send ping"
check "M's ping reaches H's room meanwhile" within 30 sent_once ping
check "the field still holds 안" field_has "안" 20
ping_listed() { texts_have '"name":"bubble","text":"ping"'; }
check_not "the list waits for the commit to show it" ping_listed
shot composer-e2e-composing
check "Return sends" keys Return
check "the chat's file holds 안녕 once" within 20 sent_once "안녕"
check "M's ping shows on H" within 30 ping_listed
check "H shows the typing bubble" shows '"name":"typingItem"' 20
shot composer-e2e-sent
m_holds_once() {  # M's copy of Plan, as its host sends it, holds TEXT once
  lab_app_say b "chat-dump $PLAN_ID"
  sleep 1
  grep '^chat-dump {' "$(out b)" | tail -n 1 | cut -d' ' -f2- | /usr/bin/python3 -c '
import json, sys
msgs = json.loads(sys.stdin.read())["messages"]
sys.exit(0 if sum(1 for m in msgs if m.get("role") == "user" and m.get("text") == sys.argv[1]) == 1 else 1)' "$1"
}
check "M's dump holds 안녕 once" within 30 m_holds_once "안녕"
check "and M's ping once" m_holds_once ping
check "H's file holds the room's first message once" sent_once "fixture message of Plan"
check "and so does M's copy" m_holds_once "fixture message of Plan"
fixture_bubbles() {
  drive texts && grep -o '"name":"bubble","text":"fixture message of Plan"' <<<"$ANSWER" | wc -l
}
fixture_shown_once() { [ "$(fixture_bubbles)" = 1 ]; }
check "H's window shows it once" fixture_shown_once
idle() { ! texts_have '"name":"typingItem"'; }
# The bubble shows on every look until the stand-in's answer to 안녕 is in the window;
# then it goes.
typing_held() {  # until SECONDS
  until texts_have '"text":"[^"]*반가워요, 안녕하세요!'; do
    grep -qF '"name":"typingItem"' <<<"$ANSWER" ||
      { echo "# no typing bubble and no answer yet"; return 1; }
    [ "$SECONDS" -lt "$1" ] || return 1
    sleep 0.2
  done
  within 30 idle
}
check "the typing bubble stays until the stand-in answers 안녕, then goes" typing_held $((SECONDS + 90))

answered() {  # at least N assistant messages
  /usr/bin/python3 - "$PLAN" "$1" <<'EOF'
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
sys.exit(0 if sum(1 for m in msgs if m.get("role") == "assistant") >= int(sys.argv[2]) else 1)
EOF
}
no_dialog() { ! texts_have '"name":"uploadApprovalDialog"'; }
# G's uploads into "Shared": each 150 MiB file has bytes of its own.
G_HOME=$LAB_TMP/c/home
g_file() { head -c $((150 * 1024 * 1024)) /dev/urandom >"$G_HOME/$1" && chmod 644 "$G_HOME/$1"; }
g_upload() { g_file "$1" && lab_app_say c "upload $VH $SHARED_ID $G_HOME/$1"; }
g_landed() { grep -q "^upload ok .*$1\$" "$(out c)"; }  # name
g_landed_path() { grep "^upload ok .*$1\$" "$(out c)" | tail -n 1 | sed 's/^upload ok //'; }
same_as_g() {  # name
  local p
  p=$(g_landed_path "$1")
  [ -n "$p" ] && [ "$(sha256sum <"$p")" = "$(sha256sum <"$G_HOME/$1")" ]
}
# The dialog's line for one of them: size · G's device · room.
re_of() {  # TEXT as a pattern of grep -E
  /usr/bin/python3 -c '
import sys
print("".join("\\" + c if c in ".^$*+?(){}|[]\\" else c for c in sys.argv[1]))' "$1"
}
G_RE=$(re_of "$G_NAME")
DETAIL="\"name\":\"uploadDetail\",\"text\":\"150 MB · $G_RE · Shared\""
if [ -n "${COMPOSER_DEMO:-}" ]; then
  check "its answer is in the window" within 30 idle
  shot composer-demo-answered
  check "G uploads 150 MiB into Shared" g_upload big.bin
  check "the approval dialog shows it" shows "$DETAIL" 60
  shot composer-demo-upload
  check "Allow" press "Allow"
  check "G's file lands" within 180 g_landed big.bin
  check "whole (equal sha256)" same_as_g big.bin
  check "the dialog is gone" within 30 no_dialog
  echo "# the Korean message answered: $SHOTS/composer-demo-answered.png"
  echo "# the upload approval dialog: $SHOTS/composer-demo-upload.png"
  finish
fi

# --- Shift+Return breaks the line; Return sends both lines.
check "back to Latin keys" in_a ibus engine xkb:us::eng
check "the field takes the focus again" click_named composerField
check "type a draft over two lines" typed "draft one"
check "Shift+Return" keys shift+Return
check "second line" typed "two"
sleep 1
check "nothing was sent" test "$(sent_count "draft one")" = 0
check "the field shows both lines" field_has "draft one" 20
shot composer-e2e-two-lines
check "the field takes the focus" click_named composerField
check "Return sends both lines" keys Return
check "as one message" within 20 sent_once $'draft one\ntwo'

# --- an image pasted from the clipboard.
IMAGE=$LAB_TMP/paste.png
grab save "$IMAGE"
check "xclip holds the image" in_a sh -c "xclip -selection clipboard -t image/png -i '$IMAGE' &"
sleep 1
check "the field takes the focus" click_named composerField
check "Ctrl+V" keys ctrl+v
sleep 1
shot composer-e2e-pasted
check "the chip shows" shows '"text":"xiltalk_paste_[0-9]+\.png"' 30
check "Return sends the image" keys Return
pasted() {
  /usr/bin/python3 - "$PLAN" <<'EOF'
import json, sys
for m in json.load(open(sys.argv[1]))["messages"]:
    for a in m.get("attachments", []) or m.get("files", []) or []:
        if "xiltalk_paste_" in a:
            print(a)
EOF
}
landed() { test -n "$(pasted)"; }
check "the message carries the pasted file" within 20 landed
same_bytes() {
  [ "$(sha256sum <"$(pasted | head -n 1)")" = "$(sha256sum <"$IMAGE")" ]
}
check "its sha256 equals the image's" same_bytes

# --- a file picked in the attach sheet's file dialog.
PICK=$LAB_TMP/home/picked-notes.txt
printf 'notes picked in the file dialog\n' >"$PICK"
chmod 644 "$PICK"
check "the attach button" press "Attach"
check "the attach sheet offers File" seen "^File$" 30
check "File" press "File"
check "the file dialog opens" shows '"name":"attachFileDialog"' 20
shot composer-e2e-file-dialog
check "the file's path typed there and Return close it" ui_pick_file attachFileDialog "$PICK"
check "the file's chip shows" shows '"text":"picked-notes\.txt"' 30
shot composer-e2e-file-chip
check "the field takes the focus" click_named composerField
check "Return sends the file" keys Return
picked() {
  /usr/bin/python3 - "$PLAN" <<'EOF'
import json, sys
for m in json.load(open(sys.argv[1]))["messages"]:
    for a in m.get("attachments", []) or m.get("files", []) or []:
        if a.endswith("picked-notes.txt"):
            print(a)
EOF
}
picked_sent() { test -n "$(picked)"; }
check "the message carries the picked file" within 20 picked_sent
same_pick() { [ "$(sha256sum <"$(picked | head -n 1)")" = "$(sha256sum <"$PICK")" ]; }
check "its sha256 equals the file's" same_pick

# --- the stand-in answers; the model sheet pins opus for the next turn.
calls() { wc -l <"$FAKE_AI_LOG"; }
check "the stand-in was called as claude" test "$(calls)" -ge 1
check "its answers are in the room" within 30 answered 1
last_call_has() {
  tail -n 1 "$FAKE_AI_LOG" | /usr/bin/python3 -c '
import json, sys
c = json.loads(sys.stdin.read())
a = c["argv"]
# A warm engine switches in place; a new one starts with "--model".
sys.exit(0 if c.get("model") == sys.argv[1] or
         any(a[i] == "--model" and a[i + 1] == sys.argv[1] for i in range(len(a) - 1))
         else 1)' "$1"
}
check "no answer is running" within 30 idle
check "the attach button" press "Attach"
check "the attach sheet offers Model" seen "^Model$" 30
check "Model" press "Model"
check "the model sheet lists opus" seen "^opus$" 30
shot composer-e2e-model-sheet
ax_click() {  # object name: a real click in its middle
  local x y w h
  read -r x y w h < <(ax extents "$1") || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
# The notice lies over the field for its 3 s: looked for among the names shown since.
names_watch "$LAB_TMP/names.opus"
check "a click on opus" ax_click "opus"
check "From the next turn: opus" shown_since "$LAB_TMP/names.opus" 'From the next turn: opus'
names_unwatch
shot composer-e2e-opus
snack_gone() { ! texts_have 'From the next turn: opus'; }
check "the notice goes" within 30 snack_gone
BEFORE=$(calls)
check "the field takes the focus" click_named composerField
check "type the next message" typed "next one"
check "Return" keys Return
more_calls() { [ "$(calls)" -gt "$BEFORE" ]; }
check "the stand-in is called again" within 30 more_calls
check "with opus" last_call_has opus
check "the answer is opus's" grep -q '"mda":"opus"' "$PLAN"

# --- sending while the stand-in answers slowly: the room's answer is stopped first.
check "no answer is running" within 30 idle
check "the field takes the focus" click_named composerField
check "ask for the slow answer" type_exactly "SCENARIO: slow"
check "Return" keys Return
check "the typing bubble shows while it answers" shows '"name":"typingItem"' 30
shot composer-e2e-slow-answer
BEFORE=$(calls)
check "the field takes the focus" click_named composerField
stops() { grep -c "⏹($PLAN_ID)" "$APPDIR/vq_client.log"; }
STOPS=$(stops)
check "type while it answers" type_exactly "after the stop"
check "Return" keys Return
stopped_first() { [ "$(stops)" -gt "$STOPS" ]; }
check "the room-wide stop ran first" within 20 stopped_first
check "the message goes out once" within 20 sent_once "after the stop"
check "the stand-in is called for it" within 30 more_calls
check "and its answer ends the typing" within 60 idle

# --- the AI badge off: people only, the next message gets no answer.
check "no answer is running" within 30 idle
check "a click on the AI badge" click_named aiBadge
check "it reads people-only" seen "^People-only" 30
QUIET=$(calls)
check "the field takes the focus" click_named composerField
check "type a people-only message" typed "people only"
check "Return" keys Return
check "it is sent" within 20 sent_once "people only"
sleep 5
check "the stand-in is not called" test "$(calls)" = "$QUIET"

# --- a draft follows its thread: Plan's survives a visit to Shared.
check "the field takes the focus" click_named composerField
check "type a draft" typed "kept draft"
check "the field holds it" field_has "kept draft" 20
check "select Shared in the sidebar" within 30 ui_pick_row Shared
check "Shared's chat shows" shows "fixture message of Shared" 20
check_not "Shared's field does not hold Plan's draft" field_has "kept draft" 2
check "back to Plan" within 30 ui_pick_row Plan
check "Plan's draft is back" field_has "kept draft" 20
shot composer-e2e-draft-back
check "the field takes the focus" click_named composerField
check "Return sends the draft" keys Return
check "as it was typed" within 20 sent_once "kept draft"

# --- "@" in Shared: the room's people, then its AIs.
check "select Shared" within 30 ui_pick_row Shared
check "Shared's chat shows" shows "fixture message of Shared" 20
check "the field takes the focus" click_named composerField
check "type ' @'" typed " @"
picker_on() { texts_have "\"name\":\"mentionPicker\",\"text\":\"$1\""; }
# The picker shows people by their short names: this account's is "compos…".
check "the picker opens on the first person: this account" within 10 picker_on "compos…"
shot composer-e2e-mention-picker
check "Down: guest" keys Down
check "the picker is on guest" within 20 picker_on guest
# The room's AIs in its order: this device's (the participant sheet added it) and G's.
mapfile -t BOTS < <(/usr/bin/python3 -c '
import json, sys
for b in json.load(open(sys.argv[1])).get("bots", []):
    print(b.get("device") or "device-%s" % b.get("vid"))' "$SHARED")
check "the room's AIs hold G's device (${BOTS[*]})" grep -qxF "$G_NAME" <(printf '%s\n' "${BOTS[@]}")
for bot in "${BOTS[@]}"; do
  check "Down: the AI $bot" keys Down
  check "the picker is on $bot" within 20 picker_on "$(re_of "$bot")"
done
check "Down on the last wraps" keys Down
check "the picker is on this account again" within 20 picker_on "compos…"
check "Down, Return" keys Down Return
check "the field holds '@guest '" field_has " @guest " 20
picker_off() { ! texts_have '"name":"mentionPicker"'; }
check "the picker closes" within 20 picker_off
check "type the rest" typed "hello"
check "Return sends" keys Return
# The chat service keeps a message without its outer white space.
check "the sent text holds the mention" within 20 sent_once "@guest hello" "$SHARED"

# --- "Record" with no audio input in the test's namespace.
check "the attach button" press "Attach"
check "the attach sheet offers Record" seen "^Record$" 30
names_watch "$LAB_TMP/names.record"
check "Record" press "Record"
check "the no-microphone notice" shown_since "$LAB_TMP/names.record" 'No microphone found'
names_unwatch
shot composer-e2e-no-mic

# --- screenshots in the three palettes and in Korean.
for p in dark midnight light; do
  check "theme $p" drive theme "$p"
  sleep 1
  shot "composer-e2e-$p"
done

# --- Korean, chosen in the settings: the composer re-renders in it.
check "the rail's settings entry" press "Settings"
check "the language list: 한국어" ui_choose_korean
check "the settings re-render in Korean" seen "^설정$" 15
check "the rail's 마이 프로젝트" press "마이 프로젝트"
check "back to Plan" within 30 ui_pick_row Plan
check "the field's hint: 메시지 입력…" seen "^메시지 입력…$" 20
shot composer-e2e-korean

# --- G's uploads into "Shared" wait for H's user in the approval dialog.
check "G uploads 150 MiB into Shared" g_upload big.bin
check "첨부 업로드 승인 (1건)" shows '첨부 업로드 승인 \(1건\)' 60
check "150 MB · $G_NAME · Shared" shows "$DETAIL" 20
check "100MB 초과" shows '"name":"uploadReasons","text":"100MB 초과' 5
g_waits() { grep -q '^transfer .* waitingApproval ' "$(out c)"; }
check "G waits for the approval" within 30 g_waits
shot composer-e2e-upload-one
check "허용" press "허용"
check "the dialog is gone" within 30 no_dialog
check "G's file lands" within 180 g_landed big.bin
LANDED=$(g_landed_path big.bin)
ATTACH_DIR=$(dirname "$LANDED")
echo "# landed: $LANDED"
in_room_folder() {
  case $LANDED in "$SHARED_FOLDER"/*/첨부/*_big.bin) true ;; *) false ;; esac
}
check "in the room's attachment folder on H" in_room_folder
check "whole (equal sha256)" same_as_g big.bin
check "G uploads two more" g_upload second.bin
check "and a third" g_upload third.bin
check "(2건)" shows '첨부 업로드 승인 \(2건\)' 60
check "Escape" keys Escape
sleep 1
check "keeps it" shows '첨부 업로드 승인 \(2건\)' 20
check "theme dark" drive theme dark
sleep 1
check "keeps it too" shows '첨부 업로드 승인 \(2건\)' 20
shot composer-e2e-upload-two
check "전체 거부" press "전체 거부"
check "the dialog closes" within 30 no_dialog
refusals() { [ "$(grep -c '^upload failed: .*방장이 업로드를 거절하였습니다\.$' "$(out c)")" = "$1" ]; }
check "G reports two refusals" within 60 refusals 2
only_first() { [ "$(find "$ATTACH_DIR" -type f | wc -l)" = 1 ]; }
check "neither refused file lands" only_first

finish
