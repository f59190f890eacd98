#!/usr/bin/env bash
# The internet exit end to end: device A (namespace a) sends its internet traffic through
# device B (namespace b), whose daemon relays it with its user-space NAT into the
# "internet" namespace i (a web server and dnsmasq). B's forwarding is off, so nothing
# reaches i from A except through B's NAT. Checks: the switch only after the probe,
# transfers both ways with matching sha256, IPv6, DNS with the EDNS size lowered, UDP
# replies up to the 1280-byte limit, no ICMP, refusals of B's loopback and own address,
# the exit switched off and on, and A's routes and resolv.conf put back at the end.
set -uo pipefail

# A killed daemon's NAT namespace stays until the next daemon starts, and any daemon that
# starts removes those of daemons that no longer run: on a machine where other labs start
# daemons, theirs would take this lab's before its own next daemon could. So the lab runs
# in a mount namespace of its own whose /run/netns holds its namespaces alone (they go
# with it, should it end without its clean-up).
if [ "$(id -u)" = 0 ] && [ -z "${EXIT_NAT_OWN_NETNS:-}" ]; then
  mkdir -p /run/netns
  # shellcheck disable=SC2016 # $0 and $@ are the inner shell's
  exec env EXIT_NAT_OWN_NETNS=1 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0755 lab-netns /run/netns && exec bash "$0" "$@"' "$0" "$@"
fi

E2E_NAME=exit_nat
LAB_PREFIX=vqe$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
. "$SRC/scripts/exit_lab.sh"
e2e_on_failure() { for s in a b; do dump_log $s 40; done; }
e2e_cleanup_extra() {
  # A daemon that was killed leaves its NAT namespace to the next start; remove it here.
  [ -n "${OLD_NAT_NS:-}" ] && ip netns del "$OLD_NAT_NS" 2>/dev/null
  exit_nat_ns_del
  return 0
}

need_tools python3 curl dig dnsmasq tcpdump ping
need_daemon

VA=21; VB=22
check "namespaces a, b and the internet" exit_lab_up 71 || finish
check "web server in the internet namespace" exit_web_start
check "dnsmasq in the internet namespace" exit_dns_start
check "daemons, tunnels and peers" exit_lab_daemons $VA $VB
[ "$FAIL" -eq 0 ] || finish

