#!/usr/bin/env bash
# Two daemons with the adapter's offloads on (large segments cut on the way out, TCP
# packets of one flow joined on the way in). TCP both ways over IPv4 and IPv6 and a UDP
# stream of self-checking datagrams (some larger than the overlay MTU, so fragmented)
# run at once: every byte must arrive intact. Then nftables drops 5 % of what each
# side's input hook sees (a coalesced run of WireGuard datagrams counts as one there)
# and TCP transfers both ways must still arrive intact. The daemons seal and open on
# three crypto workers each (CORVANE_CRYPTO_THREADS), so batches are sealed and opened
# side by side and must still leave and arrive in order.
# VQ_OFFLOAD_TRANSFER_MB sets the size of each TCP transfer (default 20).
set -uo pipefail

E2E_NAME=tunnel_offload
LAB_PREFIX=vqn$(( $$ % 100000 ))
MB=${VQ_OFFLOAD_TRANSFER_MB:-20}
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() { for s in a b; do dump_log $s 25; done; }

need_tools python3 ping nft
need_daemon

VA=21; VB=22
check "namespaces and veth" lab_up 94 || finish
check "daemon A starts" lab_daemon_start a CORVANE_CRYPTO_THREADS=3
check "daemon B starts" lab_daemon_start b CORVANE_CRYPTO_THREADS=3
check "tunnel A starts" lab_start_tunnel a $VA
check "tunnel B starts" lab_start_tunnel b $VB
[ "$FAIL" -eq 0 ] || finish
for s in a b; do
  check "daemon $s says its adapter offloads are on" log_has $s "data_plane: tun offload — on ("
done
CORES=$(getconf _NPROCESSORS_ONLN)
CRYPTO=$(( CORES <= 2 ? 0 : (CORES - 2 < 3 ? CORES - 2 : 3) ))
for s in a b; do
  check "daemon $s seals and opens on $CRYPTO threads" log_has $s "data_plane: crypto threads $CRYPTO"
done
lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"
check "ICMP v4 A -> B" lab_ping_new a "$(ov4 $VB)"
check "ICMP v6 B -> A" lab_ping b "$(ov6 $VA)"

head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
SUM=$(sha256sum "$LAB_TMP/data" | awk '{print $1}')

# TCP from one side to an address of the other, in the background; the receiver writes
# "<sha256> <bytes>" to OUT.
tcp_start() {  # from-side, to-side, address, port, out
  lab_in "$2" python3 -c "$LAB_RECV_PY" "$3" "$4" >"$5" 2>>"$LAB_TMP/recv.err" &
  TCP_PIDS+=($!)
  timeout 300 ip netns exec "$(lab_ns "$1")" python3 -c "$LAB_SEND_PY" "$3" "$4" "$LAB_TMP/data" \
    2>>"$LAB_TMP/send.err" &
  TCP_PIDS+=($!)
}
tcp_ok() { test "$(awk '{print $1}' "$1" 2>/dev/null)" = "$SUM"; }

# Datagram i carries its number and bytes derived from it; its size comes from the
# number too, so the receiver can tell a damaged or cut datagram from a good one.
UDP_PY='
import hashlib,socket,sys,time
def body(i):
    size=(200,1200,1232,3000,64,900)[i%6]
    seed=i.to_bytes(4,"big")
    out=bytearray(seed)
    while len(out)<size: out+=hashlib.sha256(seed+len(out).to_bytes(4,"big")).digest()
    return bytes(out[:size])
mode,addr,port,count=sys.argv[1],sys.argv[2],int(sys.argv[3]),int(sys.argv[4])
fam=socket.AF_INET6 if ":" in addr else socket.AF_INET
s=socket.socket(fam,socket.SOCK_DGRAM)
if mode=="recv":
    s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4<<20)
    s.bind((addr,port)); s.settimeout(30)
    good=bad=0
    try:
        while good+bad<count:
            d=s.recv(65536); s.settimeout(3)
            i=int.from_bytes(d[:4],"big")
            if len(d)>=4 and i<count and d==body(i): good+=1
            else: bad+=1
    except socket.timeout: pass
    print(good,bad)
else:
    for i in range(count):
        s.sendto(body(i),(addr,port))
        if i%20==19: time.sleep(0.002)
'
UDP_COUNT=6000

TCP_PIDS=()
lab_in b python3 -c "$UDP_PY" recv "$(ov4 $VB)" 5300 $UDP_COUNT >"$LAB_TMP/udp.out" &
UDP_RECV=$!
lab_wait 5 lab_in b sh -c "ss -Huln | grep -q ':5300 '"
tcp_start a b "$(ov4 $VB)" 5401 "$LAB_TMP/tcp4.out"
tcp_start b a "$(ov6 $VA)" 5402 "$LAB_TMP/tcp6.out"
lab_in a python3 -c "$UDP_PY" send "$(ov4 $VB)" 5300 $UDP_COUNT
wait "$UDP_RECV"
for p in "${TCP_PIDS[@]}"; do wait "$p"; done
read -r UDP_GOOD UDP_BAD <"$LAB_TMP/udp.out"
echo "# mixed: UDP $UDP_GOOD intact, $UDP_BAD damaged of $UDP_COUNT sent"
check "mixed flows: TCP A -> B over IPv4 intact" tcp_ok "$LAB_TMP/tcp4.out"
check "mixed flows: TCP B -> A over IPv6 intact" tcp_ok "$LAB_TMP/tcp6.out"
check "mixed flows: no UDP datagram damaged" test "${UDP_BAD:-1}" -eq 0
check "mixed flows: most UDP datagrams arrived" test "${UDP_GOOD:-0}" -gt $((UDP_COUNT / 2))

# --- 5 % lost on each side's way in.
for s in a b; do
  lab_in $s nft -f - <<EOF_NFT
table inet vq_loss {
  chain in { type filter hook input priority 0; meta l4proto udp numgen random mod 100 < 5 counter drop; }
}
EOF_NFT
done
OUT=$(lab_transfer a b "$(ov4 $VB)" "$LAB_TMP/data")
echo "# 5 % loss, ${MB} MB A -> B over IPv4: $OUT s"
check "5 % loss: TCP A -> B over IPv4 intact" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
OUT=$(lab_transfer b a "$(ov6 $VA)" "$LAB_TMP/data")
echo "# 5 % loss, ${MB} MB B -> A over IPv6: $OUT s"
check "5 % loss: TCP B -> A over IPv6 intact" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
dropped() { lab_in "$1" nft list table inet vq_loss | grep -o 'packets [0-9]*' | awk '{s+=$2} END {print s+0}'; }
DROP_A=$(dropped a); DROP_B=$(dropped b)
echo "# datagrams dropped on the way in: A $DROP_A, B $DROP_B"
check "the loss rule dropped datagrams on both sides" test "$DROP_A" -gt 0 -a "$DROP_B" -gt 0
for s in a b; do lab_in $s nft delete table inet vq_loss; done
rm -f "$LAB_TMP/data"

finish
