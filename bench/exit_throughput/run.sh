#!/usr/bin/env bash
# Exit throughput: iperf3 TCP from device A to a server in the "internet" namespace
# through device B, once through B's user-space NAT and, in the same run, through B with
# the NAT off and the kernel forwarding with an nftables masquerade instead (the rule the
# Linux router installs for an exit gateway); 1 and 4 streams and the ratio ours /
# kernel. Then 1,000 concurrent short HTTP connections through the NAT: how many
# completed, B's peak RSS and thread count, and the NAT namespace's socket counts.
#
# The kernel's turn: the data plane sends a peer only packets from the device's own
# overlay address, so forwarded answers from the internet could not go back to A. A
# therefore connects to B's overlay address, which B's kernel translates to the
# server's (DNAT) before it forwards and masquerades; the answers come back from B's
# overlay address. The packets cross the same tunnel and the same kernel forwarding.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 8), BENCH_CONNECTIONS (1000).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/exit_bench.XXXXXX)
LAB_PREFIX=vqbx$(( $$ % 10000 ))
SECS=${BENCH_SECONDS:-8}
CONNS=${BENCH_CONNECTIONS:-1000}
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/scripts/exit_lab.sh"
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)"; exit 1; }
for tool in iperf3 python3 nft dnsmasq; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
cleanup() {
  [ -n "${LAB_PID_b:-}" ] && ip netns del "vqnat-$LAB_PID_b" 2>/dev/null
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

VA=31; VB=32
iperf() {  # streams, [address]: Mbit/s received by the internet's server
  lab_in a timeout $((SECS + 30)) iperf3 -c "${2:-$EXIT_INET4}" -t "$SECS" -P "$1" -J 2>/dev/null |
    python3 -c '
import json,sys
try: print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# A command in B's NAT namespace. The daemon made it in its own mount namespace (that
# of "ip netns exec"), where its name is bound.
nat_in() { nsenter -t "$LAB_PID_b" -m -- ip netns exec "vqnat-$LAB_PID_b" "$@"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

exit_lab_up 97 || { echo "lab"; exit 1; }
exit_web_start || { echo "web server did not start"; exit 1; }
exit_dns_start || { echo "dnsmasq did not start"; exit 1; }
exit_lab_daemons $VA $VB || { echo "daemons did not start"; exit 1; }
lab_spawn_in "$(exit_ns)" "$LAB_TMP/iperf.log" iperf3 -s -B "$EXIT_INET4"
lab_wait 5 exit_in sh -c "ss -Htln | grep -q ':5201 '"

# --- through B's NAT
exit_gateway true | grep -q '"ok":true' || { echo "exit gateway did not start"; exit 1; }
vpn_consume $VB | grep -q '"ok":true' || { echo "VPN use did not switch"; exit 1; }
iperf 1 >/dev/null  # warm-up
R1_NAT=$(iperf 1)
R4_NAT=$(iperf 4)

# --- many short connections through the NAT
head -c 2000 /dev/urandom >"$LAB_TMP/web/page"
MANY_PY='
import socket,sys,threading
host,n=sys.argv[1],int(sys.argv[2])
ok=[0]; lock=threading.Lock(); start=threading.Barrier(n)
def one():
    try:
        start.wait(30)
        s=socket.create_connection((host,80),timeout=60)
        s.sendall(b"GET /page HTTP/1.0\r\nHost: x\r\n\r\n")
        got=b""
        while True:
            b=s.recv(65536)
            if not b: break
            got+=b
        s.close()
        if b" 200 " in got.split(b"\r\n",1)[0] and len(got)>2000:
            with lock: ok[0]+=1
    except Exception:
        pass
ts=[threading.Thread(target=one) for _ in range(n)]
for t in ts: t.start()
for t in ts: t.join()
print(ok[0])
'
PEAK_THREADS=0
lab_in a python3 -c "$MANY_PY" "$EXIT_INET4" "$CONNS" >"$LAB_TMP/many.out" 2>&1 &
MANY=$!
SOCKSTAT=""
while kill -0 "$MANY" 2>/dev/null; do
  t=$(threads_of "$LAB_PID_b")
  [ "$t" -gt "$PEAK_THREADS" ] && PEAK_THREADS=$t && \
    SOCKSTAT=$(nat_in cat /proc/net/sockstat 2>&1)
  sleep 0.05
done
wait "$MANY"
COMPLETED=$(cat "$LAB_TMP/many.out")
RSS_B=$(hwm_kb "$LAB_PID_b")
IDLE_THREADS=$(threads_of "$LAB_PID_b")

# --- through B with the kernel's forwarding and masquerade instead
exit_gateway false >/dev/null
vpn_consume null >/dev/null
lab_in b sysctl -qw net.ipv4.ip_forward=1
lab_in b nft -f - <<EOF
table ip corvane {
	chain prerouting {
		type nat hook prerouting priority -100; policy accept;
		ip daddr $(ov4 $VB) tcp dport 5201 dnat to $EXIT_INET4
	}
	chain postrouting {
		type nat hook postrouting priority 100; policy accept;
		ip saddr 100.64.0.0/10 oifname "${LAB_PREFIX}bi" masquerade
	}
}
EOF
iperf 1 "$(ov4 $VB)" >/dev/null
R1_KERNEL=$(iperf 1 "$(ov4 $VB)")
R4_KERNEL=$(iperf 4 "$(ov4 $VB)")

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo "exit_throughput ($(nproc) cores, ${SECS} s per run, A -> B -> internet namespace)"
printf '%-22s %12s %14s %8s\n' "" "B's NAT" "kernel+masq" ratio
printf '%-22s %12s %14s %8s\n' "TCP 1 stream Mbit/s" "$R1_NAT" "$R1_KERNEL" "$(ratio "$R1_NAT" "$R1_KERNEL")"
printf '%-22s %12s %14s %8s\n' "TCP 4 streams Mbit/s" "$R4_NAT" "$R4_KERNEL" "$(ratio "$R4_NAT" "$R4_KERNEL")"
echo "$CONNS concurrent short HTTP connections through the NAT: $COMPLETED completed"
echo "B's daemon: peak RSS $((RSS_B / 1024)) MiB, peak threads $PEAK_THREADS, $IDLE_THREADS after"
echo "NAT namespace /proc/net/sockstat at the thread peak:"
printf '%s\n' "$SOCKSTAT" | sed 's/^/  /'
