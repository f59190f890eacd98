#!/usr/bin/env bash
# Three devices on one bridge: A and B cannot exchange UDP (nftables drops it both
# ways), R serves as their personal relay. R lists the three keys as its own and has a
# granted UDP mapping (the test setting); A and B have R as their only relay candidate.
# They reach each other through R (ICMP over IPv4 and IPv6 both ways, a transfer
# checked with sha256, "relay" in get_status), a stranger on the bridge can neither
# take A's place at R nor use R, R refuses and counts the frames of a pair its
# allowlist does not open, and once the drop rule goes A and B find the direct path.
# VQ_RELAY_TRANSFER_MB sets the transfer size (default 100).
set -uo pipefail

E2E_NAME=relay_udp
LAB_PREFIX=vqr$(( $$ % 100000 ))
MB=${VQ_RELAY_TRANSFER_MB:-100}
. "$(dirname "$0")/lib/common.sh"
INTRUDER="$(dirname "$0")/lib/relay_intruder.py"
e2e_on_failure() { for s in a b r; do dump_log $s 30; done; }

need_tools python3 ping nft
need_daemon

VA=31; VB=32; VR=33
MAPPED_PORT=40033
check "hub, bridge and four namespaces" lab_up_hub 97 || finish
check "daemon A starts" lab_daemon_start a
check "daemon B starts" lab_daemon_start b
check "daemon R starts with a granted UDP mapping" lab_daemon_start r \
  CORVANE_TEST_UDP_MAPPING=$MAPPED_PORT
check "tunnel A starts" lab_start_tunnel a $VA
check "tunnel B starts" lab_start_tunnel b $VB
check "tunnel R starts" lab_start_tunnel r $VR
[ "$FAIL" -eq 0 ] || finish

check "UDP between A and B dropped on A" lab_udp_block a "$LAB_ADDR_B"
check "UDP between A and B dropped on B" lab_udp_block b "$LAB_ADDR_A"

allowlist() {  # own keys (comma-separated quoted hex), grants JSON
  lab_ctl r "{\"cmd\":\"set_relay_allowlist\",\"own\":[$1],\"grants\":$2}" | grep -q '"ok":true'
}
OWN_ALL="\"$LAB_KEY_a\",\"$LAB_KEY_b\",\"$LAB_KEY_r\""
check "R's allowlist names A, B and R as its own" allowlist "$OWN_ALL" "[]"
# The allowlist only counts at R's next NAT refresh; a network change brings it forward.
check "R: network_changed" sh -c "ip netns exec $(lab_ns r) '$LAB_VQCTL' '{\"cmd\":\"network_changed\"}' |
  grep -q '\"ok\":true'"
check "R serves as relay" wait_for 10 log_has r \
  "data_plane: relay serving ON (reachable — acting as personal relay)"

RELAY="$LAB_ADDR_R:$LAB_PORT_r"
CANDIDATES="[{\"transport_mode\":0,\"address\":\"$RELAY\",\"cert_fp\":\"\"}]"
for s in a b; do
  check "R is $s's only relay candidate" sh -c "ip netns exec $(lab_ns $s) '$LAB_VQCTL' \
    '{\"cmd\":\"set_relay_candidates\",\"candidates\":$CANDIDATES}' | grep -q '\"ok\":true'"
done
check "set_peers on A" lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
check "set_peers on B" lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"

check "A takes R as its UDP relay" wait_for 10 log_has a "data_plane: relay via UDP $RELAY (was none/443)"
check "A's relay handshake is established" wait_for 30 log_has a \
  "data_plane: relay handshake established over Udp $RELAY"

check "ICMP v4 A -> B through R" lab_ping_new a "$(ov4 $VB)"
check "ICMP v4 B -> A through R" lab_ping b "$(ov4 $VA)"
check "ICMP v6 A -> B through R" lab_ping a "$(ov6 $VB)"
check "ICMP v6 B -> A through R" lab_ping b "$(ov6 $VA)"
check "get_status on A: B over the relay" wait_for 10 peer_is a $VB connected relay
check "get_status on B: A over the relay" wait_for 10 peer_is b $VA connected relay

head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
SUM=$(sha256sum "$LAB_TMP/data" | awk '{print $1}')
OUT=$(lab_transfer a b "$(ov4 $VB)" "$LAB_TMP/data")
echo "# ${MB} MB A -> B through R: $OUT s"
check "${MB} MB A -> B through R, sha256 matches" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
rm -f "$LAB_TMP/data"
check "still over the relay after the transfer" peer_is a $VB connected relay

# --- A stranger on the bridge knows A's public key.
OUT=$(lab_in x python3 "$INTRUDER" claim "$RELAY" "$LAB_KEY_a" 3)
echo "# stranger claiming A's key: $OUT"
check "the stranger got a challenge for A's key but no receive frame" \
  test "$OUT" = "challenges=3 receive_frames=0"
check "A and B keep talking through R" lab_ping a "$(ov4 $VB)"
check "B still answers A through R" lab_ping b "$(ov4 $VA)"
# Its own unlisted key gets no answer, and its frames reach nobody: B counts what
# comes from R in frames of the stranger's odd size.
ODD=777
lab_in b nft -f - <<EOF
table inet relay_watch {
  chain in { type filter hook input priority -10; ip saddr $LAB_ADDR_R udp length $((8 + 37 + ODD)) counter; }
}
EOF
OUT=$(lab_in x python3 "$INTRUDER" stranger "$RELAY" "$LAB_KEY_b" $ODD 2)
check "an unlisted key gets no answer at all" test "$OUT" = "answers=0"
check "the stranger's sends are not forwarded to B" sh -c \
  "ip netns exec $(lab_ns b) nft list table inet relay_watch | grep -q 'packets 0 bytes 0'"
lab_in b nft delete table inet relay_watch

# --- A and B may both register with R, but R no longer lets them pair.
check "R's allowlist: A and R own, B granted only R" allowlist "\"$LAB_KEY_a\",\"$LAB_KEY_r\"" \
  "[{\"device_key\":\"$LAB_KEY_b\",\"peer_keys\":[\"$LAB_KEY_r\"]}]"
quiet_ping() { lab_in "$1" ping -c 3 -i 0.3 -W 1 "$2" >/dev/null 2>&1; }
check_not "A's pings to B are refused at R" quiet_ping a "$(ov4 $VB)"
check "R reports the refused sends within 60 s" wait_for 65 sh -c \
  "grep -qE 'data_plane: relay dropped [1-9][0-9]* SEND\\(s\\) for pairs outside the allowlist' '$(lab_log r)'"
check "R's allowlist opens A and B again" allowlist "$OWN_ALL" "[]"

# --- The drop rule goes: the pair finds the direct path.
check "drop rule removed on A" lab_udp_unblock a
check "drop rule removed on B" lab_udp_unblock b
check "A shows a direct path to B within 60 s" wait_for 60 peer_is a $VB connected direct
check "B shows a direct path to A within 60 s" wait_for 60 peer_is b $VA connected direct
check "ICMP v4 A -> B directly" lab_ping a "$(ov4 $VB)"

finish
