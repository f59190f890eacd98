#!/usr/bin/env bash
# The desktop application on a real X server: Xvfb, tint2 as the tray host, our daemon
# and coord_dev_server, all inside one namespace of this test (X's abstract socket is
# per namespace, so nothing outside sees the display). A fake browser registered for
# https in the test's own XDG directories fills in the dev server's sign-in page and
# xdg-opens the corvane:// link it is sent to; that second launch reaches the running
# copy, which registers the device and shows the home page: the first guide chat. Its
# button opens a new chat; a right click on its text or on the bubble's margin opens the
# bubble's menu; a word of that chat, double-clicked, is highlighted from the selection
# menu (stored in the chat's file, drawn red); "Ask AI" on another makes a chat
# asking about it, which the stand-in answers. Then an invitation link with its consent
# dialog, close-to-hide and reopen, a network change reaching the daemon, a start without
# the core library, and Quit from the tray while a room's AI turn runs. The app reads its
# line driver (CORVANE_UI_DRIVER=1) for what the window shows.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there.
set -uo pipefail

E2E_NAME=app_desktop
LAB_PREFIX=vqx$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_x.sh"
# The line driver's helpers (drive, shows, click_named, right_click_words, double_click_words).
. "$(dirname "$0")/lib/desktop_session.sh"

CORVANE=$LAB_BUILD/client/runner/Corvane
GRAB=$LAB_BUILD/devtools/screen_grab/corvane_screen_grab
SHOTS=${VQ_E2E_SHOTS:-$LAB_TMP/shots}
NS=$(lab_ns a)

e2e_on_failure() {
  local f
  for f in corvane.out driver.out browser.log xvfb.out tint2.out wm.out missing.out; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15
  done
  echo "# vq_client.log:"; sed 's/^/#   /' "$LAB_TMP/app/vq_client.log" 2>/dev/null | tail -n 15
  echo "# dax_log.txt:"; sed 's/^/#   /' "$LAB_TMP/app/dax_log.txt" 2>/dev/null | tail -n 25
  dump_log a 15
}

need_tools Xvfb tint2 xdotool xdg-open xdg-mime xwininfo curl python3
need_daemon
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
if [ ! -x "$CORVANE" ] || [ ! -x "$GRAB" ] || [ ! -x "$LAB_COORD" ] || [ ! -x "$FAKE_AI" ]; then
  notok "Corvane, corvane_screen_grab, coord_dev_server or corvane_fake_ai not built"; finish
fi
mkdir -p "$SHOTS"

in_ns() { ip netns exec "$NS" "$@"; }
check "a namespace of our own" lab_netns_add "$NS"
[ "$FAIL" -eq 0 ] || finish

