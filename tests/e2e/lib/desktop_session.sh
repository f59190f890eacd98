# shellcheck shell=bash
# A desktop session in side a's namespace for the app under test, and what a user does
# in it. Sourced after common.sh; sets CORVANE, GRAB, AX_PY, SHOTS (VQ_E2E_SHOTS keeps
# the screenshots) and APPDIR. The caller exports E2E_EMAIL (the account the fake
# browser signs in) before desktop_session_up.
#
#   desktop_session_up          Xvfb, a session bus with the accessibility bus, the links
#                               (DESKTOP_IM=ibus-hangul: an input method on the bus too)
#   corvane_start               Corvane with the line driver (CORVANE_UI_DRIVER=1)
#   drive texts                 one driver command; its answer is in $ANSWER
#   shows REGEX [SECS]          the visible texts hold a match within SECS (20)
#   names_watch FILE            record the names objects take from now on (a short notice)
#   shown_since FILE TEXT [SECS]  TEXT was shown since names_watch FILE (30)
#   click_named NAME            a real click in the middle of the visible widget NAME
#   right_click_words WORDS     a real right click on WORDS of a message
#   double_click_words WORDS    a real double click on WORDS of a message
#   right_click_beside WORDS    a real right click on the bubble's margin left of WORDS
#   desktop_session_dump FILE…  the session's outputs and the app's log, for a failure

# shellcheck source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/desktop_links.sh"
. "$(dirname "${BASH_SOURCE[0]}")/names_watch.sh"
. "$(dirname "${BASH_SOURCE[0]}")/desktop_ui.sh"
. "$(dirname "${BASH_SOURCE[0]}")/desktop_x.sh"

CORVANE=$LAB_BUILD/client/runner/Corvane
GRAB=$LAB_BUILD/devtools/screen_grab/corvane_screen_grab
AX_PY=$SRC/tests/e2e/lib/atspi.py
SHOTS=${VQ_E2E_SHOTS:-$LAB_TMP/shots}
APPDIR=$LAB_TMP/a/app

# The desktop's tools and the given ones, our daemon, the accessibility tree's reader; the
# screenshots' folder. Finishes the script when one is missing.
desktop_need() {  # more tools...
  need_tools Xvfb xdotool xwininfo xdg-open xdg-mime curl dbus-daemon \
    /usr/libexec/at-spi-bus-launcher "$@"
  need_daemon
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { notok "python3-pyatspi missing"; finish; }
  mkdir -p "$SHOTS"
}

in_a() { lab_in a "$@"; }
grab() { in_a "$GRAB" "$@"; }
shot() { grab save "$SHOTS/$1.png"; }
ax() { in_a /usr/bin/python3 "$AX_PY" "$@"; }
seen() { ax wait "$1" "${2:-45}"; }
press() { ax press "$1"; }
main_win() {
  in_a xwininfo -root -children 2>/dev/null |
    awk '/\("Corvane" "corvane"\)/ && $0 !~ / (1x1|3x3)\+/ {print $1; exit}'
}
main_up() { test -n "$(main_win)"; }

