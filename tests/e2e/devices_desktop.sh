#!/usr/bin/env bash
# The devices, connect and settings views of the real application on a real X server.
# coord_dev_server in a namespace of its own; device A (namespace a): our daemon and
# Corvane under Xvfb, signed in through a fake browser; device B (namespace b): our
# daemon and corvane_headless on the same account, offering itself as the internet exit
# into exit_lab.sh's internet namespace (a web server and dnsmasq, which A's daemon
# probes). The test reads the window through the accessibility tree (AT-SPI on a
# session bus of its own), taps through it and xdotool, and checks colours on
# screenshots:
#   - 590 wide: the logo disconnects, then connects again ("Connecting…", the wait label);
#   - wide: B connected in A's devices view; A exits through B and back;
#   - the daemon stopped, then without CAP_NET_ADMIN: the tunnel errors as the landing
#     and the adapter card tell them, then connected again;
#   - settings: the three themes, Korean, and the log-out with the daemon stopped.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there.
set -uo pipefail

E2E_NAME=devices_desktop
LAB_PREFIX=vqv$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$SRC/scripts/exit_lab.sh"
. "$(dirname "$0")/lib/desktop_session.sh"

e2e_on_failure() {
  local f
  for f in corvane.out browser.log xvfb.out atspi.out; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15
  done
  echo "# vq_client.log:"; sed 's/^/#   /' "$APPDIR/vq_client.log" 2>/dev/null | tail -n 20
  echo "# dax_log.txt:"; sed 's/^/#   /' "$APPDIR/dax_log.txt" 2>/dev/null | tail -n 20
  echo "# B:"; sed 's/^/#   /' "$LAB_TMP/b/headless.out" 2>/dev/null | tail -n 8
  echo "# names seen:"; sed 's/^/#   /' "$LAB_TMP/names.txt" 2>/dev/null | tail -n 30
  echo "# tree:"; ax dump 2>/dev/null | sed 's/^/#   /' | tail -n 60
  dump_log a 15
  dump_log b 15
}
# Whatever runs in A's namespace (the desktop session, the browser) goes too, and B's
# exit leaves its NAT namespace behind when its daemon is killed.
e2e_cleanup_extra() {
  desktop_session_down
  exit_nat_ns_del
  return 0
}

desktop_need dnsmasq setpriv unshare
need_built "$CORVANE" "$GRAB" "$LAB_COORD" "$LAB_HEADLESS"

# --- the lab: a and b on a veth, the server's bridge, the internet behind b.
lab() { lab_up 83 && lab_coord_up 84 && exit_inet_up; }
check "namespaces a, b, the server's and the internet" lab
check "coord_dev_server answers" lab_coord_start
check "the internet's web server" exit_web_start
check "the internet's dnsmasq" exit_dns_start
[ "$FAIL" -eq 0 ] || finish
json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"desk@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

printf 'nameserver 192.0.2.53\n' >"$LAB_TMP/resolv.conf"
LAB_ALLOWED_UIDS=$LAB_APP_UID
daemon_a() { lab_daemon_start a CORVANE_EXIT_PROBE_TARGET="$EXIT_INET4" CORVANE_RESOLV_CONF="$LAB_TMP/resolv.conf"; }
check "daemon A starts" daemon_a
check "daemon B starts" lab_daemon_start b
[ "$FAIL" -eq 0 ] || finish

# --- B: the headless app core as "exit-b" (a host name of its own), the account's exit.
B_DIR=$(lab_app_dir b)
chmod 711 "$LAB_TMP" "$LAB_TMP/b"
mkdir -p "$B_DIR" "$LAB_TMP/b/home"
chown "$LAB_APP_UID:$LAB_APP_UID" "$B_DIR" "$LAB_TMP/b/home"
chmod 700 "$B_DIR"
# shellcheck disable=SC2016 # $@ is the inner shell's
lab_spawn b "$LAB_TMP/b/headless.out" unshare --uts sh -c 'hostname exit-b && exec "$@"' _ \
  setpriv --reuid="$LAB_APP_UID" --regid="$LAB_APP_UID" --clear-groups env -i PATH=/usr/bin:/bin \
  HOME="$LAB_TMP/b/home" CORVANE_APP_DIR="$B_DIR" CORVANE_COORD_URL="$LAB_COORD_URL" \
  CORVANE_COORD_CA="$LAB_COORD_CA" QT_QPA_PLATFORM=offscreen "$LAB_HEADLESS" --tick-ms 2000 \
  --sign-in "$ACCOUNT" "$USER_ID" desk@e2e.test --connect --exit-gateway
b_ready() { [ "$(lab_app_state b tunnel)" = TunnelState.active ]; }
check "B registers and its tunnel starts" wait_for 40 b_ready
VB=$(lab_app_state b vid)
check "B's exit gateway is on" wait_for 30 log_has b "data_plane: exit gateway ON"

