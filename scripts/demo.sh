#!/usr/bin/env bash
# Two devices of one account joined by the app core: a coordination server
# (coord_dev_server) in its own namespace, and in namespaces a and b our daemon plus the
# app core without a screen (corvane_headless, unprivileged). Both sign in, register and
# get their virtual ids, start their tunnels and get each other as peers from the
# 10-second tick; then a ping and a file transfer over the overlay, a guest's view of A's
# shares, the account's rooms served by A (a room from B, the list, a long poll woken by
# a message, B's app core following A as its mirror with a send kept while A is out of
# reach and delivered once, and a device C of the other account refused), a job that B
# runs and reports back to A, where rooms live (guide threads, a room folder renamed, B
# following the account's AI host), and A's folder backup to a share of B through the
# user's backup agent. Everything is removed at the end,
# also on failure.
DEMO_NAME=demo
LAB_PREFIX=vqd$(($$ % 100000))
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/demo_lab.sh"
. "$SRC/scripts/demo_backup.sh"
. "$SRC/scripts/demo_rooms.sh"
. "$SRC/scripts/demo_files.sh"
. "$SRC/scripts/demo_cloud.sh"
. "$SRC/scripts/demo_places.sh"
demo_need "$LAB_DAEMON" "$LAB_VQCTL" "$LAB_COORD" "$LAB_HEADLESS" "$LAB_CORE"
DEMO_CLEANED="app cores, daemons and coordination server stopped, namespaces $(lab_ns a), $(lab_ns b), $(lab_ns c) and $(lab_coord_ns) removed"

states() {  # side: the app core's state lines so far, indented
  grep -E '^(state|action)' "$LAB_TMP/$1/headless.out" | sed 's/^/   /'
}

say "the coordination server: coord_dev_server in namespace $(lab_coord_ns), on a bridge both devices join"
{ lab_up 77 && lab_default_routes && lab_coord_up 78; } || die "namespaces"
lab_coord_start || die "coord_dev_server"
echo "listening on $LAB_COORD_URL (its own CA: $LAB_COORD_CA)"
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"demo@corvane.test"}')
ACCOUNT=$(field "$OWNER" account_id); USER_ID=$(field "$OWNER" user_id)
GUEST_JSON=$(lab_coord_admin POST /dev/accounts '{"email":"guest@corvane.test"}')
GUEST=$(field "$GUEST_JSON" account_id); GUEST_USER=$(field "$GUEST_JSON" user_id)
echo "account $ACCOUNT (demo@corvane.test), and a second account $GUEST (guest@corvane.test)"

say "the helper daemons, admitting the app cores' user (uid $LAB_APP_UID)"
LAB_ALLOWED_UIDS=$LAB_APP_UID
lab_daemon_start a || die "daemon A"
lab_daemon_start b || die "daemon B"
echo "daemon A pid $LAB_PID_a, daemon B pid $LAB_PID_b"

say "device A: signs in, connects, shares two folders and allows one to account $GUEST"
SHARES=$LAB_TMP/a/shares
mkdir -p "$SHARES/Photos" "$SHARES/Documents"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$SHARES/Photos/summer.jpg"
echo "quarterly figures" >"$SHARES/Documents/report.txt"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$SHARES"
chmod 711 "$LAB_TMP/a"
mkdir -p "$LAB_TMP/a/shots" && chown "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/a/shots"
lab_app_input a
# The room channel knows a peer by the name the account's device list gives it: each
# side runs under the host name its channel sends as.
LAB_APP_HOSTNAME=mac-a lab_app_start a --tick-ms 2000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect \
  --share "$SHARES/Photos" --share "$SHARES/Documents" --allow Photos "$GUEST" \
  --shots "$LAB_TMP/a/shots"
lab_wait 30 ready a || die "A did not register"
VA=$(lab_app_state a vid)
states a

say "device B: signs in and connects; its room channel syncs with A"
ROOT_B=$(lab_app_dir b)/rooms
lab_app_input b  # B's user's chat commands, for the rooms step
# shellcheck disable=SC2016 # expanded by the job's shell on B
LAB_APP_HOSTNAME=mac-b lab_app_start b --tick-ms 2000 --sign-in "$ACCOUNT" "$USER_ID" demo@corvane.test --connect \
  --talk "$ROOT_B" mac-b "[$(ov6 "$VA")]:9101" 'echo "ran on $(hostname) as $(id -un) in $0"; echo done-on-B'
lab_wait 30 ready b || die "B did not register"
VB=$(lab_app_state b vid)
states b

say "virtual ids: A $VA, B $VB (the server's device list, and each vq_registration.json)"
lab_in a curl -s --cacert "$LAB_COORD_CA" "$LAB_COORD_URL/v1/devices?account_id=$ACCOUNT" |
  python3 -c 'import json,sys
for d in json.load(sys.stdin)["devices"]:
    print("   vid %s  %s  %s" % (d["virtual_id"], d.get("device_name"), d.get("os_info")))'
for s in a b; do echo "   $s: $(cat "$(lab_app_dir "$s")/vq_registration.json")"; done

say "peers, set by each tick"
for s in a b; do
  lab_wait 30 grep -qF "set_relay_allowlist: 2 own device(s)" "$(lab_log "$s")"
  echo "   $s: $(grep -F 'set_relay_allowlist' "$(lab_log "$s")" | tail -n 1)"