lab_spawn a "$LAB_TMP/coord.out" "$LAB_COORD" --listen 127.0.0.1:8443 --data "$LAB_TMP/coord"
coord_up() { test -s "$LAB_TMP/coord/ca.pem" && in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/8443'; }
check "coord_dev_server answers" lab_wait 10 coord_up
check "our daemon starts" lab_daemon_start a

# The X server picks a free display number itself.
desktop_x_up a "$LAB_TMP/xvfb" || finish

# The desktop session of the test: its own home and XDG directories, no session bus, no
# desktop environment (xdg-open then asks xdg-mime), Corvane on the PATH.
export HOME=$LAB_TMP/home XDG_CONFIG_HOME=$LAB_TMP/home/.config
export XDG_DATA_HOME=$LAB_TMP/home/.local/share XDG_CACHE_HOME=$LAB_TMP/home/.cache
export XDG_RUNTIME_DIR=$LAB_TMP/run XDG_DATA_DIRS=/usr/share
export CORVANE_APP_DIR=$LAB_TMP/app CORVANE_COORD_URL=https://127.0.0.1:8443
export CORVANE_COORD_CA=$LAB_TMP/coord/ca.pem E2E_BROWSER_LOG=$LAB_TMP/browser.log
export PATH=$LAB_TMP/bin:/usr/sbin:/usr/bin:/sbin:/bin LANGUAGE=en LANG=C.UTF-8
export QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP DESKTOP_SESSION BROWSER SUDO_USER
mkdir -p "$LAB_TMP/bin" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
# The stand-in engine as the user's `claude`: it answers what "Ask AI" asks and hangs in
# every other turn (the quit at the end).
export SHELL=/bin/bash FAKE_AI_LOG=$LAB_TMP/fake_ai.jsonl FAKE_AI_SCENARIO=$LAB_TMP/scenario.json
mkdir -p "$HOME/.local/bin"
cp "$FAKE_AI" "$HOME/.local/bin/claude"
ASK_ANSWER="Lightweight means no working folder of its own."
cat >"$FAKE_AI_SCENARIO" <<EOF
{"cases": [{"when": "다음 내용에 대해 알려줘", "steps": [{"text": "$ASK_ANSWER"}, {"result": "$ASK_ANSWER"}]}],
 "steps": [{"hang": true}]}
EOF
touch "$FAKE_AI_LOG"
chmod 700 "$XDG_RUNTIME_DIR"
ln -s "$CORVANE" "$LAB_TMP/bin/Corvane"
cp "$SRC/client/runner/corvane.desktop" "$XDG_DATA_HOME/applications/"
cat >"$LAB_TMP/bin/fake-browser" <<'EOF'
#!/usr/bin/env bash
# Signs in on the dev server's page as a user would, then follows the redirect.
url=$1
echo "open $url" >>"$E2E_BROWSER_LOG"
page=$(curl -sS --cacert "$CORVANE_COORD_CA" "$url") || exit 1
state=$(sed -n 's/.*name="app_state" value="\([^"]*\)".*/\1/p' <<<"$page")
[ -n "$state" ] || { echo "no sign-in form" >>"$E2E_BROWSER_LOG"; exit 1; }
link=$(curl -sS -o /dev/null -w '%{redirect_url}' --cacert "$CORVANE_COORD_CA" \
  --data "app_state=$state&email=desk%40e2e.test" "${url%%\?*}") || exit 1
echo "link $link" >>"$E2E_BROWSER_LOG"
exec xdg-open "$link"
EOF
chmod 755 "$LAB_TMP/bin/fake-browser"
cat >"$XDG_DATA_HOME/applications/fake-browser.desktop" <<'EOF'
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=fake-browser %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;
EOF
xdg-mime default fake-browser.desktop x-scheme-handler/https x-scheme-handler/http
xdg-mime default corvane.desktop x-scheme-handler/corvane
check "corvane:// links go to corvane.desktop" \
  test "$(xdg-mime query default x-scheme-handler/corvane)" = corvane.desktop

desktop_wm_up a "$LAB_TMP/wm.out"
desktop_tray_host a "$LAB_TMP/tint2.out"
tint2_win() { desktop_tray_win a; }
tint2_up() { test -n "$(tint2_win)"; }
check "tint2 holds the tray" lab_wait 30 tint2_up
[ "$FAIL" -eq 0 ] || finish

grab() { in_ns "$GRAB" "$@"; }
shot() { grab save "$SHOTS/$1.png"; }
# xwininfo without a window id waits for a click on one: an empty id is no window.
viewable() { [ -n "$1" ] && in_ns xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
# The application's top-level windows of a size (helpers of 1x1 and 3x3 left out).
app_windows() {
  in_ns xwininfo -root -children 2>/dev/null |
    awk '/\("Corvane" "corvane"\)/ && $0 !~ / (1x1|3x3)\+/ {print $1}'
}
main_win() { app_windows | head -n 1; }
# The largest visible window of the app other than the main window (the consent dialog;
# a tooltip the pointer left behind is smaller).
dialog_win() {
  in_ns xwininfo -root -children 2>/dev/null |
    awk -v main="$MAIN" '/\("Corvane" "corvane"\)/ && $0 !~ / (1x1|3x3)\+/ && $1 != main {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, s, /[x+]/); print s[1] * s[2], $1; break } }' |
    sort -rn | while read -r _ w; do viewable "$w" && { echo "$w"; exit 0; }; done
}
log_line() { grep -qF -- "$1" "$LAB_TMP/app/dax_log.txt" 2>/dev/null; }

corvane_start --tray
APP_PID=$LAB_LAST_PID
# Kept as found: a second listing may come back empty while the X server is busy.
main_found() { MAIN=$(main_win) && [ -n "$MAIN" ]; }
check "the main window shows" lab_wait 30 main_found || finish
check "it shows the sign-in page (Google's mark)" lab_wait 20 grab find 4285F4
check "boot line names the log file" log_line "=== corvane boot (Linux) === log at $LAB_TMP/app/dax_log.txt"
check "boot: session=none" log_line "boot: session=none"
TRAY=$(tint2_win)
in_tray() {
  [ -n "$TRAY" ] || TRAY=$(tint2_win)
  [ -n "$TRAY" ] && in_ns xwininfo -id "$TRAY" -tree | grep -q '("Corvane" "corvane")'
}
check "the tray icon is embedded in tint2's tray" lab_wait 10 in_tray
tray_drawn() { [ "$(grab colours 0 768 40 32)" -gt 3 ]; }
check "the icon is drawn in the panel (root-window screenshot)" lab_wait 10 tray_drawn
shot desktop-login

read -r GX GY < <(grab find 4285F4)
in_ns xdotool mousemove "$GX" "$GY" click 1
check "the browser got the sign-in page and its corvane://oauth/done link" \
  lab_wait 30 grep -q '^link corvane://oauth/done?' "$E2E_BROWSER_LOG"
session_ok() {
  python3 - "$LAB_TMP/app/vq_session.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
sys.exit(0 if len(s["session_token"]) == 64 and s["role"] == "owner" and s["email"] == "desk@e2e.test" else 1)
EOF
}
check "the running copy signed in: session with the traded token" lab_wait 60 session_ok
check "and registered: vq_registration.json" lab_wait 30 test -s "$LAB_TMP/app/vq_registration.json"
ACCOUNT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["account_id"])' \
  "$LAB_TMP/app/vq_registration.json" 2>/dev/null)
VID=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["virtual_id"])' \
  "$LAB_TMP/app/vq_registration.json" 2>/dev/null)
