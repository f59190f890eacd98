#!/usr/bin/env bash
# A handshake flood against a daemon with 1,000 configured peers (namespace A) while
# wireguard-go (namespace B) pings through the tunnel: initiations with a valid mac1
# and a static field nobody can open, first below the handshake limit (each must cost
# one Diffie-Hellman, not one per peer), then far above it (cookie replies must come
# back). Real traffic keeps flowing in both; the loss and round-trip time are printed.
set -uo pipefail

E2E_NAME=handshake_flood
LAB_PREFIX=vqf$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
WGB=${LAB_PREFIX}w
FLOOD="$LAB_BUILD/client/mesh_core/wg_flood"
e2e_on_failure() { dump_log a 20; }

need_tools wireguard-go wg python3 ping
need_daemon
[ -x "$FLOOD" ] || { notok "wg_flood not built"; finish; }

VA=11; VB=12
check "namespaces and veth" lab_up 95 || finish
check "daemon starts" lab_daemon_start a
check "tunnel starts" lab_start_tunnel a $VA
[ "$FAIL" -eq 0 ] || finish
(umask 077; wg genkey >"$LAB_TMP/b.key")
THEIR_HEX=$(b642hex "$(wg pubkey <"$LAB_TMP/b.key")")

start_wggo() {
  lab_wggo_start b "$WGB" "$LAB_TMP/wggo.log" || return 1
  lab_in b wg set "$WGB" private-key "$LAB_TMP/b.key" listen-port 51820 \
    peer "$(hex2b64 "$LAB_KEY_a")" allowed-ips "$(ov4 "$VA")/32" || return 1
  lab_in b ip addr add "$(ov4 "$VB")/32" dev "$WGB"
  lab_in b ip link set "$WGB" mtu 1280 up
  lab_in b ip route add "$(ov4 "$VA")/32" dev "$WGB"
}
check "wireguard-go starts" start_wggo

# 1,000 peers nobody answers for, and wireguard-go.
python3 - "$LAB_TMP/peers.json" "$(lab_peer $VB "$THEIR_HEX" "$LAB_ADDR_B:51820")" <<'EOF'
import json, os, sys
peers = [{"virtual_id": 1000 + i, "wg_public_key": os.urandom(32).hex(), "endpoints": [],
          "live": True} for i in range(1000)]
peers.append(json.loads(sys.argv[2]))
json.dump({"cmd": "set_peers", "peers": peers}, open(sys.argv[1], "w"))
EOF
check "set_peers with 1,001 peers" \
  bash -c "ip netns exec $(lab_ns a) $LAB_VQCTL --timeout 120 -f $LAB_TMP/peers.json | grep -q '\"ok\":true'"
check "tunnel works before the flood" lab_ping_new b "$(ov4 $VA)"

# Pings every 50 ms during a flood at RATE per second; prints "<loss %> <avg rtt ms>"
# and leaves the flood's own line in $LAB_TMP/flood.out.
flood_ping() {  # rate, seconds
  lab_in b "$FLOOD" --to "$LAB_ADDR_A:$LAB_PORT_a" --responder "$LAB_KEY_a" \
    --rate "$1" --seconds "$2" >"$LAB_TMP/flood.out" &
  local fpid=$!
  sleep 0.5
  lab_in b ping -q -c $(( ($2 - 1) * 20 )) -i 0.05 -W 1 "$(ov4 $VA)" 2>/dev/null | python3 -c '
import re, sys
t = sys.stdin.read()
loss = re.search(r"([\d.]+)% packet loss", t)
rtt = re.search(r"= [\d.]+/([\d.]+)/", t)
print(loss.group(1) if loss else "100", rtt.group(1) if rtt else "-")'
  wait "$fpid"
}
loss_below() { python3 -c "import sys; sys.exit(0 if float('$1') <= $2 else 1)"; }

read -r LOSS RTT <<<"$(flood_ping 50 8)"
echo "# 50 initiations/s (below the limit): loss $LOSS %, avg rtt $RTT ms; $(cat "$LAB_TMP/flood.out")"
check "below the limit: real traffic flows (loss <= 5 %)" loss_below "$LOSS" 5

read -r LOSS RTT <<<"$(flood_ping 500 8)"
echo "# 500 initiations/s (above the limit): loss $LOSS %, avg rtt $RTT ms; $(cat "$LAB_TMP/flood.out")"
check "above the limit: real traffic flows (loss <= 5 %)" loss_below "$LOSS" 5
check "above the limit: cookie replies come back" \
  test "$(awk '{print $4}' "$LAB_TMP/flood.out")" -gt 1000
check "the tunnel still works after the floods" lab_ping b "$(ov4 $VA)"

finish
