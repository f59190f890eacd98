#!/usr/bin/env bash
# Where rooms live, across two devices of one account with real daemons, the core
# library and coord_dev_server. A (the host) gets the guide threads once, claims the
# account's AI host, makes room folders under ~/corvane/<e-mail>, renames one once with
# its share folder, moves the unpinned rooms to a root on another file system (a copy,
# the old folder kept as ".bak-<secs>") and registers the room channel. B follows the
# account's AI host: bound as the account's pick, it moves along when the account's
# host changes.
set -uo pipefail

E2E_NAME=rooms_places
LAB_PREFIX=vqp$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b; do
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n 15
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 40
    echo "# core log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/dax_log.txt" 2>/dev/null | grep -v "^#   .*relay" | tail -n 25
  done
}
e2e_cleanup_extra() { umount "$LAB_TMP/a/tmpfs" 2>/dev/null; }

need_tools python3 curl setpriv
need_daemon
if [ ! -x "$LAB_HEADLESS" ] || [ ! -x "$LAB_COORD" ]; then
  notok "corvane_headless or coord_dev_server not built"; finish
fi

lab() { lab_up 94 && lab_default_routes && lab_coord_up 95; }
check "namespaces a, b, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
for s in a b; do check "daemon $s starts" lab_daemon_start "$s"; done

json() { lab_json "$@"; }
EMAIL=owner@e2e.test
OWNER=$(lab_coord_admin POST /dev/accounts "{\"email\":\"$EMAIL\"}")
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
A_DIR=$(lab_app_dir a); B_DIR=$(lab_app_dir b)
A_STORE=$A_DIR/chat/$ACCOUNT
ROOT=$LAB_TMP/a/home/corvane/$EMAIL

# A tmpfs for the new room root, mounted before A starts so that A sees it.
mkdir -p "$LAB_TMP/a/tmpfs"
mount -t tmpfs -o size=16m,mode=0777 tmpfs "$LAB_TMP/a/tmpfs"

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
start_a() {
  lab_app_input a
  lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" "$EMAIL" --connect
}
start_a
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)

# ---- guide threads
guides_file() { python3 - "$A_STORE/seeded_guides.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
sys.exit(0 if list(j) == ["seeded", "count", "at"] and j["seeded"] is True and j["count"] == 9
         and isinstance(j["at"], int) else 1)
PY
}
check "a fresh account gets seeded_guides.json {seeded, count 9, at}" wait_for 30 guides_file
guide_count() { find "$A_STORE/chat_threads" -name 'guide_*.json' | wc -l; }
check "and nine guide threads" test "$(guide_count)" = 9
lab_app_say a "delete guide_3_ai_chat"
check "one guide deleted" wait_for 10 test ! -f "$A_STORE/chat_threads/guide_3_ai_chat.json"
lab_app_stop a
mv "$LAB_TMP/a/headless.out" "$LAB_TMP/a/headless.out.1"
start_a
check "A comes back" wait_for 30 registered a
check "no seeding after a restart" test "$(guide_count)" = 8
lab_app_say a "reseed-guides"
check "reseed-guides answers 1" wait_for 10 grep -q '^reseed-guides 1$' "$LAB_TMP/a/headless.out"
check "the deleted guide is back" test -f "$A_STORE/chat_threads/guide_3_ai_chat.json"

# ---- the account's AI host
lab_app_say a "claim-host"
check "A claims the account's AI host" wait_for 10 grep -q '^claim-host ok$' "$LAB_TMP/a/headless.out"
ai_host() { lab_coord_admin GET "/v1/account/ai-host?account_id=$ACCOUNT" | python3 -c \
  'import json,sys; print(json.load(sys.stdin)["ai_host_vid"])'; }
check "the server names A" wait_for 15 test "$(ai_host)" = "$VA"
check "published through chat §15" grep -qF "chat §15 ai-host PUT -> 200 account=$ACCOUNT vid=$VA ok=true" "$A_DIR/vq_client.log"

