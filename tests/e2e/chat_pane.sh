#!/usr/bin/env bash
# The chat pane of the real application on a real X server, on the second device of an
# account. coord_dev_server in a namespace of its own; H (namespace b): our daemon and
# corvane_headless, the account's AI host, with the stand-in engine as `claude` in its
# HOME and a chat of the account in its store; M (namespace a): our daemon and Corvane
# under Xvfb, signed in through a fake browser, following H. The test reads M's window
# through the app's line driver (CORVANE_UI_DRIVER=1) and the accessibility tree, clicks
# with xdotool (rooms and chats are picked in the sidebar's list) and checks colours on
# screenshots:
#   - M's empty view; "New chat" makes a chat on H and M shows it empty;
#   - H's chat: the mode bar, the messages, what the AI did and its model; a click on
#     the action log's header lists the tools with their details;
#   - a room H makes: H's message within 5 s; H's AI answering slowly shows growing
#     partial answers, the whole one, "What the AI did · 3" and its model; scrolled up,
#     H's next message brings "New message", a click takes it away;
#   - My Projects shows the room panel above the pane: H's state, the counts, "Manage"
#     (a click held while the panel changes) and its sheet; a file H attaches downloads
#     on a click (the link to H slowed with tc) with a transfer card whose close cancels
#     it; a second click fetches it whole, without execute bits, and hands it to the
#     desktop's opener;
#   - a room H writes in while M has another open: its row shows the unread badge,
#     which goes once M read it;
#   - a rule approval waiting in one room shows its banner there alone, at once on every
#     switch of rooms, and its "Allow once" approves that call on H;
#   - a right click on the answer's link opens the bubble's menu (Copy link address);
#   - the rule log lists H's events and says the mode changes on the host only;
#   - the three palettes hold their chat background and their own bubble's colour;
#   - Korean, chosen in the settings: the pane re-renders in Korean.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there. CHAT_PANE_DEMO=1 (make demo) stops after
# the streamed answer, with a screenshot taken while it grew.
set -uo pipefail

E2E_NAME=chat_pane
LAB_PREFIX=vqc$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_lab.sh"

e2e_on_failure() {
  desktop_session_dump corvane.out driver.out browser.log xvfb.out atspi.out
  echo "# H's app core:"; sed 's/^/#   /' "$LAB_TMP/b/headless.out" 2>/dev/null | tail -n 10 | cut -c1-400
  echo "# H's vq_client.log:"; sed 's/^/#   /' "$(lab_app_dir b)/vq_client.log" 2>/dev/null | tail -n 20
  echo "# stand-in calls:"; sed 's/^/#   /' "$LAB_TMP/b/fake_ai.jsonl" 2>/dev/null | cut -c1-300 | tail -n 4
  dump_log a 10
  dump_log b 10
}
# Whatever runs in the device's namespace (the desktop session, the browser) goes too.
e2e_cleanup_extra() {
  lab_in b tc qdisc del dev "${LAB_PREFIX}vb" root 2>/dev/null
  desktop_session_down
}

need_tools tc file sha256sum
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
need_built "$FAKE_AI"
# M is side a, H side b.
desktop_lab_start 85 86
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"chat@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id); USER_ID=$(lab_json "$OWNER" user_id)

# --- H: the account's AI host. Its store holds a chat of the account; the stand-in is
# `claude` on its login shell's PATH and answers by the first case whose text the prompt
# holds (history included: the newest question's case comes first).
NOW=$(date +%s)
H_STORE=$(lab_app_dir b)/chat/$ACCOUNT
HHOME=$LAB_TMP/b/home
mkdir -p "$H_STORE/chat_threads" "$HHOME/.local/bin"
cat >"$H_STORE/chat_threads/1741000000000_e2e1.json" <<EOF
{"id":"1741000000000_e2e1","title":"Export check","updatedAt":$((NOW - 60)),"seq":3,"messages":[
 {"role":"user","text":"hello from the fixture: why do the March numbers differ?","ts":$((NOW - 120))},
 {"role":"assistant","text":"The rates table was a day late. See https://example.com/docs/rates for the fix.","ts":$((NOW - 60)),
  "actions":[{"tool":"Read","detail":"exports/march.csv"},{"tool":"Bash","detail":"python check.py --month 3"},
   {"tool":"Edit","detail":"/etc/cron.d/export"}],"mdl":"sonnet"}]}
