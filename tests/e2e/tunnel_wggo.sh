#!/usr/bin/env bash
# Our daemon's outbound path against wireguard-go: the daemon (namespace A) starts its
# tunnel and is given wireguard-go (namespace B) as a peer; packets written to our
# adapter toward the peer's overlay address complete a handshake and arrive on
# wireguard-go's interface.
set -uo pipefail

E2E_NAME=tunnel_wggo
LAB_PREFIX=vqo$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
TMP=$LAB_TMP
WGB=${LAB_PREFIX}w
A() { lab_in a "$@"; }
B() { lab_in b "$@"; }
e2e_on_failure() { dump_log a 30; B wg show "$WGB" | sed 's/^/#   /'; }

need_tools wireguard-go wg python3
need_daemon

lab_up 89 || { notok "namespaces"; finish; }

# No STUN server in this lab: a closed port on the peer's side fails at once.
LAB_STUN_SERVERS="10.89.0.2:9,10.89.0.2:9"
ctl() { lab_ctl a "$1"; }

check "daemon starts" lab_daemon_start a
OUT=$(ctl '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}')
check "start_tunnel ok" grep -q '"address":"100.64.1.44"' <<<"$OUT"
OUR_HEX=$(ctl '{"cmd":"get_wg_info"}' | python3 -c 'import json,sys;print(json.load(sys.stdin)["wg_public_key"])')
OUR_PUB=$(hex2b64 "$OUR_HEX")

# wireguard-go as vid 7 (overlay 100.64.0.7); it learns our endpoint from our initiation.
(umask 077; wg genkey >"$TMP/b.key")
THEIR_HEX=$(b642hex "$(wg pubkey <"$TMP/b.key")")
check "wireguard-go starts" lab_wggo_start b "$WGB" "$TMP/wggo.log"
B wg set "$WGB" private-key "$TMP/b.key" listen-port 51820 \
  peer "$OUR_PUB" allowed-ips 100.64.1.44/32,fd2f:9c0a:71e4::12c/128
B ip addr add 100.64.0.7/32 dev "$WGB"
B ip link set "$WGB" up

OUT=$(ctl "{\"cmd\":\"set_peers\",\"peers\":[{\"virtual_id\":7,\"wg_public_key\":\"$THEIR_HEX\",\"endpoints\":[\"10.89.0.2:51820\"]}]}")
check "set_peers ok" grep -q '"ok":true' <<<"$OUT"
check "handshake completes" \
  wait_for 10 sh -c "ip netns exec $(lab_ns b) wg show $WGB latest-handshakes | awk '{exit !(\$2 > 0)}'"

rx_packets() { B cat "/sys/class/net/$WGB/statistics/rx_packets"; }
BEFORE=$(rx_packets)
# The echo replies have no way back yet; only the requests matter here.
A ping -c 5 -i 0.2 -W 1 100.64.0.7 >/dev/null 2>&1
check "ICMP echo requests arrive on wireguard-go's interface" \
  wait_for 5 sh -c "[ \$(ip netns exec $(lab_ns b) cat /sys/class/net/$WGB/statistics/rx_packets) -ge $((BEFORE + 5)) ]"
check "wg show transfer counts received bytes" \
  sh -c "ip netns exec $(lab_ns b) wg show $WGB transfer | awk '{exit !(\$2 >= 5 * 84)}'"
OUT=$(ctl '{"cmd":"get_status"}')
check "get_status counts sent data" python3 -c '
import json,sys
p=json.loads(sys.argv[1])["peers"][0]
sys.exit(not (p["virtual_id"]==7 and p["traffic"]["tx_data"]>=5))' "$OUT"

finish
