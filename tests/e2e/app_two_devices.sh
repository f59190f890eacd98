#!/usr/bin/env bash
# Two devices of one account kept in step by the app core: namespaces a and b each run
# our daemon and corvane_headless (unprivileged, admitted by the daemon), a third runs
# coord_dev_server on a bridge both reach. Both sign in and register, start their
# tunnels and get each other as peers from the tick; they ping over the overlay; a grant
# on A naming B's address for another account reaches A's daemon and A's share server,
# which then shows B only the share allowed to that account; a job written on A runs on
# B's tick in a login shell and its result comes back to A.
set -uo pipefail

E2E_NAME=app_two_devices
LAB_PREFIX=vqp$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b; do
    dump_log "$s" 20
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n 15
    echo "# core log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/dax_log.txt" 2>/dev/null | tail -n 15
  done
  for f in "$(lab_app_dir a)"/rooms/jobs/job-1/results/*/*.md "$(lab_app_dir b)"/rooms/jobs/job-1/*.md; do
    [ -f "$f" ] && { echo "# $f:"; sed 's/^/#   /' "$f"; }
  done
}

need_tools python3 curl setpriv
need_daemon
if [ ! -x "$LAB_HEADLESS" ] || [ ! -x "$LAB_COORD" ]; then
  notok "corvane_headless or coord_dev_server not built"; finish
fi

lab() { lab_up 96 && lab_default_routes && lab_coord_up 97; }
check "namespaces, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers on $LAB_COORD_ADDR:8443" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
check "daemon A starts" lab_daemon_start a
check "daemon B starts" lab_daemon_start b

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
OTHER=$(json "$(lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}')" account_id)

SHARES=$LAB_TMP/a/shares
mkdir -p "$SHARES/Allowed" "$SHARES/Private"
echo "for the guest account" >"$SHARES/Allowed/allowed.txt"
echo "owner only" >"$SHARES/Private/private.txt"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$SHARES"
chmod 711 "$LAB_TMP/a"

# A signs in, connects, shares two folders and allows one to the other account.
# The room channel knows a peer by the name the account's device list gives it: each
# side runs under the host name its channel sends as.
LAB_APP_HOSTNAME=mac-a lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect \
  --share "$SHARES/Allowed" --share "$SHARES/Private" --allow Allowed "$OTHER"
registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)

# B's room channel syncs with A; A's is set up once B's id is known.
ROOT_B=$(lab_app_dir b)/rooms
# shellcheck disable=SC2016 # expanded by the job's shell
LAB_APP_HOSTNAME=mac-b lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect \
  --talk "$ROOT_B" mac-b "[$(ov6 "$VA")]:9101" 'echo "shell=$0"; tail -n 1 {job}/thread.md; echo verdict-from-B'
check "B registers and its tunnel starts" wait_for 30 registered b
VB=$(lab_app_state b vid)
check "two virtual ids ($VA, $VB)" test -n "$VA" -a -n "$VB" -a "$VA" != "$VB"

DEVICES=$(lab_in a curl -s --cacert "$LAB_COORD_CA" "$LAB_COORD_URL/v1/devices?account_id=$ACCOUNT")
check "the dev server lists both devices of the account" python3 -c '
import json,sys
d=json.loads(sys.argv[1])["devices"]; want={int(sys.argv[2]),int(sys.argv[3])}
sys.exit(0 if {x["virtual_id"] for x in d}==want and all(x["os_info"]=="Linux" for x in d) else 1)' \
  "$DEVICES" "$VA" "$VB"
for s in a b; do
  v=$VA; [ "$s" = b ] && v=$VB
  check "$s's vq_registration.json holds vid $v" grep -qx "{\"virtual_id\":$v,\"account_id\":$ACCOUNT}" \
    "$(lab_app_dir "$s")/vq_registration.json"
done
check "A's daemon has B as a peer, connected" wait_for 30 peer_is a "$VB" connected direct
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
for s in a b; do
  check "$s's relay allowlist: 2 own devices" \
    wait_for 10 log_has "$s" "set_relay_allowlist: 2 own device(s), 0 shared device(s)"
done
check "IPv4 ping A -> B" lab_ping a "$(ov4 "$VB")"
check "IPv4 ping B -> A" lab_ping b "$(ov4 "$VA")"
check "IPv6 ping A -> B" lab_ping a "$(ov6 "$VB")"
check "IPv6 ping B -> A" lab_ping b "$(ov6 "$VA")"

# The grant: A's device, for the other account, naming B's overlay address.
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$OTHER,\
\"capabilities\":1,\"grantee_ipv4\":\"$(ov4 "$VB")\",\"origin\":\"share\"}" >/dev/null
check "A's daemon takes the guest capability" \
  wait_for 30 log_has a "set_guest_caps: 1 grants"
check "A's share server takes B's address as a guest of account $OTHER" wait_for 30 \
  grep -q "folder access: 1 guest address(es), 1 share grant(s)" "$(lab_app_dir a)/dax_log.txt"
propfind() { lab_in b curl -s -m 10 -X PROPFIND -H 'Depth: 1' "http://$(ov4 "$VA"):9800/"; }
check "B's PROPFIND over the overlay lists Allowed" wait_for 20 sh -c \
  "ip netns exec $(lab_ns b) curl -s -m 5 -X PROPFIND -H 'Depth: 1' http://$(ov4 "$VA"):9800/ | grep -q '/Allowed/'"
check_not "and not Private" grep -q Private <<<"$(propfind)"
check "B reads the allowed file" test "$(lab_in b curl -s -m 10 "http://$(ov4 "$VA"):9800/Allowed/allowed.txt")" = "for the guest account"
check "the app never sent set_folder_acl" sh -c "! grep -q set_folder_acl '$(lab_log a)' '$(lab_log b)'"

# A's room channel, now that B's address is known: the app restarts with it.
lab_app_stop a
ROOT_A=$(lab_app_dir a)/rooms
LAB_APP_HOSTNAME=mac-a lab_app_start a --tick-ms 1000 --talk "$ROOT_A" mac-a "[$(ov6 "$VB")]:9101" 'true'
check "A comes back registered from its files" wait_for 30 registered a
check "A keeps its vid" test "$(lab_app_state a vid)" = "$VA"
check "A's room channel listens on its overlay IPv6" wait_for 30 sh -c \
  "ip netns exec $(lab_ns a) ss -Htln | grep -qF '[$(ov6 "$VA")]:9101'"
mkdir -p "$ROOT_A/jobs/job-1"
printf -- '---\nthread: t1\nto: [mac-b]\n---\nsay where you ran\n' >"$ROOT_A/jobs/job-1/order.md.tmp"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$ROOT_A/jobs/job-1"
mv "$ROOT_A/jobs/job-1/order.md.tmp" "$ROOT_A/jobs/job-1/order.md"
RESULT=$ROOT_A/jobs/job-1/results/mac-b/1.md
check "B's tick ran the job and its result came back to A" wait_for 60 test -s "$RESULT"
check "the result says ok with B's verdict" sh -c \
  "grep -qx 'status: ok' '$RESULT' && grep -qx 'verdict: verdict-from-B' '$RESULT'"
check "it ran in a login shell with the order's text" sh -c \
  "grep -Eqx 'shell=(/usr)?(/bin/)?sh' '$RESULT' && grep -qx 'say where you ran' '$RESULT'"

finish