listed() {
  in_ns curl -sS --cacert "$CORVANE_COORD_CA" "$CORVANE_COORD_URL/v1/devices?account_id=$ACCOUNT" |
    grep -q "\"virtual_id\":$VID"
}
check "the dev server lists the device ($VID)" listed
no_google() { ! grab find 4285F4 >/dev/null; }
check "the home page replaced the sign-in page" lab_wait 20 no_google
tunnel_up() { lab_ctl a '{"cmd":"get_status"}' | grep -q '"tunnel_active":true'; }
check "the tunnel runs" lab_wait 30 tunnel_up
check "the tray follows the state: the connected icon" lab_wait 20 log_line \
  "tray _doRebuild: icon=assets/tray/macos/IconActive.png serving=false consuming=false connected=true"
shot desktop-home

# The first page is the first guide chat; its button opens a new chat.
THREADS=$LAB_TMP/app/chat/$ACCOUNT/chat_threads
check "the first page is a guide chat with its button: Open a new chat" \
  shows '"name":"guideAction","text":"Open a new chat"' 30
# The chats' files besides those listed, newest first.
chat_files() { find "$THREADS" -maxdepth 1 -name "*.json" -printf "%f\n"; }
mapfile -t KNOWN < <(chat_files)
new_files() { comm -13 <(printf '%s\n' "${KNOWN[@]}" | sort) <(chat_files | sort) | sort -r; }
a_new_file() { test -n "$(new_files)"; }
check "a click on it" click_named guideAction
check "makes a chat: its file beside the guides'" lab_wait 20 a_new_file
CHAT=$THREADS/$(new_files | head -n 1)
KNOWN+=("$(basename "$CHAT")")
check "and opens it: its welcome shows" shows 'This is a one-on-one chat with the AI' 20
shot desktop-guide-new-chat

