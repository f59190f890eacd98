#!/usr/bin/env bash
# A LAN neighbour without a key against a device whose tunnel runs (our daemon, and the
# core library's share server and room channel through mesh_core_serve, side a). The
# neighbour (side b) sends one Router Advertisement with the overlay's prefix on-link
# and itself as the default router, then calls a's overlay address from
# fd2f:9c0a:71e4:ffff::2 and ::3 and as vid 2 and 3 (fd2f:9c0a:71e4::2, ::3), which a's
# room channel names as its sync peers:
#   - while the tunnel runs, the daemon's table drops every such packet (they time out),
#     to the room host's port 9820 as to the others;
#   - with that table gone, the listeners still close each connection unread: the
#     packets did not come through the tunnel;
#   - from 100.64.0.2 on the LAN (not filtered: 100.64.0.0/10 is also a carrier-grade
#     NAT range) the share server closes it unread too, and a's own LAN gateway at
#     100.64.0.1 stays reachable;
#   - another user of a is refused on a's overlay address;
#   - the table goes with the tunnel.
set -uo pipefail

E2E_NAME=overlay_neighbour
LAB_PREFIX=vqn$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  dump_log a 20
  echo "# core log a:"; sed 's/^/#   /' "$LAB_TMP/a/app/dax_log.txt" 2>/dev/null | tail -15
  echo "# a's routes:"; lab_in a ip -6 route | sed 's/^/#   /'
  echo "# a's ruleset:"; lab_in a nft list ruleset 2>&1 | sed 's/^/#   /'
  echo "# the guard table as last listed:"; while IFS= read -r l; do echo "#   $l"; done <<<"$GUARD_SEEN"
}

need_tools python3 curl nft setpriv
need_daemon
[ -x "$LAB_CORE" ] || { notok "mesh_core_serve not built"; finish; }

VA=300
A6=$(ov6 $VA); A4=$(ov4 $VA)
VA_IF=${LAB_PREFIX}va; VB_IF=${LAB_PREFIX}vb
check "lab: namespaces and veth" lab_up 91 || finish
# The LAN a sits in uses 100.64.0.0/24: its gateway, b, is 100.64.0.1.
lab_in a ip addr add 100.64.0.5/24 dev "$VA_IF"
lab_in b ip addr add 100.64.0.1/24 dev "$VB_IF"
lab_in a ip route add default via 10.91.0.2
lab_in a sysctl -qw "net.ipv6.conf.$VA_IF.accept_ra=2"

check "daemon a starts" lab_daemon_start a || finish
check "a's tunnel starts as vid $VA" lab_start_tunnel a "$VA" || finish
UTUN=$(lab_in a ip -o link show | awk -F': ' '/utun/ {print $2; exit}')
guard() { lab_in a nft list table ip6 corvane_guard 2>/dev/null; }
# The listing is kept (with nft's complaint, if any) for the failure report.
GUARD_SEEN=
guards_adapter() {
  GUARD_SEEN=$(lab_in a nft list table ip6 corvane_guard 2>&1)
  grep -qF "iifname != { \"lo\", \"$UTUN\" } ip6 saddr fd2f:9c0a:71e4::/48 counter" <<<"$GUARD_SEEN"
}
check "the daemon's guard table names the adapter ($UTUN)" wait_for 5 guards_adapter