# Xvfb, the session's environment, its bus and the accessibility bus, the desktop links;
# each step a check of its own. With DESKTOP_IM=ibus-hangul, ibus-daemon on the bus and
# the app's input method (QT_IM_MODULE=ibus): the Hangul engine, in Hangul mode from the
# start, reads its settings from a key file of the session's own.
desktop_session_up() {
  local im=${DESKTOP_IM:-}
  desktop_x_up a "$LAB_TMP/xvfb" || return 1
  export HOME=$LAB_TMP/home XDG_CONFIG_HOME=$LAB_TMP/home/.config
  export XDG_DATA_HOME=$LAB_TMP/home/.local/share XDG_CACHE_HOME=$LAB_TMP/home/.cache
  export XDG_RUNTIME_DIR=$LAB_TMP/run XDG_DATA_DIRS=/usr/share
  export CORVANE_APP_DIR=$APPDIR CORVANE_COORD_URL=$LAB_COORD_URL CORVANE_COORD_CA=$LAB_COORD_CA
  export E2E_BROWSER_LOG=$LAB_TMP/browser.log
  export PATH=$LAB_TMP/bin:/usr/sbin:/usr/bin:/sbin:/bin LANGUAGE=en LANG=C.UTF-8
  export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$LAB_TMP/bus
  unset XDG_CURRENT_DESKTOP DESKTOP_SESSION BROWSER
  mkdir -p "$LAB_TMP/bin" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  if [ "$im" = ibus-hangul ]; then
    export QT_IM_MODULE=ibus GSETTINGS_BACKEND=keyfile
    mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
    printf '%s\n' '[org/freedesktop/ibus/engine/hangul]' "initial-input-mode='hangul'" \
      'disable-latin-mode=true' >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
  fi
  lab_spawn a "$LAB_TMP/dbus.out" dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
  check "a session bus of the test's own" lab_wait 10 test -S "$LAB_TMP/bus"
  test -S "$LAB_TMP/bus" || return 1
  lab_spawn a "$LAB_TMP/atspi.out" /usr/libexec/at-spi-bus-launcher --launch-immediately
  if [ "$im" = ibus-hangul ]; then
    lab_spawn a "$LAB_TMP/ibus.out" ibus-daemon --panel=disable --config=/usr/libexec/ibus-memconf \
      --replace --verbose
    check "ibus-daemon answers on the session bus" lab_wait 20 desktop_ibus_up
    desktop_ibus_up || return 1
  fi
  desktop_links "$CORVANE"
}
desktop_ibus_up() { in_a ibus list-engine >/dev/null 2>&1; }

