#!/usr/bin/env bash
# The room host on A for the account's other device B, and a device C of another
# account that may only share folders with A. Each side runs our daemon and
# corvane_headless (unprivileged), coord_dev_server runs on a bridge all three reach. A
# serves its rooms on TCP 9820 of exactly its overlay IPv6 address and loopback; B makes
# a room over the overlay, lists it, reads it through the app's own host call, follows
# it with a long poll that a message wakes, and posts one message twice; C is refused;
# A restarted serves the same rooms from its files.
set -uo pipefail

E2E_NAME=rooms_host
LAB_PREFIX=vqr$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/rooms_lab.sh"
e2e_on_failure() { rooms_lab_dump 15 15 10; }

rooms_lab_start 94 95

json() { lab_json "$@"; }
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)
OTHER_ACC=$(lab_coord_admin POST /dev/accounts '{"email":"other@e2e.test"}')
OTHER=$(json "$OTHER_ACC" account_id); OTHER_USER=$(json "$OTHER_ACC" user_id)

lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)
lab_app_input b
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
lab_app_start c --tick-ms 1000 --sign-in "$OTHER" "$OTHER_USER" other@e2e.test --connect
check "B registers and its tunnel starts" wait_for 30 registered b
check "C registers and its tunnel starts" wait_for 30 registered c
VB=$(lab_app_state b vid); VC=$(lab_app_state c vid)
check "three virtual ids ($VA, $VB, $VC)" test -n "$VA" -a -n "$VB" -a -n "$VC"
A6=$(ov6 "$VA")
HOST="http://[$A6]:9820"

# A's room host: its own overlay IPv6 and loopback, nothing else.
listeners() { lab_in a ss -Htln 'sport = :9820' | awk '{print $4}' | sort | tr '\n' ' '; }
listens_exactly() { [ "$(listeners)" = "127.0.0.1:9820 [$A6]:9820 " ]; }
check "A listens on 9820 on exactly its ULA and 127.0.0.1" wait_for 30 listens_exactly
listens_exactly || echo "# A listens on: $(listeners)"
check "A's app core prints what it serves" wait_for 10 grep -q '^chat serving=.*,127\.0\.0\.1 ' "$LAB_TMP/a/headless.out"

check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct
b_curl() { lab_in b curl -sS -m 10 "$@"; }

# A room from B, over the overlay.
NEW=$(b_curl -X POST "$HOST/new" -H 'Content-Type: application/json' \
  --data-binary '{"room":true,"title":"E2E room","deviceName":"mac-b"}')
ROOM=$(json "$NEW" id 2>/dev/null)
check "B's POST /new makes a room ($ROOM)" test -n "$ROOM"
THREADS=$(b_curl "$HOST/threads?email=owner%40e2e.test")
check "GET /threads lists it with hostVid A" python3 -c '
import json,sys
t=[x for x in json.loads(sys.argv[1])["threads"] if x["id"]==sys.argv[2]]
sys.exit(0 if t and t[0].get("room") and t[0].get("hostVid")==int(sys.argv[3]) else 1)' \
  "$THREADS" "$ROOM" "$VA"
check "A's thread file holds the room" test -f "$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json"

lab_app_say b "host-call $VA GET /thread?id=$ROOM"
check "B's app reads the thread through its host call" wait_for 15 grep -qF \
  "host-call ok {\"id\":\"$ROOM\",\"title\":\"E2E room\"" "$LAB_TMP/b/headless.out"

# The long poll: held until a message comes.
SEQ=$(json "$(b_curl "$HOST/thread?id=$ROOM")" seq)
WATCH=$LAB_TMP/watch.out
lab_in b curl -sS -m 40 "$HOST/watch?id=$ROOM&since=$SEQ" >"$WATCH" 2>&1 &
WATCH_PID=$!
held() { [ "$(lab_in a ss -Htn state established "( sport = :9820 and dst [$(ov6 "$VB")] )" | wc -l)" -ge 1 ]; }
check "B's /watch is held by A" wait_for 10 held
check_not "and has no answer yet" test -s "$WATCH"
MSG='{"text":"hello from B","client_msg_id":"e2e-cid-1","sender":"owner@e2e.test"}'
POSTED=$(b_curl -X POST "$HOST/message?id=$ROOM" --data-binary "$MSG")
check "POST /message answers the thread with the message" grep -qF '"cid":"e2e-cid-1"' <<<"$POSTED"
check "the held /watch returns within 2 s of the message" wait_for 2 grep -qF 'hello from B' "$WATCH"
wait "$WATCH_PID" 2>/dev/null
b_curl -X POST "$HOST/message?id=$ROOM" --data-binary "$MSG" >/dev/null
check "the same /message twice leaves its cid once in A's thread file" test \
  "$(grep -o 'e2e-cid-1' "$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json" | wc -l)" = 1
check "A's loopback serves A's own user (root here)" sh -c \
  "ip netns exec $(lab_ns a) curl -s -m 5 http://127.0.0.1:9820/threads | grep -qF '$ROOM'"

# C, of another account, is A's peer through folder grants both ways (capability 1).
lab_coord_admin POST /dev/grants "{\"device_vid\":$VA,\"grantee_account\":$OTHER,\"capabilities\":1,\"origin\":\"share\"}" >/dev/null
lab_coord_admin POST /dev/grants "{\"device_vid\":$VC,\"grantee_account\":$ACCOUNT,\"capabilities\":1,\"origin\":\"share\"}" >/dev/null
check "C's daemon has A as a peer, connected" wait_for 40 peer_is c "$VA" connected direct
refused() { [ "$(lab_in c curl -s -m 5 -w ' %{http_code}' "$HOST/threads")" = "not authorized to use AI on this host 403" ]; }
check "C gets 403 \"not authorized to use AI on this host\"" wait_for 20 refused

# A restarted: the same rooms from its files.
lab_app_stop a
lab_app_start a --tick-ms 1000
check "A comes back registered" wait_for 30 registered a
check "A serves again" wait_for 30 sh -c "ip netns exec $(lab_ns b) curl -s -m 3 '$HOST/threads' | grep -qF '$ROOM'"
check "the room still holds B's message" sh -c \
  "ip netns exec $(lab_ns b) curl -s -m 5 '$HOST/thread?id=$ROOM' | grep -qF 'hello from B'"

finish
