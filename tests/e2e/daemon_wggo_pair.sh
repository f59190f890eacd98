#!/usr/bin/env bash
# Our daemon (namespace A) and wireguard-go (namespace B) as two devices of a mesh: with
# our side initiating and with wireguard-go initiating, ICMP over IPv4 and IPv6 both
# ways, TCP transfers both ways checked with sha256, and get_status "connected" over a
# direct path. VQ_PAIR_TRANSFER_MB sets the transfer size (default 100).
set -uo pipefail

E2E_NAME=daemon_wggo
LAB_PREFIX=vqg$(( $$ % 100000 ))
MB=${VQ_PAIR_TRANSFER_MB:-100}
. "$(dirname "$0")/lib/common.sh"
WGB=${LAB_PREFIX}w
GPID=""
stop_wggo() { lab_wggo_stop "$GPID" "$WGB"; GPID=""; }
e2e_on_failure() {
  echo "# daemon log:"; sed 's/^/#   /' "$(lab_log a)" | tail -25
  lab_in b wg show "$WGB" 2>/dev/null | sed 's/^/#   /'
}

need_tools wireguard-go wg python3 ping
need_daemon

VA=11; VB=12
check "namespaces and veth" lab_up 94 || finish
check "daemon starts" lab_daemon_start a
check "tunnel starts" lab_start_tunnel a $VA
[ "$FAIL" -eq 0 ] || finish
(umask 077; wg genkey >"$LAB_TMP/b.key")
THEIR_HEX=$(b642hex "$(wg pubkey <"$LAB_TMP/b.key")")
OUR_B64=$(hex2b64 "$LAB_KEY_a")

start_wggo() {  # [endpoint of our daemon]
  lab_wggo_start b "$WGB" "$LAB_TMP/wggo.log" || return 1
  GPID=$LAB_LAST_PID
  local ep=()
  [ -n "${1:-}" ] && ep=(endpoint "$1")
  lab_in b wg set "$WGB" private-key "$LAB_TMP/b.key" listen-port 51820 peer "$OUR_B64" \
    allowed-ips "$(ov4 "$VA")/32,$(ov6 "$VA")/128" "${ep[@]}" || return 1
  lab_in b ip addr add "$(ov4 "$VB")/32" dev "$WGB"
  lab_in b ip -6 addr add "$(ov6 "$VB")/128" dev "$WGB" nodad
  lab_in b ip link set "$WGB" mtu 1280 up
  lab_in b ip route add "$(ov4 "$VA")/32" dev "$WGB"
  lab_in b ip -6 route add "$(ov6 "$VA")/128" dev "$WGB"
}

head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
SUM=$(sha256sum "$LAB_TMP/data" | awk '{print $1}')
transfer_ok() {  # from, to, address, label
  local out
  out=$(lab_transfer "$1" "$2" "$3" "$LAB_TMP/data")
  echo "# $4: $out s"
  [ "$(awk '{print $1}' <<<"$out")" = "$SUM" ]
}

# 1. We initiate: only our side knows where the other is.
check "wireguard-go starts" start_wggo ""
check "set_peers with wireguard-go's endpoint" \
  lab_set_peers a "$(lab_peer $VB "$THEIR_HEX" "$LAB_ADDR_B:51820")"
check "we initiate: ICMP v4 ours -> theirs" lab_ping_new a "$(ov4 $VB)"
check "we initiate: ICMP v4 theirs -> ours" lab_ping b "$(ov4 $VA)"
check "we initiate: ICMP v6 ours -> theirs" lab_ping a "$(ov6 $VB)"
check "we initiate: ICMP v6 theirs -> ours" lab_ping b "$(ov6 $VA)"
check "get_status: wireguard-go connected" test "$(lab_peer_field a $VB state)" = connected
check "get_status: direct path" test "$(lab_peer_field a $VB path)" = direct
check "${MB} MB ours -> theirs over IPv4, sha256 matches" transfer_ok a b "$(ov4 $VB)" "v4 ours->theirs"
check "${MB} MB theirs -> ours over IPv4, sha256 matches" transfer_ok b a "$(ov4 $VA)" "v4 theirs->ours"
check "${MB} MB ours -> theirs over IPv6, sha256 matches" transfer_ok a b "$(ov6 $VB)" "v6 ours->theirs"
check "${MB} MB theirs -> ours over IPv6, sha256 matches" transfer_ok b a "$(ov6 $VA)" "v6 theirs->ours"
check "get_status counts the data" test "$(lab_peer_field a $VB traffic.rx_data)" -gt 10000

# 2. They initiate: a fresh tunnel of ours without their endpoint, a fresh wireguard-go
#    that knows ours.
stop_wggo
lab_ctl a '{"cmd":"stop_tunnel"}' >/dev/null
check "tunnel restarts" lab_start_tunnel a $VA
check "set_peers without an endpoint" lab_set_peers a "$(lab_peer $VB "$THEIR_HEX" "")"
check "wireguard-go restarts with our endpoint" start_wggo "$LAB_ADDR_A:$LAB_PORT_a"
check "they initiate: ICMP v4 theirs -> ours" lab_ping_new b "$(ov4 $VA)"
check "they initiate: ICMP v4 ours -> theirs" lab_ping a "$(ov4 $VB)"
check "they initiate: ICMP v6 ours -> theirs" lab_ping a "$(ov6 $VB)"
check "they initiate: ICMP v6 theirs -> ours" lab_ping b "$(ov6 $VA)"
check "they initiate: we counted their initiation" test "$(lab_peer_field a $VB traffic.rx_hs_init)" -ge 1
check "they initiate: direct path learned" test "$(lab_peer_field a $VB path)" = direct
check "they initiate: ${MB} MB theirs -> ours, sha256 matches" \
  transfer_ok b a "$(ov4 $VA)" "v4 theirs->ours"

finish