# --- A's desktop session: Xvfb, a session bus with the accessibility bus, a fake browser.
export E2E_EMAIL=desk%40e2e.test
desktop_session_up || finish
# The account has seen its guide threads (a new account's first start opens the first
# one in My AI instead of the connect landing this test begins on).
mkdir -p "$APPDIR/chat/$ACCOUNT"
chmod 700 "$APPDIR/chat" "$APPDIR/chat/$ACCOUNT"
printf '{"seeded":false,"reason":"existing","at":0}' >"$APPDIR/chat/$ACCOUNT/seeded_guides.json"

# A real click in the middle of an object.
click() { ax_click "$1"; }
app_log() { grep -qF -- "$1" "$APPDIR/vq_client.log" 2>/dev/null; }
# The logo's name is the landing's title.
logo_name() { ax dump | awk -F'\t' '$1 == "push button" && $2 ~ /^Connection failed/ {print $2; exit}'; }
status_of_a() { lab_ctl a '{"cmd":"get_status"}'; }
a_field() { lab_json "$(status_of_a)" "$1" 2>/dev/null; }

lab_spawn a "$LAB_TMP/corvane.out" "$CORVANE"
check "the main window shows" lab_wait 30 main_up
MAIN=$(main_win)
# Names as the window announces them, for states that pass quickly.
lab_spawn a "$LAB_TMP/watch.out" /usr/bin/python3 "$AX_PY" watch "$LAB_TMP/names.txt"
check "the sign-in page reads through the accessibility tree" seen "^Sign in with Google$" 30
check "A signs in through the browser" press "Sign in with Google"
check "and registers" lab_wait 60 test -s "$APPDIR/vq_registration.json"
a_active() { lab_ctl a '{"cmd":"get_status"}' | grep -q '"tunnel_active":true'; }
check "A's tunnel runs" wait_for 30 a_active
[ "$FAIL" -eq 0 ] || finish

# --- 590 wide: the landing. The first tap disconnects, the next one connects.
in_a xdotool windowsize "$MAIN" 590 760
check "590 wide: the connect landing says Connected" seen "^Connected$" 30
check "its hint" seen "^Tap the logo to disconnect$" 5
shot devices-e2e-590-connected
check "a tap on the logo disconnects" click "Connected"
check "the landing says Disconnected" seen "^Disconnected$" 20
check "and the tunnel is down" wait_for 20 sh -c "! ip netns exec $(lab_ns a) $LAB_VQCTL --timeout 30 '{\"cmd\":\"get_status\"}' | grep -q '\"tunnel_active\":true'"
shot devices-e2e-590-disconnected
: >"$LAB_TMP/names.txt"
check "the next tap connects" click "Disconnected"
check "the landing says Connected again" seen "^Connected$" 40
check "it said Connecting… on the way" grep -qxF "Connecting…" "$LAB_TMP/names.txt"
check "the wait label shows how long it took" seen '^[0-9]+(\.[0-9])?s$' 4
shot devices-e2e-590-reconnected
check "vq_client.log: connect screen: logo tapped (connected=false …" \
  app_log "connect screen: logo tapped (connected=false state=TunnelState.notStarted)"
check "and the first tap's line" app_log "connect screen: logo tapped (connected=true state=TunnelState.active)"

# --- wide: the devices view with B, and the exit through B.
in_a xdotool windowsize "$MAIN" 1280 760
check "wide: the rail's devices entry" press "Devices · Network"
check "the devices view lists exit-b" seen "^exit-b$" 45
b_connected() { ax within "exit-b" "^Connected$"; }
check "exit-b's card says Connected" wait_for 45 b_connected
check "the account tile: 1 / 1 connected" seen "^Account devices: 1 / 1 connected$" 20
orange_in() {  # object name: the live orange inside it
  local x y w h
  read -r x y w h < <(ax extents "$1") || return 1
  grab find FF9801 "$x" "$y" "$w" "$h" >/dev/null
}
check "exit-b's dot is live orange" wait_for 10 orange_in "exit-b"
shot devices-e2e-wide-b-online
check "B is an exit candidate" seen "^Exit via exit-b$" 60
: >"$LAB_TMP/names.txt"
check "Exit via exit-b" press "Exit via exit-b"
check "the VPN tile turns On" seen "^VPN mode: On$" 40
# The passing text lasts as long as B's exit probe, which may end before the
# accessibility bus reports a name: seen or not, it is only reported (the rule that picks
# the text is a table test of the views).
if grep -qxF "Connecting via exit-b…" "$LAB_TMP/names.txt"; then
  echo "# the row said Connecting via exit-b… meanwhile"
else
  echo "# the switch was quicker than the accessibility bus: no Connecting via exit-b… seen"
