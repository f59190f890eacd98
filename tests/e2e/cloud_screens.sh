#!/usr/bin/env bash
# The My Cloud page and the backup screen in the real application, read and pressed
# through the accessibility bus as a screen reader would. A coordination server
# (coord_dev_server) in a namespace of its own; in namespace b our daemon and
# corvane_headless sharing "Backups" and "Photos"; in namespace a our daemon, and as one
# unprivileged user an X server (Xvfb), a session bus with the accessibility bus, the
# backup agent and Corvane itself (the app trusts only its own user's or root's agent).
#   - My Cloud: B's card lists Backups and Photos (beside the account folder every device
#     hosting rooms shares with the account's devices); a folder shared with the form gets
#     its card and shows in B's PROPFIND over the overlay; Stop removes it;
#   - Backup: Add folder (the folder chooser), Choose → B → Backups, auto-backup on →
#     "Watching · sending to <B>", the files on B with matching sha256; the search finds
#     an uploaded file, "Kept"; a folder of mode 000 → "Permission needed"; B's app
#     stopped → "Waiting — can't reach <B>; …", then back to watching;
#   - the app run as root (davfs2): Connect → "Connected as a drive", a Photos file read
#     through the mount (sha256), Disconnect → the mount gone, "Disconnected <B>".
# VQ_E2E_SHOTS=DIR keeps screenshots of the window there.
set -uo pipefail

E2E_NAME=cloud_screens
LAB_PREFIX=vqc$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/names_watch.sh"
ATSPI=$SRC/tests/e2e/lib/atspi.py
CORVANE=$LAB_BUILD/client/runner/Corvane
GRAB=$LAB_BUILD/devtools/screen_grab/corvane_screen_grab
SHOTS=${VQ_E2E_SHOTS:-$LAB_TMP/shots}

e2e_on_failure() {
  local f
  for f in a/corvane.out a/agent.err a/atspi.out a/xvfb.out a/root-corvane.out watch.out; do
    echo "# $f:"; sed 's/^/#   /' "$LAB_TMP/$f" 2>/dev/null | tail -n 15
  done
  echo "# the window says:"; "${READER:-rd}" tree 2>/dev/null | grep -v "filler: '' ''" | sed 's/^/#   /' | tail -n 60
  echo "# vq_client.log:"; sed 's/^/#   /' "$(lab_app_dir a)/vq_client.log" 2>/dev/null | tail -n 15
  echo "# agent log:"; sed 's/^/#   /' "$HOME_A/Library/Application Support/com.corvane/dax_backup_agent.log" 2>/dev/null | tail -n 15
  echo "# B:"; sed 's/^/#   /' "$LAB_TMP/b/headless.out" 2>/dev/null | tail -n 10
}
e2e_cleanup_extra() {
  umount -l "$LAB_TMP/root-home/.corvane-drives/"* 2>/dev/null
  local pid
  for pid in $(ip netns pids "$(lab_ns a)" 2>/dev/null); do kill "$pid" 2>/dev/null; done
}

need_tools Xvfb dbus-daemon setpriv curl sha256sum
need_daemon
if [ ! -x "$CORVANE" ] || [ ! -x "$LAB_HEADLESS" ] || [ ! -x "$LAB_COORD" ] || [ ! -x "$GRAB" ]; then
  notok "Corvane, corvane_headless, corvane_screen_grab or coord_dev_server not built"; finish
fi
if [ ! -x /usr/libexec/at-spi-bus-launcher ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "# no accessibility bus here (at-spi2-core, python3-pyatspi)"; exit 77
fi
mkdir -p "$SHOTS"

lab() { lab_up 93 && lab_default_routes && lab_coord_up 94; }
check "namespaces, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers on $LAB_COORD_ADDR:8443" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
check "daemon A starts" lab_daemon_start a
check "daemon B starts" lab_daemon_start b
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id); USER_ID=$(lab_json "$OWNER" user_id)