EOF
cp "$FAKE_AI" "$HHOME/.local/bin/claude"
STEPS_ANSWER="Reading the plan. Listing the folder. Updating the plan. All three done."
python3 - "$LAB_TMP/b/scenario.json" "$LAB_TMP/b" <<'EOF_PY'
import json, sys
def text(t): return {"text": t}
# The slow answer goes on past each of its first two parts once M has shown it.
def seen_gate(n): return {"wait_file": "%s/saw-%d" % (sys.argv[2], n)}
lines = "\n".join("Long list line %d" % i for i in range(1, 61)) + "\nLong list end."
cases = [
    {"when": "ZQ_RM", "steps": [{"tool": "Bash", "input": {"command": "rm -rf old_drafts"}},
                                text("Old drafts removed.")]},
    {"when": "ZQ_NEXT", "steps": [text("Noted, one more.")]},
    {"when": "ZQ_LONG", "steps": [text(lines)]},
    {"when": "ZQ_STEPS", "steps": [
        text("Reading the plan. "), seen_gate(1),
        {"tool": "Read", "input": {"file_path": "notes/plan.md"}},
        text("Listing the folder. "), seen_gate(2),
        {"tool": "Bash", "input": {"command": "ls -la notes"}},
        text("Updating the plan. "), {"sleep_ms": 400},
        {"tool": "Edit", "input": {"file_path": "notes/plan.md", "old_string": "a", "new_string": "b"}},
        text("All three done."),
        {"result": "Reading the plan. Listing the folder. Updating the plan. All three done."}]},
    {"when": "hello from H", "steps": [text("Hello H, noted.")]},
]
json.dump({"cases": cases, "steps": [text("default answer")]}, open(sys.argv[1], "w"))
EOF_PY
touch "$LAB_TMP/b/fake_ai.jsonl"
chmod 644 "$LAB_TMP/b/scenario.json"
mkdir -p "$(lab_app_dir b)"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$(lab_app_dir b)" "$HHOME" "$LAB_TMP/b/fake_ai.jsonl"
lab_app_input b
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_LOG=$LAB_TMP/b/fake_ai.jsonl" "FAKE_AI_SCENARIO=$LAB_TMP/b/scenario.json")
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" chat@e2e.test --connect
LAB_APP_ENV=()
h_ready() { [ "$(lab_app_state b registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state b tunnel)" = TunnelState.active ]; }
check "H registers and its tunnel starts" wait_for 40 h_ready
VH=$(lab_app_state b vid)
check "H serves its rooms" wait_for 30 grep -q '^chat serving=' "$LAB_TMP/b/headless.out"
# The thread ids H lists, one a line.
h_threads() {
  grep '^chat serving=' "$LAB_TMP/b/headless.out" | tail -n 1 | tr ' ' '\n' |
    sed -n 's/^threads=//p' | tr ',' '\n' | cut -d: -f1 | grep -v '^-$'
}
# A thread id H lists that is not among the given ones.
h_new_thread() { comm -13 <(printf '%s\n' "$@" | sort) <(h_threads | sort) | grep -m1 .; }

# --- M follows H: its store names H as the account's AI host.
mkdir -p "$APPDIR/chat/$ACCOUNT"
python3 - "$APPDIR/chat/$ACCOUNT/chat_config.json" "$(ov6 "$VH")" "$VH" <<'EOF_PY'
import json, sys
json.dump({"remoteHost": sys.argv[2], "remoteHostVid": int(sys.argv[3]), "remoteHostName": "studio-h",
           "borrowedEngine": False, "hostServing": False, "publicHost": False,
           "publicHostAllowExec": False, "hostPickedBy": "user", "roomBotRooms": [],
           "aiAssistRooms": {}, "aiCoopRooms": {}, "aiEngine": "claude", "customAiCommand": "",
           "lastBotVid": 0}, open(sys.argv[1], "w"))
EOF_PY

