#!/usr/bin/env bash
# Relay throughput: iperf3 TCP from A to B through a third device R serving as their
# personal UDP relay (UDP between A and B dropped by nftables), then, in the same run,
# directly once the drop rule is gone; 1 and 4 streams, ping RTT of each path, and the
# ratio relay / direct. The relay does no cryptography, so it should keep at least half
# of the direct throughput. All three devices run our daemon in namespaces on one bridge.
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

{ lab_udp_unblock a && lab_udp_unblock b; } || { echo "nftables failed"; exit 1; }
lab_wait 60 path_is direct || { echo "the direct path did not come back"; exit 1; }
measure direct "$(ov4 $VB)"

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo "relay_throughput ($(nproc) cores, ${SECS} s per run, MTU 1280, three daemons on one bridge)"
printf '%-22s %12s %12s %8s\n' "" relay direct ratio
printf '%-22s %12s %12s %8s\n' "TCP 1 stream Mbit/s" "$R1_relay" "$R1_direct" "$(ratio "$R1_relay" "$R1_direct")"
printf '%-22s %12s %12s %8s\n' "TCP 4 streams Mbit/s" "$R4_relay" "$R4_direct" "$(ratio "$R4_relay" "$R4_direct")"
printf '%-22s %12s %12s %8s\n' "ping RTT ms" "$RTT_relay" "$RTT_direct" "$(ratio "$RTT_relay" "$RTT_direct")"
