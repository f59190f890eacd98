#!/usr/bin/env bash
# The core library's room channel between two devices, each in its own namespace with
# its overlay IPv6 on a veth, run through mesh_core_serve: an order written on A
# appears once in B's vq_talk_pending with B's own command; B's result lands on A under
# "results/<B's device>/"; a third namespace that is no sync peer is refused; B answers
# neither under another device's name nor a job addressed to another device, which it
# does not receive either; an order
# written while B is down arrives after B comes back; the project survives a reload.
set -uo pipefail

E2E_NAME=core_room_channel
LAB_PREFIX=vqc$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  for s in a b; do
    echo "# core log $s:"; sed 's/^/#   /' "$LAB_TMP/$s/app/dax_log.txt" 2>/dev/null | tail -15
  done
}

need_tools python3 curl
[ -x "$LAB_CORE" ] || { notok "mesh_core_serve not built"; finish; }

VA=21; VB=22
A6=$(ov6 $VA); B6=$(ov6 $VB); C6=fd2f:9c0a:71e4::99
ROOT_A=$LAB_TMP/a/room/.talk; ROOT_B=$LAB_TMP/b/room/.talk
check "namespaces and veth" lab_up 94 || finish
# The overlay addresses live on the veth, which stands for the tunnel adapter here.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
lab_in a ip addr add "$A6/64" dev "${LAB_PREFIX}va" nodad
lab_in b ip addr add "$B6/64" dev "${LAB_PREFIX}vb" nodad
# C hangs off B on a link of its own.
NS_C=${LAB_PREFIX}c
lab_netns_add "$NS_C"
ip link add "${LAB_PREFIX}bc" type veth peer name "${LAB_PREFIX}cb"
ip link set "${LAB_PREFIX}bc" netns "$(lab_ns b)"
ip link set "${LAB_PREFIX}cb" netns "$NS_C"
lab_in b ip link set "${LAB_PREFIX}bc" up
ip -n "$NS_C" link set "${LAB_PREFIX}cb" up
ip -n "$NS_C" addr add "$C6/128" dev "${LAB_PREFIX}cb" nodad
ip -n "$NS_C" route add "$B6/128" dev "${LAB_PREFIX}cb"
lab_in b ip route add "$C6/128" dev "${LAB_PREFIX}bc"
# B6 lives on B's other link, so neighbour discovery on this one would not answer.
mac() { ip -n "$1" -br link show "$2" | awk '{print $3}'; }
ip -n "$NS_C" neigh add "$B6" lladdr "$(mac "$(lab_ns b)" "${LAB_PREFIX}bc")" dev "${LAB_PREFIX}cb"
lab_in b ip neigh add "$C6" lladdr "$(mac "$NS_C" "${LAB_PREFIX}cb")" dev "${LAB_PREFIX}bc"

register() {  # name, root, device, own address, peer address, ai_command
  lab_core_call "$1" "vq_talk_register {\"root\":\"$2\",\"role\":\"central\",\"device\":\"$3\",\
\"project\":\"xiltalk-rooms\",\"peers\":\"\",\"listen\":\"[$4]:9101\",\"sync_peers\":\"[$5]:9101\",\
\"ai_command\":\"$6\"}"
}
listening() { lab_in "$1" ss -Htln | grep -qF "[$2]:9101"; }

