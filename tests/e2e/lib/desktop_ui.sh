# shellcheck shell=bash
# What a user does in the window, for the desktop scripts. The caller defines `ax`
# (tests/e2e/lib/atspi.py in the app's namespace), `seen`, `ax_click` and `in_a`, and
# desktop_session.sh's `grab`, `rect_of`, `click_named`, `texts_have` and `within`.

# The rectangle a command prints ("x y w h") once it stands still: the same twice in a
# row, a moment apart. A sheet sliding in, or a list still laid out (the sidebar coming
# in, the tick's refresh), moves a widget between a read of its place and a click there.
steady_rect() {  # command...
  local now last='' _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    now=$("$@") || return 1
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.3
  done
  printf '%s\n' "$now"
}

# A room or chat picked in the sidebar's list: a click on its title, where it stays. The
# accessible row reports the view's width, which can reach past the list, so not its
# middle.
ui_pick_row() {  # title
  local x y w h
  read -r x y w h < <(steady_rect ax row "$1" 30) || return 1
  in_a xdotool mousemove $((x + (w < 160 ? w / 2 : 80))) $((y + h / 2)) click 1
}

# Whether a row of the sidebar's list shows a colour: in its marks column, the list's right
# end (the time, the spinner, the at-sign and the unread badge; the room's bubble and the
# open row's bar sit at its left), or with "band" left of it (the tags, after the title or
# opening the second line). In the light palette the unread badge is the accent 8359E5,
# the at-sign of a mention FFA000 and the "not served" tag's text the warning C9822A (as
# is the line of a host out of reach: look for the tag while the host answers).
# Exit status 1 when the row is there without the colour, 2 when the row or the list is not.
ui_row_mark() {  # title, colour RRGGBB, [band]
  local lx lw x y w h _
  read -r lx _ lw _ < <(rect_of RoomListView) || return 2
  [ -n "$lw" ] && [ "$lx" != error: ] || return 2
  read -r _ y _ h < <(ax row "$1" 10) || return 2
  [ -n "$h" ] || return 2
  x=$((lx + lw - 100)) w=90
  [ "${3:-}" = band ] && x=$lx w=$((lw - 100))
  grab find "$2" "$x" "$y" "$w" "$h" >/dev/null
}
ui_unread_badge() { ui_row_mark "$1" 8359E5; }
ui_mention_mark() { ui_row_mark "$1" FFA000; }
ui_not_served_tag() { ui_row_mark "$1" C9822A band; }
# The row is shown without that mark.
ui_row_without() {  # mark function, title
  "$1" "$2"
  [ $? -eq 1 ]
}

# A file picked in the app's open-file dialog (the widget one, object name DIALOG): the
# file's whole path typed into its file name field, then Return. Keys typed while the
# field's completion list opens can come in out of order on a loaded machine (the input
# method hands the field's keys back late, the list's go at once): the field is read back
# through the driver and typed again over itself until it holds the path. Return is
# pressed again while the dialog still shows (one may only close the completion list).
# A dialog that stays is closed with Escape, so that later keys do not land in it.
ui_pick_file() {  # dialog's object name, path
  local _
  within 30 texts_have "\"name\":\"$1\"" || return 1
  for _ in 1 2 3 4 5; do
    click_named fileNameEdit && in_a xdotool key ctrl+a && in_a xdotool type --delay 40 "$2" &&
      within 5 ui_field_holds fileNameEdit "$2" && break
  done
  if ui_field_holds fileNameEdit "$2"; then
    ui_key_while_shows Return "$1" 40 && return 0
  else
    echo "# the file name field holds '$(text_of fileNameEdit)'"
  fi
  ui_key_while_shows Escape "$1" 40
  return 1
}
# The visible field NAME holds exactly TEXT (as the driver writes it: a text without
# quotes or backslashes reads the same).
ui_field_holds() { [ "$(text_of "$1")" = "$2" ]; }  # name, text
ui_window_gone() { ! texts_have "\"name\":\"$1\""; }

# KEY pressed on the app's window NAME (a dialog), and again every few seconds while the
# driver still lists it, up to SECS seconds: a key that comes before the window takes
# the keyboard, or while the app is busy elsewhere, does nothing. Each goes to the
# window's own X window, found again each time: once the window has gone no key lands
# in the one behind it.
ui_key_while_shows() {  # key, window's object name, seconds
  local end=$((SECONDS + $3)) next=0 win
  while ! ui_window_gone "$2"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    if [ "$SECONDS" -ge "$next" ] && win=$(ui_x_window "$2") && [ -n "$win" ]; then
      in_a timeout 10 xdotool windowfocus --sync "$win" key "$1"
      next=$((SECONDS + 4))
    fi
    sleep 0.5
  done
}
# The X window of the app's shown window NAME: the one at the driver's rectangle of it
# (there is no window manager, so no frame moves it).
ui_x_window() {  # window's object name
  local x y w h
  read -r x y w h < <(rect_of "$1") || return 1
  [ -n "$h" ] && [ "$x" != error: ] || return 1
  in_a xwininfo -root -children 2>/dev/null |
    awk -v at=" ${w}x${h}+${x}+${y} " '/\("Corvane" "corvane"\)/ && index($0 " ", at) {print $1; exit}'
}

# Korean chosen in the settings' language list. The page may still be coming up on a
# loaded machine: wait for the list, and open it again when its popup did not come.
ui_choose_korean() {
  local _
  for _ in 1 2 3; do
    seen "^System default$" 30 && ax_click "System default" && seen "^한국어$" 20 &&
      ax_click "한국어" && return 0
    in_a xdotool key Escape
  done
  return 1
}
