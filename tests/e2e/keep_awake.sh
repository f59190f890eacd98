#!/usr/bin/env bash
# Keeping a room host awake: the real systemd-inhibit against python3-dbusmock's logind
# on a private system bus of this test.
#   - `corvane_cli keep-awake` holds one inhibitor of "idle" by "Corvane" with the
#     serving text in "block" mode, and lets go of it when it releases;
#   - killed with SIGKILL, the holder goes with it;
#   - an app core that serves rooms (corvane_headless, signed in with its tunnel up)
#     holds it too, and loses it when it quits and when it is killed;
#   - without systemd-inhibit on PATH: the no-op line, once.
set -uo pipefail

E2E_NAME=keep_awake
LAB_PREFIX=vqk$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
CLI=$LAB_BUILD/client/app/corvane_cli
PY=/usr/bin/python3
e2e_on_failure() {
  echo "# mock:"; sed 's/^/#   /' "$LAB_TMP/mock.log" 2>/dev/null | tail -20
  echo "# app core:"; sed 's/^/#   /' "$LAB_TMP/a/headless.out" 2>/dev/null | tail -n 15
}
e2e_cleanup_extra() {
  local p
  for p in ${CLI_PID:-} ${MOCK_PID:-} ${BUS_PID:-}; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

need_tools dbus-daemon systemd-inhibit gdbus
"$PY" -c 'import dbusmock' 2>/dev/null || { echo "skipped: python3-dbusmock is not installed"; exit 77; }
[ -x "$CLI" ] || { notok "corvane_cli not built"; finish; }

# A system bus of our own, open to every user of this machine, and logind's stand-in.
chmod 755 "$LAB_TMP"
cat >"$LAB_TMP/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$LAB_TMP/bus.sock</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$LAB_TMP/bus.conf" --nofork 2>/dev/null &
BUS_PID=$!
check "private system bus" lab_wait 10 test -S "$LAB_TMP/bus.sock"
chmod 777 "$LAB_TMP/bus.sock"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$LAB_TMP/bus.sock"
"$PY" -m dbusmock --system --template logind >"$LAB_TMP/mock.log" 2>&1 &
MOCK_PID=$!
inhibitors() {
  gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 \
    -m org.freedesktop.login1.Manager.ListInhibitors 2>/dev/null
}
check "logind stand-in answers" lab_wait 20 inhibitors
HELD="('idle', 'Corvane', 'corvane xiltalk host serving', 'block'"
held() { inhibitors | grep -qF "$HELD"; }
none_held() { inhibitors | grep -qF '[]'; }
inhibits() { grep -c 'Inhibit "idle" "Corvane" "corvane xiltalk host serving" "block"' "$LAB_TMP/mock.log"; }
no_holder() { ! pgrep -f 'systemd-inhibit --what=idle --who=Corvane' >/dev/null; }

# --- the tool: hold, release
"$CLI" keep-awake 2 >"$LAB_TMP/cli1.out" 2>&1 &
CLI_PID=$!
check "keep-awake holds idle in block mode" lab_wait 20 held
wait "$CLI_PID"; CLI_PID=
check "released when it lets go" lab_wait 20 none_held
check "one Inhibit call" test "$(inhibits)" = 1
check "no holder process left" lab_wait 20 no_holder

# --- the tool killed
"$CLI" keep-awake 600 >"$LAB_TMP/cli2.out" 2>&1 &
CLI_PID=$!
check "held again" lab_wait 20 held
kill -KILL "$CLI_PID"; wait "$CLI_PID" 2>/dev/null; CLI_PID=
check "gone with the app killed by SIGKILL" lab_wait 20 none_held
check "no holder process left after SIGKILL" lab_wait 20 no_holder

# --- without systemd-inhibit
OUT=$(env PATH=/nonexistent "$CLI" keep-awake 0.2 2>&1)
check "no-op line once" test "$(grep -c 'keep-awake: systemd-inhibit not available; idle sleep is not held off' <<<"$OUT")" = 1
check "no Inhibit call without the tool" test "$(inhibits)" = 2

# --- an app core that serves rooms
if [ -x "$LAB_HEADLESS" ] && [ -x "$LAB_COORD" ] && [ -x "$LAB_DAEMON" ] && [ -x "$LAB_VQCTL" ]; then
  lab() { lab_up 98 && lab_default_routes && lab_coord_up 99; }
  check "namespaces and the server's bridge" lab
  check "coord_dev_server answers" lab_coord_start
  LAB_ALLOWED_UIDS=$LAB_APP_UID
  check "daemon a starts" lab_daemon_start a
  OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
  ACCOUNT=$(lab_json "$OWNER" account_id); USER_ID=$(lab_json "$OWNER" user_id)
  LAB_APP_ENV=("DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS")
  lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
  serving() { grep -q '^chat serving=.*127\.0\.0\.1' "$LAB_TMP/a/headless.out"; }
  check "the app core serves rooms" lab_wait 60 serving
  check "held while it serves" lab_wait 20 held
  check "one more Inhibit call" test "$(inhibits)" = 3
  # shellcheck disable=SC2154  # set by lab_app_start
  kill -TERM "$LAB_APP_PID_a"
  check "gone when the app core quits" lab_wait 20 none_held
  check "no holder process left after the quit" lab_wait 20 no_holder
  : >"$LAB_TMP/a/headless.out"
  lab_app_start a --tick-ms 1000
  check "the app core serves rooms again" lab_wait 60 serving
  check "held again while it serves" lab_wait 20 held
  kill -KILL "$LAB_APP_PID_a"
  check "gone with the app core killed by SIGKILL" lab_wait 20 none_held
  check "no holder process left after SIGKILL" lab_wait 20 no_holder
else
  notok "corvane_headless, coord_dev_server, corvane_vudavir or vqctl not built"
fi

finish
