# shellcheck shell=bash
# What the app showed for a moment: the names its objects take, recorded from the
# accessibility bus's events (atspi.py watch) into a file. A toast or a notice shows for
# a few seconds, and on a loaded machine one look at the window can take longer. Sourced
# after common.sh; the reader runs in side a's namespace.
#
#   names_watch FILE [PREFIX...]      records from now on; PREFIX runs the reader as the
#                                     app's user (setpriv, env)
#   names_unwatch                     stops it
#   names_had FILE TEXT SECS LOOK     TEXT among the names recorded, or LOOK TEXT (a look
#                                     at the window now) succeeds, within SECS

NAMES_WATCH_PID=
NAMES_READER=$(dirname "${BASH_SOURCE[0]}")/atspi.py
names_watch() {  # file, [command prefix...]
  local file=$1
  shift
  names_unwatch
  rm -f "$file"
  lab_spawn a "$LAB_TMP/watch.out" "$@" /usr/bin/python3 "$NAMES_READER" watch "$file"
  NAMES_WATCH_PID=$LAB_LAST_PID
  # The file comes once the reader listens.
  lab_wait 30 test -e "$file"
}
names_unwatch() {
  [ -z "$NAMES_WATCH_PID" ] || lab_stop_pid "$NAMES_WATCH_PID"
  NAMES_WATCH_PID=
}
names_had() {  # file, text, seconds, look
  within "$3" names_had_once "$1" "$2" "$4"
}
names_had_once() { grep -qF -- "$2" "$1" 2>/dev/null || "$3" "$2"; }