lab_app_input b
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" "$EMAIL" --connect
check "B registers and its tunnel starts" wait_for 30 registered b
lab_app_say b "host $VA account"
b_config() { python3 - "$B_DIR/chat/$ACCOUNT/chat_config.json" "$1" "$2" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
sys.exit(0 if j.get("remoteHostVid") == int(sys.argv[2]) and j.get("hostPickedBy") == sys.argv[3] else 1)
PY
}
check "B follows A as the account's pick" wait_for 15 b_config "$VA" account
VC=$(json "$(lab_coord_admin POST /dev/devices "{\"account_id\":$ACCOUNT,\"device_name\":\"mac-c\",\"os_info\":\"macOS 14\"}")" virtual_id)
check "a third device of the account ($VC)" test -n "$VC"
lab_coord_admin POST /dev/ai-host "{\"account_id\":$ACCOUNT,\"vid\":$VC}" >/dev/null
check "/dev/ai-host names it the account's AI host" test "$(ai_host)" = "$VC"
check "B's tick logs the rebind" wait_for 30 grep -qF "chat §15 remote host := $VC (account)" "$B_DIR/vq_client.log"
check "chat_config.json names the new host, picked by the account" b_config "$VC" account

# ---- room folders
a_host() { lab_in a curl -sS -m 10 "$@"; }
A_HOST=http://127.0.0.1:9820
check "A serves its rooms" wait_for 30 a_host -f "$A_HOST/threads"
ROOM=$(json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"deviceName":"mac-a"}')" id)
folder_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("folder",""))' \
  "$A_STORE/chat_threads/$1.json"; }
TEMP=$(folder_of "$ROOM")
check "a room without a title gets $ROOT/new_room-xxxx ($TEMP)" \
  bash -c "[[ '$TEMP' =~ ^$ROOT/new_room-[0-9a-f]{4}\$ ]] && [ -d '$TEMP' ]"
check_not "its share registered without a failure" grep -qF "room folder share register failed" "$A_DIR/vq_client.log"
mkdir -p "$TEMP/$(basename "$TEMP")-share" && chown -R "$LAB_APP_UID:$LAB_APP_UID" "$TEMP"
lab_app_say a "rename $ROOM Q3: plan / review?"
check "renamed once to Q3_plan_review" wait_for 10 test -d "$ROOT/Q3_plan_review"
check "with its share folder" wait_for 5 test -d "$ROOT/Q3_plan_review/Q3_plan_review-share"
check "the temporary folder is gone" test ! -e "$TEMP"
lab_app_say a "rename $ROOM Quarterly"
sleep 1
check "a second rename leaves the folder" test "$(folder_of "$ROOM")" = "$ROOT/Q3_plan_review"

# A pinned room and another unpinned one; then the root moves onto the tmpfs.
OTHER=$(json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"title":"Notes","deviceName":"mac-a"}')" id)
PINNED=$(json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"title":"Pinned","deviceName":"mac-a"}')" id)
echo hello > "$ROOT/Notes/a.txt"; chown "$LAB_APP_UID:$LAB_APP_UID" "$ROOT/Notes/a.txt"
PIN_DIR=$LAB_TMP/a/home/pinned
lab_app_say a "pin $PINNED $PIN_DIR"
check "the pinned room points at its own folder" wait_for 10 test "$(folder_of "$PINNED")" = "$PIN_DIR"
NEW_ROOT=$LAB_TMP/a/tmpfs/rooms
lab_app_say a "room-root $NEW_ROOT"
check "room-root moves the unpinned rooms" wait_for 15 grep -q '^room-root moved=2 failed=0$' "$LAB_TMP/a/headless.out"
check "copied across file systems" test -f "$NEW_ROOT/Notes/a.txt"
check "the old folder is kept as .bak-<secs>" bash -c "ls -d '$ROOT'/Notes.bak-* >/dev/null 2>&1"
check "so did the other unpinned room" test "$(folder_of "$OTHER")" = "$NEW_ROOT/Notes"
check "the renamed room moved too" test "$(folder_of "$ROOM")" = "$NEW_ROOT/Q3_plan_review"
check "the pinned room stays" test "$(folder_of "$PINNED")" = "$PIN_DIR"
check "xiltalk_root.json holds the new root" python3 -c '
import json,sys; j=json.load(open(sys.argv[1])); sys.exit(0 if j=={"root":sys.argv[2],"v":2} else 1)' \
  "$A_DIR/xiltalk_root.json" "$NEW_ROOT"

# ---- the room channel
TALK_ROOT=$(cat "$A_DIR/vq_talk_root.txt" 2>/dev/null || echo "$A_STORE/room_talk/.talk")
CONFIG=$TALK_ROOT/config.toml
A6=$(python3 -c 'import sys; v=int(sys.argv[1]); print("fd2f:9c0a:71e4:0:%x:%x:%x:%x" % (0,0,(v>>16)&65535,v&65535))' "$VA")
lab_app_say a "talk-channel"
check "config.toml listens on [A ULA]:9101" wait_for 15 grep -qF "[$A6]:9101" "$CONFIG"
before=$(stat -c '%i %Y' "$CONFIG" 2>/dev/null)
sleep 1.1
lab_app_say a "talk-channel"
check "a second call answers 이미 맞음" wait_for 10 grep -qF "talk-channel talk 채널: 이미 맞음" "$LAB_TMP/a/headless.out"
check "and keeps the inode and mtime" test "$(stat -c '%i %Y' "$CONFIG")" = "$before"

finish
