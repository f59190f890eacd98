#!/usr/bin/env bash
# The core library's share server (TCP 9800, through mesh_core_serve) under the hands
# of a hostile caller, and its stop. Device A serves in its namespace; B reaches it
# over a veth as an own device (100.64.7.2) and as a guest of account 7 (100.64.7.20).
#   - the guest holds 300 connections with heads that never end: the own device is
#     served every time meanwhile (a cap per address keeps room for others);
#   - a PUT body trickling one byte at a time is closed, and nothing of it is stored;
#   - SIGTERM ends mesh_core_serve with status 0, 20 times, every other time with
#     connections open (idle, mid-head, mid-body).
set -uo pipefail

E2E_NAME=core_under_pressure
LAB_PREFIX=vqp$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  echo "# core log:"; sed 's/^/#   /' "$LAB_TMP/a/app/dax_log.txt" 2>/dev/null | tail -20
}
need_tools python3 curl
[ -x "$LAB_CORE" ] || { notok "mesh_core_serve not built"; finish; }

A4=100.64.7.1; OWN=100.64.7.2; GUEST=100.64.7.20
check "namespaces and veth" lab_up 96 || finish
# The overlay addresses live on the veth, which stands for the tunnel adapter here.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
lab_in a ip addr add "$A4/24" dev "${LAB_PREFIX}va"
for addr in $OWN $GUEST; do lab_in b ip addr add "$addr/24" dev "${LAB_PREFIX}vb"; done
SHARES=$LAB_TMP/shares
mkdir -p "$SHARES/docs"
echo "hello" >"$SHARES/docs/a.txt"

ACL="{\"guest_addrs\":[\"$GUEST\"],\"addr_accounts\":[{\"addr\":\"$GUEST\",\"account\":7}],\
\"acl\":[{\"share\":\"docs\",\"accounts\":[7]}],\"files\":[],\"rooms\":[]}"
start_core() {
  lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app" || return 1
  lab_core_call a "vq_share_register {\"path\":\"$SHARES/docs\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" >/dev/null
  lab_core_call a "vq_talk_set_folder_acl $ACL" | grep -q '"ok":true' || return 1
  lab_wait 10 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '$A4:9800'"
}
check "core A starts" start_core || finish

code() {  # source, method, path, curl args...
  local src=$1 m=$2 p=$3; shift 3
  ip netns exec "$(lab_ns b)" curl -s -o /dev/null -w '%{http_code}' -m 20 --interface "$src" \
    -X "$m" "$@" "http://$A4:9800$p"
}

# --- 300 slow heads from the guest's address, the own device asking meanwhile
ip netns exec "$(lab_ns b)" python3 - "$GUEST" "$A4" "$LAB_TMP/held" <<'EOF' &
import socket, sys, time
src, dst, flag = sys.argv[1], sys.argv[2], sys.argv[3]
held = []
for _ in range(300):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(5)
    try:
        s.connect((dst, 9800))
        s.send(b"GET /docs/a.txt HTTP/1.1\r\nHost: x\r\n")  # the head never ends
        held.append(s)
    except OSError:
        s.close()
open(flag, "w").write(str(len(held)))
time.sleep(60)
EOF
HOLDER=$!
LAB_PIDS+=("$HOLDER")
check "the guest opened its slow heads" lab_wait 60 test -s "$LAB_TMP/held"
SERVED=0
for _ in $(seq 18); do [ "$(code $OWN GET /docs/a.txt)" = 200 ] && SERVED=$((SERVED + 1)); done
check "the own device is served 18 of 18 times meanwhile ($SERVED)" test "$SERVED" = 18
check "the guest itself is capped, not the server" \
  test "$(ip netns exec "$(lab_ns a)" ss -Htn state established "( sport = :9800 )" | grep -c "$GUEST")" -le 32
lab_stop_pid "$HOLDER"

# --- a body trickling one byte at a time
ip netns exec "$(lab_ns b)" python3 - "$OWN" "$A4" >"$LAB_TMP/trickle.out" <<'EOF'
import socket, sys, time
s = socket.create_connection((sys.argv[2], 9800), source_address=(sys.argv[1], 0), timeout=120)
s.send(b"PUT /docs/trickle.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
sent, closed = 0, False
deadline = time.monotonic() + 110
while time.monotonic() < deadline:
    try:
        s.send(b"x")
        sent += 1
    except OSError:
        closed = True
        break
    time.sleep(1)
print("closed" if closed else "open", sent)
EOF
check "a trickling PUT body is closed ($(cat "$LAB_TMP/trickle.out"))" grep -q "^closed" "$LAB_TMP/trickle.out"
check "nothing of it is stored" test ! -e "$SHARES/docs/trickle.bin"
check "no temporary file is left" test -z "$(find "$SHARES" -name '.vq-put-*')"

# --- SIGTERM, 20 times
# Sends SIGTERM to A's core and keeps its exit status in TERM_STATUS (in this shell:
# only it can wait for the process).
term_core() {
  local pid
  # shellcheck disable=SC2154  # set by lab_core_start through eval
  pid=$LAB_CORE_PID_a
  lab_forget_pid "$pid"
  kill -TERM "$pid"
  wait "$pid"
  TERM_STATUS=$?
  eval "exec {LAB_CORE_FD_a}>&-"
}
GOOD=0
for round in $(seq 20); do
  if [ "$round" -gt 1 ]; then start_core || { notok "core restarts (round $round)"; break; }; fi
  OPENER=""
  if [ $((round % 2)) = 0 ]; then
    ip netns exec "$(lab_ns b)" python3 - "$OWN" "$A4" "$LAB_TMP/opened" <<'EOF' &
import socket, sys, time
src, dst, flag = sys.argv[1], sys.argv[2], sys.argv[3]
def conn():
    return socket.create_connection((dst, 9800), source_address=(src, 0), timeout=10)
idle = conn()
idle.send(b"GET /docs/a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
idle.recv(4096)
head = conn()
head.send(b"GET /docs/a.txt HTTP/1.1\r\nHost: x\r\n")
body = conn()
body.send(b"PUT /docs/partial.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc")
open(flag, "w").write("ok")
time.sleep(30)
EOF
    OPENER=$!
    LAB_PIDS+=("$OPENER")
    lab_wait 20 test -s "$LAB_TMP/opened" || notok "connections opened (round $round)"
  fi
  term_core
  if [ "$TERM_STATUS" = 0 ]; then GOOD=$((GOOD + 1)); else echo "# round $round: exit status $TERM_STATUS"; fi
  [ -n "$OPENER" ] && lab_stop_pid "$OPENER"
  rm -f "$LAB_TMP/opened"
done
check "SIGTERM ends the core with status 0, 20 of 20 times ($GOOD)" test "$GOOD" = 20
check "an interrupted upload leaves nothing" test -z "$(find "$SHARES" -name '.vq-put-*' -o -name partial.bin)"

finish
