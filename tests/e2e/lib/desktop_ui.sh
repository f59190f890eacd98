# shellcheck shell=bash
# What a user does in the window, for the desktop scripts. The caller defines `ax`
# (tests/e2e/lib/atspi.py in the app's namespace), `seen`, `ax_click` and `in_a`, and
# desktop_session.sh's `click_named`, `texts_have` and `within`.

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

# A file picked in the app's open-file dialog (the widget one, object name DIALOG): a click
# in its file name field, the file's whole path typed, Return. A Return may only close
# the field's completion list: pressed again until the dialog is gone.
ui_pick_file() {  # dialog's object name, path
  local _
  within 20 texts_have "\"name\":\"$1\"" || return 1
  click_named fileNameEdit || return 1
  in_a xdotool type --delay 40 "$2" || return 1
  for _ in 1 2 3; do
    sleep 1
    in_a xdotool key Return
    within 5 ui_window_gone "$1" && return 0
  done
  return 1
}
ui_window_gone() { ! texts_have "\"name\":\"$1\""; }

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
