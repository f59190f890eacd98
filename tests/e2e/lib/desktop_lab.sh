# shellcheck shell=bash
# The two-side lab of the desktop scripts: coord_dev_server in a namespace of its own on
# a bridge both sides reach, our daemon on each side (admitting the unprivileged app
# user), A (side a) a desktop session with Corvane signed in through the fake browser,
# B (side b) corvane_headless. Sourced after common.sh; brings in desktop_session.sh.
#
#   desktop_lab_start NET COORD_NET   the namespaces, the server, both daemons
#   desktop_lab_b ACCOUNT USER EMAIL  B's app core signed in, its tunnel up
#   desktop_lab_a EMAIL               A's desktop session and Corvane, signed in, on its home page
# Each finishes the script when a step failed.

# shellcheck source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/desktop_session.sh"

e2e_on_failure() {
  desktop_session_dump corvane.out driver.out browser.log
  echo "# B's app core:"; sed 's/^/#   /' "$LAB_TMP/b/headless.out" 2>/dev/null | tail -n 15 | cut -c1-400
  echo "# B's vq_client.log:"; sed 's/^/#   /' "$(lab_app_dir b)/vq_client.log" 2>/dev/null | tail -n 15
  dump_log a 10
  dump_log b 10
}
e2e_cleanup_extra() { desktop_session_down; }

desktop_lab_net() { lab_up "$1" && lab_default_routes && lab_coord_up "$2"; }

desktop_lab_start() {  # lab network, coordination network
  desktop_need setpriv python3
  need_built "$CORVANE" "$GRAB" "$LAB_COORD" "$LAB_HEADLESS"
  check "namespaces a, b and the server's" desktop_lab_net "$1" "$2"
  check "coord_dev_server answers" lab_coord_start
  [ "$FAIL" -eq 0 ] || finish
  # shellcheck disable=SC2034 # read by lab_daemon_start
  LAB_ALLOWED_UIDS=$LAB_APP_UID
  check "daemon A starts" lab_daemon_start a
  check "daemon B starts" lab_daemon_start b
  [ "$FAIL" -eq 0 ] || finish
}

desktop_lab_b() {  # account id, user id, e-mail
  lab_app_input b
  lab_app_start b --tick-ms 1000 --sign-in "$1" "$2" "$3" --connect
  check "B registers and its tunnel starts" wait_for 40 registered b
}

a_tunnel() { lab_ctl a '{"cmd":"get_status"}' | grep -q '"tunnel_active":true'; }

# Sets MAIN, the main window (1280x760).
desktop_lab_a() {  # e-mail, URL-encoded
  export E2E_EMAIL=$1
  desktop_session_up || finish
  # shellcheck disable=SC2119 # Corvane without arguments of its own
  corvane_start
  check "the main window shows" lab_wait 30 main_up
  MAIN=$(main_win)
  in_a xdotool windowsize "$MAIN" 1280 760
  check "the sign-in page reads through the accessibility tree" seen "^Sign in with Google$" 30
  check "the device signs in through the browser" press "Sign in with Google"
  check "and registers" lab_wait 60 test -s "$APPDIR/vq_registration.json"
  check "A's tunnel runs" lab_wait 40 a_tunnel
  check "the home page is up" shows '"name":"rail-projects"' 30
  [ "$FAIL" -eq 0 ] || finish
}
