#!/usr/bin/env bash
# The daemon's tunnel start in a namespace of its own, with coturn as its STUN server
# and a UDP listener as a peer's endpoint in a second namespace joined by a veth pair:
# start line with the reflexive address, adapter addresses, peer host routes, the
# immediate handshake initiation, liveness in get_status, an immediate restart on the
# same port, a start without STUN, and the restart from the autostart record.
set -uo pipefail

BUILD=${VQ_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
DAEMON="$BUILD/client/helper/corvane_vudavir"
VQCTL="$BUILD/client/helper/vqctl"
ID=$(( $$ % 100000 ))
NA=vqsa$ID; NS=vqss$ID; VA=vqsva$ID; VS=vqsvs$ID
TMP=$(mktemp -d /tmp/tunnel_start.XXXXXX)
PASS=0; FAIL=0
DPID=""; TPID=""; LPID=""

ok() { PASS=$((PASS + 1)); echo "ok - $1"; }
notok() { FAIL=$((FAIL + 1)); echo "not ok - $1"; }
check() { local name=$1; shift; if "$@"; then ok "$name"; else notok "$name"; fi; }

stop_daemon() { [ -n "$DPID" ] && kill -9 "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null; DPID=""; }
stop_turn() { [ -n "$TPID" ] && kill "$TPID" 2>/dev/null && wait "$TPID" 2>/dev/null; TPID=""; }
cleanup() {
  stop_daemon; stop_turn
  [ -n "$LPID" ] && kill "$LPID" 2>/dev/null && wait "$LPID" 2>/dev/null
  ip netns del "$NA" 2>/dev/null; ip netns del "$NS" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

A() { ip netns exec "$NA" "$@"; }
S() { ip netns exec "$NS" "$@"; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
finish() { echo "$PASS passed, $FAIL failed"; [ "$FAIL" -eq 0 ]; exit $?; }

for tool in turnserver python3; do
  command -v $tool >/dev/null || { notok "tool $tool missing"; finish; }
done
[ -x "$DAEMON" ] && [ -x "$VQCTL" ] || { notok "daemon or vqctl not built"; finish; }

ip netns add "$NA" && ip netns add "$NS" || { notok "namespaces"; finish; }
ip link add "$VA" type veth peer name "$VS"
ip link set "$VA" netns "$NA"; ip link set "$VS" netns "$NS"
A ip link set lo up; S ip link set lo up
A ip addr add 10.88.0.1/24 dev "$VA"; S ip addr add 10.88.0.2/24 dev "$VS"
A ip link set "$VA" up; S ip link set "$VS" up
# A default route lets the daemon find its LAN address (a connected UDP socket sends
# nothing); the route leads only into the test's own namespace.
A ip route add default via 10.88.0.2

start_turn() {
  ip netns exec "$NS" turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-rfc5780 \
    --listening-ip 10.88.0.2 -p 3478 --log-file "$TMP/turn.log" --simple-log \
    --pidfile "$TMP/turn.pid" >/dev/null 2>&1 &
  TPID=$!
  wait_for 10 sh -c "ip netns exec $NS ss -Huln 'sport = :3478' | grep -q 3478"
}
# Background jobs start with "ip netns exec" directly so that $! is the program itself.
# Records every datagram that reaches the peer's endpoint: "<length> <first byte>".
ip netns exec "$NS" python3 -u -c '
import socket
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("10.88.0.2",51820))
while True:
    d,a=s.recvfrom(65535); print(len(d), d[0] if d else -1, flush=True)
' >"$TMP/peer.out" 2>&1 &
LPID=$!

export CORVANE_DAEMON_DIR="$TMP/daemon" CORVANE_LOG_DIR="$TMP/log" CORVANE_AGENT_DIR="$TMP/agent"
export CORVANE_STUN_SERVERS="10.88.0.2:3478,10.88.0.2:3479"
mkdir -p "$TMP/log"
LOG="$TMP/log/dax_service.log"
start_daemon() {
  ip netns exec "$NA" "$DAEMON" >>"$TMP/daemon.err" 2>&1 &
  DPID=$!
  wait_for 10 A "$VQCTL" '{"cmd":"get_status"}'
}
ctl() { A "$VQCTL" --timeout 30 "$1"; }
log_has() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
count_log() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }

check "coturn starts" start_turn
check "daemon starts" start_daemon

OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "start_tunnel answers 100.64.1.44" grep -q '"address":"100.64.1.44"' <<<"$OUT"
PORT=$(cat "$TMP/daemon/wg_port" 2>/dev/null)
check "start line names the reflexive address" \
  wait_for 5 log_has "data_plane: started, UDP :$PORT, reflexive 10.88.0.1:$PORT"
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
check "peer host route in ip route" wait_for 5 sh -c "ip netns exec $NA ip route show | grep -q '^100.64.0.7 dev $TUN'"
check "peer IPv6 host route" wait_for 5 sh -c "ip netns exec $NA ip -6 route show | grep -q '^fd2f:9c0a:71e4::7 dev $TUN'"
check "endpoint received a 148-byte initiation" wait_for 5 grep -q '^148 1$' "$TMP/peer.out"
OUT=$(ctl '{"cmd":"get_status"}')
check "get_status lists the peer's liveness" \
  grep -q '"virtual_id":7,"state":"dropped","silent_secs":null,"path":"none"' <<<"$OUT"
check "get_status: tunnel active" grep -q '"tunnel_active":true' <<<"$OUT"

OUT=$(ctl '{"cmd":"stop_tunnel"}')
check "stop_tunnel ok" grep -q '"ok":true' <<<"$OUT"
check "autostart record removed" test ! -e "$TMP/daemon/tunnel_autostart.json"
OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "restart at once" grep -q '"ok":true' <<<"$OUT"
check "same port, no retry needed" \
  wait_for 10 sh -c "[ $(count_log "data_plane: started, UDP :$PORT,") -eq 2 ] && ! grep -q 'UDP port recovered' '$LOG'"

stop_turn
ctl '{"cmd":"stop_tunnel"}' >/dev/null
OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "start without STUN succeeds" grep -q '"ok":true' <<<"$OUT"
check "both stun failures logged" \
  wait_for 10 sh -c "grep -q 'data_plane: stun 10.88.0.2:3478 failed: ' '$LOG' && grep -q 'data_plane: stun 10.88.0.2:3479 failed: ' '$LOG'"
check "reflexive unknown" wait_for 10 log_has "data_plane: started, UDP :$PORT, reflexive unknown (will retry)"

# The daemon dies; a new one brings the tunnel back from the autostart record.
check "autostart record written" grep -q '"virtual_id":300' "$TMP/daemon/tunnel_autostart.json"
stop_daemon
check "daemon restarts" start_daemon
# The new daemon rotated the log: every line in it is its own.
check "tunnel restarted from the record" wait_for 15 log_has "data_plane: started, UDP :$PORT,"
check "status active after autostart" \
  wait_for 5 sh -c "ip netns exec $NA '$VQCTL' '{\"cmd\":\"get_status\"}' | grep -q '\"tunnel_active\":true'"

[ "$FAIL" -eq 0 ] || { echo "# daemon log:"; sed 's/^/#   /' "$LOG" | tail -40; }
finish