# A right click on a word of the welcome, or on the bubble's margin beside its text, opens
# the bubble's menu ("Copy message"), not the selection menu; Escape closes it.
no_bubble_menu() { ! texts_have '"name":"bubbleMenu"'; }
check "a right click on \"subscription\"" within 20 right_click_words subscription
check "opens the bubble's menu: Copy message" shows '"name":"copy","text":"Copy message"' 10
check_not "and not the selection menu" texts_have '"name":"highlight"'
shot desktop-bubble-menu-text
check "Escape closes it" in_a xdotool key Escape
check "the bubble's menu is gone" within 10 no_bubble_menu
check "a right click on the bubble's margin beside \"Hi 👋 This\"" within 20 right_click_beside "Hi 👋 This"
check "opens the bubble's menu: Copy message" shows '"name":"copy","text":"Copy message"' 10
shot desktop-bubble-menu-margin
check "Escape closes it" in_a xdotool key Escape
check "the bubble's menu is gone" within 10 no_bubble_menu

# A double click selects a word and opens the selection menu alone; Highlight stores the
# word in the chat's file and the bubble paints it (red at a third over white: FFC4C4).
check "a double click on \"subscription\"" within 20 double_click_words subscription
check "opens the selection menu: Highlight" shows '"name":"highlight","text":"Highlight"' 10
check_not "and not the bubble's menu over it" texts_have '"name":"bubbleMenu"'
check "a click on Highlight" click_named highlight
stored() {  # file, phrase: the welcome's highlights are the phrase
  python3 - "$1" "$2" <<'EOF_PY'
import json, sys
sys.exit(0 if json.load(open(sys.argv[1]))["messages"][0].get("hl") == [sys.argv[2]] else 1)
EOF_PY
}
check "the chat's file holds it" lab_wait 10 stored "$CHAT" subscription
painted() {
  local x y w h
  read -r x y w h < <(words_rect subscription) || return 1
  grab find FFC4C4 "$x" "$y" "$w" "$h" >/dev/null
}
check "the bubble paints it" within 10 painted
shot desktop-highlight

# "Ask AI" on another word: a new chat asks the AI about it, and the stand-in answers.
ASKED="다음 내용에 대해 알려줘:\n\nlightweight"
check "a double click on \"lightweight\"" within 20 double_click_words lightweight
check "the menu offers Ask AI" shows '"name":"askAi","text":"Ask AI"' 10
check "a click on it" click_named askAi
asked() {  # the newest new chat's last user message is the question
  local f
  f=$(new_files | head -n 1)
  [ -n "$f" ] && python3 - "$THREADS/$f" "$ASKED" <<'EOF_PY'
import json, sys
users = [m for m in json.load(open(sys.argv[1]))["messages"] if m.get("role") == "user"]
sys.exit(0 if users and users[-1].get("text") == sys.argv[2].replace("\\n", "\n") else 1)
EOF_PY
}
check "makes a chat asking about the word, in its file" lab_wait 20 asked
check "the pane shows the question" shows '다음 내용에 대해 알려줘:\\n\\nlightweight' 20
check "and the stand-in's answer" shows "$ASK_ANSWER" 40
shot desktop-ask-ai