# The core library on a: the share server on a's overlay addresses, the room channel on
# [A6]:9101 with vid 2 and vid 3 as its sync peers.
check "core a starts" lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app"
mkdir -p "$LAB_TMP/a/share"
echo "a's file" >"$LAB_TMP/a/share/a.txt"
OUT=$(lab_core_call a "vq_share_register {\"path\":\"$LAB_TMP/a/share\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}")
check "a shares a folder" grep -q '"ok":true' <<<"$OUT"
lab_core_call a 'vq_talk_set_folder_acl {"guest_addrs":[],"addr_accounts":[],"acl":[],"files":[],"rooms":[]}' >/dev/null
OUT=$(lab_core_call a "vq_talk_register {\"root\":\"$LAB_TMP/a/talk\",\"role\":\"central\",\"device\":\"mac-a\",\
\"project\":\"xiltalk-rooms\",\"peers\":\"\",\"listen\":\"[$A6]:9101\",\
\"sync_peers\":\"[$(ov6 2)]:9101,[$(ov6 3)]:9101\",\"ai_command\":\"true\"}")
check "a registers its room channel" grep -q '"ok":true' <<<"$OUT"
lab_core_call a "vq_talk_update_listen {\"listen\":\"[$A6]:9101\",\"devices\":[\
{\"addr\":\"$(ov6 2)\",\"name\":\"mac-b\"},{\"addr\":\"$(ov6 3)\",\"name\":\"mac-c\"}]}" >/dev/null
listens() { lab_in a ss -Htln | grep -qF "$1"; }
check "a's share server listens on [$A6]:9800" lab_wait 15 listens "[$A6]:9800"
check "... and on $A4:9800" lab_wait 15 listens "$A4:9800"
check "a's room channel listens on [$A6]:9101" lab_wait 15 listens "[$A6]:9101"

# The neighbour: its overlay sources, and one Router Advertisement.
SOURCES=(fd2f:9c0a:71e4:ffff::2 fd2f:9c0a:71e4:ffff::3 "$(ov6 2)" "$(ov6 3)")
for s in "${SOURCES[@]}"; do lab_in b ip -6 addr add "$s/128" dev "$VB_IF" nodad; done
lab_in b ip addr add 100.64.0.2/24 dev "$VB_IF"
settled() { lab_in "$1" ip -6 addr show dev "$2" scope link | grep -q 'scope link' &&
  ! lab_in "$1" ip -6 addr show dev "$2" | grep -q tentative; }
both_settled() { settled a "$VA_IF" && settled b "$VB_IF"; }
check "lab: both link-local addresses settled" lab_wait 10 both_settled || finish
A_LL=$(lab_in a ip -6 -o addr show dev "$VA_IF" scope link | awk '{print $4}' | cut -d/ -f1)
lab_in b ip -6 route add "$A6/128" via "$A_LL" dev "$VB_IF"
# b knows a's link-layer address for good. Otherwise it would ask for it from the source
# of its first call, an overlay address, which a's guard drops like the call itself: the
# calls would end in a timeout or, when the neighbour lookup gives up first, in "no route
# to host", by a race between the two.
A_MAC=$(lab_in a cat "/sys/class/net/$VA_IF/address")
lab_in b ip -6 neigh replace "$A_LL" lladdr "$A_MAC" dev "$VB_IF" nud permanent
b_reaches_a() { lab_in b ping -6 -q -c 1 -W 5 -I "$VB_IF" "$A_LL" >/dev/null; }
check "lab: b reaches a's link-local address from its own" b_reaches_a || finish
lab_in b ip route add "$A4/32" via 100.64.0.5
# A router, as its advertisement says: its neighbour answers keep the router flag.
lab_in b sysctl -qw net.ipv6.conf.all.forwarding=1
# shellcheck disable=SC2016 # the program is python's
lab_in b python3 -c '
import socket, struct, sys
ifname = sys.argv[1]
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
ra = struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, 1800, 0, 0)  # default router for 30 min
pio = struct.pack("!BBBBIII", 3, 4, 64, 0x80, 86400, 14400, 0)  # on-link, no autoconf
pio += socket.inet_pton(socket.AF_INET6, "fd2f:9c0a:71e4:ffff::")
s.sendto(ra + pio, ("ff02::1", 0, 0, socket.if_nametoindex(ifname)))
' "$VB_IF"
ra_taken() { lab_in a ip -6 route show fd2f:9c0a:71e4:ffff::/64 | grep -q "dev $VA_IF" &&
  lab_in a ip -6 route show default proto ra | grep -q "^default via fe80"; }
check "a took the prefix on-link and b as its default router" lab_wait 10 ra_taken

