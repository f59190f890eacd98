#!/usr/bin/env bash
# The daemon's tunnel start in a namespace of its own, with coturn as its STUN server
# and a UDP listener as a peer's endpoint in a second namespace joined by a veth pair:
# start line with the reflexive address, adapter addresses, peer host routes, the
# immediate handshake initiation, liveness in get_status, an immediate restart on the
# same port, a start without STUN, and the restart from the autostart record.
set -uo pipefail

E2E_NAME=tunnel_start
LAB_PREFIX=vqs$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
TMP=$LAB_TMP
TPID=""

# The daemon is killed, not stopped: its autostart record must outlive it.
stop_daemon() {
  [ -n "${LAB_PID_a:-}" ] || return 0
  lab_forget_pid "$LAB_PID_a"
  kill -9 "$LAB_PID_a" 2>/dev/null && wait "$LAB_PID_a" 2>/dev/null
  LAB_PID_a=""
}
stop_turn() { [ -n "$TPID" ] && lab_stop_pid "$TPID"; TPID=""; }
A() { lab_in a "$@"; }

need_tools turnserver python3
need_daemon

# Side b holds the STUN server and the peer's endpoint.
lab_up 88 || { notok "namespaces"; finish; }
# A default route lets the daemon find its LAN address (a connected UDP socket sends
# nothing); the route leads only into the test's own namespace.
A ip route add default via 10.88.0.2

start_turn() {
  lab_spawn b /dev/null turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-rfc5780 \
    --listening-ip 10.88.0.2 -p 3478 --log-file "$TMP/turn.log" --simple-log \
    --pidfile "$TMP/turn.pid"
  TPID=$LAB_LAST_PID
  wait_for 10 sh -c "ip netns exec $(lab_ns b) ss -Huln 'sport = :3478' | grep -q 3478"
}
# Records every datagram that reaches the peer's endpoint: "<length> <first byte>".
lab_spawn b "$TMP/peer.out" python3 -u -c '
import socket
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("10.88.0.2",51820))
while True:
    d,a=s.recvfrom(65535); print(len(d), d[0] if d else -1, flush=True)
'

LAB_STUN_SERVERS="10.88.0.2:3478,10.88.0.2:3479"
LOG=$(lab_log a)
DDIR=$(lab_dir a)/daemon
start_daemon() { lab_daemon_start a; }
ctl() { lab_ctl a "$1"; }
count_log() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }

check "coturn starts" start_turn
check "daemon starts" start_daemon

OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "start_tunnel answers 100.64.1.44" grep -q '"address":"100.64.1.44"' <<<"$OUT"
PORT=$(cat "$DDIR/wg_port" 2>/dev/null)
check "start line names the reflexive address" \
  wait_for 5 log_has a "data_plane: started, UDP :$PORT, reflexive 10.88.0.1:$PORT"
TUN=$(A ip -j link show | python3 -c 'import json,sys
print(next((l["ifname"] for l in json.load(sys.stdin) if l["ifname"].startswith("utun")), ""))')
ADDRS=$(A ip -j addr show dev "$TUN" 2>/dev/null)
check "adapter has 100.64.1.44/32" grep -q '"local":"100.64.1.44","prefixlen":32' <<<"$ADDRS"
check "adapter has fd2f:9c0a:71e4::12c/128" grep -q '"local":"fd2f:9c0a:71e4::12c","prefixlen":128' <<<"$ADDRS"
check "adapter MTU 1280" grep -q '"mtu":1280' <<<"$ADDRS"

OUT=$(ctl '{"cmd":"get_wg_info"}')
check "get_wg_info: LAN and reflexive candidate, deduplicated" \
  grep -q "\"candidates\":\[\"10.88.0.1:$PORT\"\]" <<<"$OUT"
check "get_wg_info: the UDP port" grep -q "\"udp_port\":$PORT" <<<"$OUT"

KEY=$(python3 -c 'print("ab"*32)')
OUT=$(ctl "{\"cmd\":\"set_peers\",\"peers\":[{\"virtual_id\":7,\"wg_public_key\":\"$KEY\",\"endpoints\":[\"10.88.0.2:51820\"],\"live\":false}]}")
check "set_peers ok" grep -q '"ok":true' <<<"$OUT"
check "peer host route in ip route" wait_for 5 sh -c "ip netns exec $(lab_ns a) ip route show | grep -q '^100.64.0.7 dev $TUN'"
check "peer IPv6 host route" wait_for 5 sh -c "ip netns exec $(lab_ns a) ip -6 route show | grep -q '^fd2f:9c0a:71e4::7 dev $TUN'"
check "endpoint received a 148-byte initiation" wait_for 5 grep -q '^148 1$' "$TMP/peer.out"
OUT=$(ctl '{"cmd":"get_status"}')
check "get_status lists the peer's liveness" \
  grep -q '"virtual_id":7,"state":"dropped","silent_secs":null,"path":"none"' <<<"$OUT"
check "get_status: tunnel active" grep -q '"tunnel_active":true' <<<"$OUT"

OUT=$(ctl '{"cmd":"stop_tunnel"}')
check "stop_tunnel ok" grep -q '"ok":true' <<<"$OUT"
check "autostart record removed" test ! -e "$DDIR/tunnel_autostart.json"
OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "restart at once" grep -q '"ok":true' <<<"$OUT"
second_start_on_same_port() {
  [ "$(count_log "data_plane: started, UDP :$PORT,")" -eq 2 ] && ! grep -q 'UDP port recovered' "$LOG"
}
check "same port, no retry needed" wait_for 10 second_start_on_same_port

stop_turn
ctl '{"cmd":"stop_tunnel"}' >/dev/null
OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "start without STUN succeeds" grep -q '"ok":true' <<<"$OUT"
check "both stun failures logged" \
  wait_for 10 sh -c "grep -q 'data_plane: stun 10.88.0.2:3478 failed: ' '$LOG' && grep -q 'data_plane: stun 10.88.0.2:3479 failed: ' '$LOG'"
check "reflexive unknown" wait_for 10 log_has a "data_plane: started, UDP :$PORT, reflexive unknown (will retry)"

# The daemon dies; a new one brings the tunnel back from the autostart record.
check "autostart record written" grep -q '"virtual_id":300' "$DDIR/tunnel_autostart.json"
stop_daemon
check "daemon restarts" start_daemon
# The new daemon rotated the log: every line in it is its own.
check "tunnel restarted from the record" wait_for 15 log_has a "data_plane: started, UDP :$PORT,"
check "status active after autostart" \
  wait_for 5 sh -c "ip netns exec $(lab_ns a) '$LAB_VQCTL' '{\"cmd\":\"get_status\"}' | grep -q '\"tunnel_active\":true'"

[ "$FAIL" -eq 0 ] || { echo "# daemon log:"; sed 's/^/#   /' "$LOG" | tail -40; }
finish