# --- the desktop session: Xvfb, a session bus with the accessibility bus, a fake browser
# and the desktop's opener of files.
export E2E_EMAIL=chat%40e2e.test
desktop_session_up || finish
export E2E_OPENED_LOG=$LAB_TMP/opened.log
desktop_file_opener
# M is another machine than H: H's home, where its rooms keep their files, is out of M's
# view (an empty mount over it in the mount namespace M runs in), so M fetches them.
HIDE_FROM_APP=$HHOME corvane_start
palette_shows() { grab find "$1" >/dev/null; }

check "the main window shows" lab_wait 30 main_up
MAIN=$(main_win)
in_a xdotool windowsize "$MAIN" 1280 760
check "the sign-in page reads through the accessibility tree" seen "^Sign in with Google$" 30
check "the driver answers: the sign-in page's texts" shows '"text":"Sign in with Google"' 10
check "the device signs in through the browser" press "Sign in with Google"
check "and registers" lab_wait 60 test -s "$APPDIR/vq_registration.json"
[ "$FAIL" -eq 0 ] || finish

m_tunnel() { lab_ctl a '{"cmd":"get_status"}' | grep -q '"tunnel_active":true'; }
check "M's tunnel runs" lab_wait 40 m_tunnel
check "M's daemon has H as a peer, connected" wait_for 40 peer_is a "$VH" connected direct
check "the home page is up" shows '"name":"rail-projects"' 30
[ "$FAIL" -eq 0 ] || finish

# The newest texts M shows that start with PREFIX, one a line (JSON-escaped).
texts_starting() { drive texts && grep -oE "\"text\":\"$1[^\"]*\"" <<<"$ANSWER" | sed 's/^"text":"//; s/"$//'; }

# --- a room of H's: what H writes shows on M, H's AI answering slowly.
two_devices() {
  local before room
  mapfile -t before < <(h_threads)
  lab_app_say b "new-room Lab notes"
  check "H makes the room \"Lab notes\"" wait_for 15 h_new_thread "${before[@]}"
  room=$(h_new_thread "${before[@]}")
  ROOM=$room
  echo "# room $room"
  check "the rail's My Projects" press "My Projects"
  check "M's room list holds it: picked there" ui_pick_row "Lab notes"
  check "M's mode bar names H: AI host: studio-h" shows '"name":"modeLabel","text":"AI host: studio-h' 30
  lab_app_say b "select $room"
  lab_app_say b "send hello from H"
  check "H's \"hello from H\" shows on M within 5 s" within 5 texts_have '"text":"hello from H"'
  check "and H's AI's answer to it" shows '"text":"Hello H, noted."' 20

  # The slow answer: M's text of it is read as fast as the driver answers.
  : >"$LAB_TMP/seen.txt"
  lab_app_say b "send ZQ_STEPS go through the plan"
  # The screenshot is taken beside the reading: a grab on a loaded machine outlasts the
  # answer's last step.
  local end=$((SECONDS + 40)) shot_pid=
  while [ "$SECONDS" -lt "$end" ]; do
    texts_starting 'Reading the plan' >>"$LAB_TMP/seen.txt"
    case $(sort -u "$LAB_TMP/seen.txt" | grep -cvxF "$STEPS_ANSWER") in
      0) ;;
      1) touch "$LAB_TMP/b/saw-1" ;;
      *) touch "$LAB_TMP/b/saw-1" "$LAB_TMP/b/saw-2" ;;
    esac
    if [ -z "$shot_pid" ] && [ -s "$LAB_TMP/seen.txt" ]; then
      shot chat-e2e-streaming &
      shot_pid=$!
    fi
    grep -qxF "$STEPS_ANSWER" "$LAB_TMP/seen.txt" && break
  done
  [ -n "$shot_pid" ] && wait "$shot_pid"
  sort -u "$LAB_TMP/seen.txt" | sed 's/^/#   seen: /'
  grew() {
    python3 - "$LAB_TMP/seen.txt" "$STEPS_ANSWER" <<'EOF_PY'
import sys
# The streamed text breaks a line at each tool call; the whole answer is the result's.
def norm(t): return " ".join(t.replace("\\n", " ").split())
whole = norm(sys.argv[2])
seen = {norm(l) for l in open(sys.argv[1]).read().split("\n") if l.strip()}
parts = {l for l in seen if l != whole and whole.startswith(l)}
sys.exit(0 if len(parts) >= 2 and whole in seen else 1)
EOF_PY
  }
  check "M showed two growing partial answers, then the whole one" grew
  check "What the AI did · 3" shows '"name":"actionLogHeader","text":"What the AI did · 3"' 10
  check "its model chip: sonnet" shows '"name":"modelChip","text":"sonnet"' 5
  # The answer to "hello from H" has a log of its own (its model): this one is the
  # header of three.
  check "a click on the header" ax_click "What the AI did · 3"
  check "lists the tools with their details" shows 'ls -la notes' 10
  check "the Read and Edit lines too" shows 'notes/plan.md' 5
}