# A network change in the namespace: the path monitor tells the app, the app the daemon.
in_ns ip link add "${LAB_PREFIX}n0" type veth peer name "${LAB_PREFIX}n1"
in_ns ip addr add 192.0.2.10/24 dev "${LAB_PREFIX}n0"
in_ns ip link set "${LAB_PREFIX}n1" up
in_ns ip link set "${LAB_PREFIX}n0" up
check "dax_log.txt: network path changed → forcing roaming recovery" \
  lab_wait 20 log_line "network path changed → forcing roaming recovery"
check "network_changed reached the daemon" \
  lab_wait 20 log_has a "data_plane: network changed"

# An invitation from a later launch: consent, Cancel, then Accept into the red toast.
check "Corvane corvane://join/CODE42 hands over and exits 0" in_ns "$CORVANE" corvane://join/CODE42
# The dialog as the app shows it (its driver's visible texts), and its window.
consent_shown() { texts_have '"text":"Accept invite"'; }
dialog_found() { consent_shown && DIALOG=$(dialog_win) && [ -n "$DIALOG" ]; }
check "the consent dialog shows" within 30 dialog_found
shot desktop-invite-consent
# Escape on the dialog, pressed again every few seconds while it still shows: without a
# window manager a key sent before the dialog took the keyboard is lost.
ESC_AT=0
escape_until_closed() {
  consent_shown || return 0
  if [ "$SECONDS" -ge "$ESC_AT" ]; then
    in_ns timeout 5 xdotool windowfocus --sync "$DIALOG" key Escape
    ESC_AT=$((SECONDS + 4))
  fi
  false
}
check "Cancel closes it" within 40 escape_until_closed
shot desktop-invite-cancelled
check "a second invitation asks again" in_ns "$CORVANE" corvane://join/CODE43
check "the consent dialog shows again" within 30 dialog_found
# A click on Accept (the accent colour, its button the dialog's last) while the dialog
# shows; the red toast says the made-up code failed.
ACCEPT_AT=0
click_accept() {
  local dx dy dw dh ax ay
  consent_shown || return 0
  [ "$SECONDS" -ge "$ACCEPT_AT" ] && dialog_found || return 1
  read -r dx dy dw dh < <(in_ns xwininfo -id "$DIALOG" |
    awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}')
  read -r ax ay < <(grab findlast 8359E5 "$dx" "$dy" "$dw" "$dh") || return 1
  [ -n "$ay" ] && in_ns xdotool mousemove "$ax" "$ay" click 1 && ACCEPT_AT=$((SECONDS + 4))
  false
}
within 40 click_accept
check "Accept ends in the red failure toast" lab_wait 30 grab find EF5350
shot desktop-invite-failed

# Closing hides; the process and the icon stay; a plain launch brings the window back.
check "the close request is sent" grab close "$MAIN"
# Without a window manager nothing repeats a request the window missed (it may still be
# busy with the toast): ask again while waiting.
hidden() { ! viewable "$MAIN" || { grab close "$MAIN"; false; }; }
check "closing hides the window" lab_wait 10 hidden
check "the process lives on" kill -0 "$APP_PID"
check "the tray icon stays" lab_wait 10 in_tray
check "a plain second launch exits 0" in_ns "$CORVANE"
check "and brings the window back" lab_wait 30 viewable "$MAIN"

# Without the core library: an error naming it, and a non-zero exit once it is closed.
mkdir -p "$LAB_TMP/run2" && chmod 700 "$LAB_TMP/run2"
env XDG_RUNTIME_DIR="$LAB_TMP/run2" CORVANE_APP_DIR="$LAB_TMP/app2" \
  CORVANE_CORE_LIB=/nonexistent/libmesh_core.so ip netns exec "$NS" "$CORVANE" \
  >"$LAB_TMP/missing.out" 2>&1 &
