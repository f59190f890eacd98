#!/usr/bin/env bash
# Two devices running our daemon, each in its own namespace, joined by a veth pair: they
# are given each other with set_peers and reach each other over their overlay addresses
# (ICMP over IPv4 and IPv6 both ways, a TCP transfer checked with sha256), get_status
# shows both "connected" over a direct path with rising counters. Then the guest rules:
# device B as a peer of another account may open TCP 9800 on A (capability bit 0) but
# not TCP 22, and A logs one refusal line for it.
# VQ_PAIR_TRANSFER_MB sets the transfer size (default 100).
set -uo pipefail

E2E_NAME=two_daemons
LAB_PREFIX=vqq$(( $$ % 100000 ))
MB=${VQ_PAIR_TRANSFER_MB:-100}
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() { for s in a b; do dump_log $s 25; done; }

need_tools python3 ping
need_daemon

VA=11; VB=12
check "namespaces and veth" lab_up 93 || finish
check "daemon A starts" lab_daemon_start a
check "daemon B starts" lab_daemon_start b
check "tunnel A starts" lab_start_tunnel a $VA
check "tunnel B starts" lab_start_tunnel b $VB
[ "$FAIL" -eq 0 ] || finish

PEER_B=$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")
PEER_A=$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")
check "set_peers on A" lab_set_peers a "$PEER_B"
check "set_peers on B" lab_set_peers b "$PEER_A"

check "ICMP v4 A -> B" lab_ping_new a "$(ov4 $VB)"
check "ICMP v4 B -> A" lab_ping b "$(ov4 $VA)"
check "ICMP v6 A -> B" lab_ping a "$(ov6 $VB)"
check "ICMP v6 B -> A" lab_ping b "$(ov6 $VA)"

for s in a b; do
  other=$([ $s = a ] && echo $VB || echo $VA)
  check "get_status on $s: peer connected" test "$(lab_peer_field $s "$other" state)" = connected
  check "get_status on $s: direct path" test "$(lab_peer_field $s "$other" path)" = direct
done

head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
SUM=$(sha256sum "$LAB_TMP/data" | awk '{print $1}')
RX_BEFORE=$(lab_peer_field b $VA traffic.rx_data)
OUT=$(lab_transfer a b "$(ov4 $VB)" "$LAB_TMP/data")
echo "# ${MB} MB A -> B over IPv4: $OUT s"
check "${MB} MB A -> B over IPv4, sha256 matches" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
OUT=$(lab_transfer b a "$(ov6 $VA)" "$LAB_TMP/data")
echo "# ${MB} MB B -> A over IPv6: $OUT s"
check "${MB} MB B -> A over IPv6, sha256 matches" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
RX_AFTER=$(lab_peer_field b $VA traffic.rx_data)
check "B's rx_data counter rose with the transfer" test "$RX_AFTER" -gt "$((RX_BEFORE + 1000))"
TX_A=$(lab_peer_field a $VB traffic.tx_data)
lab_ping a "$(ov4 $VB)"
check "A's tx_data counter rises with a ping" test "$(lab_peer_field a $VB traffic.tx_data)" -gt "$TX_A"
rm -f "$LAB_TMP/data"

# --- B becomes a guest of A: A lists it with a guest source address.
GUEST=100.80.0.7
check "A lists B as a guest" lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b" $GUEST)"
check "set_guest_caps: bit 0 for the guest" sh -c "ip netns exec $(lab_ns a) '$LAB_VQCTL' \
  '{\"cmd\":\"set_guest_caps\",\"caps\":[{\"addr\":\"$GUEST\",\"capabilities\":1}]}' | grep -q '\"ok\":true'"
LISTEN_PY='
import socket,sys
s=socket.socket(socket.AF_INET6,socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind((sys.argv[1],int(sys.argv[2]))); s.listen(8)
while True:
    c,_=s.accept(); c.sendall(b"hello\n"); c.close()
'
lab_spawn a "$LAB_TMP/listen9800.out" python3 -c "$LISTEN_PY" "$(ov6 $VA)" 9800
lab_spawn a "$LAB_TMP/listen22.out" python3 -c "$LISTEN_PY" "$(ov6 $VA)" 22
CONNECT_PY='
import socket,sys
try:
    c=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=float(sys.argv[3]))
    sys.exit(0 if c.recv(16)==b"hello\n" else 1)
except OSError:
    sys.exit(1)
'
lab_wait 5 lab_in a sh -c "ss -Htln | grep -q ':9800 ' && ss -Htln | grep -q ':22 '"
check "guest reaches TCP 9800 over IPv6" lab_wait 10 lab_in b python3 -c "$CONNECT_PY" "$(ov6 $VA)" 9800 2
check_not "guest is refused on TCP 22" lab_in b python3 -c "$CONNECT_PY" "$(ov6 $VA)" 22 4
lab_in b python3 -c "$CONNECT_PY" "$(ov6 $VA)" 22 2
REFUSAL="guest_filter: 차단 — 게스트 $GUEST → 포트 22 (권한 없는 TCP 접속; 콘솔에서 해당 권한을 체크해야 열립니다)"
check "one refusal line for port 22 within 30 s" \
  lab_wait 3 sh -c "[ \$(grep -cF -- '$REFUSAL' '$(lab_log a)') -eq 1 ]"
check "guest's IPv4 into the overlay is dropped with the account-boundary line" sh -c "
  ! ip netns exec $(lab_ns b) ping -c 2 -i 0.2 -W 1 $(ov4 $VA) >/dev/null 2>&1 &&
  grep -qF '(다른 계정 피어: IPv6 ULA만 허용, §17.0a-계정경계)' '$(lab_log a)'"
check "guest still reaches TCP 9800 afterwards" lab_in b python3 -c "$CONNECT_PY" "$(ov6 $VA)" 9800 2

finish