if [ -n "${CHAT_PANE_DEMO:-}" ]; then
  two_devices
  echo "# the window while H's AI answered: $SHOTS/chat-e2e-streaming.png"
  finish
fi

# --- M's empty view; a new chat is made on H.
check "the rail's My AI" press "My AI"
check "M's empty view: Pick a chat" shows '"text":"Pick a chat"' 20
shot chat-e2e-empty
mapfile -t BEFORE < <(h_threads)
check "New chat clicked" click_named BlankNewButton
check "makes a chat on H" wait_for 20 h_new_thread "${BEFORE[@]}"
echo "# H lists the new chat $(h_new_thread "${BEFORE[@]}")"
check "M shows it: Chat with this computer's AI" \
  shows '"name":"emptyTitle","text":"Chat with this computer.s AI"' 20
shot chat-e2e-new-chat

# --- H's chat, picked in M's list.
check "M's chat list holds \"Export check\": picked there" ui_pick_row "Export check"
check "the mode bar: AI host: studio-h" shows '"name":"modeLabel","text":"AI host: studio-h' 30
shot chat-e2e-home
[ "$FAIL" -eq 0 ] || finish
check "the user's message" shows 'hello from the fixture: why do the March numbers differ\?' 10
check "the answer" shows 'The rates table was a day late' 5
check "What the AI did · 3 (the chat's)" shows '"name":"actionLogHeader","text":"What the AI did · 3"' 5
check "its model chip: sonnet (the chat's)" shows '"name":"modelChip","text":"sonnet"' 5
check "Regenerate under the answer" shows '"name":"regenerate"' 5
check "the rule log button reads through the accessibility tree" seen "^Rule log" 10
check "a click on the chat's action log header" click_named actionLogHeader
check "lists its tools with their details" shows 'python check.py --month 3' 10
check "the Edit line too" shows '/etc/cron.d/export' 5
# A right click on the answer's link opens the bubble's menu with "Copy link address".
check "a right click on the answer's link" within 20 right_click_words "example.com/docs/rates"
check "opens the bubble's menu" shows '"name":"bubbleMenu"' 10
check "which offers Copy link address" shows '"name":"links","text":"Copy link address"' 5
shot chat-e2e-bubble-menu-link
no_bubble_menu() { ! texts_have '"name":"bubbleMenu"'; }
check "Escape closes it" in_a xdotool key Escape
check "the bubble's menu is gone" within 10 no_bubble_menu
check "light: chatBg F1EEE8" within 10 palette_shows F1EEE8
check "light: myBubble E6DDFA" palette_shows E6DDFA
shot chat-e2e-light
check "theme dark" drive theme dark
check "dark: chatBg 1A1824" within 10 palette_shows 1A1824
check "dark: myBubble 3A2F63" within 10 palette_shows 3A2F63
shot chat-e2e-dark
check "theme midnight" drive theme midnight
check "midnight: chatBg 101829" within 10 palette_shows 101829
check "midnight: myBubble 23325A" within 10 palette_shows 23325A
shot chat-e2e-midnight
check "theme light" drive theme light
check "light again" within 10 palette_shows F1EEE8

two_devices

# --- scrolled up when H's next message lands: "New message"; a click takes it away.
lab_app_say b "send ZQ_LONG the long list please"
check "H's long answer shows on M" shows 'Long list end\.' 30
wheel_up() {
  local x y w h
  drive rect messageList || return 1
  read -r x y w h <<<"$ANSWER"
  [ -n "$h" ] && [ "$x" != error: ] || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click --repeat 20 --delay 30 4
}
check "M's list scrolled up (xdotool wheel)" wheel_up
sleep 1
no_pill() { ! texts_have '"name":"newMessagePill"'; }
check "no pill before anything new" no_pill
lab_app_say b "send ZQ_NEXT one more"
check "H's next message: \"New message\"" shows '"name":"newMessagePill","text":"New message"' 15
shot chat-e2e-pill
check "a click on it" click_named newMessagePill
check "hides it" within 10 no_pill
check "and shows the newest message" shows '"text":"Noted, one more."' 15