MISSING_PID=$!
error_box() { in_ns xdotool search --onlyvisible --pid "$MISSING_PID" 2>/dev/null; }
error_up() { test -n "$(error_box)"; }
check "a start without the core library shows an error" lab_wait 20 error_up
shot desktop-missing-library
close_error() {
  kill -0 "$MISSING_PID" 2>/dev/null || return 0
  for w in $(error_box); do grab close "$w"; done
  false
}
lab_wait 20 close_error || kill "$MISSING_PID" 2>/dev/null
wait "$MISSING_PID"
check "closing it ends the start with exit status 1" test "$?" = 1
check "the error names libmesh_core.so" grep -q "libmesh_core.so" "$LAB_TMP/missing.out"

# Quit from the tray while a room's AI turn runs (the engine hangs, having printed
# nothing): the application ends with status 0 and takes the engine with it, and the
# room's file keeps the message with its answer marked stopped.
ROOM=$(in_ns curl -s -m 10 -X POST http://127.0.0.1:9820/new -d '{"room": true, "title": "Tray stop"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin).get("id", ""))' 2>/dev/null)
check "a room on this device ($ROOM)" test -n "$ROOM"
TEXT="ZQ_HANG until the tray's quit"
in_ns curl -s -m 120 -X POST "http://127.0.0.1:9820/message?id=$ROOM" \
  -d "{\"text\": \"$TEXT\", \"client_msg_id\": \"tray-quit-1\"}" >/dev/null 2>&1 &
POST_PID=$!
engine_pids() {
  local p
  for p in $(ip netns pids "$NS" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = claude ] && echo "$p"
  done
}
# The room's turn reached the engine (the asked chat's engine may still be warm).
engine_at_work() { grep -q ZQ_HANG "$FAKE_AI_LOG" && [ -n "$(engine_pids)" ]; }
check "the room's engine is at work" lab_wait 60 engine_at_work
# A right click in the icon's middle (its absolute place in tint2's tray), again every few
# seconds until the app shows the menu.
MENU_AT=0
open_tray_menu() {
  local ix iy
  texts_have '"name":"quit","text":"Quit"' && return 0
  [ "$SECONDS" -ge "$MENU_AT" ] || return 1
  read -r ix iy < <(in_ns xwininfo -id "$TRAY" -tree | awk '/\("Corvane" "corvane"\)/ {
    split($(NF-1), size, /[x+]/); split($NF, at, "+"); print at[2] + int(size[1] / 2), at[3] + int(size[2] / 2); exit }')
  [ -n "$iy" ] && in_ns xdotool mousemove "$ix" "$iy" click 3 && MENU_AT=$((SECONDS + 5))
  false
}
check "the tray's menu opens" within 40 open_tray_menu
shot desktop-tray-menu
# The menu holds the keyboard; Quit is its last item.
in_ns xdotool key Up Return
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
check "Quit ends the application" lab_wait 60 app_gone || kill -KILL "$APP_PID" 2>/dev/null
lab_forget_pid "$APP_PID"
wait "$APP_PID"
check "with exit status 0" test "$?" = 0
no_engine() { test -z "$(engine_pids)"; }
check "no engine process is left" lab_wait 10 no_engine
kill "$POST_PID" 2>/dev/null
wait "$POST_PID" 2>/dev/null
TFILE=$LAB_TMP/app/chat/$ACCOUNT/chat_threads/$ROOM.json
stopped_answer() {
  python3 - "$TFILE" "$TEXT" <<'EOF_PY'
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
idx = [i for i, m in enumerate(msgs) if m.get("role") == "user" and m.get("text") == sys.argv[2]]
answers = [m.get("text", "") for m in msgs[idx[0] + 1:] if m.get("role") == "assistant"] if len(idx) == 1 else []
sys.exit(0 if len(answers) == 1 and answers[0].rstrip().endswith("⏹ 중단됨") else 1)
EOF_PY
}
check "the room's file keeps the message, its answer marked stopped" stopped_answer
check "nothing names a failed turn or reaches for the program's root after it went" \
  sh -c "! grep -q 'runTurnInThread FAILED\|holds no root' '$LAB_TMP/app/vq_client.log' '$LAB_TMP/corvane.out'"

finish
