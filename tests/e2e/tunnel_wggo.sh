#!/usr/bin/env bash
# Our daemon's outbound path against wireguard-go: the daemon (namespace A) starts its
# tunnel and is given wireguard-go (namespace B) as a peer; packets written to our
# adapter toward the peer's overlay address complete a handshake and arrive on
# wireguard-go's interface.
set -uo pipefail

BUILD=${VQ_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
DAEMON="$BUILD/client/helper/corvane_vudavir"
VQCTL="$BUILD/client/helper/vqctl"
ID=$(( $$ % 100000 ))
NA=vqga$ID; NB=vqgb$ID; VA=vqgva$ID; VB=vqgvb$ID; WGB=vqgw$ID
TMP=$(mktemp -d /tmp/tunnel_wggo.XXXXXX)
PASS=0; FAIL=0
DPID=""; GPID=""

ok() { PASS=$((PASS + 1)); echo "ok - $1"; }
notok() { FAIL=$((FAIL + 1)); echo "not ok - $1"; }
check() { local name=$1; shift; if "$@"; then ok "$name"; else notok "$name"; fi; }
cleanup() {
  [ -n "$DPID" ] && kill -9 "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null
  [ -n "$GPID" ] && kill "$GPID" 2>/dev/null && wait "$GPID" 2>/dev/null
  rm -f "/var/run/wireguard/$WGB.sock"
  ip netns del "$NA" 2>/dev/null; ip netns del "$NB" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

A() { ip netns exec "$NA" "$@"; }
B() { ip netns exec "$NB" "$@"; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
finish() { echo "$PASS passed, $FAIL failed"; [ "$FAIL" -eq 0 ]; exit $?; }

for tool in wireguard-go wg python3; do
  command -v $tool >/dev/null || { notok "tool $tool missing"; finish; }
done
[ -x "$DAEMON" ] && [ -x "$VQCTL" ] || { notok "daemon or vqctl not built"; finish; }

ip netns add "$NA" && ip netns add "$NB" || { notok "namespaces"; finish; }
ip link add "$VA" type veth peer name "$VB"
ip link set "$VA" netns "$NA"; ip link set "$VB" netns "$NB"
A ip link set lo up; B ip link set lo up
A ip addr add 10.89.0.1/24 dev "$VA"; B ip addr add 10.89.0.2/24 dev "$VB"
A ip link set "$VA" up; B ip link set "$VB" up

export CORVANE_DAEMON_DIR="$TMP/daemon" CORVANE_LOG_DIR="$TMP/log" CORVANE_AGENT_DIR="$TMP/agent"
# No STUN server in this lab: a closed port on the peer's side fails at once.
export CORVANE_STUN_SERVERS="10.89.0.2:9,10.89.0.2:9"
mkdir -p "$TMP/log"
LOG="$TMP/log/dax_service.log"
ctl() { A "$VQCTL" --timeout 30 "$1"; }
hex2b64() { python3 -c 'import base64,sys;print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$1"; }
b642hex() { python3 -c 'import base64,sys;print(base64.b64decode(sys.argv[1]).hex())' "$1"; }

ip netns exec "$NA" "$DAEMON" >>"$TMP/daemon.err" 2>&1 &
DPID=$!
check "daemon starts" wait_for 10 A "$VQCTL" '{"cmd":"get_status"}'
OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "start_tunnel ok" grep -q '"address":"100.64.1.44"' <<<"$OUT"
OUR_HEX=$(ctl '{"cmd":"get_wg_info"}' | python3 -c 'import json,sys;print(json.load(sys.stdin)["wg_public_key"])')
OUR_PUB=$(hex2b64 "$OUR_HEX")

# wireguard-go as vid 7 (overlay 100.64.0.7); it learns our endpoint from our initiation.
(umask 077; wg genkey >"$TMP/b.key")
THEIR_HEX=$(b642hex "$(wg pubkey <"$TMP/b.key")")
rm -f "/var/run/wireguard/$WGB.sock"
ip netns exec "$NB" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
  wireguard-go -f "$WGB" >>"$TMP/wggo.log" 2>&1 &
GPID=$!
check "wireguard-go starts" wait_for 10 test -S "/var/run/wireguard/$WGB.sock"
B wg set "$WGB" private-key "$TMP/b.key" listen-port 51820 \
  peer "$OUR_PUB" allowed-ips 100.64.1.44/32,fd2f:9c0a:71e4::12c/128
B ip addr add 100.64.0.7/32 dev "$WGB"
B ip link set "$WGB" up

OUT=$(ctl "{\"cmd\":\"set_peers\",\"peers\":[{\"virtual_id\":7,\"wg_public_key\":\"$THEIR_HEX\",\"endpoints\":[\"10.89.0.2:51820\"]}]}")
check "set_peers ok" grep -q '"ok":true' <<<"$OUT"
check "handshake completes" \
  wait_for 10 sh -c "ip netns exec $NB wg show $WGB latest-handshakes | awk '{exit !(\$2 > 0)}'"

rx_packets() { B cat "/sys/class/net/$WGB/statistics/rx_packets"; }
BEFORE=$(rx_packets)
# The echo replies have no way back yet; only the requests matter here.
A ping -c 5 -i 0.2 -W 1 100.64.0.7 >/dev/null 2>&1
check "ICMP echo requests arrive on wireguard-go's interface" \
  wait_for 5 sh -c "[ \$(ip netns exec $NB cat /sys/class/net/$WGB/statistics/rx_packets) -ge $((BEFORE + 5)) ]"
check "wg show transfer counts received bytes" \
  sh -c "ip netns exec $NB wg show $WGB transfer | awk '{exit !(\$2 >= 5 * 84)}'"
OUT=$(ctl '{"cmd":"get_status"}')
check "get_status counts sent data" python3 -c '
import json,sys
p=json.loads(sys.argv[1])["peers"][0]
sys.exit(not (p["virtual_id"]==7 and p["traffic"]["tx_data"]>=5))' "$OUT"

[ "$FAIL" -eq 0 ] || { echo "# daemon log:"; sed 's/^/#   /' "$LOG" | tail -30; B wg show "$WGB" | sed 's/^/#   /'; }
finish
