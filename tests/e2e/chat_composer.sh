#!/usr/bin/env bash
# The chat composer of the real application on a real X server, typed into through a
# real input method. coord_dev_server in a namespace of its own; the device (namespace
# a): our daemon and Corvane under Xvfb with ibus-daemon and the Hangul engine on the
# test's own session bus (QT_IM_MODULE=ibus) and the stand-in as claude, signed in
# through a fake browser, with a room of this account alone (its AI on) already in its
# app folder. Keys come by xdotool through the X server, so the input method sees them
# as a user's:
#   - Hangul on, "dkssud" then Return: the room's file holds "안녕" once, as sent;
#   - Shift+Return breaks the line in the field instead of sending; Return sends both;
#   - an image put on the clipboard, Ctrl+V, Return: the message carries a copy whose
#     sha256 equals the image's;
#   - the stand-in answers as claude; "Model" then "opus": "From the next turn: opus", and
#     the next turn of the stand-in runs on opus; with the AI badge off no answer follows;
#   - a message sent while the stand-in answers slowly stops the room's answer first (the
#     room-wide stop of the pane's stop button), then goes out and is answered;
#   - a draft left in Plan survives picking "Shared" in the sidebar and coming back;
#   - in "Shared" (a second person and an AI of theirs), " @" opens the picker over the
#     room's people then its AIs; Down steps through them and wraps, Return writes
#     "@<label> " and the sent text holds it;
#   - "Record" with no audio input: the no-microphone notice;
#   - screenshots in the three palettes and in Korean (chosen in the settings);
#   - in Korean, a large upload put to the app's upload gate by the driver (as the room
#     host's routes do for other accounts' devices): "첨부 업로드 승인 (1건)" with its size,
#     sender, room and reason; 허용 yields a token the gate takes; two more: "(2건)", kept
#     through Escape and a palette change; 전체 거부 refuses both.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there. COMPOSER_DEMO=1 (make demo) stops after
# the Korean message is answered by the stand-in and a large upload is allowed in the
# approval dialog, with screenshots of both.
set -uo pipefail

E2E_NAME=chat_composer
LAB_PREFIX=vqk$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_session.sh"
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai

e2e_on_failure() {
  desktop_session_dump corvane.out driver.out browser.log xvfb.out ibus.out
  echo "# stand-in calls:"; sed 's/^/#   /' "$LAB_TMP/fake_ai.jsonl" 2>/dev/null | cut -c1-400 | tail -n 4
  echo "# Plan's model:"; grep -o '"md[am]":"[^"]*"' "$PLAN" 2>/dev/null | sed 's/^/#   /'
  dump_log a 15
}
e2e_cleanup_extra() { desktop_session_down; }

need_tools Xvfb xdotool xwininfo xdg-open xdg-mime curl dbus-daemon xclip ibus-daemon ibus \
  sha256sum /usr/libexec/at-spi-bus-launcher /usr/libexec/ibus-engine-hangul
