#!/usr/bin/env bash
# B, the account's second device, follows the rooms on A. Each side runs our daemon and
# corvane_headless (unprivileged), coord_dev_server runs on a bridge both reach. B lists
# A's rooms, follows the open room through the long poll and the others through the
# list; with A's room host out of reach B fills the room from its replica and queues
# what its user sends, then delivers it once; a room made on B lives on A; what B's user
# read reaches A once. Every app core stopped on the way ends by itself, without a heap
# error or an abort.
set -uo pipefail

E2E_NAME=rooms_mirror
LAB_PREFIX=vqm$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b; do
    dump_log "$s" 10
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n 15
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 20
  done
}

need_tools python3 curl setpriv nft
need_daemon
if [ ! -x "$LAB_HEADLESS" ] || [ ! -x "$LAB_COORD" ]; then
  notok "corvane_headless or coord_dev_server not built"; finish
fi

# E2E_MALLOC_CHECK=1: the app cores run under the C library's heap checks (every free
# and realloc checked, an abort on the first fault).
MALLOC_DEBUG=/lib/x86_64-linux-gnu/libc_malloc_debug.so.0
if [ "${E2E_MALLOC_CHECK:-0}" = 1 ] && [ -f "$MALLOC_DEBUG" ]; then
  LAB_APP_ENV=("LD_PRELOAD=$MALLOC_DEBUG" GLIBC_TUNABLES=glibc.malloc.check=3)
fi

lab() { lab_up 96 && lab_default_routes && lab_coord_up 97; }
check "namespaces a, b, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
for s in a b; do check "daemon $s starts" lab_daemon_start "$s"; done

json() { lab_json "$@"; }
# Stops a side's app core with SIGTERM and checks that it ended by itself: exit status 0
# within 10 s, and nothing in its output of the C library's heap checks, an abort or an
# uncaught exception.
stops_clean() {  # side
  local pid status out=$LAB_TMP/$1/headless.out
  eval "pid=\${LAB_APP_PID_$1:-}"
  [ -n "$pid" ] || return 1
  lab_forget_pid "$pid"
  kill "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  if [ "$status" != 0 ] || grep -qE 'free\(\)|corrupted|double free|malloc\(\)|munmap_chunk|Aborted|terminate called|QFATAL|Segmentation' "$out"; then
    echo "# app core $1 ended with status $status:"
    grep -E 'free\(\)|corrupted|double free|malloc\(\)|munmap_chunk|Aborted|terminate called|QFATAL|Segmentation' "$out" | sed 's/^/#   /'
    return 1
  fi
}
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(json "$OWNER" account_id); USER_ID=$(json "$OWNER" user_id)