# --- My Projects' room panel over the room, and a file of H's fetched with its card.
check "the rail's My Projects again" press "My Projects"
check "the room picked again" ui_pick_row "Lab notes"
check "the panel: H's state, Host online" shows '"name":"hostStatus","text":"Host online"' 20
check "the panel's counts: People n · Bots n" shows '"name":"counts","text":"People [0-9]+ · Bots [0-9]+"' 5
check "the panel's Manage" shows '"name":"manage"' 5
shot chat-e2e-room-panel
# Held down as a hand holds a click, while the panel keeps changing under it (H's state,
# the counts): the click still opens the sheet.
held_click() {  # name
  local x y w h
  read -r x y w h < <(steady_rect rect_of "$1") || return 1
  [ -n "$h" ] && [ "$x" != error: ] || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) mousedown 1 sleep 0.5 mouseup 1
}
check "Manage, held down a moment, opens the participant sheet" held_click manage
check "it lists the people" shows '"text":"People"' 10
check "and says where devices are added" \
  shows 'Add devices / manage the folder on the host device\.' 5
shot chat-e2e-room-panel-sheet
sheet_gone() { ! texts_have '"name":"participantSheet"'; }
check "Escape" in_a xdotool key Escape
check "closes the sheet" within 10 sheet_gone

H_FILE=$HHOME/report.pdf
{ printf '%%PDF-1.4\n'; head -c $((6 * 1024 * 1024)) /dev/urandom; } >"$H_FILE"
chmod 755 "$H_FILE"
chown "$LAB_APP_UID:$LAB_APP_UID" "$H_FILE"
lab_in b tc qdisc add dev "${LAB_PREFIX}vb" root tbf rate 3mbit burst 32kb latency 400ms
lab_app_say b "send $ROOM the report --attach $H_FILE"
check "H's message with report.pdf shows on M" shows '"name":"attachment"' 20
running_card() { texts_have '"name":"transferStatus","text":"[0-9.]+ [KM]?B / 6\.0 MB · [0-9]+%'; }
check "a click on it fetches it from H" click_named attachment
check "the download's card: done / total · percent" within 20 running_card
shot chat-e2e-transfer
no_card() { ! texts_have '"name":"transferStatus"'; }
check "its close" click_named transferCancel
check "cancels the download: the card goes" within 15 no_card
check "M logs the cancel" lab_wait 10 grep -qF "download cancelled: " "$APPDIR/vq_client.log"
check "a second click fetches it again" click_named attachment
check "with its card" within 20 running_card
check "the whole file comes and is handed to the opener" lab_wait 60 test -s "$E2E_OPENED_LOG"
OPENED=$(head -n 1 "$E2E_OPENED_LOG" 2>/dev/null)
echo "# opened $OPENED"
same_file() { test "$(sha256sum <"$OPENED" | cut -d' ' -f1)" = "$(sha256sum <"$H_FILE" | cut -d' ' -f1)"; }
check "the opened file is H's, whole (equal sha256)" same_file
check_not "and carries no execute bit" test -x "$OPENED"
check "no card is left" within 10 no_card
lab_in b tc qdisc del dev "${LAB_PREFIX}vb" root

# --- a room not open on M gets H's messages: its row in M's list shows the unread badge;
# read on M, the badge goes.
mapfile -t BEFORE < <(h_threads)
lab_app_say b "new-room Side notes"
check "H makes the room \"Side notes\"" wait_for 15 h_new_thread "${BEFORE[@]}"
SIDE=$(h_new_thread "${BEFORE[@]}")
check "M picks it in the list" ui_pick_row "Side notes"
no_badge() { ui_row_without ui_unread_badge "Lab notes"; }
check "Lab notes, read, shows no badge" within 20 no_badge
lab_app_say b "select $ROOM"
lab_app_say b "send one more line for the list"
check "H's message: M's row of Lab notes shows the unread badge" within 30 ui_unread_badge "Lab notes"
shot chat-e2e-unread-badge
check "Lab notes picked" ui_pick_row "Lab notes"
check "shows H's message" shows '"text":"one more line for the list"' 20
check "and its answer" shows '"text":"default answer"' 30
check "Side notes picked again" ui_pick_row "Side notes"
check "Lab notes, read, shows no badge any more" within 20 no_badge

