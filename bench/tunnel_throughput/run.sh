#!/usr/bin/env bash
# Tunnel throughput: iperf3 TCP through our tunnel (two daemons, each in a namespace, on
# a veth pair) and, in the same run, through wireguard-go (two instances on the same kind
# of veth pair); 1 and 4 streams, ping RTT through each, the ratio ours / wireguard-go,
# and the daemons' peak RSS.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 8), BENCH_WGGO_MTU (default
# 1420, wireguard-go's own default; our adapter's MTU is fixed at 1280).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/tunnel_bench.XXXXXX)
SECS=${BENCH_SECONDS:-8}
WGGO_MTU=${BENCH_WGGO_MTU:-1420}
. "$SRC/scripts/mesh_lab.sh"
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)"; exit 1; }
for tool in iperf3 wireguard-go wg python3; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
WG_PIDS=()
WG_NAMES=()
# Set by measure and wggo below (through eval).
R1_ours=0 R4_ours=0 RTT_ours='' R1_wggo=0 R4_wggo=0 RTT_wggo='' WG_PID_a='' WG_PID_b=''
cleanup() {
  for p in "${WG_PIDS[@]}"; do lab_stop_pid "$p"; done
  for n in "${WG_NAMES[@]}"; do rm -f "/var/run/wireguard/$n.sock"; done
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

VA=11; VB=12
# iperf3 from side a to an address on side b: Mbit/s received.
iperf() {  # address, streams
  lab_in a iperf3 -c "$1" -t "$SECS" -P "$2" -J 2>/dev/null | python3 -c '
import json,sys
try: print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}
rtt() {  # address: average RTT in ms
  lab_in a ping -q -c 40 -i 0.05 "$1" 2>/dev/null | awk -F/ '/^rtt/ {print $5}'
}
measure() {  # label, address; sets R1_<label> R4_<label> RTT_<label>
  lab_spawn b "$LAB_TMP/iperf-$1.log" iperf3 -s -B "$2"
  lab_wait 5 lab_in b sh -c "ss -Htln | grep -q ':5201 '"
  iperf "$2" 1 >/dev/null  # warm-up: handshake, ARP, caches
  eval "R1_$1=$(iperf "$2" 1)"
  eval "R4_$1=$(iperf "$2" 4)"
  eval "RTT_$1=$(rtt "$2")"
}
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# --- ours
LAB_PREFIX=vqbo$(( $$ % 10000 ))
lab_up 95 || exit 1
{ lab_daemon_start a && lab_daemon_start b; } || { echo "daemons did not start"; exit 1; }
{ lab_start_tunnel a $VA && lab_start_tunnel b $VB; } || { echo "tunnels did not start"; exit 1; }
lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"
lab_ping a "$(ov4 $VB)" || { echo "no path through our tunnel"; exit 1; }
measure ours "$(ov4 $VB)"
RSS_A=$(hwm_kb "$LAB_PID_a"); RSS_B=$(hwm_kb "$LAB_PID_b")
lab_down

# --- wireguard-go
LAB_PREFIX=vqbw$(( $$ % 10000 ))
lab_up 96 || exit 1
for s in a b; do
  (umask 077; wg genkey >"$LAB_TMP/$s.key")
  wg pubkey <"$LAB_TMP/$s.key" >"$LAB_TMP/$s.pub"
done
wggo() {  # side, own address, peer address, peer side
  local n=${LAB_PREFIX}$1
  WG_NAMES+=("$n")
  rm -f "/var/run/wireguard/$n.sock"
  ip netns exec "$(lab_ns "$1")" env WG_PROCESS_FOREGROUND=1 \
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$n" >>"$LAB_TMP/wg-$1.log" 2>&1 &
  WG_PIDS+=($!)
  eval "WG_PID_$1=$!"
  lab_wait 10 test -S "/var/run/wireguard/$n.sock" || return 1
  lab_in "$1" wg set "$n" private-key "$LAB_TMP/$1.key" listen-port 51820 \
    peer "$(cat "$LAB_TMP/$4.pub")" allowed-ips "$3/32" endpoint "$(lab_addr "$4"):51820"
  lab_in "$1" ip addr add "$2/32" dev "$n"
  lab_in "$1" ip link set "$n" mtu "$WGGO_MTU" up
  lab_in "$1" ip route add "$3/32" dev "$n"
}
{ wggo a "$(ov4 $VA)" "$(ov4 $VB)" b && wggo b "$(ov4 $VB)" "$(ov4 $VA)" a; } ||
  { echo "wireguard-go did not start"; exit 1; }
lab_ping a "$(ov4 $VB)" || { echo "no path through wireguard-go"; exit 1; }
measure wggo "$(ov4 $VB)"
RSS_WA=$(hwm_kb "$WG_PID_a"); RSS_WB=$(hwm_kb "$WG_PID_b")

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo "tunnel_throughput ($(nproc) cores, ${SECS} s per run, our MTU 1280, wireguard-go MTU $WGGO_MTU, $(wireguard-go --version 2>/dev/null | head -1))"
printf '%-22s %12s %12s %8s\n' "" ours wireguard-go ratio
printf '%-22s %12s %12s %8s\n' "TCP 1 stream Mbit/s" "$R1_ours" "$R1_wggo" "$(ratio "$R1_ours" "$R1_wggo")"
printf '%-22s %12s %12s %8s\n' "TCP 4 streams Mbit/s" "$R4_ours" "$R4_wggo" "$(ratio "$R4_ours" "$R4_wggo")"
printf '%-22s %12s %12s %8s\n' "ping RTT ms" "$RTT_ours" "$RTT_wggo" "$(ratio "$RTT_ours" "$RTT_wggo")"
printf '%-22s %12s %12s\n' "peak RSS MiB (A/B)" "$((RSS_A / 1024))/$((RSS_B / 1024))" "$((RSS_WA / 1024))/$((RSS_WB / 1024))"