registered() { [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
  [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]; }
lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "A registers and its tunnel starts" wait_for 30 registered a
VA=$(lab_app_state a vid)
lab_app_input b
lab_app_start b --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
check "B registers and its tunnel starts" wait_for 30 registered b
VB=$(lab_app_state b vid)
B6=$(ov6 "$VB")
check "A serves its rooms" wait_for 30 grep -q '^chat serving=.*,127\.0\.0\.1 ' "$LAB_TMP/a/headless.out"
check "B's daemon has A as a peer, connected" wait_for 30 peer_is b "$VA" connected direct

# A's own user makes the rooms and writes in them, over A's loopback.
a_host() { lab_in a curl -sS -m 10 "$@"; }
A_HOST=http://127.0.0.1:9820
new_room() {
  json "$(a_host -X POST "$A_HOST/new" -H 'Content-Type: application/json' \
    --data-binary "{\"room\":true,\"title\":\"$1\",\"deviceName\":\"mac-a\"}")" id
}
post() {  # room, text, cid
  a_host -X POST "$A_HOST/message?id=$1" -H 'Content-Type: application/json' --data-binary \
    "{\"text\":\"$2\",\"client_msg_id\":\"$3\",\"sender\":\"friend@e2e.test\"}" >/dev/null
}
ONE=$(new_room "Room one"); TWO=$(new_room "Room two")
check "A has two rooms ($ONE, $TWO)" test -n "$ONE" -a -n "$TWO"

last_chat() { grep '^chat serving=' "$LAB_TMP/$1/headless.out" | tail -n 1; }
b_lists() { last_chat b | grep -q "threads=.*$1:"; }
b_field() { last_chat b | tr ' ' '\n' | sed -n "s/^$1=//p"; }
lab_app_say b "follow-host $VA"
b_is() { [ "$(b_field "$1")" = "$2" ]; }  # field, value
both_listed() { b_lists "$ONE" && b_lists "$TWO"; }
check "B lists A's rooms" wait_for 15 both_listed
check "B's host is reachable" wait_for 10 b_is host reachable

# The open room through the long poll, the other through the next list.
dump_has() {  # side, room, text
  lab_app_say "$1" "chat-dump $2"
  sleep 0.2
  grep '^chat-dump ' "$LAB_TMP/$1/headless.out" | tail -n 1 | grep -qF "$3"
}
lab_app_say b "select $ONE"
held() { lab_in a ss -Htn state established "( sport = :9820 and dst [$B6] )" | grep -q .; }
check "B's open room has its long poll held by A" wait_for 10 held
post "$ONE" "hello open room" e2e-open-1
shows() { last_chat b | grep -q "threads=.*$1:[0-9]*:[1-9]"; }  # B holds messages of room
check "a message on A shows in B's open room within 2 s" wait_for 2 shows "$ONE"
check "B's dump of the room holds it" wait_for 5 dump_has b "$ONE" "hello open room"
post "$TWO" "hello other room" e2e-other-1
# B holds no messages of that room, only its list entry's count.
counted() { last_chat b | grep -q "threads=.*$1:[0-9]*:0:[1-9]"; }
check "and in the list entry of another room at the next poll" wait_for 5 counted "$TWO"

# A's room host out of B's reach; B restarted fills the room from its replica.
cut_off() {
  lab_in a nft -f - <<EOF_NFT
table inet rooms_mirror_cut {
  chain in { type filter hook input priority 0; ip6 saddr $B6 tcp dport 9820 reject with tcp reset; }
}
EOF_NFT
}
check "A's room host refuses B" cut_off
B_REPLICA=$(lab_app_dir b)/chat/$ACCOUNT/replicas/$ONE.json
check "B keeps a replica of the open room" test -f "$B_REPLICA"
check "B stops cleanly (exit 0, no heap error or abort)" stops_clean b
mv "$LAB_TMP/b/headless.out" "$LAB_TMP/b/headless.out.1"
lab_app_start b --tick-ms 1000
check "B comes back registered" wait_for 30 registered b
check "B knows A is out of reach" wait_for 30 b_is host unreachable
lab_app_say b "select $ONE"
check "B fills the room from its replica (the log line)" wait_for 15 grep -qF \
  "§0e 8 방 $ONE — 호스트 불달, 사본으로 화면을 채움" "$(lab_app_dir b)/vq_client.log"
check "and shows its messages" wait_for 5 dump_has b "$ONE" "hello open room"
lab_app_say b "send offline hello"
OUTBOX=$(lab_app_dir b)/chat/$ACCOUNT/chat_outbox.json
check "the send shows pending" wait_for 10 b_is pending 1
check "with one entry in chat_outbox.json" wait_for 5 python3 -c '
import json,sys; o=json.load(open(sys.argv[1])); sys.exit(0 if len(o)==1 and o[0]["text"]=="offline hello" else 1)' "$OUTBOX"
CID=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["cid"])' "$OUTBOX" 2>/dev/null)

lab_in a nft delete table inet rooms_mirror_cut
A_FILE=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ONE.json
delivered() {
  [ "$(grep -o "\"cid\":\"$CID\"" "$A_FILE" | wc -l)" = 1 ] &&
    [ "$(b_field outbox)" = 0 ] && [ "$(b_field pending)" = 0 ]
}
check "back in reach: delivered once ($CID), B's outbox empty, nothing pending" wait_for 30 delivered
check "chat_outbox.json is empty" python3 -c '
import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))==[] else 1)' "$OUTBOX"