done
connected() { [ "$(lab_peer_field "$1" "$2" state)" = connected ]; }
{ lab_wait 30 connected a "$VB" && lab_wait 30 connected b "$VA"; } || die "the peers did not connect"
for s in a b; do
  echo "   $s> get_status: $(lab_ctl "$s" '{"cmd":"get_status"}' | python3 -c 'import json,sys
j=json.load(sys.stdin)
print("tunnel", j["address"], "peers", [(p.get("virtual_id"), p.get("state"), p.get("path")) for p in j["peers"]])')"
done

say "A's devices view with B online, drawn offscreen from A's live state"
shots() { grep -c '^shot ' "$LAB_TMP/a/headless.out"; }
before=$(shots)
lab_wait 30 sh -c "[ \$(grep -c '^shot ' '$LAB_TMP/a/headless.out') -gt $before ]" ||
  die "no picture of the devices view"
mkdir -p "$LAB_BUILD/demo-devices"
cp "$LAB_TMP/a/shots/devices.png" "$LAB_BUILD/demo-devices/devices.png"
echo "   $LAB_BUILD/demo-devices/devices.png"

say "ping over the overlay"
lab_in a ping -c 3 -i 0.3 "$(ov4 "$VB")" | sed 's/^/   /'
lab_in b ping -6 -c 3 -i 0.3 "$(ov6 "$VA")" | sed 's/^/   /'

say "transfer 50 MB from A to B over the overlay"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
echo "   sent:     $(sha256sum "$LAB_TMP/data" | awk '{print $1}')"
read -r sum bytes secs <<<"$(lab_transfer a b "$(ov4 "$VB")" "$LAB_TMP/data")"
echo "   received: $sum ($bytes bytes in $secs s, $(python3 -c "print(round($bytes*8/$secs/1e6))") Mbit/s)"

say "a grant on A for account $GUEST naming B's address $(ov4 "$VB") (server admin route)"
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$GUEST,\
\"capabilities\":1,\"grantee_ipv4\":\"$(ov4 "$VB")\",\"origin\":\"share\"}" >/dev/null
lab_wait 30 grep -qF "set_guest_caps: 1 grants" "$(lab_log a)" || die "no guest capability on A"
lab_wait 30 grep -qF "folder access: 1 guest address(es)" "$(lab_app_dir a)/dax_log.txt"
echo "   A's daemon: $(grep -F 'set_guest_caps' "$(lab_log a)" | tail -n 1)"
echo "   A's core:   $(grep -F 'folder access' "$(lab_app_dir a)/dax_log.txt" | tail -n 1)"
echo "B> PROPFIND http://$(ov4 "$VA"):9800/ (Depth 1), as a guest of account $GUEST"
lab_wait 20 sh -c "ip netns exec $(lab_ns b) curl -s -m 5 -X PROPFIND -H 'Depth: 1' http://$(ov4 "$VA"):9800/ | grep -q Photos"
lab_in b curl -s -m 10 -X PROPFIND -H 'Depth: 1' "http://$(ov4 "$VA"):9800/" |
  python3 -c 'import re,sys,urllib.parse; [print("   ", urllib.parse.unquote(h)) for h in re.findall(r"<D:href>([^<]*)</D:href>", sys.stdin.read())]'
echo "B> GET /Documents/report.txt -> HTTP $(lab_in b curl -s -m 10 -o /dev/null -w '%{http_code}' "http://$(ov4 "$VA"):9800/Documents/report.txt")"
echo "B> GET /Photos/summer.jpg -> HTTP $(lab_in b curl -s -m 30 -o /dev/null -w '%{http_code}' "http://$(ov4 "$VA"):9800/Photos/summer.jpg")"

demo_rooms "$VA" "$ACCOUNT" "$GUEST" "$GUEST_USER"
demo_files "$VA" "$GUEST" "$(lab_app_state c vid)"

say "a room job for B, queued on A; B's tick runs it in a login shell and the result comes back"
lab_app_stop a
ROOT_A=$(lab_app_dir a)/rooms
LAB_APP_HOSTNAME=mac-a lab_app_start a --tick-ms 2000 --talk "$ROOT_A" mac-a "[$(ov6 "$VB")]:9101" 'true'
lab_wait 30 ready a || die "A did not come back"
lab_wait 30 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '[$(ov6 "$VA")]:9101'" ||
  die "A's room channel did not listen"
mkdir -p "$ROOT_A/jobs/job-1"
printf -- '---\nthread: t1\nto: [mac-b]\n---\nsay where you ran\n' >"$ROOT_A/jobs/job-1/order.md.tmp"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$ROOT_A/jobs/job-1"
mv "$ROOT_A/jobs/job-1/order.md.tmp" "$ROOT_A/jobs/job-1/order.md"
RESULT=$ROOT_A/jobs/job-1/results/mac-b/1.md
lab_wait 60 test -s "$RESULT" || die "no result from B"
echo "A> cat jobs/job-1/results/mac-b/1.md"
sed 's/^/   /' "$RESULT"

demo_places "$VA" "$ACCOUNT" "$USER_ID"
demo_backup "$VA" "$VB"
demo_cloud "$LAB_BUILD/demo-cloud"

say "device A's core log"
sed 's/^/   /' "$(lab_app_dir a)/dax_log.txt" | tail -n 25
