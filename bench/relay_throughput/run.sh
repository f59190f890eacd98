#!/usr/bin/env bash
# Relay throughput: iperf3 TCP from A to B through a third device R serving as their
# personal UDP relay (UDP between A and B dropped by nftables), then through R's TLS
# relay on TCP (all UDP dropped in A's namespace), then, in the same run, directly once
# the drop rules are gone; 1 and 4 streams, ping RTT of each path, and the ratios relay /
# direct, TLS / UDP relay and TLS / direct. The UDP relay does no cryptography, so it
# should keep at least half of the direct throughput. All three devices run our daemon
# in namespaces on one bridge.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 8).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/relay_bench.XXXXXX)
SECS=${BENCH_SECONDS:-8}
. "$SRC/scripts/mesh_lab.sh"
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)"; exit 1; }
for tool in iperf3 python3 nft; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
cleanup() { lab_down; rm -rf "$LAB_TMP"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

VA=41; VB=42; VR=43
R1_relay=0 R4_relay=0 RTT_relay='' R1_direct=0 R4_direct=0 RTT_direct=''
R1_tls=0 R4_tls=0 RTT_tls=''
iperf() {  # address, streams: Mbit/s received
  lab_in a iperf3 -c "$1" -t "$SECS" -P "$2" -J 2>/dev/null | python3 -c '
import json,sys
try: print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}
rtt() { lab_in a ping -q -c 40 -i 0.05 "$1" 2>/dev/null | awk -F/ '/^rtt/ {print $5}'; }
measure() {  # label, address; sets R1_<label> R4_<label> RTT_<label>
  iperf "$2" 1 >/dev/null  # warm-up
  eval "R1_$1=$(iperf "$2" 1)"
  eval "R4_$1=$(iperf "$2" 4)"
  eval "RTT_$1=$(rtt "$2")"
}
path_is() { [ "$(lab_peer_field a $VB path)" = "$1" ] && [ "$(lab_peer_field b $VA path)" = "$1" ]; }

LAB_PREFIX=vqbr$(( $$ % 10000 ))
lab_up_hub 98 || exit 1
{ lab_daemon_start a && lab_daemon_start b && lab_daemon_start r CORVANE_TEST_UDP_MAPPING=40043; } ||
  { echo "daemons did not start"; exit 1; }
{ lab_start_tunnel a $VA && lab_start_tunnel b $VB && lab_start_tunnel r $VR; } ||
  { echo "tunnels did not start"; exit 1; }
{ lab_udp_block a "$LAB_ADDR_B" && lab_udp_block b "$LAB_ADDR_A"; } || { echo "nftables failed"; exit 1; }
lab_ctl r "{\"cmd\":\"set_relay_allowlist\",\"own\":[\"$LAB_KEY_a\",\"$LAB_KEY_b\",\"$LAB_KEY_r\"],\"grants\":[]}" >/dev/null
lab_ctl r '{"cmd":"network_changed"}' >/dev/null  # the serving switch at once
CANDIDATES="[{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"}]"
for s in a b; do lab_ctl $s "{\"cmd\":\"set_relay_candidates\",\"candidates\":$CANDIDATES}" >/dev/null; done
lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"
lab_spawn b "$LAB_TMP/iperf.log" iperf3 -s -B "$(ov4 $VB)"
{ lab_wait 30 lab_ping a "$(ov4 $VB)" && lab_wait 10 path_is relay; } ||
  { echo "no path through the relay"; exit 1; }
lab_wait 5 lab_in b sh -c "ss -Htln | grep -q ':5201 '"
measure relay "$(ov4 $VB)"
path_is relay || echo "# warning: the path left the relay during the run"

# R's TLS relay: its port from its log, its pin as any client reads it.
tls_port=$(sed -n 's/.*443 disguise listening on 0\.0\.0\.0:\([0-9]*\).*/\1/p' "$(lab_log r)" | head -1)
TLS="$LAB_ADDR_R:$tls_port"
PIN=$(lab_in a openssl s_client -connect "$TLS" </dev/null 2>/dev/null |
  openssl x509 -outform DER 2>/dev/null | sha256sum | awk '{print $1}')
lab_in a nft -f - <<'EOF_NFT' || { echo "nftables failed"; exit 1; }
table inet bench_no_udp {
  chain out { type filter hook output priority 0; meta l4proto udp drop; }
  chain in { type filter hook input priority 0; meta l4proto udp drop; }
}
EOF_NFT
TLS_CANDIDATES="[{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"},\
{\"transport_mode\":1,\"address\":\"$TLS\",\"cert_fp\":\"$PIN\"}]"
lab_ctl a "{\"cmd\":\"set_relay_candidates\",\"candidates\":$TLS_CANDIDATES}" >/dev/null
tls_up() { grep -qF "relay_tcp443: session established with $TLS" "$(lab_log a)"; }
{ lab_wait 60 tls_up && lab_wait 30 lab_ping a "$(ov4 $VB)" && lab_wait 10 path_is relay; } ||
  { echo "no path through the TLS relay"; exit 1; }
measure tls "$(ov4 $VB)"
path_is relay || echo "# warning: the path left the TLS relay during the run"
lab_in a nft delete table inet bench_no_udp
lab_ctl a "{\"cmd\":\"set_relay_candidates\",\"candidates\":$CANDIDATES}" >/dev/null

{ lab_udp_unblock a && lab_udp_unblock b; } || { echo "nftables failed"; exit 1; }
lab_wait 60 path_is direct || { echo "the direct path did not come back"; exit 1; }
measure direct "$(ov4 $VB)"

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo "relay_throughput ($(nproc) cores, ${SECS} s per run, MTU 1280, three daemons on one bridge)"
row() {  # label, relay, tls, direct
  printf '%-22s %10s %10s %10s %12s %10s %12s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")" \
    "$(ratio "$3" "$2")" "$(ratio "$3" "$4")"
}
printf '%-22s %10s %10s %10s %12s %10s %12s\n' "" "UDP relay" "TLS relay" direct \
  "relay/direct" "TLS/relay" "TLS/direct"
row "TCP 1 stream Mbit/s" "$R1_relay" "$R1_tls" "$R1_direct"
row "TCP 4 streams Mbit/s" "$R4_relay" "$R4_tls" "$R4_direct"
row "ping RTT ms" "$RTT_relay" "$RTT_tls" "$RTT_direct"