# --- a rule approval waiting in one room: its banner is that room's alone, at once on
# every switch; "Allow once" answers that room's call on H.
H_AUDIT=$H_STORE/rule_audit.jsonl
lab_app_say b "select $SIDE"
lab_app_say b "send ZQ_RM clear the old drafts"
h_asks() { tail -n 1 "$H_AUDIT" 2>/dev/null | grep -q '"k":"ask"'; }
check "H's stand-in waits on the hook: H's audit log asks" wait_for 60 h_asks
banner() { texts_have '"name":"approvalBanner"'; }
no_banner() { ! banner; }
check "Lab notes picked" ui_pick_row "Lab notes"
check "Lab notes shows no approval banner" within 5 no_banner
check "Side notes picked" ui_pick_row "Side notes"
check "Side notes shows the banner: Blocked by a rule" shows '"text":"Blocked by a rule' 30
check "with the call: Bash: rm -rf old_drafts" shows '"text":"Bash: rm -rf old_drafts"' 5
shot chat-e2e-approval-banner
check "Lab notes picked again" ui_pick_row "Lab notes"
check "the banner goes at once" within 5 no_banner
check_not "and stays away" within 3 banner
check "Side notes picked again" ui_pick_row "Side notes"
check "the banner is back at once" within 5 banner
# Held down as a hand holds a click, while H's thread keeps changing under it (its AI
# waits on the answer): the click still answers the call.
check "Allow once, held down a moment, clicked" held_click approvalAllow
h_approved() { tail -n 1 "$H_AUDIT" 2>/dev/null | grep -q '"outcome":"approved"'; }
check "H's audit log: the call approved" wait_for 30 h_approved
check "the banner goes" within 20 no_banner
check "and H's answer shows" shows '"text":"Old drafts removed."' 30

# --- the rule log: H's events, changed on H only.
lab_app_say b "rule-mode passAll"
lab_app_say b "rule-mode ask"
two_events() { [ "$(grep -c '"k":"enforce' "$H_AUDIT" 2>/dev/null)" -ge 2 ]; }
check "H's audit log holds its two mode switches" wait_for 15 two_events
check "M opens the rule log" click_named ruleLogButton
check "it lists H's events: the switch to pass-all" shows '"name":"ruleLogHeadline","text":"강제 없음' 20
check "and back to asking" shows '"name":"ruleLogHeadline","text":"강제 켜짐' 5
check "Change on the host only" shows '"name":"hostOnlyNote","text":"Change on the host only"' 5
shot chat-e2e-rule-log
dialog_gone() { ! texts_have '"name":"ruleAuditDialog"'; }
close_dialog() { in_a xdotool key Escape && within 10 dialog_gone; }
check "Escape closes it" close_dialog

# --- Korean: chosen in the settings, the pane re-renders in it.
check "the rail's settings entry" press "Settings"
check "the language list: 한국어" ui_choose_korean
check "the settings re-render in Korean" seen "^설정$" 15
check "the rail's 마이 AI" press "마이 AI"
check "pick the chat again" ui_pick_row "Export check"
check "the mode bar: AI 호스트: studio-h" shows '"name":"modeLabel","text":"AI 호스트: studio-h' 20
check "AI가 한 일 · 3개" shows '"name":"actionLogHeader","text":"AI가 한 일 · 3개"' 5
check "다시 생성" shows '"text":"다시 생성"' 5
check "Korean, light: chatBg F1EEE8" within 10 palette_shows F1EEE8
check "Korean, light: myBubble E6DDFA" palette_shows E6DDFA
shot chat-e2e-korean
check "the rail's 마이 프로젝트" press "마이 프로젝트"
check "the room picked there" ui_pick_row "Lab notes"
check "the panel in Korean: 호스트 온라인" shows '"name":"hostStatus","text":"호스트 온라인"' 20
check "and 참여 관리" shows '"name":"manage","text":"참여 관리"' 5
shot chat-e2e-room-panel-korean

finish
