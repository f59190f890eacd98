# shellcheck shell=bash
# The X server of a desktop end-to-end script: Xvfb in a side's namespace. Sourced after
# common.sh.
#
# The server picks its display number itself (-displayfd): it listens on the abstract
# socket only (-nolisten unix), which is per network namespace, so every namespace has
# its own :0 and nothing under /tmp is shared between parallel scripts.
#
# It never resets (-noreset). By default Xvfb resets when its last client leaves, and a
# reset closes every client that is still in its connection set-up: an app starting
# while a short client (xwininfo looking for the window, the accessibility bus launcher
# setting its root property) left found "could not connect to display" under parallel
# load. A reset would also drop the root window's properties (AT_SPI_BUS).

# Starts the server and exports DISPLAY, two checks: the server wrote its display number,
# and it takes a client. OUT.out gets its output, OUT.display its display number.
desktop_x_up() {  # side, output path without suffix, [screen size]
  # shellcheck disable=SC2016 # $1 and $2 are the inner shell's
  lab_spawn "$1" "$2.out" bash -c \
    'exec Xvfb -displayfd 3 -nolisten tcp -nolisten unix -noreset -screen 0 "$2" 3>"$1"' _ \
    "$2.display" "${3:-1280x800x24}"
  check "Xvfb runs in the namespace" lab_wait 10 grep -q '^[0-9][0-9]*$' "$2.display"
  grep -q '^[0-9][0-9]*$' "$2.display" || return 1
  DISPLAY=":$(tr -dc 0-9 <"$2.display")"
  export DISPLAY
  check "the X server takes a client" lab_wait 20 lab_in "$1" xwininfo -root
  lab_in "$1" xwininfo -root >/dev/null 2>&1
}

# A window manager for the display: the screen grabber announces one (tint2 waits a
# while for one before it starts). OUT gets its output.
desktop_wm_up() {  # side, output file
  lab_spawn "$1" "$2" "$LAB_BUILD/devtools/screen_grab/corvane_screen_grab" wm-check
}

# tint2 as the desktop's tray host (an XEmbed tray): a panel 32 high along the foot of
# the screen holding only the tray, icons of 24. LAB_LAST_PID is tint2.
desktop_tray_host() {  # side, output file
  cat >"$LAB_TMP/tint2rc" <<'TINT2'
panel_items = S
panel_size = 100% 32
panel_position = bottom center horizontal
systray_padding = 4 4 4
systray_icon_size = 24
TINT2
  lab_spawn "$1" "$2" tint2 -c "$LAB_TMP/tint2rc"
}
# tint2's panel window on the side's display; empty while there is none.
desktop_tray_win() {  # side
  lab_in "$1" xwininfo -root -children 2>/dev/null | awk '/\("tint2" "Tint2"\)/ {print $1; exit}'
}
