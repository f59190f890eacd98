#!/usr/bin/env bash
# Files in rooms. A holds two rooms (fixture files: "Files" with a folder, "Refs"
# without), B is the account's second device and follows A, C is a device of another
# account that is a member of both rooms (its account granted A with capabilities 17).
# Each side runs our daemon and corvane_headless (unprivileged); coord_dev_server runs on
# a bridge all three reach. B sends a large file into "Files" (progress, no gate, the
# file in the room's share folder), cancels a second upload halfway over a slowed link,
# and fetches the landed file twice at once; C's large upload waits for A's user, who
# allows one and refuses the next; C's curl without a token is refused; C's posted host
# path is dropped; A's user sends a file of its share "Allowed" into "Refs", which C
# fetches from A's WebDAV server while other files of the share stay closed, until A's
# user deletes the room.
set -uo pipefail

E2E_NAME=room_files
LAB_PREFIX=vqf$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b c; do
    dump_log "$s" 10
    echo "# app core $s:"; grep -v '^transfer ' "$LAB_TMP/$s/headless.out" 2>/dev/null | sed 's/^/#   /' | tail -n 15
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 15
  done
}
e2e_cleanup_extra() { lab_in b tc qdisc del dev "${LAB_PREFIX}vb" root 2>/dev/null; }

need_tools python3 curl setpriv nft tc sha256sum
need_daemon
if [ ! -x "$LAB_HEADLESS" ] || [ ! -x "$LAB_COORD" ]; then
  notok "corvane_headless or coord_dev_server not built"; finish
fi

lab() { lab_up 92 && lab_default_routes && lab_coord_up 93 && lab_coord_add_c; }
check "namespaces a, b, c, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
for s in a b c; do check "daemon $s starts" lab_daemon_start "$s"; done

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
GUEST=$(lab_coord_admin POST /dev/accounts '{"email":"guest@e2e.test"}')
OTHER=$(json "$GUEST" account_id); OTHER_USER=$(json "$GUEST" user_id)

# A's rooms as files, written before A starts.
FILES_ROOM=1700000000000_f11e
REFS_ROOM=1700000000001_4ef5
A_HOME=$LAB_TMP/a/home
FOLDER=$A_HOME/rooms/Files
ALLOWED=$A_HOME/Allowed
mkdir -p "$(lab_app_dir a)/chat/$ACCOUNT/chat_threads" "$FOLDER" "$ALLOWED/sub"
room_file() {  # id, title, folder or ""
  python3 - "$1" "$2" "$3" "$OTHER" >"$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$1.json" <<'PY'
import json, sys
rid, title, folder, other = sys.argv[1:5]
t = {"id": rid, "title": title, "updatedAt": 1700000000, "messages": [], "room": True,
     "members": ["guest@e2e.test"], "memberAccounts": {"guest@e2e.test": int(other)}}
if folder:
    t["folder"] = folder
print(json.dumps(t))
PY
}
room_file "$FILES_ROOM" Files "$FOLDER"
room_file "$REFS_ROOM" Refs ""
echo "shared by A" >"$ALLOWED/sub/doc.txt"
echo "not referenced" >"$ALLOWED/other.txt"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/a"

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
for s in a b c; do lab_app_input "$s"; done
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect \
  --share "$ALLOWED"
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid); A6=$(ov6 "$VA")
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "B registers and its tunnel starts" wait_for 30 registered b
VB=$(lab_app_state b vid); B6=$(ov6 "$VB")
lab_app_start c --tick-ms 1000 --sign-in "$OTHER" "$OTHER_USER" guest@e2e.test --connect
check "C registers and its tunnel starts" wait_for 30 registered c
VC=$(lab_app_state c vid)
# A's grant to C's account; the second names the source address A's entry of C carries,
# which is how the device list ties C's vid to the grant.
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$OTHER,\"capabilities\":17,\"origin\":\"share\"}" >/dev/null
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$OTHER,\"capabilities\":17,\"origin\":\"share\",\"room_id\":\"$FILES_ROOM\",\"grantee_ipv4\":\"$(ov4 "$VA")\"}" >/dev/null
lab_coord_admin POST /dev/grants "{\"device_vid\":$VC,\"grantee_account\":$ACCOUNT,\"capabilities\":1,\"origin\":\"share\"}" >/dev/null
check "A serves its rooms" wait_for 30 grep -q '^chat serving=.*,127\.0\.0\.1 ' "$LAB_TMP/a/headless.out"
check "B has A as a peer" wait_for 30 peer_is b "$VA" connected direct
check "C has A as a peer" wait_for 40 peer_is c "$VA" connected direct
HOST="http://[$A6]:9820"
c_meta() { lab_in c curl -s -m 5 -o /dev/null -w '%{http_code}' "$HOST/roommeta?id=$FILES_ROOM&email=guest%40e2e.test"; }
c_member() { [ "$(c_meta)" = 200 ]; }
check "C reaches the room it is a member of" wait_for 40 c_member

