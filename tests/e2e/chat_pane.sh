#!/usr/bin/env bash
# The chat pane of the real application on a real X server. coord_dev_server in a
# namespace of its own; the device (namespace a): our daemon and Corvane under Xvfb,
# signed in through a fake browser, with a chat of this account already in its app
# folder. The test reads the window through the app's line driver (CORVANE_UI_DRIVER=1)
# and the accessibility tree, clicks with xdotool and checks colours on screenshots:
#   - the pane shows the chat: the mode bar, the messages, what the AI did and its model;
#   - a click on the action log's header lists the tools with their details;
#   - the three palettes hold their chat background and their own bubble's colour;
#   - Korean, chosen in the settings: the pane re-renders in Korean.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there.
set -uo pipefail

E2E_NAME=chat_pane
LAB_PREFIX=vqc$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"

CORVANE=$LAB_BUILD/client/runner/Corvane
GRAB=$LAB_BUILD/devtools/screen_grab/corvane_screen_grab
AX_PY=$SRC/tests/e2e/lib/atspi.py
SHOTS=${VQ_E2E_SHOTS:-$LAB_TMP/shots}
APPDIR=$LAB_TMP/a/app
DRIVER_OUT=$LAB_TMP/driver.out

e2e_on_failure() {
  local f
  for f in corvane.out driver.out browser.log xvfb.out atspi.out; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15 | cut -c1-600
  done
  echo "# vq_client.log:"; sed 's/^/#   /' "$APPDIR/vq_client.log" 2>/dev/null | tail -n 20
  dump_log a 15
}
# Whatever runs in the device's namespace (the desktop session, the browser) goes too.
e2e_cleanup_extra() {
  local pid
  exec 7>&- 2>/dev/null
  for pid in $(ip netns pids "$(lab_ns a)" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  return 0
}

need_tools Xvfb xdotool xwininfo xdg-open xdg-mime curl dbus-daemon /usr/libexec/at-spi-bus-launcher
need_daemon
for f in "$CORVANE" "$GRAB" "$LAB_COORD"; do
  [ -x "$f" ] || { notok "$f not built"; finish; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { notok "python3-pyatspi missing"; finish; }
mkdir -p "$SHOTS"

lab() { lab_up 85 && lab_coord_up 86; }
check "namespaces a, b and the server's" lab
check "coord_dev_server answers" lab_coord_start
[ "$FAIL" -eq 0 ] || finish
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"chat@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id)

LAB_ALLOWED_UIDS=$LAB_APP_UID
check "daemon A starts" lab_daemon_start a
[ "$FAIL" -eq 0 ] || finish

# --- the account's chat, as the chat service keeps it, before the app starts.
NOW=$(date +%s)
mkdir -p "$APPDIR/chat/$ACCOUNT/chat_threads"
cat >"$APPDIR/chat/$ACCOUNT/chat_threads/1741000000000_e2e1.json" <<EOF
{"id":"1741000000000_e2e1","title":"Export check","updatedAt":$NOW,"seq":3,"messages":[
 {"role":"user","text":"hello from the fixture: why do the March numbers differ?","ts":$((NOW - 120))},
 {"role":"assistant","text":"The rates table was a day late. See https://example.com/docs/rates for the fix.","ts":$((NOW - 60)),
  "actions":[{"tool":"Read","detail":"exports/march.csv"},{"tool":"Bash","detail":"python check.py --month 3"},
   {"tool":"Edit","detail":"/etc/cron.d/export"}],"mdl":"sonnet"}]}
EOF

# --- the desktop session: Xvfb, a session bus with the accessibility bus, a fake browser.
in_a() { lab_in a "$@"; }
# shellcheck disable=SC2016 # $1 is the inner shell's
lab_spawn a "$LAB_TMP/xvfb.out" bash -c \
  'exec Xvfb -displayfd 3 -nolisten tcp -nolisten unix -screen 0 1280x800x24 3>"$1"' _ \
  "$LAB_TMP/display"
check "Xvfb runs in A's namespace" lab_wait 10 test -s "$LAB_TMP/display"
[ "$FAIL" -eq 0 ] || finish
DISPLAY=":$(tr -dc 0-9 <"$LAB_TMP/display")"
export DISPLAY
export HOME=$LAB_TMP/home XDG_CONFIG_HOME=$LAB_TMP/home/.config
export XDG_DATA_HOME=$LAB_TMP/home/.local/share XDG_CACHE_HOME=$LAB_TMP/home/.cache
export XDG_RUNTIME_DIR=$LAB_TMP/run XDG_DATA_DIRS=/usr/share
export CORVANE_APP_DIR=$APPDIR CORVANE_COORD_URL=$LAB_COORD_URL CORVANE_COORD_CA=$LAB_COORD_CA
export E2E_BROWSER_LOG=$LAB_TMP/browser.log E2E_EMAIL=chat%40e2e.test
export PATH=$LAB_TMP/bin:/usr/sbin:/usr/bin:/sbin:/bin LANGUAGE=en LANG=C.UTF-8
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=$LAB_TMP/bus
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION BROWSER
mkdir -p "$LAB_TMP/bin" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
lab_spawn a "$LAB_TMP/dbus.out" dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
check "a session bus of the test's own" lab_wait 10 test -S "$LAB_TMP/bus"
lab_spawn a "$LAB_TMP/atspi.out" /usr/libexec/at-spi-bus-launcher --launch-immediately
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
  --data "app_state=$state&email=$E2E_EMAIL" "${url%%\?*}") || exit 1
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

grab() { in_a "$GRAB" "$@"; }
shot() { grab save "$SHOTS/$1.png"; }
ax() { in_a /usr/bin/python3 "$AX_PY" "$@"; }
seen() { ax wait "$1" "${2:-45}"; }
press() { ax press "$1"; }
main_win() {
  in_a xwininfo -root -children 2>/dev/null |
    awk '/\("Corvane" "corvane"\)/ && $0 !~ / (1x1|3x3)\+/ {print $1; exit}'
}

# The driver reads a pipe the test holds open; its answers go to a file of their own.
mkfifo "$LAB_TMP/driver.in"
exec 7<>"$LAB_TMP/driver.in"
: >"$DRIVER_OUT"
# shellcheck disable=SC2016 # $0..$2 are the inner shell's
lab_spawn a "$LAB_TMP/corvane.out" env CORVANE_UI_DRIVER=1 bash -c \
  'exec "$0" <"$1" >>"$2"' "$CORVANE" "$LAB_TMP/driver.in" "$DRIVER_OUT"
# Sends one command and waits for its one answer line; the answer is in $ANSWER.
ANSWER=
drive() {
  local before
  before=$(wc -l <"$DRIVER_OUT")
  echo "$*" >&7
  lab_wait 10 sh -c "test \$(wc -l <'$DRIVER_OUT') -gt $before" || return 1
  ANSWER=$(sed -n "$((before + 1))p" "$DRIVER_OUT")
}
# The visible texts hold a widget whose text matches (an extended regex).
texts_have() { drive texts && grep -qE -- "$1" <<<"$ANSWER"; }
# Waits up to SECS seconds of the clock (a texts round takes a while) for a command.
within() {  # seconds, command...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.2; done
}
shows() { within "${2:-20}" texts_have "$1"; }
click_named() {
  local x y w h
  drive rect "$1" || return 1
  read -r x y w h <<<"$ANSWER"
  [ -n "$h" ] && [ "$x" != error: ] || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
palette_shows() { grab find "$1" >/dev/null; }

main_up() { test -n "$(main_win)"; }
check "the main window shows" lab_wait 30 main_up
MAIN=$(main_win)
in_a xdotool windowsize "$MAIN" 1280 760
check "the sign-in page reads through the accessibility tree" seen "^Sign in with Google$" 30
check "the driver answers: the sign-in page's texts" shows '"text":"Sign in with Google"' 10
check "the device signs in through the browser" press "Sign in with Google"
check "and registers" lab_wait 60 test -s "$APPDIR/vq_registration.json"
[ "$FAIL" -eq 0 ] || finish

# --- the chat in the rooms section.
check "the home page is up" shows '"name":"rail-projects"' 30
check "the rail's My Projects" press "My Projects"
check "the projects section" shows '"text":"Pick a project"' 20
# Until the room tree lists chats, the driver picks it (as a tap in the tree would).
selected() { drive select "Export check" && [ "$ANSWER" = ok ]; }
check "select the chat" within 30 selected
check "the mode bar: This computer's AI" shows '"name":"modeLabel","text":"This computer.s AI' 45
shot chat-e2e-home
[ "$FAIL" -eq 0 ] || finish
check "the user's message" shows 'hello from the fixture: why do the March numbers differ\?' 10
check "the answer" shows 'The rates table was a day late' 5
check "What the AI did · 3" shows '"name":"actionLogHeader","text":"What the AI did · 3"' 5
check "its model chip: sonnet" shows '"name":"modelChip","text":"sonnet"' 5
check "Regenerate under the answer" shows '"name":"regenerate"' 5
check "the rule log button reads through the accessibility tree" seen "^Rule log" 10
check "a click on the header" click_named actionLogHeader
check "lists the tools with their details" shows 'python check.py --month 3' 10
check "the Edit line too" shows '/etc/cron.d/export' 5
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

# --- Korean: chosen in the settings, the pane re-renders in it.
ax_click() {  # object name: a real click in its middle
  local x y w h
  read -r x y w h < <(ax extents "$1") || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
languages() { ax_click "System default" && seen "^한국어$" 10 && ax_click "한국어"; }
check "the rail's settings entry" press "Settings"
check "the language list: 한국어" languages
check "the settings re-render in Korean" seen "^설정$" 15
check "select the chat again" within 30 selected
check "the mode bar: 이 컴퓨터의 AI" shows '"name":"modeLabel","text":"이 컴퓨터의 AI' 20
check "AI가 한 일 · 3개" shows '"name":"actionLogHeader","text":"AI가 한 일 · 3개"' 5
check "다시 생성" shows '"text":"다시 생성"' 5
shot chat-e2e-korean

finish