# B shares two folders.
B_SHARES=$LAB_TMP/b/shares
mkdir -p "$B_SHARES/Backups" "$B_SHARES/Photos"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$B_SHARES/Photos/beach.jpg"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$B_SHARES"
chmod 711 "$LAB_TMP/b"
start_b() {
  lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect \
    --share "$B_SHARES/Backups" --share "$B_SHARES/Photos"
}
start_b
registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
check "B registers and its tunnel starts" wait_for 30 registered b
VB=$(lab_app_state b vid)

# A registers once without a screen; the application then comes back from its files.
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "A registers" wait_for 30 registered a
VA=$(lab_app_state a vid)
lab_app_stop a
B_NAME=$(lab_in a curl -s --cacert "$LAB_COORD_CA" "$LAB_COORD_URL/v1/devices?account_id=$ACCOUNT" |
  /usr/bin/python3 -c 'import json,sys
print([d["device_name"] for d in json.load(sys.stdin)["devices"] if d["virtual_id"]==int(sys.argv[1])][0])' "$VB")
[ "$FAIL" -eq 0 ] || finish

# A's desktop, all of it as the application's user.
HOME_A=$LAB_TMP/a/home
DESK=$LAB_TMP/a/desk
BIN=$LAB_TMP/bin
mkdir -p "$DESK/run" "$BIN" "$HOME_A"
cp "$LAB_DAEMON" "$BIN/"
chmod 755 "$LAB_TMP" "$BIN"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$DESK" "$HOME_A"
chmod 700 "$DESK/run"
as_user_env() {
  echo setpriv --reuid="$LAB_APP_UID" --regid="$LAB_APP_UID" --clear-groups env -i \
    PATH=/usr/bin:/bin HOME="$HOME_A" XDG_RUNTIME_DIR="$DESK/run" DISPLAY="${DISPLAY:-}" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$DESK/bus" CORVANE_APP_DIR="$(lab_app_dir a)" \
    CORVANE_COORD_URL="$LAB_COORD_URL" CORVANE_COORD_CA="$LAB_COORD_CA" \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb LANGUAGE=en LANG=C.UTF-8
}
spawn_user() {  # output file, command...
  local out=$1; shift
  # shellcheck disable=SC2046 # the prefix is a word list
  lab_spawn a "$out" $(as_user_env) "$@"
}
# shellcheck disable=SC2046
rd() { lab_in a $(as_user_env) /usr/bin/python3 "$ATSPI" "$@"; }
# The reader of the app under test (rd, then rrd for the app run as root), its process
# and its environment.
READER=rd APP_ENV=as_user_env
says() { "$READER" has "$1" "${2:-30}" || app_runs; }

# A check that failed on an app whose process is gone ends the script with its dump: a
# slow app is waited for, a broken one is not.
app_runs() {
  lab_pid_runs "$APP_PID" && return 1
  notok "the app's process ended"
  finish
}

# TEXT was shown since names_watch FILE: a toast shows for 4 s, and on a loaded machine
# one walk of the tree can take longer.
said() {  # file, text, [seconds]
  names_had "$1" "$2" "${3:-30}" shows_now || app_runs
}
shows_now() { "$READER" has "$1" 0; }
# shellcheck disable=SC2046 # the prefix is a word list
watch_app() { names_watch "$1" $("$APP_ENV"); }  # file

# It never resets (tests/e2e/lib/desktop_x.sh says why).
# shellcheck disable=SC2016 # $1 is the inner shell's
spawn_user "$LAB_TMP/a/xvfb.out" bash -c \
  'exec Xvfb -displayfd 3 -nolisten tcp -nolisten unix -noreset -screen 0 1280x900x24 3>"$1"' _ "$DESK/display"
check "Xvfb runs in A's namespace" lab_wait 10 test -s "$DESK/display"
DISPLAY=":$(tr -dc 0-9 <"$DESK/display")"
spawn_user "$LAB_TMP/a/dbus.out" dbus-daemon --session --nofork --address="unix:path=$DESK/bus"
check "a session bus" lab_wait 10 test -S "$DESK/bus"
spawn_user "$LAB_TMP/a/atspi.out" /usr/libexec/at-spi-bus-launcher --launch-immediately
spawn_user "$LAB_TMP/a/agent.err" "$BIN/corvane_vudavir" --backup-agent
agent_up() { lab_in a "$LAB_VQCTL" --port 17901 '{"cmd":"get_backup_status"}' | grep -q '"ok":true'; }
check "the backup agent answers on 17901" lab_wait 10 agent_up
spawn_user "$LAB_TMP/a/corvane.out" "$CORVANE"
APP_PID=$LAB_LAST_PID
[ "$FAIL" -eq 0 ] || finish
grab() { lab_in a "$GRAB" "$@"; }
shot() { DISPLAY=$DISPLAY grab save "$SHOTS/$1.png" >/dev/null 2>&1; }

check "the home page shows, its rail reads My Cloud" says "My Cloud" 60
rd click "My Cloud"
check "My Cloud: B's card lists Backups and Photos" \
  says "3 shared folders · Backups, Photos, owner@e2e.test" 60
shot cloud-page

# Sharing a folder with the form, seen from B over the overlay, and stopped.
NEW=$LAB_TMP/a/Shared-by-form
mkdir -p "$NEW" && echo "from the form" >"$NEW/hello.txt"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$NEW"
chmod 711 "$LAB_TMP/a"
rd click "Share folder"
rd type "Select a folder or enter a path" "$NEW"
rd click "Share"
check "the folder's card shows" says "Shared-by-form" 30
b_sees() {
  lab_in b curl -s -m 5 -X PROPFIND -H 'Depth: 1' "http://$(ov4 "$VA"):9800/" | grep -q "/Shared-by-form/"
}
check "B's PROPFIND over the overlay lists it" wait_for 30 b_sees
shot cloud-shared
NAMES=$DESK/names
watch_app "$NAMES"
rd click "Stop"
check "Stop says so" said "$NAMES" "Stopped sharing Shared-by-form"
names_unwatch
b_no_longer_sees() { ! b_sees; }
check "and B no longer sees it" within 30 b_no_longer_sees

# The backup screen.
DOCS=$LAB_TMP/a/Documents
mkdir -p "$DOCS/보고서"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$DOCS/보고서/report.pdf"
echo "meeting notes" >"$DOCS/notes.txt"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$DOCS"
rd click "Backup"
check "the backup screen reads the agent" says "Set a folder and turn it on" 30
rd click "Add folder"
check "the folder chooser opens" says "Choose" 20
rd type "Directory:" "$DOCS"
shot backup-chooser
rd click "Choose"
check "the folder is a root" says "Exclude" 30
rd click "Choose"
check "the target dialog offers B with its three folders" says "3 folders ›" 40
[ "$FAIL" -eq 0 ] || finish
rd click "$B_NAME"
rd click "Backups"
check "B is the target" says "Backups folder" 30
[ "$FAIL" -eq 0 ] || finish
rd click "Auto-backup"
check "the phase line: watching, sending to $B_NAME" says "Watching · sending to $B_NAME" 90
[ "$FAIL" -eq 0 ] || { rd tree >"$SHOTS/backup-stuck.txt" 2>&1; shot backup-stuck; }
same_files() {
  local f
  while read -r f; do
    [ "$(sha256sum <"$DOCS/$f" | cut -d' ' -f1)" = \
      "$(sha256sum <"$B_SHARES/Backups/$(hostname)/Documents/$f" 2>/dev/null | cut -d' ' -f1)" ] || return 1
  done < <(cd "$DOCS" && find . -type f | sed 's|^\./||')
}
check "the files on B match (sha256)" wait_for 60 same_files
shot backup-watching
rd type "Search by file name…" "report"
check "the search finds the uploaded file" says "report.pdf" 20
check "kept" says "Kept" 10
shot backup-search

chmod 000 "$DOCS"
rd click "Check now"
check "a folder of mode 000: Permission needed" says "Permission needed" 60
check "and the phase line" says "1 folder(s) blocked by permissions — [Open permissions] below" 10
shot backup-denied
chmod 755 "$DOCS"
rd click "Check now"
check "allowed again: watching" says "Watching · sending to $B_NAME" 60

lab_app_stop b
echo "late" >"$DOCS/late.txt"
chown "$LAB_APP_UID:$LAB_APP_UID" "$DOCS/late.txt"
rd click "Check now"
check "B's app stopped: waiting" says "Waiting — can't reach $B_NAME; will resume when it comes online" 90
shot backup-waiting
start_b
check "B back: watching" says "Watching · sending to $B_NAME" 120
check "the late file arrives" wait_for 60 test -f "$B_SHARES/Backups/$(hostname)/Documents/late.txt"

# The app run as root mounts with davfs2: a desktop of root's own beside the user's
# (its session bus and accessibility bus), the same application directory.
if [ -e /dev/fuse ] && command -v mount.davfs >/dev/null; then
  lab_stop_pid "$APP_PID"
  ROOT_HOME=$LAB_TMP/root-home
  ROOT_DESK=$LAB_TMP/root-desk
  mkdir -p "$ROOT_HOME" "$ROOT_DESK/run"
  chmod 700 "$ROOT_DESK/run"
  root_env() {
    echo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$ROOT_HOME" XDG_RUNTIME_DIR="$ROOT_DESK/run" \
      DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="unix:path=$ROOT_DESK/bus" \
      CORVANE_APP_DIR="$(lab_app_dir a)" CORVANE_COORD_URL="$LAB_COORD_URL" \
      CORVANE_COORD_CA="$LAB_COORD_CA" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb \
      LANGUAGE=en LANG=C.UTF-8
  }
  # shellcheck disable=SC2046
  rrd() { lab_in a $(root_env) /usr/bin/python3 "$ATSPI" "$@"; }
  # shellcheck disable=SC2046
  lab_spawn a "$LAB_TMP/a/root-dbus.out" $(root_env) dbus-daemon --session --nofork \
    --address="unix:path=$ROOT_DESK/bus"
  check "root's session bus" lab_wait 10 test -S "$ROOT_DESK/bus"
  # shellcheck disable=SC2046
  lab_spawn a "$LAB_TMP/a/root-atspi.out" $(root_env) /usr/libexec/at-spi-bus-launcher --launch-immediately
  # The app looks for the accessibility bus once it starts: on a loaded machine the
  # launcher may not have taken its name yet, so the app starts once it has.
  # shellcheck disable=SC2046
  root_a11y_bus() {
    lab_in a $(root_env) dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true
  }
  check "root's accessibility bus" lab_wait 30 root_a11y_bus
  # shellcheck disable=SC2046
  lab_spawn a "$LAB_TMP/a/root-corvane.out" $(root_env) "$CORVANE"
  APP_PID=$LAB_LAST_PID READER=rrd APP_ENV=root_env
  check "the root app's home page shows" says "My Cloud" 60
  rrd click "My Cloud"
  check "its card of B offers Connect" says "3 shared folders · Backups, Photos, owner@e2e.test" 60
  [ "$FAIL" -eq 0 ] || finish
  NAMES=$LAB_TMP/a/root-names
  watch_app "$NAMES"
  rrd click "Connect"
  check "Connect: the toast says the folder is connected as a drive" \
    said "$NAMES" "$B_NAME's shared folder is connected as a drive" 90
  check "and the card says \"Connected as a drive\"" says "Connected as a drive" 30
  shot cloud-drive-connected
  VOL=$ROOT_HOME/.corvane-drives/$(ov4 "$VB")
  mounted() { nsenter -t "$APP_PID" -m grep -qF " $VOL " /proc/self/mountinfo; }
  check "davfs2 holds the mount at ~/.corvane-drives/$(ov4 "$VB")" mounted
  read_through() {
    [ "$(nsenter -t "$APP_PID" -m sha256sum "$VOL/Photos/beach.jpg" 2>/dev/null | cut -d' ' -f1)" = \
      "$(sha256sum <"$B_SHARES/Photos/beach.jpg" | cut -d' ' -f1)" ]
  }
  check "a Photos file read through the mount (sha256)" within 60 read_through
  watch_app "$NAMES"
  rrd click "Disconnect"
  check "Disconnect: Disconnected $B_NAME" said "$NAMES" "Disconnected $B_NAME" 90
  names_unwatch
  check_not "the mount is gone" mounted
else
  echo "# davfs2 not tried: no FUSE or mount.davfs here"
fi

finish