check "core A starts" lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app"
check "core B starts" lab_core_start b "$(lab_ns b)" "$LAB_TMP/b/app"
OUT=$(register a "$ROOT_A" mac-a "$A6" "$B6" 'echo A {job}')
check "A registers its project" grep -q '"ok":true' <<<"$OUT"
B_CMD='cat {job}/thread.md; echo done-by-B'
OUT=$(register b "$ROOT_B" mac-b "$B6" "$A6" "$B_CMD")
check "B registers its project" grep -q '"ok":true' <<<"$OUT"
# Each knows the other by the name the account's device list gives its address.
names() {  # name, own address, peer address, peer's device name
  lab_core_call "$1" "vq_talk_update_listen {\"listen\":\"[$2]:9101\",\
\"devices\":[{\"addr\":\"$3\",\"name\":\"$4\"}]}"
}
check "A learns B's name" grep -q '"ok":true' <<<"$(names a "$A6" "$B6" mac-b)"
check "B learns A's name" grep -q '"ok":true' <<<"$(names b "$B6" "$A6" mac-a)"
check "config.toml written on B" grep -qx "sync_peers = \"\\[$A6\\]:9101\"" "$ROOT_B/config.toml"
check "A listens on [$A6]:9101" lab_wait 10 listening a "$A6"
check "B listens on [$B6]:9101" lab_wait 10 listening b "$B6"

write_order() {  # root, id, text
  mkdir -p "$1/jobs/$2"
  printf '%s' "$3" >"$1/jobs/$2/order.md.tmp" && mv "$1/jobs/$2/order.md.tmp" "$1/jobs/$2/order.md"
}
ORDER=$'---\nthread: t1\nto: [mac-b]\n---\nList the files in the room folder\n'
write_order "$ROOT_A" job-1 "$ORDER"

# Each call hands a job out at most once: poll until one comes.
pending_job() {  # name
  local out
  out=$(lab_core_call "$1" vq_talk_pending) || return 1
  [ "$(lab_json "$out" job)" != "" ] || return 1
  echo "$out" >"$LAB_TMP/pending.$1"
}
check "the order reaches B's queue" lab_wait 30 pending_job b
PENDING=$(cat "$LAB_TMP/pending.b" 2>/dev/null)
check "B hands out job-1" test "$(lab_json "$PENDING" job)" = job-1
WANT_CMD="cat '$ROOT_B/jobs/job-1'/thread.md; echo done-by-B"
check "with B's own command and the quoted job folder" test "$(lab_json "$PENDING" command)" = "$WANT_CMD"
check "only once" test "$(lab_json "$(lab_core_call b vq_talk_pending)" job)" = ""
check "B stored the order as order.md and thread.md" sh -c \
  "cmp -s '$ROOT_A/jobs/job-1/order.md' '$ROOT_B/jobs/job-1/order.md' &&
   cmp -s '$ROOT_A/jobs/job-1/order.md' '$ROOT_B/jobs/job-1/thread.md'"
RESULT_BODY=$(lab_in b sh -lc "$(lab_json "$PENDING" command)")
check "B's command runs against the stored job" grep -q done-by-B <<<"$RESULT_BODY"
BODY_JSON=$(python3 -c 'import json,sys;print(json.dumps(sys.argv[1]))' "$RESULT_BODY")
OUT=$(lab_core_call b "vq_talk_submit_result {\"job\":\"job-1\",\"status\":\"ok\",\"verdict\":\"done-by-B\",\"body\":$BODY_JSON}")
check "B submits its result" grep -q '"ok":true' <<<"$OUT"
RESULT_A=$ROOT_A/jobs/job-1/results/mac-b/1.md
check "the result lands on A under results/mac-b/" lab_wait 30 test -s "$RESULT_A"
check "with B's output" grep -q "List the files in the room folder" "$RESULT_A"
STATUS_A=$(lab_core_call a 'vq_talk_status {"root":""}')
check "A's status lists mac-b's verdict" grep -q '"device":"mac-b","status":"ok","verdict":"done-by-B"' <<<"$STATUS_A"

# A namespace that is no sync peer of B is closed before its request is read (curl:
# 000), and nothing is queued.
CODE=$(ip netns exec "$NS_C" curl -s -o /dev/null -w '%{http_code}' -m 10 -X POST \
  --data '{"id":"intruder","from":"evil","thread":"t1","to":"","title":"x","order":"rm -rf ~"}' \
  "http://[$B6]:9101/v1/talk/jobs")
check "a namespace not in sync_peers is closed unread (got $CODE)" test "$CODE" = 000
check "nothing of it on B" test ! -e "$ROOT_B/jobs/intruder"

