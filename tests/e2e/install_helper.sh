#!/usr/bin/env bash
# The helper installation script, staged below a temporary root inside a private
# network namespace (the daemon it starts listens there only): the daemon binary, its
# systemd units and the admitted-users file land with the right owners and modes, the
# daemon it starts answers, and a second run replaces that daemon with a new one.
set -uo pipefail

E2E_NAME=install_helper
LAB_PREFIX=vqi$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"

SCRIPT=$SRC/client/helper/packaging/install-helper.sh
ROOT=$LAB_TMP/root
NS=${LAB_PREFIX}n
e2e_on_failure() {
  echo "# daemon output:"; sed 's/^/#   /' "$ROOT/var/log/corvane/daemon.out" 2>/dev/null | tail -n 20
}
# The script starts the daemon detached (setsid); its pid file says which one to end.
e2e_cleanup_extra() {
  local pid
  pid=$(cat "$ROOT/run/corvane/vudavir.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] && lab_stop_pid "$pid"
}

need_tools stat
need_daemon
check "a private namespace" lab_netns_add "$NS"

install_once() {  # --binary path
  ip netns exec "$NS" env -i PATH=/usr/bin:/bin PKEXEC_UID=4321 bash "$SCRIPT" --root "$ROOT" "$@"
}
# owner:group mode of a path below the root
mode() { stat -c '%u:%g %a' "$ROOT$1"; }
version() {
  ip netns exec "$NS" "$LAB_VQCTL" --timeout 5 '{"cmd":"get_status"}' 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("service_version",""))'
}
answers28() { [ "$(version)" = 28 ]; }
pid_now() { cat "$ROOT/run/corvane/vudavir.pid" 2>/dev/null; }

check "the script runs" install_once --binary "$LAB_DAEMON"
BIN=/usr/local/libexec/corvane/corvane_vudavir
check "daemon binary root-owned 0755" test "$(mode $BIN)" = "0:0 755"
check "it is the daemon given" cmp -s "$ROOT$BIN" "$LAB_DAEMON"
check "daemon directory root-only" test "$(mode /var/lib/corvane-helper)" = "0:0 700"
UIDS=/var/lib/corvane-helper/ipc_allowed_uids.json
check "admitted users: root-owned 0644" test "$(mode $UIDS)" = "0:0 644"
check "admitted users: the installing user" \
  test "$(cat "$ROOT$UIDS")" = '{"allowed_uids":[4321]}'
UNIT=/etc/systemd/system/corvane-vudavir.service
check "system unit root-owned 0644" test "$(mode $UNIT)" = "0:0 644"
check "system unit runs the installed daemon" grep -qx "ExecStart=$BIN" "$ROOT$UNIT"
AGENT=/etc/systemd/user/corvane-backup-agent.service
check "backup agent user unit root-owned 0644" test "$(mode $AGENT)" = "0:0 644"
check "backup agent unit runs the agent" grep -qx "ExecStart=$BIN --backup-agent" "$ROOT$AGENT"
check "the started daemon answers \"service_version\" 28 within 5 s" wait_for 5 answers28
FIRST=$(pid_now)

# Again, as after an update: the daemon the first run started is replaced.
check "a second run" install_once --binary "$LAB_DAEMON"
gone() { ! kill -0 "$1" 2>/dev/null; }
check "the older daemon has ended" wait_for 10 gone "$FIRST"
check "a new daemon answers" wait_for 5 answers28
check "with a new pid" test "$(pid_now)" != "$FIRST"

check_not "refuses an unknown argument" install_once --bogus
check_not "refuses a missing daemon" install_once --binary "$LAB_TMP/nothing"
finish
