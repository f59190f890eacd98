# shellcheck shell=bash
# The three-side lab of the room scripts: sides a, b and c with default routes, our
# daemon on each (admitting the unprivileged app user) and coord_dev_server on a bridge
# all three reach. Sourced after common.sh.

# The failure dump: the last lines of each side's daemon log, app core output and app log.
rooms_lab_dump() {  # daemon lines, app core lines, app log lines
  local s
  for s in a b c; do
    dump_log "$s" "$1"
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n "$2"
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n "$3"
  done
}

rooms_lab_net() { lab_up "$1" && lab_default_routes && lab_coord_up "$2" && lab_coord_add_c; }

# Brings the lab up on the two given networks, or finishes the script.
rooms_lab_start() {  # lab network, coordination network
  local s
  need_tools python3 curl setpriv ss
  need_daemon
  if [ ! -x "$LAB_HEADLESS" ] || [ ! -x "$LAB_COORD" ]; then
    notok "corvane_headless or coord_dev_server not built"; finish
  fi
  check "namespaces a, b, c, default routes and the server's bridge" rooms_lab_net "$1" "$2"
  [ "$FAIL" -eq 0 ] || finish
  check "coord_dev_server answers" lab_coord_start
  # shellcheck disable=SC2034 # read by lab_daemon_start
  LAB_ALLOWED_UIDS=$LAB_APP_UID
  for s in a b c; do check "daemon $s starts" lab_daemon_start "$s"; done
}

# A side's app core invites to a room: prints the invitation's 8-digit code, or fails
# when none came.
rooms_lab_invite() {  # side, room
  lab_app_say "$1" "invite $2"
  lab_wait 15 grep -q "^invite $2 [0-9]\{8\} " "$LAB_TMP/$1/headless.out" || return 1
  grep "^invite $2 " "$LAB_TMP/$1/headless.out" | tail -n 1 | cut -d' ' -f3
}
