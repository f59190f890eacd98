#!/usr/bin/env bash
# Hard-NAT traversal between two daemons, in namespaces this test builds:
#
#   device A 192.168.10.2 -- router A (masquerade: easy) 203.0.113.1 --+
#                                                                       inet: two coturn STUN
#   device B 192.168.20.2 -- router B (SNAT to a port range,            |  servers 192.0.2.10,
#                            fully random: hard) 198.51.100.1 ---------+  192.0.2.11 (:3478)
#
# Each device is given the other's candidates from get_wg_info. Their published
# endpoints cannot meet: B's router gives every destination a new random port. The
# verdicts must call A easy and B hard; A then bursts over B's ports while B punches
# from many sockets, one punched socket is adopted and both sides report a direct path.
set -uo pipefail

E2E_NAME=maint_hard_nat
ID=$(( $$ % 100000 ))
LAB_PREFIX=vqh$ID
. "$(dirname "$0")/lib/common.sh"
TMP=$LAB_TMP
# The devices are the lab's sides a and b; the routers and the internet between them
# are namespaces of this test.
NDA=$(lab_ns a); NDB=$(lab_ns b); NI=vqhi$ID; NRA=vqhra$ID; NRB=vqhrb$ID
e2e_on_failure() {
  for s in a b; do
    echo "# daemon log $s:"
    grep -E 'hard-nat|path|stun|started' "$(lab_log $s)" 2>/dev/null | sed 's/^/#   /' | tail -25
  done
}

# The peer record of a side as the app would build it from its get_wg_info.
peer_of() {  # side, vid
  lab_ctl "$1" '{"cmd":"get_wg_info"}' | python3 -c '
import json,sys
i=json.load(sys.stdin)
print(json.dumps({"virtual_id":int(sys.argv[1]),"wg_public_key":i["wg_public_key"],
                  "endpoints":i["candidates"],"live":True}))' "$2"
}

need_tools python3 turnserver nft
need_daemon

# --- The namespaces and links.
for n in "$NI" "$NRA" "$NRB" "$NDA" "$NDB"; do
  lab_netns_add "$n" || { notok "namespace $n"; finish; }
done
link() {  # ns1 if1 addr1 ns2 if2 addr2
  ip link add "$2" type veth peer name "$5" &&
    ip link set "$2" netns "$1" && ip link set "$5" netns "$4" &&
    ip -n "$1" addr add "$3" dev "$2" && ip -n "$4" addr add "$6" dev "$5" &&
    ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up
}
check "links" sh -c "
  $(declare -f link)
  link $NDA vqhd$ID 192.168.10.2/24 $NRA vqhl$ID 192.168.10.1/24 &&
  link $NRA vqhw$ID 203.0.113.1/24 $NI vqhx$ID 203.0.113.254/24 &&
  link $NDB vqhe$ID 192.168.20.2/24 $NRB vqhm$ID 192.168.20.1/24 &&
  link $NRB vqhv$ID 198.51.100.1/24 $NI vqhy$ID 198.51.100.254/24"
ip -n "$NI" addr add 192.0.2.10/32 dev lo
ip -n "$NI" addr add 192.0.2.11/32 dev lo
ip -n "$NDA" route add default via 192.168.10.1
ip -n "$NDB" route add default via 192.168.20.1
ip -n "$NRA" route add default via 203.0.113.254
ip -n "$NRB" route add default via 198.51.100.254
for n in "$NI" "$NRA" "$NRB"; do ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1; done
# Both routers drop what nobody inside asked for, as home routers do. Without it the
# kernel would keep a connection entry for every unsolicited datagram, and those entries
# would block the very mappings the traversal needs.
check "router A: masquerade (keeps ports)" ip netns exec "$NRA" nft -f - <<EOF
table ip nat {
  chain post { type nat hook postrouting priority srcnat; policy accept; oifname "vqhw$ID" masquerade; }
}
table ip fw {
  chain pre { type filter hook prerouting priority -150; policy accept; iifname "vqhw$ID" ct state new drop; }
}
EOF
check "router B: SNAT to a port range, fully random" ip netns exec "$NRB" nft -f - <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "vqhv$ID" meta l4proto udp snat to 198.51.100.1:20000-20999 fully-random
    oifname "vqhv$ID" masquerade
  }
}
table ip fw {
  chain pre { type filter hook prerouting priority -150; policy accept; iifname "vqhv$ID" ct state new drop; }
}
EOF
[ "$FAIL" -eq 0 ] || finish

