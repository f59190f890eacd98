#!/usr/bin/env bash
# Two daemons in namespaces of their own, joined by a veth pair, keep their path alive by
# themselves: when B stops, A re-races from 20 s and logs the drop after about 35 s and
# get_status shows it; when B comes back (its tunnel restarts from its autostart record
# and it is given its peer again) the pair reconnects with no command to A. Then A's veth
# address changes and "network_changed" makes the path recover within seconds.
set -uo pipefail

E2E_NAME=maint_paths
LAB_PREFIX=vqm$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
VA=${LAB_PREFIX}va
e2e_on_failure() { for s in a b; do dump_log $s 30; done; }
stop_daemon() {  # side
  local var=LAB_PID_$1
  [ -n "${!var:-}" ] && lab_stop_pid "${!var}"
  printf -v "$var" '%s' ""
}

need_tools python3
need_daemon

lab_up 89 || { notok "namespaces"; finish; }
lab_in a ip route add default via 10.89.0.2; lab_in b ip route add default via 10.89.0.1

VIDA=21; VIDB=22
for s in a b; do check "daemon $s starts" lab_daemon_start $s; done
check "tunnel a starts" lab_start_tunnel a $VIDA
check "tunnel b starts" lab_start_tunnel b $VIDB
[ "$FAIL" -eq 0 ] || finish
KA=${LAB_KEY_a:-}; KB=${LAB_KEY_b:-}; PA=${LAB_PORT_a:-}; PB=${LAB_PORT_b:-}
check "both tunnels up with keys and ports" test -n "$KA" -a -n "$KB" -a -n "$PA" -a -n "$PB"
[ "$FAIL" -eq 0 ] || finish

PEER_B=$(lab_peer $VIDB "$KB" "10.89.0.2:$PB")
PEER_A=$(lab_peer $VIDA "$KA" "10.89.0.1:$PA")
check "set_peers on a" lab_set_peers a "$PEER_B"
check "set_peers on b" lab_set_peers b "$PEER_A"
check "a sees b connected, direct" wait_for 15 peer_is a $VIDB connected direct
check "b sees a connected, direct" wait_for 15 peer_is b $VIDA connected direct
# "new" when the handshake finished before the peer's first tick, "none" when after it.
check "path line on a" wait_for 10 grep -qE \
  "data_plane: peer $VIDB path (new|none) → direct 10\.89\.0\.2:$PB " "$(lab_log a)"

# --- B goes away; A alone notices.
stop_daemon b
T0=$(date +%s)
# The 1 s tick reports whole seconds of silence: on a busy machine it may see up to 25
# (a port mapping refresh that times out against the stopped peer holds a tick ~3 s).
check "a re-races after 20 s of silence" \
  wait_for 40 grep -qE "data_plane: peer $VIDB silent 2[0-5]s — re-racing all candidates \(holding 10\.89\.0\.2:$PB;" "$(lab_log a)"
check "a logs the drop" wait_for 30 log_has a "data_plane: peer $VIDB confirmed DROPPED — silent "
DROP=$(grep -F "data_plane: peer $VIDB confirmed DROPPED" "$(lab_log a)" | head -1 | sed -E 's/.*silent ([0-9]+)s.*/\1/')
echo "# drop logged with silent ${DROP}s, $(( $(date +%s) - T0 ))s after B stopped"
check "the drop comes at 35 s of silence" test "${DROP:-0}" -ge 35 -a "${DROP:-0}" -le 40
check "a's get_status shows b dropped, no path" wait_for 3 peer_is a $VIDB dropped none
check "path line to none" wait_for 10 log_has a "data_plane: peer $VIDB path direct 10.89.0.2:$PB → none"

# --- B comes back: its tunnel restarts from the autostart record; the app gives it its
# peer again. A is not told anything.
check "daemon b restarts" lab_daemon_start b
check "b's tunnel restarted on its port" wait_for 15 log_has b "data_plane: started, UDP :$PB,"
check "set_peers on b again" lab_set_peers b "$PEER_A"
check "a reconnects by itself" wait_for 15 peer_is a $VIDB connected direct
check "b connected, direct" wait_for 15 peer_is b $VIDA connected direct

# --- A's address changes; the network-change command makes the path recover at once.
lab_in a ip addr del 10.89.0.1/24 dev "$VA"
lab_in a ip addr add 10.89.0.3/24 dev "$VA"
lab_in a ip route replace default via 10.89.0.2
check "network_changed answers ok" sh -c "ip netns exec $(lab_ns a) '$LAB_VQCTL' '{\"cmd\":\"network_changed\"}' | grep -q '\"ok\":true'"
check "a logs the network change" \
  log_has a "data_plane: network changed — re-racing peers + forcing STUN/NAT refresh"
check "b moves its path to a's new address" \
  wait_for 5 log_has b "data_plane: peer $VIDA path direct 10.89.0.1:$PA → direct 10.89.0.3:$PA"
check "a sees b connected, direct, after the change" wait_for 5 peer_is a $VIDB connected direct
check "b sees a connected, direct, after the change" wait_for 5 peer_is b $VIDA connected direct

finish
