# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_KEY_* and LAB_PORT_* are set by mesh_lab.sh with eval
# The relay benchmarks' lab (source it after scripts/mesh_lab.sh; needs LAB_TMP): three
# daemons of a build in namespaces on one bridge, A and B with their UDP blocked between
# them so that their path goes through R, R serving as their personal UDP relay and on
# its TLS relay port. Each step leaves the path from A to B on one kind of relay, or
# direct; B's iperf3 server listens on its overlay address throughout.

VA=41 VB=42 VR=43

relay_path_is() { [ "$(lab_peer_field a $VB path)" = "$1" ] && [ "$(lab_peer_field b $VA path)" = "$1" ]; }

# The lab with the daemons of a build, A to B through R's UDP relay.
relay_lab_udp() {  # build directory
  # shellcheck disable=SC2034  # read by mesh_lab.sh
  LAB_DAEMON=$1/client/helper/corvane_vudavir
  # shellcheck disable=SC2034  # read by mesh_lab.sh
  LAB_VQCTL=$1/client/helper/vqctl
  lab_up_hub 98 || return 1
  { lab_daemon_start a && lab_daemon_start b && lab_daemon_start r CORVANE_TEST_UDP_MAPPING=40043; } ||
    { echo "daemons did not start"; return 1; }
  { lab_start_tunnel a $VA && lab_start_tunnel b $VB && lab_start_tunnel r $VR; } ||
    { echo "tunnels did not start"; return 1; }
  { lab_udp_block a "$LAB_ADDR_B" && lab_udp_block b "$LAB_ADDR_A"; } ||
    { echo "nftables failed"; return 1; }
  lab_ctl r "{\"cmd\":\"set_relay_allowlist\",\"own\":[\"$LAB_KEY_a\",\"$LAB_KEY_b\",\"$LAB_KEY_r\"],\"grants\":[]}" >/dev/null
  lab_ctl r '{"cmd":"network_changed"}' >/dev/null  # the serving switch at once
  RELAY_CANDIDATES="[{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"}]"
  for s in a b; do lab_ctl $s "{\"cmd\":\"set_relay_candidates\",\"candidates\":$RELAY_CANDIDATES}" >/dev/null; done
  lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
  lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"
  lab_spawn b "$LAB_TMP/iperf.log" iperf3 -s -B "$(ov4 $VB)"
  { lab_wait 30 lab_ping a "$(ov4 $VB)" && lab_wait 10 relay_path_is relay; } ||
    { echo "no path through the relay"; return 1; }
  lab_wait 5 lab_in b sh -c "ss -Htln | grep -q ':5201 '"
}

# From the UDP relay to R's TLS relay: all of A's UDP dropped, R's TLS port offered.
relay_lab_tls() {
  local tls_port pin candidates
  # R's TLS relay: its port from its log, its pin as any client reads it.
  tls_port=$(sed -n 's/.*443 disguise listening on 0\.0\.0\.0:\([0-9]*\).*/\1/p' "$(lab_log r)" | head -1)
  RELAY_TLS="$LAB_ADDR_R:$tls_port"
  pin=$(lab_in a openssl s_client -connect "$RELAY_TLS" </dev/null 2>/dev/null |
    openssl x509 -outform DER 2>/dev/null | sha256sum | awk '{print $1}')
  lab_in a nft -f - <<'EOF_NFT' || { echo "nftables failed"; return 1; }
table inet bench_no_udp {
  chain out { type filter hook output priority 0; meta l4proto udp drop; }
  chain in { type filter hook input priority 0; meta l4proto udp drop; }
}
EOF_NFT
  candidates="[{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"},\
{\"transport_mode\":1,\"address\":\"$RELAY_TLS\",\"cert_fp\":\"$pin\"}]"
  lab_ctl a "{\"cmd\":\"set_relay_candidates\",\"candidates\":$candidates}" >/dev/null
  tls_up() { grep -qF "relay_tcp443: session established with $RELAY_TLS" "$(lab_log a)"; }
  { lab_wait 60 tls_up && lab_wait 30 lab_ping a "$(ov4 $VB)" && lab_wait 10 relay_path_is relay; } ||
    { echo "no path through the TLS relay"; return 1; }
}

# From the TLS relay back to the direct path: the drop rules gone, UDP candidates only.
relay_lab_direct() {
  lab_in a nft delete table inet bench_no_udp
  lab_ctl a "{\"cmd\":\"set_relay_candidates\",\"candidates\":$RELAY_CANDIDATES}" >/dev/null
  { lab_udp_unblock a && lab_udp_unblock b; } || { echo "nftables failed"; return 1; }
  lab_wait 60 relay_path_is direct || { echo "the direct path did not come back"; return 1; }
}