# A room made on B lives on A.
lab_app_say b "new-room Made on B"
made_on_a() {
  a_host "$A_HOST/threads" | python3 -c '
import json,sys
t=[x for x in json.load(sys.stdin)["threads"] if x.get("title")=="Made on B"]
sys.exit(0 if t and t[0].get("room") and t[0].get("hostVid")==int(sys.argv[1]) else 1)' "$VA"
}
check "B's new room is in A's store with A's hostVid" wait_for 15 made_on_a
MADE=$(a_host "$A_HOST/threads" | python3 -c '
import json,sys
print([x for x in json.load(sys.stdin)["threads"] if x.get("title")=="Made on B"][0]["id"])')
check "B lists it" wait_for 5 b_lists "$MADE"

# What B's user read reaches A once.
UNREAD=$(new_room "Unread room")
post "$UNREAD" "first" e2e-unread-1
post "$UNREAD" "second" e2e-unread-2
check "B lists the unread room" wait_for 10 b_lists "$UNREAD"
B_LOG=$(lab_app_dir b)/vq_client.log
reports() { grep -c "remoteCall POST /read?id=$UNREAD" "$B_LOG"; }
lab_app_say b "select $UNREAD"
one_report() { [ "$(reports)" = 1 ]; }
check "opening it sends one /read" wait_for 10 one_report
read_on_a() {
  python3 -c '
import json,sys
n=json.load(open(sys.argv[1]))[sys.argv[2]]["by"]["owner@e2e.test"]
sys.exit(0 if n >= 2 else 1)' "$(lab_app_dir a)/chat/$ACCOUNT/chat_read_state.json" "$UNREAD"
}
check "A's chat_read_state.json holds the count for owner@e2e.test" wait_for 10 read_on_a
lab_app_say b "select $ONE"
lab_app_say b "select $UNREAD"
sleep 3
check "reopening sends none" test "$(reports)" = 1

# A's user places B's bot in a room of A's: B learns through a room bind that it serves it.
BOTS=$(new_room "Bots")
bot_added() {
  a_host -X POST "$A_HOST/bot?id=$BOTS" -H 'Content-Type: application/json' \
    --data-binary "{\"vid\":$VB,\"ownerEmail\":\"owner@e2e.test\",\"deviceName\":\"mac-b\"}" |
    grep -qF '{"ok":true}'
}
check "A adds B's bot to a room" bot_added
check "A delivers the room bind to B" wait_for 20 grep -qF "roombind add room=$BOTS vid=$VB ok" \
  "$(lab_app_dir a)/vq_client.log"
check "B keeps the binding (its log line)" wait_for 20 grep -qF \
  "roombind: 방 $BOTS 바인딩 생성(호스트 $VA, §15-7)" "$(lab_app_dir b)/vq_client.log"
# B now follows that room through its binding: its own server passes a question about
# it on to A (marked relayed), and refuses one that already came through a relay.
b_serves() { grep -q '^chat serving=.*,127\.0\.0\.1 ' "$LAB_TMP/b/headless.out"; }
check "B's room host server listens" wait_for 20 b_serves
b_own() {  # path, curl options
  local path=$1
  shift
  lab_in b curl -sS -m 40 "$@" "http://127.0.0.1:9820/$path"
}
relayed_read() {
  b_own "thread?id=$BOTS" | grep -qF "\"id\":\"$BOTS\"" &&
    grep -qF "remoteCall GET /thread?id=$BOTS&relay=1 -> 200" "$(lab_app_dir b)/vq_client.log"
}
check "B's server answers the room from A, relayed" wait_for 20 relayed_read
relay_loop() {
  [ "$(b_own "roommeta?id=$BOTS&relay=1" -o "$LAB_TMP/b/loop.json" -w '%{http_code}')" = 409 ] &&
    grep -qF "게스트 방 릴레이 루프" "$LAB_TMP/b/loop.json"
}
check "B refuses a request that already came through a relay (409)" relay_loop
# B, a client of A, asks its host to remove someone who is no member.
lab_app_say b "remove-member $BOTS nobody@e2e.test"
check "A refuses to remove someone who is no member" wait_for 10 grep -qF \
  "remove-member refused $BOTS nobody@e2e.test" "$LAB_TMP/b/headless.out"

for s in b a; do check "$s stops cleanly (exit 0, no heap error or abort)" stops_clean "$s"; done
# Calls to a host that refuses them end once, as one error.
check_not "no call ended twice (Qt's \"Internal problem\" warning)" grep -qF \
  "QNetworkReplyImplPrivate::error: Internal problem" "$LAB_TMP/a/headless.out" "$LAB_TMP/b/headless.out" \
  "$LAB_TMP/b/headless.out.1"
finish
