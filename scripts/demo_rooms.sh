# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_* names are set by mesh_lab.sh through eval
# Part of the demo (sourced by demo.sh once A and B share the account's mesh): A serves
# the account's rooms on TCP 9820; B makes a room over the overlay, lists the rooms and
# follows the room with a long poll that a message wakes; B's app core follows A as its
# mirror and a message it sends while A is out of reach is kept and delivered once; then
# a device C of the other account, a peer of A only for folder sharing, is refused.
demo_rooms() {  # vid of A, account, the other account and its user id
  local va=$1 account=$2 other=$3 other_user=$4 a6 host new room seq t0 t1 vc
  a6=$(ov6 "$va")
  host="http://[$a6]:9820"
  say "rooms: A's room host listens on TCP 9820 of its overlay IPv6 and loopback only"
  lab_in a ss -Htln 'sport = :9820' | awk '{print "   A> listening on " $4}'
  grep '^chat serving=' "$LAB_TMP/a/headless.out" | tail -n 1 | sed 's/^/   A> /'

  echo "B> POST $host/new {\"room\":true,\"title\":\"Demo room\"}"
  new=$(lab_in b curl -sS -m 10 -X POST "$host/new" --data-binary '{"room":true,"title":"Demo room","deviceName":"mac-b"}')
  echo "   $new"
  room=$(field "$new" id) || die "no room from A"
  echo "B> GET $host/threads"
  lab_in b curl -sS -m 10 "$host/threads?email=demo%40corvane.test" | python3 -c 'import json,sys
j=json.load(sys.stdin)
print("   engine %s, %d thread(s)" % (j["engine"], len(j["threads"])))
for t in j["threads"]:
    print("   %s  %-12s room=%s hostVid=%s msgs=%s read=%s" % (t["id"], t["title"], t.get("room", False), t.get("hostVid"), t["msgs"], t["read"]))'

  seq=$(field "$(lab_in b curl -sS -m 10 "$host/thread?id=$room")" seq)
  echo "B> GET $host/watch?id=$room&since=$seq   (held until the room changes, 25 s at most)"
  lab_in b curl -sS -m 40 "$host/watch?id=$room&since=$seq" >"$LAB_TMP/demo_watch.out" &
  local watch_pid=$!
  lab_wait 10 sh -c "[ \$(ip netns exec $(lab_ns a) ss -Htn state established '( sport = :9820 )' | wc -l) -ge 1 ]" ||
    die "the long poll is not held"
  echo "   held: $(lab_in a ss -Htn state established '( sport = :9820 )' | awk '{print $3 " <- " $4}')"
  echo "B> POST $host/message?id=$room {\"text\":\"Hello from B\"}"
  t0=$(date +%s%N)
  lab_in b curl -sS -m 10 -X POST "$host/message?id=$room" \
    --data-binary '{"text":"Hello from B","client_msg_id":"demo-1","sender":"demo@corvane.test"}' >/dev/null
  lab_wait 10 grep -qF 'Hello from B' "$LAB_TMP/demo_watch.out" || die "the long poll did not wake"
  t1=$(date +%s%N)
  wait "$watch_pid" 2>/dev/null
  python3 -c 'import json,sys
j=json.load(open(sys.argv[1]))
m=j["messages"][-1]
print("   the long poll woke %s ms after the message: seq %s, last message %s from %s" % (sys.argv[2], j["seq"], json.dumps(m["text"]), m.get("sender")))' \
    "$LAB_TMP/demo_watch.out" "$(( (t1 - t0) / 1000000 ))"
  echo "   A's file: $(lab_app_dir a)/chat/$account/chat_threads/$room.json ($(wc -c <"$(lab_app_dir a)/chat/$account/chat_threads/$room.json") bytes)"

  demo_mirror "$va" "$account" "$room"

  say "device C of account $other: a peer of A for folder sharing only (capability 1 both ways)"
  lab_coord_add_c || die "side c"
  lab_daemon_start c || die "daemon C"
  lab_app_input c
  lab_app_start c --tick-ms 2000 --sign-in "$other" "$other_user" guest@corvane.test --connect
  lab_wait 30 ready c || die "C did not register"
  vc=$(lab_app_state c vid)
  lab_coord_admin POST /dev/grants "{\"device_vid\":$va,\"grantee_account\":$other,\"capabilities\":1,\"origin\":\"share\"}" >/dev/null
  lab_coord_admin POST /dev/grants "{\"device_vid\":$vc,\"grantee_account\":$account,\"capabilities\":1,\"origin\":\"share\"}" >/dev/null
  lab_wait 40 connected c "$va" || die "C and A did not connect"
  echo "   C (vid $vc, $(ov6 "$vc")) and A are peers"
  echo "C> GET $host/threads"
  refused() { [ "$(lab_in c curl -s -m 5 -o /dev/null -w '%{http_code}' "$host/threads")" = 403 ]; }
  lab_wait 20 refused || die "C was not refused"
  echo "   HTTP $(lab_in c curl -s -m 5 -w '%{http_code}: ' -o "$LAB_TMP/c_refused" "$host/threads")$(cat "$LAB_TMP/c_refused")"
}

# B's app core follows A: it lists A's rooms, fills the open one through the long poll,
# keeps what its user sends while A's room host cannot be reached in its outbox and
# delivers it once A is back.
demo_mirror() {  # vid of A, account, a room of A
  local va=$1 account=$2 room=$3 b6 outbox a_file cid
  b6=$(ov6 "$(lab_app_state b vid)")
  outbox=$(lab_app_dir b)/chat/$account/chat_outbox.json
  a_file=$(lab_app_dir a)/chat/$account/chat_threads/$room.json
  b_chat() { grep '^chat serving=' "$LAB_TMP/b/headless.out" | tail -n 1; }
  b_field() { b_chat | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  b_is() { [ "$(b_field "$1")" = "$2" ]; }
  say "B follows A as its mirror: the rooms' list every 2 s, the open room through the long poll"
  lab_app_say b "follow-host $va"
  lab_wait 20 sh -c "grep '^chat serving=' '$LAB_TMP/b/headless.out' | tail -n 1 | grep -q 'threads=.*$room:'" ||
    die "B does not list A's rooms"
  lab_app_say b "select $room"
  lab_wait 10 b_is host reachable || die "B does not reach A's room host"
  echo "   B> $(b_chat)"

  say "A's room host out of B's reach (TCP 9820 refused): B's send waits in its outbox"
  lab_in a nft -f - <<EOF_NFT
table inet demo_mirror_cut {
  chain in { type filter hook input priority 0; ip6 saddr $b6 tcp dport 9820 reject with tcp reset; }
}
EOF_NFT
  lab_wait 20 b_is host unreachable || die "B did not notice A is out of reach"
  lab_app_say b "send Sent while A was away"
  lab_wait 10 b_is pending 1 || die "B's send is not pending"
  echo "   B> $(b_chat)"
  echo "   B's chat_outbox.json: $(cat "$outbox")"
  cid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["cid"])' "$outbox")

  say "A back in reach: the message is delivered once"
  lab_in a nft delete table inet demo_mirror_cut
  delivered() {
    [ "$(grep -o "\"cid\":\"$cid\"" "$a_file" | wc -l)" = 1 ] && b_is outbox 0 && b_is pending 0
  }
  lab_wait 30 delivered || die "the message was not delivered once"
  echo "   B> $(b_chat)"
  echo "   A's $room.json holds cid $cid $(grep -o "\"cid\":\"$cid\"" "$a_file" | wc -l) time(s); B's chat_outbox.json: $(cat "$outbox")"
}