# What calls from b see, one line each in the order given, all dialled at once (a
# dropped one waits out its 3 s): "timeout" (nothing came back), "closed" (connected,
# then closed before any answer), or the first bytes of an answer.
dial() {  # "source destination port"...
  lab_in b python3 -c '
import socket, sys, threading
def call(src, dst, port):
    fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(3)
    s.bind((src, 0))
    try:
        s.connect((dst, int(port)))
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return "error %d" % e.errno
    try:
        s.sendall(b"PROPFIND / HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n")
        got = s.recv(64)
        return got[:12].decode("latin-1") if got else "closed"
    except (ConnectionResetError, BrokenPipeError):
        return "closed"
    except socket.timeout:
        return "no answer"
calls = [a.split() for a in sys.argv[1:]]
got = [None] * len(calls)
def run(i):
    got[i] = call(*calls[i])
threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
for t in threads: t.start()
for t in threads: t.join()
print("\n".join(got))
' "$@"
}
# Dials every source of SOURCES to a's overlay address on the given ports; checks that
# each one saw `want`. A call that could not even leave b (its address missing, no route,
# a's link unreachable) says nothing of a: it fails as the lab's.
dial_sources() {  # label, want, port...
  local label=$1 want=$2 calls=() got=() i s port
  shift 2
  for s in "${SOURCES[@]}"; do
    for port in "$@"; do calls+=("$s $A6 $port"); done
  done
  mapfile -t got < <(dial "${calls[@]}")
  for i in "${!calls[@]}"; do
    read -r s _ port <<<"${calls[$i]}"
    case ${got[$i]:-} in
      "error 99" | "error 101" | "error 113")
        notok "lab: $label: $s to [$A6]:$port could not leave b (${got[$i]}): the lab's link, not a's answer" ;;
      *) check "$label: $s to [$A6]:$port ends $want (${got[$i]:-})" test "${got[$i]:-}" = "$want" ;;
    esac
  done
}
drops() { lab_in a nft list table ip6 corvane_guard | awk '/counter packets/ {for (i=1;i<NF;i++) if ($i=="packets") print $(i+1)}'; }

BEFORE=$(drops)
dial_sources guarded timeout 9800 9101 9820
# Each call's packets reached a and were dropped there: one at least for each.
CALLS=$((${#SOURCES[@]} * 3))
check "the guard counted each of the $CALLS calls ($BEFORE before, $(drops) now)" \
  test "$(drops)" -ge $((${BEFORE:-0} + CALLS))

# Without the table the listeners hold on their own.
lab_in a nft delete table ip6 corvane_guard
dial_sources unguarded closed 9800 9101
check "nothing of theirs in a's room channel" test ! -e "$LAB_TMP/a/talk/jobs/intruder"

# IPv4: not filtered, the share server's own check refuses; a's gateway stays reachable.
check "100.64.0.2 to $A4:9800 is closed unread" test "$(dial "100.64.0.2 $A4 9800")" = closed
check "a reaches its LAN gateway 100.64.0.1" lab_in a ping -q -c 1 -W 3 100.64.0.1

# Another user of a, on a's overlay address: a local caller, not the device.
nobody() { lab_in a setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
CODE=$(nobody curl -s -o /dev/null -w '%{http_code}' -m 10 -X PROPFIND -H 'Depth: 1' "http://[$A6]:9800/")
check "uid 65534 to [$A6]:9800 is closed unread (got $CODE)" test "$CODE" = 000
CODE=$(lab_in a curl -s -o /dev/null -w '%{http_code}' -m 10 -X PROPFIND -H 'Depth: 1' "http://[$A6]:9800/")
check "root there is this device (got $CODE)" test "$CODE" = 207

ctl_ok() { lab_ctl a "$1" | grep -q '"ok":true'; }
check "stop_tunnel" ctl_ok '{"cmd":"stop_tunnel"}'
check_not "no guard table without the tunnel" guard
check "the tunnel starts again" lab_start_tunnel a "$VA"
UTUN=$(lab_in a ip -o link show | awk -F': ' '/utun/ {print $2; exit}')
check "with its guard table ($UTUN)" wait_for 5 guards_adapter
check "stop_tunnel again" ctl_ok '{"cmd":"stop_tunnel"}'
check_not "the guard table went with the tunnel" guard

finish
