#!/usr/bin/env bash
# The tray icon on a desktop whose tray host starts after the app, as autostart may have
# it: the real application on a real X server (Xvfb in a namespace of the test's own,
# where X's abstract socket is seen by nothing else), with no tray host at first. It
# says so in its log and runs without the icon; tint2 then starts and the icon is
# embedded in its tray and drawn in the panel. tint2 ends and a new one starts (a tray
# host restarting): the icon comes back into the new tray by itself.
#
# The app has no daemon and no coordination server here (the sign-in page is enough); the
# coordination address is a closed port of the namespace's loopback.
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there.
set -uo pipefail

E2E_NAME=tray_late_host
LAB_PREFIX=vqt$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_x.sh"

CORVANE=$LAB_BUILD/client/runner/Corvane
GRAB=$LAB_BUILD/devtools/screen_grab/corvane_screen_grab
SHOTS=${VQ_E2E_SHOTS:-$LAB_TMP/shots}
NS=$(lab_ns a)
APPDIR=$LAB_TMP/app

e2e_on_failure() {
  local f
  for f in corvane.out xvfb.out tint2-1.out tint2-2.out wm.out; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15
  done
  echo "# vq_client.log:"; grep 'tray' "$APPDIR/vq_client.log" 2>/dev/null | sed 's/^/#   /' | tail -n 15
  echo "# windows:"; in_ns xwininfo -root -tree 2>/dev/null | sed 's/^/#   /' | head -n 30
}

need_tools Xvfb tint2 xwininfo
need_built "$CORVANE" "$GRAB"
mkdir -p "$SHOTS"

in_ns() { ip netns exec "$NS" "$@"; }
check "a namespace of our own" lab_netns_add "$NS"
[ "$FAIL" -eq 0 ] || finish
in_ns ip link set lo up

desktop_x_up a "$LAB_TMP/xvfb" || finish

# A session of the test's own: home and XDG directories, no session bus (the XEmbed tray
# is the one Qt uses then), no desktop environment.
export HOME=$LAB_TMP/home XDG_CONFIG_HOME=$LAB_TMP/home/.config
export XDG_DATA_HOME=$LAB_TMP/home/.local/share XDG_CACHE_HOME=$LAB_TMP/home/.cache
export XDG_RUNTIME_DIR=$LAB_TMP/run XDG_DATA_DIRS=/usr/share
export CORVANE_APP_DIR=$APPDIR CORVANE_COORD_URL=https://127.0.0.1:9
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANGUAGE=en LANG=C.UTF-8 QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP DESKTOP_SESSION SUDO_USER
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

desktop_wm_up a "$LAB_TMP/wm.out"
grab() { in_ns "$GRAB" "$@"; }
shot() { grab save "$SHOTS/$1.png"; }
log_line() { grep -qF -- "$1" "$APPDIR/vq_client.log" 2>/dev/null; }
tint2_win() { desktop_tray_win a; }
tint2_up() { test -n "$(tint2_win)"; }
# The app's window inside tint2's tray window: the icon is embedded.
in_tray() {
  local tray
  tray=$(tint2_win)
  [ -n "$tray" ] && in_ns xwininfo -id "$tray" -tree 2>/dev/null | grep -q '("Corvane" "corvane")'
}
# More than a few colours in the panel's left end: the icon is drawn.
tray_drawn() { [ "$(grab colours 0 768 40 32)" -gt 3 ]; }
main_up() {
  in_ns xwininfo -root -children 2>/dev/null |
    awk '/\("Corvane" "corvane"\)/ && $0 !~ / (1x1|3x3)\+/ {f = 1} END {exit !f}'
}

lab_spawn a "$LAB_TMP/corvane.out" "$CORVANE" --tray
APP_PID=$LAB_LAST_PID
check "the main window shows" lab_wait 60 main_up || finish
check "no tray host yet: the app says so and runs without the icon" \
  lab_wait 30 log_line "tray: no system tray on this desktop; running without the icon"
check_not "no icon appeared without a tray host" log_line "tray: a system tray appeared"

desktop_tray_host a "$LAB_TMP/tint2-1.out"
TINT2_PID=$LAB_LAST_PID
check "tint2 comes after the app and holds the tray" lab_wait 90 tint2_up || finish
check "the app finds the late tray host" lab_wait 30 log_line "tray: a system tray appeared; showing the icon"
check "the icon is embedded in tint2's tray" lab_wait 30 in_tray
check "the icon is drawn in the panel (root-window screenshot)" lab_wait 10 tray_drawn
shot tray-late-host

# The tray host restarts: its tray window goes, a new tint2 takes the tray selection.
lab_stop_pid "$TINT2_PID"
tint2_gone() { ! tint2_up; }
check "tint2 ends" lab_wait 20 tint2_gone
desktop_tray_host a "$LAB_TMP/tint2-2.out"
check "a new tint2 holds the tray" lab_wait 90 tint2_up
check "the icon is embedded in the new tray" lab_wait 30 in_tray
check "and drawn again" lab_wait 10 tray_drawn
shot tray-host-restarted
check "the app lives on" kill -0 "$APP_PID"

lab_stop_pid "$APP_PID"
finish