need_daemon
for f in "$CORVANE" "$GRAB" "$LAB_COORD" "$FAKE_AI"; do
  [ -x "$f" ] || { notok "$f not built"; finish; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { notok "python3-pyatspi missing"; finish; }
mkdir -p "$SHOTS"

lab() { lab_up 87 && lab_coord_up 88; }
check "namespaces a, b and the server's" lab
check "coord_dev_server answers" lab_coord_start
[ "$FAIL" -eq 0 ] || finish
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"composer@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id)
LAB_ALLOWED_UIDS=$LAB_APP_UID
check "daemon A starts" lab_daemon_start a
[ "$FAIL" -eq 0 ] || finish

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
# "Shared": this account and another person with an AI of theirs (people only by default).
cat >"$THREADS/1741000000001_shared1.json" <<EOF
{"id":"1741000000001_shared1","title":"Shared","updatedAt":$((NOW - 120)),"seq":1,"room":true,
 "members":["composer@e2e.test","guest@e2e.test"],
 "bots":[{"vid":4242,"owner":"guest@e2e.test","device":"studio"}],"messages":[
 {"role":"user","text":"fixture message of Shared","ts":$((NOW - 120)),"sender":"composer@e2e.test"}]}
EOF
SHARED=$THREADS/1741000000001_shared1.json

# --- the desktop session: Xvfb, a session bus with the accessibility bus and ibus.
export E2E_EMAIL=composer%40e2e.test
check "A's desktop session: Xvfb, its buses" desktop_session_up
[ "$FAIL" -eq 0 ] || finish
export QT_IM_MODULE=ibus
# The stand-in as claude on the login shell's PATH, its calls logged.
export SHELL=/bin/bash FAKE_AI_LOG=$LAB_TMP/fake_ai.jsonl
# The Hangul engine reads its settings from a key file of the test's own: Hangul at once.
export GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings" "$HOME/.local/bin"
cp "$FAKE_AI" "$HOME/.local/bin/claude"
# A prompt line "SCENARIO: slow" plays this beside the stand-in: it starts, then waits.
# A prompt that carries the conversation (a fresh engine's) and the message sent after
# the stop is answered at once.
cat >"$HOME/.local/bin/slow.json" <<'EOF'
{"cases":[{"when":"after the stop","steps":[{"text":"Answered after the stop."},
  {"result":"Answered after the stop."}]}],
 "steps":[{"text":"Thinking it over slowly. "},{"sleep_ms":120000},{"text":"done"},{"result":"done"}]}
EOF
: >"$FAKE_AI_LOG"
cat >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<'EOF'
[org/freedesktop/ibus/engine/hangul]
initial-input-mode='hangul'
disable-latin-mode=true
EOF
lab_spawn a "$LAB_TMP/ibus.out" ibus-daemon --panel=disable --config=/usr/libexec/ibus-memconf \
  --replace --verbose
ibus_up() { in_a ibus list-engine >/dev/null 2>&1; }
check "ibus-daemon answers on the session bus" lab_wait 20 ibus_up

field_has() { ax has "$1" "${2:-10}"; }
corvane_start
keys() { in_a xdotool key --delay 80 "$@"; }
typed() { in_a xdotool type --delay 80 "$1"; }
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

# --- Korean through the input method.
check "the field takes the focus" click_named composerField
check "the Hangul engine is on" in_a ibus engine hangul
sleep 1
check "xdotool types dkssud" typed dkssud
check "the field holds 안 while 녕 composes" field_has "안" 10
shot composer-e2e-composing
check "Return sends" keys Return
check "the chat's file holds 안녕 once" within 20 sent_once "안녕"
shot composer-e2e-sent

answered() {  # at least N assistant messages
  /usr/bin/python3 - "$PLAN" "$1" <<'EOF'
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
sys.exit(0 if sum(1 for m in msgs if m.get("role") == "assistant") >= int(sys.argv[2]) else 1)
EOF
}
MIB150=$((150 * 1024 * 1024))
uploads_are() { drive uploads && [ "$ANSWER" = "$1" ]; }
no_dialog() { ! texts_have '"name":"uploadApprovalDialog"'; }
if [ -n "${COMPOSER_DEMO:-}" ]; then
  check "the stand-in answers 안녕" within 60 answered 1
  idle() { ! texts_have '"name":"typingItem"'; }
  check "its answer is in the window" within 30 idle
  shot composer-demo-answered
  check "a 150 MiB upload asks the gate" drive upload-ask "$MIB150" Shared G-laptop big.bin
  check "the approval dialog shows it" shows '"name":"uploadDetail","text":"150 MB · G-laptop · Shared"' 20
  shot composer-demo-upload
  check "Allow" press "Allow"
  check "the gate hands out a token it takes" within 20 uploads_are allowed
  check "the dialog is gone" within 10 no_dialog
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
check "the field shows both lines" field_has "draft one" 5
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
check "the chip shows" shows '"text":"xiltalk_paste_[0-9]+\.png"' 10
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
idle() { ! texts_have '"name":"typingItem"'; }
check "no answer is running" within 30 idle
check "the attach button" press "Attach"
check "the attach sheet offers Model" seen "^Model$" 10
check "Model" press "Model"
check "the model sheet lists opus" seen "^opus$" 10
shot composer-e2e-model-sheet
check "a click on opus" ax_click "opus"
check "From the next turn: opus" shows 'From the next turn: opus' 3
shot composer-e2e-opus
# The notice lies over the field for its 3 s.
snack_gone() { ! texts_have 'From the next turn: opus'; }
check "the notice goes" within 10 snack_gone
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
check "ask for the slow answer" typed "SCENARIO: slow"
check "Return" keys Return
check "the typing bubble shows while it answers" shows '"name":"typingItem"' 30
shot composer-e2e-slow-answer
BEFORE=$(calls)
check "the field takes the focus" click_named composerField
check "type while it answers" typed "after the stop"
check "Return" keys Return
stopped_first() { grep -q "⏹(1741000000000_plan1)" "$APPDIR/vq_client.log"; }
check "the room-wide stop ran first" within 20 stopped_first
check "the message goes out once" within 20 sent_once "after the stop"
check "the stand-in is called for it" within 30 more_calls
check "and its answer ends the typing" within 60 idle

# --- the AI badge off: people only, the next message gets no answer.
check "no answer is running" within 30 idle
check "a click on the AI badge" click_named aiBadge
check "it reads people-only" seen "^People-only" 10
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
check "the field holds it" field_has "kept draft" 5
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
check "the picker is on guest" within 5 picker_on guest
check "Down: their AI, studio" keys Down
check "the picker is on studio" within 5 picker_on studio
check "Down on the last wraps" keys Down
check "the picker is on this account again" within 5 picker_on "compos…"
check "Down, Return" keys Down Return
check "the field holds '@guest '" field_has " @guest " 5
picker_off() { ! texts_have '"name":"mentionPicker"'; }
check "the picker closes" within 5 picker_off
check "type the rest" typed "hello"
check "Return sends" keys Return
# The chat service keeps a message without its outer white space.
check "the sent text holds the mention" within 20 sent_once "@guest hello" "$SHARED"

# --- "Record" with no audio input in the test's namespace.
check "the attach button" press "Attach"
check "the attach sheet offers Record" seen "^Record$" 10
check "Record" press "Record"
check "the no-microphone notice" shows 'No microphone found' 20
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

# --- the upload approval dialog over the app's own gate.
check "a 150 MiB upload asks the gate" drive upload-ask "$MIB150" Shared G-laptop big.bin
check "첨부 업로드 승인 (1건)" shows '첨부 업로드 승인 \(1건\)' 20
check "150 MB · G-laptop · Shared" shows '"name":"uploadDetail","text":"150 MB · G-laptop · Shared"' 5
check "100MB 초과" shows '"name":"uploadReasons","text":"100MB 초과' 5
shot composer-e2e-upload-one
check "허용" press "허용"
check "the gate hands out a token it takes" within 20 uploads_are allowed
check "the dialog is gone" within 10 no_dialog
check "two more" drive upload-ask "$MIB150" Shared G-laptop second.bin
check "and a third" drive upload-ask "$MIB150" Shared G-laptop third.bin
check "(2건)" shows '첨부 업로드 승인 \(2건\)' 20
check "Escape" keys Escape
sleep 1
check "keeps it" shows '첨부 업로드 승인 \(2건\)' 5
check "theme dark" drive theme dark
sleep 1
check "keeps it too" shows '첨부 업로드 승인 \(2건\)' 10
shot composer-e2e-upload-two
check "전체 거부" press "전체 거부"
check "both are refused" within 20 uploads_are "allowed refused refused"
check "and the dialog closes" within 10 no_dialog

finish
