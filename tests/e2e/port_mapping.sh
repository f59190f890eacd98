#!/usr/bin/env bash
# Our daemon behind a home router that runs miniupnpd: the daemon maps its WireGuard UDP
# port with NAT-PMP, switches relay serving on once it holds a mapping and an allowlist,
# loses both when the router goes silent, and maps the port with UPnP IGD when the router
# no longer speaks NAT-PMP. Every refresh is forced with "network_changed".
#
#   LAN (side a, our daemon) 10.87.0.1 ── 10.87.0.2 RTR (side b, miniupnpd, masquerade)
#                                         44.0.0.1 ── 44.0.0.2 INET (coturn for STUN)
#
# miniupnpd refuses private and reserved outside addresses, so RTR's outside address is a
# public one; it exists only inside these namespaces.
set -uo pipefail

E2E_NAME=port_mapping
LAB_PREFIX=vqk$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  dump_log a 30
  echo "# miniupnpd:"; sed 's/^/#   /' "$LAB_TMP/miniupnpd.log" 2>/dev/null | tail -20
}

need_tools python3 nft miniupnpd upnpc turnserver
need_daemon

INET=${LAB_PREFIX}i
WAN=${LAB_PREFIX}w
RTR_LAN=${LAB_PREFIX}vb
MU_PID=

inet_up() {
  lab_netns_add "$INET" || return 1
  ip link add "$WAN" type veth peer name "${LAB_PREFIX}x" || return 1
  ip link set "$WAN" netns "$(lab_ns b)"
  ip link set "${LAB_PREFIX}x" netns "$INET"
  lab_in b ip addr add 44.0.0.1/24 dev "$WAN"
  lab_in b ip link set "$WAN" up
  ip -n "$INET" addr add 44.0.0.2/24 dev "${LAB_PREFIX}x"
  ip -n "$INET" link set "${LAB_PREFIX}x" up
  lab_in b ip route add default via 44.0.0.2
  lab_in a ip route add default via "$LAB_ADDR_B"
  lab_in b sysctl -qw net.ipv4.ip_forward=1
}

# The chains miniupnpd fills, in one table for filter and NAT, and the masquerade.
rtr_nft() {
  lab_in b nft -f - <<EOF
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd; oifname "$WAN" masquerade;
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
}

# A router that boots: its forwards start empty.
mu_start() {  # enable_natpmp: yes or no
  local chain
  for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
    lab_in b nft flush chain inet filter "$chain" || return 1
  done
  cat >"$LAB_TMP/miniupnpd.conf" <<EOF
ext_ifname=$WAN
listening_ip=$RTR_LAN
enable_natpmp=$1
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3f1e0c7a-1b2c-4d5e-8f90-123456789abc
upnp_table_name=filter
upnp_nat_table_name=filter
allow 1-65535 $LAB_ADDR_A/32 1-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  lab_spawn b "$LAB_TMP/miniupnpd.log" miniupnpd -f "$LAB_TMP/miniupnpd.conf" -d
  MU_PID=$LAB_LAST_PID
  lab_wait 10 grep -q "Listening for NAT-PMP\|HTTP listening" "$LAB_TMP/miniupnpd.log"
}

stun_up() {
  lab_spawn_in "$INET" "$LAB_TMP/turn.out" turnserver -n --stun-only --no-cli --no-tls \
    --no-dtls --no-rfc5780 --listening-ip 44.0.0.2 -p 3478 --log-file "$LAB_TMP/turn.log" \
    --simple-log --pidfile "$LAB_TMP/turn.pid"
  wait_for 10 sh -c "ip netns exec $INET ss -Huln 'sport = :3478' | grep -q ."
}
# The device's endpoint candidates as get_wg_info reports them, one per line.
candidates() {
  lab_ctl a '{"cmd":"get_wg_info"}' | python3 -c 'import json,sys;print("\n".join(json.load(sys.stdin)["candidates"]))'
}
has_candidate() { candidates | grep -qxF "$1"; }
refresh() { lab_ctl a '{"cmd":"network_changed"}' | grep -q '"ok":true'; }
grade() {
  lab_ctl a '{"cmd":"get_wg_info"}' | python3 -c 'import json,sys;print(json.load(sys.stdin)["reachability_grade"])'
}
grade_is() { [ "$(grade)" = "$1" ]; }
log_wait() { wait_for 30 log_has a "$1"; }  # text
serving_lines() { [ "$(grep -c 'relay serving ON' "$(lab_log a)")" = "$1" ]; }

check "namespaces LAN, RTR and INET" lab_up 87 || finish
check "RTR's outside and the default routes" inet_up
check "RTR's nftables chains" rtr_nft
check "miniupnpd starts with NAT-PMP" mu_start yes
check "STUN server in INET" stun_up
LAB_STUN_SERVERS="44.0.0.2:3478,44.0.0.2:3478"
check "daemon starts" lab_daemon_start a
check "tunnel starts" lab_start_tunnel a 21
[ "$FAIL" -eq 0 ] || finish
PORT=$LAB_PORT_a

check "network_changed" refresh
check "NAT-PMP mapping granted" log_wait "data_plane: nat-pmp mapping granted, external UDP :$PORT"
check "the forward is in RTR's ruleset" sh -c "ip netns exec $(lab_ns b) nft list ruleset | grep -q 'dport $PORT dnat ip to $LAB_ADDR_A:$PORT'"
check "no grade without an allowlist" grade_is 0
check "get_wg_info lists the public address with the mapped port" has_candidate "44.0.0.1:$PORT"

check "set_relay_allowlist" sh -c "ip netns exec $(lab_ns a) '$LAB_VQCTL' '{\"cmd\":\"set_relay_allowlist\",\"own\":[],\"grants\":[]}' | grep -q '\"ok\":true'"
check "network_changed" refresh
check "relay serving on" log_wait "data_plane: relay serving ON (reachable — acting as personal relay)"
check "reachability_grade 1" wait_for 10 grade_is 1

lab_stop_pid "$MU_PID"
check "network_changed with the router gone" refresh
check "mapping lost" log_wait "data_plane: port mapping lost (nat-pmp no answer; upnp: "
check "relay serving off" log_wait "data_plane: relay serving OFF (no inbound mapping or no allowlist)"
check "reachability_grade 0" wait_for 10 grade_is 0

check "miniupnpd starts without NAT-PMP" mu_start no
check "network_changed" refresh
check "UPnP mapping granted" log_wait "data_plane: upnp mapping granted, external UDP :$PORT"
check "upnpc on the LAN lists our entry" sh -c "ip netns exec $(lab_ns a) upnpc -l 2>/dev/null | grep -q \"UDP *$PORT->$LAB_ADDR_A:$PORT *'VQ Dax'\""
check "relay serving on again" wait_for 30 serving_lines 2
check "reachability_grade 1 again" wait_for 10 grade_is 1
finish