A_LOG=$(lab_app_dir a)/vq_client.log
out() { echo "$LAB_TMP/$1/headless.out"; }
DAY=$(date +%y%m%d)
ATTACH=$FOLDER/Files-share/첨부
big() { head -c "$2" /dev/urandom >"$1"; chmod 644 "$1"; }  # path, bytes
sum() { sha256sum "$1" | cut -d' ' -f1; }

# ---- B, the account's own device: no gate, progress, the file in the room.
lab_app_say b "follow-host $VA"
b_lists() { grep '^chat serving=' "$(out b)" | tail -n 1 | grep -q "threads=.*$FILES_ROOM:"; }
check "B lists A's rooms" wait_for 20 b_lists
B_FILE=$LAB_TMP/b/home/big.bin
big "$B_FILE" $((200 * 1024 * 1024))
START=$(date +%s.%N)
lab_app_say b "send $FILES_ROOM two hundred --attach $B_FILE"
landed_b() { grep -qF "§6bz-73 /upload landed 209715200B -> $ATTACH/${DAY}_big.bin (room $FILES_ROOM)" "$A_LOG"; }
check "A logs \"§6bz-73 /upload landed 209715200B -> …/Files-share/첨부/${DAY}_big.bin\"" wait_for 120 landed_b
END=$(date +%s.%N)
check "the file is whole on A (equal sha256)" test "$(sum "$ATTACH/${DAY}_big.bin")" = "$(sum "$B_FILE")"
LINES=$(grep -c '^transfer .* running ' "$(out b)")
RATE_OK=$(python3 -c "import sys; print(1 if $LINES >= 1 and $LINES <= 6*($END-$START)+6 else 0)")
check "B printed progress ($LINES lines in $(python3 -c "print(round($END-$START,1))") s, at most ~5/s)" test "$RATE_OK" = 1
check_not "no approval was asked for B" grep -q '^gate asked' "$(out a)"
sent_msg() { lab_in a curl -s -m 5 "http://127.0.0.1:9820/thread?id=$FILES_ROOM" | grep -qF "${DAY}_big.bin"; }
check "the message lists the landed path" wait_for 15 sent_msg

# ---- B cancels a second upload halfway over a slowed link.
lab_in b tc qdisc add dev "${LAB_PREFIX}vb" root tbf rate 40mbit burst 64kb latency 400ms
B_SLOW=$LAB_TMP/b/home/slow.bin
big "$B_SLOW" $((60 * 1024 * 1024))
SKIP=$(wc -l <"$(out b)")
lab_app_say b "send $FILES_ROOM slow one --attach $B_SLOW"
TID=""
halfway() {
  TID=$(tail -n +"$((SKIP + 1))" "$(out b)" | grep '^transfer ' | awk '$3=="running"{split($4,a,"/"); if (a[2]>0 && a[1]*2>=a[2]) print $2}' | tail -n 1)
  [ -n "$TID" ]
}
check "B's second upload reaches half way" wait_for 60 halfway
lab_app_say b "cancel $TID"
gone() { grep -q "^transfer $TID ended" "$(out b)"; }
check "no transfer is left on B" wait_for 10 gone
check "B logs \"§6bd.16 upload cancelled by sender: slow.bin\"" wait_for 5 grep -qF \
  "§6bd.16 upload cancelled by sender: slow.bin" "$(lab_app_dir b)/vq_client.log"