# The driver reads a pipe the test holds open (fd 7); its answers go to a file of their own.
DRIVER_OUT=$LAB_TMP/driver.out
# HIDE_FROM_APP=DIR hides that folder from the app: an empty mount over it in the mount
# namespace the app runs in (another machine's home, say). Arguments go to Corvane;
# LAB_LAST_PID is its process.
corvane_start() {  # [argument...]
  mkfifo "$LAB_TMP/driver.in"
  exec 7<>"$LAB_TMP/driver.in"
  : >"$DRIVER_OUT"
  echo 0 >"$DRIVER_SENT"
  rm -f "$DRIVER_BROKEN"
  # shellcheck disable=SC2016 # $0..$3 are the inner shell's
  lab_spawn a "$LAB_TMP/corvane.out" env CORVANE_UI_DRIVER=1 bash -c \
    '{ [ -z "$3" ] || mount -t tmpfs -o size=64k,mode=700 elsewhere "$3"; } && exec "$0" "${@:4}" <"$1" >>"$2"' \
    "$CORVANE" "$LAB_TMP/driver.in" "$DRIVER_OUT" "${HIDE_FROM_APP:-}" "$@"
  DRIVER_APP_PID=$LAB_LAST_PID
}
# What the session leaves: the pipe, and whatever still runs in side a's namespace.
desktop_session_down() {
  local pid
  exec 7>&- 2>/dev/null
  for pid in $(ip netns pids "$(lab_ns a)" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  return 0
}

# The driver answers every command with one line, in order: the Nth command's answer is
# the Nth line. The count of commands sent is kept in a file, so that one sent from a
# subshell ($(text_of …)) counts too, and an answer that came late is never read as the
# next command's.
#
# A loaded machine makes the app answer late: it is waited for as long as its process
# runs, up to DRIVE_LIMIT seconds. An app whose process is gone, or that does not answer
# in that time, is broken: the script ends there with its dump instead of failing every
# later check for minutes.
ANSWER=
DRIVER_SENT=$LAB_TMP/driver.sent
DRIVER_BROKEN=$LAB_TMP/driver.broken
DRIVER_APP_PID=
DRIVE_LIMIT=${DRIVE_LIMIT:-120}
drive() {
  local n start=$SECONDS
  [ ! -e "$DRIVER_BROKEN" ] || { drive_broken; return 1; }
  n=$(($(cat "$DRIVER_SENT") + 1))
  echo "$n" >"$DRIVER_SENT"
  echo "$*" >&7
  until [ "$(wc -l <"$DRIVER_OUT")" -ge "$n" ]; do
    if ! lab_pid_runs "$DRIVER_APP_PID"; then
      echo "the app's process ended before it answered '$1'" >"$DRIVER_BROKEN"
    elif [ $((SECONDS - start)) -ge "$DRIVE_LIMIT" ]; then
      echo "the app did not answer '$1' in $DRIVE_LIMIT s while its process ran" >"$DRIVER_BROKEN"
    fi
    [ ! -e "$DRIVER_BROKEN" ] || { drive_broken; return 1; }
    sleep 0.1
  done
  # Said on standard error: a caller may read the answer through a command substitution.
  [ $((SECONDS - start)) -lt 10 ] ||
    echo "# the app answered '$1' after $((SECONDS - start)) s (slow, not broken)" >&2
  ANSWER=$(sed -n "${n}p" "$DRIVER_OUT")
}
# Ends the script with its dump, once, from the script's own shell; in a subshell the
# next command of the script's own shell does.
drive_broken() {
  [ "$BASHPID" = "$$" ] && [ -z "${DRIVE_ENDED:-}" ] || return 0
  DRIVE_ENDED=1
  notok "the app answers its line driver: $(cat "$DRIVER_BROKEN")"
  finish
}
# The visible texts hold a widget whose text matches (an extended regex).
texts_have() { drive texts && grep -qE -- "$1" <<<"$ANSWER"; }
shows() { within "${2:-20}" texts_have "$1"; }
# The text of the visible widget NAME, JSON-escaped.
text_of() {  # name
  drive texts && grep -oE "\"name\":\"$1\",\"text\":\"[^\"]*\"" <<<"$ANSWER" | head -n 1 |
    sed 's/.*"text":"//; s/"$//'
}
# The driver's rectangle of the visible widget NAME.
rect_of() { drive rect "$1" && printf '%s\n' "$ANSWER"; }
# The driver's rectangle of WORDS in the first visible message text that holds them.
words_rect() { drive textrect "$1" && [ "${ANSWER%% *}" != error: ] && printf '%s\n' "$ANSWER"; }
# A widget clicked in its middle once it stands still (a sheet slides in).
click_named() {
  local x y w h
  read -r x y w h < <(steady_rect rect_of "$1") || return 1
  [ -n "$h" ] && [ "$x" != error: ] || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
# A real right click in the middle of WORDS of a message (the bubble's menu opens).
right_click_words() {  # words
  local x y w h
  read -r x y w h < <(steady_rect words_rect "$1") || return 1
  [ -n "$h" ] || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
}
# A real double click in the middle of WORDS (it selects the word there: the selection
# menu opens).
double_click_words() {  # words
  local x y w h
  read -r x y w h < <(steady_rect words_rect "$1") || return 1
  [ -n "$h" ] || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click --repeat 2 --delay 80 1
}
# A real right click 6 px left of WORDS that begin a line of a message: the bubble's
# margin beside its text.
right_click_beside() {  # words
  local x y w h
  read -r x y w h < <(steady_rect words_rect "$1") || return 1
  [ -n "$h" ] || return 1
  in_a xdotool mousemove $((x - 6)) $((y + h / 2)) click 3
}
ax_click() {  # object name: a real click in its middle
  local x y w h
  read -r x y w h < <(ax extents "$1") || return 1
  in_a xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}

# TEXT was shown since names_watch FILE: among the names recorded, or in the window now.
shown_since() { names_had "$1" "$2" "${3:-30}" texts_hold; }  # file, text, [seconds]
texts_hold() { drive texts && grep -qF -- "$1" <<<"$ANSWER"; }

# The last lines of the session's output files (corvane.out, driver.out, ...) and of the
# app's log.
desktop_session_dump() {  # file...
  local f
  for f; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15 | cut -c1-600
  done
  echo "# the app's vq_client.log:"; sed 's/^/#   /' "$APPDIR/vq_client.log" 2>/dev/null | tail -n 25
}