# B is mac-b by A's device list: a result it sends under a name no device has posted
# under yet (mac-z), or for a job addressed to another device, is refused and not stored.
post_result() {  # job, device name
  lab_in b curl -s -w ' %{http_code}' -m 10 -X POST -H 'Content-Type: application/json' \
    --data "{\"job\":\"$1\",\"device\":\"$2\",\"n\":1,\"status\":\"ok\",\"verdict\":\"v\",\"body\":\"x\"}" \
    "http://[$A6]:9101/v1/talk/results"
}
OUT=$(post_result job-1 mac-z)
check "B's result for job-1 as mac-z is refused ($OUT)" \
  test "$OUT" = '{"ok":false,"error":"this peer is mac-b, not mac-z"} 403'
check "nothing under results/mac-z on A" test ! -e "$ROOT_A/jobs/job-1/results/mac-z"

# An order written while B is down waits on A and arrives once B is back; B's project
# comes back from its state file.
lab_core_stop b
write_order "$ROOT_A" job-2 $'---\nthread: t1\n---\nSecond order\n'
check "A keeps job-2 for B (pending in its status)" lab_wait 10 sh -c \
  "grep -q '\"id\":\"job-2\"' '$LAB_TMP/a/app/mesh_core_talk.json'"
check "core B starts again" lab_core_start b "$(lab_ns b)" "$LAB_TMP/b/app"
STATUS_B=$(lab_core_call b 'vq_talk_status {"root":""}')
check "B's project survives the reload" \
  grep -q '"ok":true,"device":"mac-b","role":"central","project":"xiltalk-rooms"' <<<"$STATUS_B"
check "B still knows job-1" grep -q '"id":"job-1"' <<<"$STATUS_B"
check "B listens again" lab_wait 10 listening b "$B6"
rm -f "$LAB_TMP/pending.b"
check "job-2 reaches B after its restart" lab_wait 60 pending_job b
check "it is job-2" test "$(lab_json "$(cat "$LAB_TMP/pending.b")" job)" = job-2

# A's device list knows C (mac-c) too: an order to it alone passes B by. A "to" naming
# no device the list knows is a slip of the pen and narrows nothing; names match
# without case.
OUT=$(lab_core_call a "vq_talk_update_listen {\"listen\":\"[$A6]:9101\",\
\"devices\":[{\"addr\":\"$B6\",\"name\":\"mac-b\"},{\"addr\":\"$C6\",\"name\":\"mac-c\"}]}")
check "A learns C's name" grep -q '"ok":true' <<<"$OUT"
write_order "$ROOT_A" job-3 $'---\nthread: t1\nto: [mac-c]\n---\nFor C only\n'
write_order "$ROOT_A" job-4 $'---\nthread: t1\n---\nFor everyone\n'
write_order "$ROOT_A" job-5 $'---\nthread: t1\nto: [mac-q]\n---\nFor a device nobody has\n'
write_order "$ROOT_A" job-6 $'---\nthread: t1\nto: [MAC-B]\n---\nFor B, loudly\n'
check "job-4, addressed to nobody in particular, reaches B" \
  lab_wait 30 test -s "$ROOT_B/jobs/job-4/order.md"
check "job-5, addressed to no known device, reaches B" \
  lab_wait 30 test -s "$ROOT_B/jobs/job-5/order.md"
check "job-6, addressed to MAC-B, reaches B" lab_wait 30 test -s "$ROOT_B/jobs/job-6/order.md"
check "job-3, addressed to mac-c, does not" test ! -e "$ROOT_B/jobs/job-3"
OUT=$(post_result job-3 mac-b)
check "B's result for job-3 is refused ($OUT)" \
  test "$OUT" = '{"ok":false,"error":"this job was not sent to this peer"} 403'
check "nothing under job-3's results on A" test ! -e "$ROOT_A/jobs/job-3/results"

finish