no_partial() { ! compgen -G "$ATTACH/*slow*" >/dev/null; }
check "no partial file on A" wait_for 15 no_partial
slow_posted() { lab_in a curl -s -m 5 "http://127.0.0.1:9820/thread?id=$FILES_ROOM" | grep -qF 'slow one'; }
check_not "and no message for it" slow_posted
lab_in b tc qdisc del dev "${LAB_PREFIX}vb" root

# ---- B fetches the landed file twice at once.
LANDED=$ATTACH/${DAY}_big.bin
# Requests from B that begin "GET /fil", counted on A (behind the tunnel, in clear).
lab_in a nft -f - <<EOF_NFT
table inet room_files_count {
  chain in { type filter hook input priority 0; ip6 saddr $B6 tcp dport 9820 @ih,0,64 0x474554202f66696c counter; }
}
EOF_NFT
lab_app_say b "fetch $FILES_ROOM $LANDED"
lab_app_say b "fetch $FILES_ROOM $LANDED"
fetched() { [ "$(grep -c "^fetch ok " "$(out b)")" -ge 2 ]; }
check "both fetches end" wait_for 60 fetched
GETS=$(lab_in a nft list table inet room_files_count | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
check "one GET /file reached A for both ($GETS)" test "$GETS" = 1
lab_in a nft delete table inet room_files_count
PATHS=$(grep '^fetch ok ' "$(out b)" | awk '{print $3}' | sort -u)
check "one cache file for both" test "$(echo "$PATHS" | wc -l)" = 1
check "equal sha256" test "$(sum "$PATHS")" = "$(sum "$B_FILE")"
lab_app_say b "fetch $FILES_ROOM $ATTACH/missing.bin"
check "a missing file fails with \"첨부 내려받기 실패 404\"" wait_for 15 grep -qF \
  "attachment fetch failed ($ATTACH/missing.bin): 첨부 내려받기 실패 404" "$(lab_app_dir b)/vq_client.log"
check_not "and leaves no .part" compgen -G "$(dirname "$PATHS")/*.part"

# ---- C, of another account: the gate asks A's user.
C_FILE=$LAB_TMP/c/home/guest.bin
big "$C_FILE" $((150 * 1024 * 1024))
lab_app_say c "upload $VA $FILES_ROOM $C_FILE"
asked() { grep -q "^gate asked .* vid=$VC name=guest.bin size=157286400 reasons=100MB 초과" "$(out a)"; }
check "A prints C's request (vid, name, size, reasons)" wait_for 30 asked
check "A logs \"§6bd.14 approval asked: …(100MB 초과…)\"" grep -qF \
  "§6bd.14 approval asked: \"guest.bin\" 157286400B from vid $VC (100MB 초과" "$A_LOG"
waiting() { grep -q '^transfer .* waitingApproval ' "$(out c)"; }
check "C shows waitingApproval" wait_for 10 waiting
GID=$(grep "^gate asked" "$(out a)" | tail -n 1 | awk '{print $3}')
lab_app_say a "gate allow $GID"
c_landed() { grep -q "^upload ok $ATTACH/${DAY}_guest.bin" "$(out c)"; }
check "after \"gate allow\" C's file lands" wait_for 120 c_landed
check "whole (equal sha256)" test "$(sum "$ATTACH/${DAY}_guest.bin")" = "$(sum "$C_FILE")"
lab_app_say c "upload $VA $FILES_ROOM $C_FILE"
asked_twice() { [ "$(grep -c '^gate asked' "$(out a)")" -ge 2 ]; }
check "a second upload is asked for" wait_for 30 asked_twice
GID=$(grep "^gate asked" "$(out a)" | tail -n 1 | awk '{print $3}')
lab_app_say a "gate refuse $GID"
check "after \"gate refuse\" it fails with \"…방장이 업로드를 거절하였습니다.\"" wait_for 30 \
  grep -q '^upload failed: .*방장이 업로드를 거절하였습니다\.$' "$(out c)"
NOTOKEN=$(lab_in c curl -s -m 60 -o /dev/null -w '%{http_code}' -X POST \
  --data-binary @"$C_FILE" "$HOST/upload?name=curl.bin&id=$FILES_ROOM")
check "C's curl without a token gets 413 ($NOTOKEN)" test "$NOTOKEN" = 413

# ---- C posts a host path: dropped, and not served.
POSTED=$(lab_in c curl -s -m 10 -X POST "$HOST/message?id=$FILES_ROOM" \
  --data-binary '{"text":"look","attachments":["/etc/passwd"]}')
check "\"/etc/passwd\" is dropped with \"⚠️ 첨부가 호스트에 저장되지 않았습니다: passwd …\"" \
  grep -qF '⚠️ 첨부가 호스트에 저장되지 않았습니다: passwd — ' <<<"$POSTED"
FILE_CODE=$(lab_in c curl -s -m 10 -o /dev/null -w '%{http_code}' "$HOST/file?path=%2Fetc%2Fpasswd&id=$FILES_ROOM")
check "GET /file of it: 404" test "$FILE_CODE" = 404
PROP=$(lab_in c curl -s -m 10 -X PROPFIND -H 'Depth: 1' "http://[$A6]:9800/")
check "PROPFIND on 9800 lists the room's share" grep -qF 'Files-share' <<<"$PROP"

# ---- A's user sends a file of its share "Allowed" into "Refs", a room without a folder.
lab_app_say a "send $REFS_ROOM see this --attach $ALLOWED/sub/doc.txt"
REF="xilshare://$VA/Allowed/sub/doc.txt"
ref_sent() { lab_in a curl -s -m 5 "http://127.0.0.1:9820/thread?id=$REFS_ROOM" | grep -qF "$REF"; }
check "the message holds \"$REF\"" wait_for 15 ref_sent
ACL=$(lab_app_dir a)/folder_acl.json
granted() { python3 - "$ACL" "$OTHER" <<'PY'
import json, sys
files = json.load(open(sys.argv[1])).get("files", {})
sys.exit(0 if "Allowed/sub/doc.txt" in files.get(sys.argv[2], []) else 1)
PY
}
check "folder_acl.json grants C's account \"Allowed/sub/doc.txt\"" wait_for 10 granted
lab_app_say c "fetch $REFS_ROOM $REF"
c_fetched() { grep -q "^fetch ok " "$(out c)"; }
check "C fetches it from A's 9800 at a next tick" wait_for 40 c_fetched
CREF=$(grep '^fetch ok ' "$(out c)" | tail -n 1 | awk '{print $3}')
check "equal sha256" test "$(sum "$CREF")" = "$(sum "$ALLOWED/sub/doc.txt")"
OTHER_CODE=$(lab_in c curl -s -m 10 -o /dev/null -w '%{http_code}' "http://[$A6]:9800/Allowed/other.txt")
check "another file of \"Allowed\" is refused ($OTHER_CODE)" test "$OTHER_CODE" = 403
for bad in "xilshare://$VA/Allowed/..%2Fother.txt" "xilshare://$VA/Allowed/sub/../../x"; do
  lab_app_say c "fetch $REFS_ROOM $bad"
done
bad_failed() { [ "$(grep -c '^fetch failed xilshare' "$(out c)")" -ge 2 ]; }
check "\"..%2F\" and \"a/../../x\" references fetch nothing" wait_for 15 bad_failed

# ---- A's user deletes "Refs": the file it referenced closes to C again.
DOC_URL="http://[$A6]:9800/Allowed/sub/doc.txt"
doc_code() { lab_in c curl -s -m 10 -o /dev/null -w '%{http_code}' "$DOC_URL"; }
check "C's curl of the referenced file: 200" test "$(doc_code)" = 200
lab_app_say a "delete $REFS_ROOM"
revoked() { ! granted; }
check "after A deletes the room, folder_acl.json no longer grants it" wait_for 15 revoked
refused() { [ "$(doc_code)" = 403 ]; }
check "and C's same fetch is refused (403)" wait_for 15 refused

finish