fi
check "the VPN value is live orange" wait_for 10 orange_in "VPN mode: On"
check "exit-b's card: Exiting via this device" seen "^Exiting via this device$" 10
check "A's get_status: vpn_consume_vid = B ($VB)" test "$(a_field vpn_consume_vid)" = "$VB"
web_via_b() { lab_in a curl -sS -m 10 -o /dev/null "http://$EXIT_INET4/"; }
check "A reaches the internet through B" web_via_b
shot devices-e2e-wide-exit
check "Off (direct)" press "Off (direct)"
check "the VPN tile turns Off" seen "^VPN mode: Off · direct$" 40
check "A's get_status: no exit" test "$(a_field vpn_consume_vid)" = None

# --- tunnel errors: the daemon stopped, then without CAP_NET_ADMIN.
check "Disconnect in the bar" press "Disconnect"
# The rail's entry is named Connect as well: the daemon is stopped only once the app has
# its answer (the rail's status reads Disconnected), else the app keeps an unanswered stop.
check "the app has the daemon's answer" ax has "Disconnected" 30
check "the bar offers Connect" seen "^Connect$" 30
lab_stop_pid "$LAB_PID_a"
check "the rail's Connect entry opens the landing" press "Connect"
check "the landing says Disconnected" seen "^Disconnected$" 10
check "a tap with the daemon stopped" click "Disconnected"
check "Connection failed" seen "^Connection failed$" 40
check "hint: helper daemon not reachable" seen "^helper daemon not reachable$" 5
shot devices-e2e-daemon-stopped
check "the devices view again" press "Devices · Network"
check "the adapter card asks for the installation" \
  seen "^Adapter \(helper\) needs installing — press Connect again to get the install prompt\.$" 10
check "and offers Retry" seen "^Retry$" 5
# The same daemon without the right to make a TUN device.
no_cap_daemon() {
  local dir=$LAB_TMP/a
  lab_spawn a "$dir/daemon-nocap.err" setpriv --bounding-set=-net_admin --inh-caps=-net_admin \
    env CORVANE_DAEMON_DIR="$dir/daemon" CORVANE_LOG_DIR="$dir/log" CORVANE_AGENT_DIR="$dir/agent" \
    CORVANE_STUN_SERVERS=127.0.0.1:9,127.0.0.1:9 CORVANE_ALLOWED_UIDS="$LAB_APP_UID" \
    CORVANE_EXIT_PROBE_TARGET="$EXIT_INET4" CORVANE_RESOLV_CONF="$LAB_TMP/resolv.conf" "$LAB_DAEMON"
  NOCAP_PID=$LAB_LAST_PID
  lab_wait 10 lab_ctl a '{"cmd":"get_status"}'
}
check "daemon A without CAP_NET_ADMIN answers" no_cap_daemon
check "Retry" press "Retry"
check "the adapter card shows the daemon's text" \
  seen "^Error: utun create failed: linux_tun: .*\(os error [0-9]+\) \(helper must run as root\)$" 40
check "the landing: Connection failed (N)" press "Connect"
check "titled with the code" seen "^Connection failed \([0-9]+\)$" 10
check "the daemon's text as hint" seen "^utun create failed: .*\(helper must run as root\)$" 5
shot devices-e2e-no-cap
lab_stop_pid "$NOCAP_PID"
check "the normal daemon back" daemon_a
check "a tap connects" click "$(logo_name)"
check "Connected" seen "^Connected$" 40
check "the tunnel runs" wait_for 20 a_active

# --- settings: themes, Korean, and the log-out with the daemon stopped.
check "the rail's settings entry" press "Settings"
check "the settings view" seen "^Dark$" 10
palette_shows() { grab find "$1" >/dev/null; }
# Each switch rebuilds the page: its buttons are read again until they answer.
check "Dark" wait_for 15 press "Dark"
check "the page turns dark (background 17161F)" wait_for 10 palette_shows 17161F
shot settings-e2e-dark
check "Midnight" wait_for 15 press "Midnight"
check "the page turns midnight (background 0E1524)" wait_for 10 palette_shows 0E1524
shot settings-e2e-midnight
check "Light" wait_for 15 press "Light"
check "the page turns light (background F6F5F1)" wait_for 10 palette_shows F6F5F1
languages() {  # opens the list and clicks its Korean entry
  click "System default" && seen "^한국어$" 5 && click "한국어"
}
# The last theme's rebuild can still replace the page after its colours show (a click on
# the old list then opens nothing): the list is opened again until it answers.
check "the language list: 한국어" wait_for 30 languages
check "the page re-renders in Korean" seen "^설정$" 15
check "its log-out reads 로그아웃" seen "^로그아웃$" 5
shot settings-e2e-korean
lab_stop_pid "$LAB_PID_a"
check "log out with the daemon stopped" press "로그아웃"
check "the login page" wait_for 20 palette_shows 4285F4
check "the session is gone" wait_for 10 sh -c "! test -e '$APPDIR/vq_session.json'"
check "the failed stop was logged" app_log "settings: log-out: disconnect failed: "
shot settings-e2e-logged-out

finish