for ip in 192.0.2.10 192.0.2.11; do
  lab_spawn_in "$NI" "$TMP/turn-$ip.out" turnserver -n --stun-only --no-cli --no-tls --no-dtls \
    --no-rfc5780 --listening-ip "$ip" -p 3478 --log-file "$TMP/turn-$ip.log" --simple-log \
    --pidfile "$TMP/turn-$ip.pid"
done
check "two STUN servers listen" wait_for 10 sh -c \
  "[ \$(ip netns exec $NI ss -Huln 'sport = :3478' | wc -l) -ge 2 ]"

# --- The daemons.
LAB_STUN_SERVERS="192.0.2.10:3478,192.0.2.11:3478"
VIDA=31; VIDB=32
check "daemon a starts" lab_daemon_start a
check "daemon b starts" lab_daemon_start b
check "tunnel a starts" lab_start_tunnel a $VIDA
check "tunnel b starts" lab_start_tunnel b $VIDB
[ "$FAIL" -eq 0 ] || finish

PEER_A=$(peer_of a $VIDA); PEER_B=$(peer_of b $VIDB)
echo "# A publishes $PEER_A"
echo "# B publishes $PEER_B"
PA=$LAB_PORT_a
check "A's public candidate keeps its port (easy NAT)" grep -q "\"203.0.113.1:$PA\"" <<<"$PEER_A"
check "B's public candidate has a port from the SNAT range (hard NAT)" \
  grep -qE '"198\.51\.100\.1:20[0-9]{3}"' <<<"$PEER_B"

check "set_peers on a" lab_set_peers a "$PEER_B"
check "set_peers on b" lab_set_peers b "$PEER_A"
# Ask both servers again now rather than in 30 s.
lab_ctl a '{"cmd":"network_changed"}' >/dev/null
lab_ctl b '{"cmd":"network_changed"}' >/dev/null

check "A judges itself easy" wait_for 30 log_has a "data_plane: hard-nat self verdict Some(false) (stun "
check "B judges itself hard" wait_for 30 log_has b "data_plane: hard-nat self verdict Some(true) (stun "
check "A's verdict lists both servers" \
  grep -qE "self verdict Some\(false\) \(stun 192\.0\.2\.1[01]:3478=>203\.0\.113\.1:$PA, 192\.0\.2\.1[01]:3478=>203\.0\.113\.1:$PA\)" "$(lab_log a)"
check "A bursts towards B's public address" \
  wait_for 60 log_has a "data_plane: hard-nat burst vid $VIDB → 198.51.100.1 (256 ports, "
check "B punches from 256 sockets towards A" \
  wait_for 60 log_has b "data_plane: hard-nat punch vid $VIDA → 203.0.113.1:$PA (256 sockets, attempt "
check "B adopts a punched socket" \
  wait_for 120 log_has b "data_plane: hard-nat punch vid $VIDA adopted socket :"
check "A sees B connected over a direct path" wait_for 20 peer_is a $VIDB connected direct
check "B sees A connected over a direct path" wait_for 20 peer_is b $VIDA connected direct
check "A's path to B goes to B's router" \
  wait_for 10 grep -qE "data_plane: peer $VIDB path none → direct 198\.51\.100\.1:20[0-9]{3}" "$(lab_log a)"
grep -hE 'hard-nat (burst|punch)|adopted' "$(lab_log a)" "$(lab_log b)" | sed 's/^/# /' | head -12

finish