head -c $((10 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/web/data10"
head -c 5000 /dev/urandom >"$LAB_TMP/web/small"
SUM10=$(sha256sum "$LAB_TMP/web/data10" | awk '{print $1}')
SUMS=$(sha256sum "$LAB_TMP/web/small" | awk '{print $1}')
curl_a() { lab_in a curl -sS -g --max-time "${CURL_LIMIT:-60}" "$@"; }
# A request that is to fail; its error text is not news.
curl_fails() { ! curl_a -o /dev/null "$@" 2>/dev/null; }
sha_of_download() { curl_a "$1" | sha256sum | awk '{print $1}'; }

CURL_LIMIT=3 check "before the switch A cannot reach the internet" \
  curl_fails "http://$EXIT_INET4/small"

# --- B becomes the exit.
OUT=$(exit_gateway true)
check "set_exit_gateway true answers ok" grep -q '"ok":true' <<<"$OUT"
check "B logs the exit gateway on" wait_for 20 log_has b "data_plane: exit gateway ON (userspace NAT)"
NAT_NS=$(exit_nat_ns)
check "B's NAT namespace $NAT_NS exists" exit_nat_ns_up

# --- A switches its internet to B after the probe.
OUT=$(vpn_consume $VB)
echo "# set_vpn_consume: $OUT"
check "set_vpn_consume answers ok" grep -q '"ok":true' <<<"$OUT"
check "A logs the verified switch" log_has a \
  "data_plane: vpn consume mode ON via vid $VB (endpoint $LAB_ADDR_B:$LAB_PORT_b) — relay verified"
ROUTES=$(lab_in a ip -4 route show)
check "A routes 0.0.0.0/1 into the tunnel" grep -q '^0.0.0.0/1 dev utun' <<<"$ROUTES"
check "A routes 128.0.0.0/1 into the tunnel" grep -q '^128.0.0.0/1 dev utun' <<<"$ROUTES"
check "A's resolv.conf was switched" sh -c "! cmp -s '$LAB_TMP/resolv.conf' '$LAB_TMP/resolv.conf.orig'"

# --- Transfers through B's NAT.
check "10 MB download through B, sha256 matches" test "$(sha_of_download "http://$EXIT_INET4/data10")" = "$SUM10"
UP=$(curl_a -T "$LAB_TMP/web/data10" "http://$EXIT_INET4/upload" | tr -d '\r\n')
check "10 MB upload through B, sha256 matches" test "$UP" = "$SUM10"
check "small download over IPv6 through B" test "$(sha_of_download "http://[$EXIT_INET6]/small")" = "$SUMS"
check "B logged the TCP flows" log_has b "usernat: TCP flow $(ov4 $VA):"

# --- DNS: the query leaves B with an EDNS size of 1220.
exit_in tcpdump -i "${LAB_PREFIX}ib" -n -l -vv udp port 53 >"$LAB_TMP/dns.cap" 2>"$LAB_TMP/dns.err" &
TCPDUMP=$!
wait_for 5 grep -q "listening on" "$LAB_TMP/dns.err"
DIG=$(lab_in a dig +bufsize=4096 +tries=1 +time=3 "@$EXIT_INET4" example.com A)
check "dig reaches dnsmasq through B" grep -q "^example.com\..*IN.*A.*$EXIT_INET4" <<<"$DIG"
check "the query reaches the internet with UDPsize 1220" wait_for 5 grep -q "UDPsize=1220" "$LAB_TMP/dns.cap"
kill "$TCPDUMP" 2>/dev/null; wait "$TCPDUMP" 2>/dev/null
grep -m1 "UDPsize" "$LAB_TMP/dns.cap" | sed 's/^/# /'

# --- UDP replies up to the size that fits into 1280 bytes.
UDP_SERVER_PY='
import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((sys.argv[1],9999))
while True:
    d,a=s.recvfrom(64); s.sendto(b"x"*int(d),a)
'
UDP_ASK_PY='
import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(3)
s.sendto(sys.argv[2].encode(),(sys.argv[1],9999))
try: print(len(s.recv(4096)))
except socket.timeout: print("timeout")
'
lab_spawn_in "$(exit_ns)" "$LAB_TMP/udp.log" python3 -c "$UDP_SERVER_PY" "$EXIT_INET4"
wait_for 5 exit_in sh -c "ss -Hlun | grep -q ':9999 '"
check "a 1252-byte UDP reply arrives" test "$(lab_in a python3 -c "$UDP_ASK_PY" "$EXIT_INET4" 1252)" = 1252
check "a 1253-byte UDP reply does not" test "$(lab_in a python3 -c "$UDP_ASK_PY" "$EXIT_INET4" 1253)" = timeout

ping_answered() { lab_in a ping -q -c 2 -W 2 "$1" >/dev/null 2>&1; }
check_not "ping through the exit gets no answer" ping_answered "$EXIT_INET4"

# --- B's loopback and own addresses are refused. The kernel never routes loopback out,
# so the SYN to 127.0.0.1:17900 is written onto A's adapter with a packet socket, which
# also sees the answer coming back.
SYN_PY='
import socket,struct,sys,time
ifname,src=sys.argv[1],sys.argv[2]
def csum(b):
    if len(b)%2: b+=b"\0"
    s=sum(struct.unpack("!%dH"%(len(b)//2),b)); s=(s>>16)+(s&0xffff); s+=s>>16
    return ~s&0xffff
sa,da=socket.inet_aton(src),socket.inet_aton("127.0.0.1")
tcp=struct.pack("!HHIIBBHHH",40123,17900,777,0,5<<4,0x02,65535,0,0)
tcp=tcp[:16]+struct.pack("!H",csum(sa+da+struct.pack("!BBH",0,6,len(tcp))+tcp))+tcp[18:]
ip=struct.pack("!BBHHHBBH4s4s",0x45,0,20+len(tcp),1,0x4000,64,6,0,sa,da)
ip=ip[:10]+struct.pack("!H",csum(ip))+ip[12:]
s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM,socket.htons(3)); s.bind((ifname,0)); s.settimeout(1)
s.sendto(ip+tcp,(ifname,0x0800))
end=time.time()+8
while time.time()<end:
    try: p=s.recv(2048)
    except socket.timeout: continue
    if len(p)>=40 and p[9]==6 and p[12:16]==da and p[16:20]==sa:
        sport,dport,flags=struct.unpack("!HH",p[20:24])+(p[33],)
        if sport==17900 and dport==40123 and flags&0x04: print("reset"); sys.exit(0)
print("none"); sys.exit(1)
'
UTUN=$(lab_in a ip -o link show 2>/dev/null | awk -F': ' '/utun/ {print $2; exit}')
check "a SYN from A to B's 127.0.0.1:17900 is answered with a reset" \
  test "$(lab_in a python3 -c "$SYN_PY" "$UTUN" "$(ov4 $VA)")" = reset
# Refusal lines are spaced 10 s apart: another refused packet just before (a stray
# datagram of A's) takes the slot, so the SYN is sent again until its own line appears.
syn_logged() {
  log_has b "usernat: refused TCP $(ov4 "$VA"):40123 -> 127.0.0.1:17900" && return 0
  lab_in a python3 -c "$SYN_PY" "$UTUN" "$(ov4 "$VA")" >/dev/null
  log_has b "usernat: refused TCP $(ov4 "$VA"):40123 -> 127.0.0.1:17900"
}
check "B logs the refusal" wait_for 45 syn_logged

ACCEPT_PY='
import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind((sys.argv[1],8081)); s.listen(8)
while True:
    c,a=s.accept(); print("accepted",a,flush=True); c.close()
'
lab_spawn b "$LAB_TMP/own.log" python3 -c "$ACCEPT_PY" "$EXIT_B_INET4"
wait_for 5 lab_in b sh -c "ss -Htln | grep -q ':8081 '"
CURL_LIMIT=5 check "A cannot connect to B's own internet address" \
  curl_fails "http://$EXIT_B_INET4:8081/"
check "B's listener on its own address accepted nothing" test ! -s "$LAB_TMP/own.log"

# --- The exit switched off and on: the namespace goes, new flows work.
check "set_exit_gateway false answers ok" grep -q '"ok":true' <<<"$(exit_gateway false)"
check "B logs the exit gateway off" wait_for 20 log_has b "data_plane: exit gateway OFF"
check_not "B's NAT namespace is gone" exit_nat_ns_up
CURL_LIMIT=3 check "with the exit off nothing passes" curl_fails "http://$EXIT_INET4/small"
check "set_exit_gateway true again" grep -q '"ok":true' <<<"$(exit_gateway true)"
check "new flows work after the exit came back" \
  test "$(sha_of_download "http://$EXIT_INET4/small")" = "$SUMS"

# --- B's daemon stops: A's routes go and its resolv.conf is restored byte for byte.
OLD_NAT_NS=$NAT_NS
lab_stop_pid "$LAB_PID_b"
OUT=$(vpn_consume null)
check "set_vpn_consume null answers ok" grep -q '"ok":true' <<<"$OUT"
check "A logs VPN use off" log_has a "data_plane: vpn consume mode off"
check_not "A's /1 routes are gone" lab_in a sh -c "ip -4 route show | grep -q '/1 dev utun'"
check "A's resolv.conf is restored byte for byte" cmp "$LAB_TMP/resolv.conf" "$LAB_TMP/resolv.conf.orig"

# --- A new start of B's daemon removes the namespace its killed predecessor left.
check "the killed daemon left $OLD_NAT_NS" test -e "/run/netns/$OLD_NAT_NS"
check "B's daemon starts again" lab_daemon_start b
check "the new daemon removed $OLD_NAT_NS" wait_for 20 test ! -e "/run/netns/$OLD_NAT_NS"

finish
