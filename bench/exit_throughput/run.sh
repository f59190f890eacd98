#!/usr/bin/env bash
# Exit throughput: iperf3 TCP from device A to a server in the "internet" namespace
# through device B, once through B's user-space NAT and, in the same run, through B with
# the NAT off and the kernel forwarding with an nftables masquerade instead (the rule the
# Linux router installs for an exit gateway); 1 and 4 streams up (A's data to the
# internet), 1 stream down (the server's data to A: the NAT's replies) and the ratio ours
# / kernel. Then 1,000 and 10,000 concurrent short HTTP connections through the NAT (all
# opened at once, each fetching a 2,000-byte page): how many completed and in how long,
# B's peak RSS and thread count while they ran, and the NAT namespace's socket counts.
#
# The kernel's turn: the data plane sends a peer only packets from the device's own
# overlay address, so forwarded answers from the internet could not go back to A. A
# therefore connects to B's overlay address, which B's kernel translates to the
# server's (DNAT) before it forwards and masquerades; the answers come back from B's
# overlay address. The packets cross the same tunnel and the same kernel forwarding.
# Rounds repeat everything on a fresh lab; with BENCH_BASE (another build directory, say
# of the previous main) its daemons take every other turn, under the same load. Medians
# over the rounds, min-max beside them.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 8), BENCH_CONNECTIONS (the
# counts of concurrent connections, default "1000 10000"), BENCH_ROUNDS (default 1),
# BENCH_BASE.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
LAB_TMP=$(mktemp -d /tmp/exit_bench.XXXXXX)
SECS=${BENCH_SECONDS:-8}
CONNS=${BENCH_CONNECTIONS:-1000 10000}
ROUNDS=${BENCH_ROUNDS:-1}
BASE=
[ -n "${BENCH_BASE:-}" ] && BASE=$(cd "$BENCH_BASE" && pwd)
RESULTS=$LAB_TMP/results
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/scripts/exit_lab.sh"
lab_bench_needs iperf3 python3 nft dnsmasq
down() {
  exit_nat_ns_del
  lab_down
}
cleanup() {
  down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

VA=31; VB=32
iperf() {  # streams, [address], [-R]: Mbit/s received (by the server; with -R by A)
  lab_in a timeout $((SECS + 30)) iperf3 -c "${2:-$EXIT_INET4}" -t "$SECS" -P "$1" ${3:+"$3"} -J \
    2>/dev/null |
    python3 -c '
import json,sys
try: print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# A command in B's NAT namespace. The daemon made it in its own mount namespace (that of
# "ip netns exec"), where its name is bound.
nat_in() { nsenter -t "$LAB_PID_b" -m -- ip netns exec "$(exit_nat_ns)" "$@"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# N connections opened at once from one thread, each a GET of /page read to its end;
# prints how many got the page whole, and the seconds all of them took.
MANY_PY='
import selectors,socket,sys,time
host,n=sys.argv[1],int(sys.argv[2])
sel=selectors.DefaultSelector(); ok=0; left=n; t0=time.time()
req=b"GET /page HTTP/1.0\r\nHost: x\r\n\r\n"
for _ in range(n):
    s=socket.socket(socket.AF_INET,socket.SOCK_STREAM); s.setblocking(False)
    try: s.connect((host,80))
    except BlockingIOError: pass
    except OSError: s.close(); left-=1; continue
    sel.register(s,selectors.EVENT_WRITE,[b""])
while left>0 and time.time()-t0<120:
    for key,ev in sel.select(timeout=1):
        s,got=key.fileobj,key.data
        try:
            if ev & selectors.EVENT_WRITE:
                s.sendall(req); sel.modify(s,selectors.EVENT_READ,got); continue
            b=s.recv(65536)
        except OSError:
            b=None
        if b:
            got[0]+=b; continue
        if b is not None and b" 200 " in got[0].split(b"\r\n",1)[0] and len(got[0])>2000: ok+=1
        sel.unregister(s); s.close(); left-=1
print(ok, round(time.time()-t0,1))
'

# N concurrent connections from A to `address` port 80: how many completed and in how
# long, B's peak RSS and thread count meanwhile, and the NAT namespace's socket counts
# at their peak ("-" for the kernel's turn, which has no such namespace).
many_connections() {  # case, connections, address
  local c=$1 n=$2 peak=0 t many stat sockstat="" inuse peak_inuse=-1 done_n took
  lab_in a sh -c "ulimit -n $((n + 64)) 2>/dev/null; exec python3 -c \"\$1\" $3 $n" _ "$MANY_PY" \
    >"$LAB_TMP/many.out" 2>&1 &
  many=$!
  while kill -0 "$many" 2>/dev/null; do
    t=$(threads_of "$LAB_PID_b")
    [ "$t" -gt "$peak" ] && peak=$t
    if [ "${c%-kernel}" = "$c" ]; then
      stat=$(nat_in cat /proc/net/sockstat 2>&1)
      inuse=$(awk '/^TCP:/ {print $3}' <<<"$stat")
      [ "${inuse:-0}" -gt "$peak_inuse" ] && peak_inuse=${inuse:-0} && sockstat=$stat
    fi
    sleep 0.05
  done
  wait "$many"
  read -r done_n took <"$LAB_TMP/many.out" || { done_n=0; took=0; }
  {
    echo "$c completed$n ${done_n:-0}"
    echo "$c seconds$n ${took:-0}"
    echo "$c rss$n $(($(hwm_kb "$LAB_PID_b") / 1024))"
    echo "$c peak_threads$n $peak"
    echo "$c idle_threads$n $(threads_of "$LAB_PID_b")"
  } >>"$RESULTS"
  [ -n "$sockstat" ] && printf '%s\n' "$sockstat" | sed "s/^/$c $n /" >>"$LAB_TMP/sockstat"
}

# One pass with the daemons of a build: the NAT, the many connections, the kernel path
# (the same connections once more through it, for how long they take there).
run_case() {  # case label, build directory
  local c=$1 n
  LAB_DAEMON=$2/client/helper/corvane_vudavir
  LAB_VQCTL=$2/client/helper/vqctl
  exit_lab_up 97 || { echo "lab"; return 1; }
  exit_web_start || { echo "web server did not start"; return 1; }
  exit_dns_start || { echo "dnsmasq did not start"; return 1; }
  exit_lab_daemons $VA $VB || { echo "daemons did not start"; return 1; }
  lab_spawn_in "$(exit_ns)" "$LAB_TMP/iperf.log" iperf3 -s -B "$EXIT_INET4"
  lab_wait 5 exit_in sh -c "ss -Htln | grep -q ':5201 '"

  # --- through B's NAT
  exit_gateway true | grep -q '"ok":true' || { echo "exit gateway did not start"; return 1; }
  vpn_consume $VB | grep -q '"ok":true' || { echo "VPN use did not switch"; return 1; }
  iperf 1 >/dev/null  # warm-up
  { echo "$c nat1 $(iperf 1)"; echo "$c nat4 $(iperf 4)"; echo "$c natdown1 $(iperf 1 "" -R)"; } \
    >>"$RESULTS"

  # --- many short connections through the NAT
  head -c 2000 /dev/urandom >"$LAB_TMP/web/page"
  for n in $CONNS; do
    many_connections "$c" "$n" "$EXIT_INET4"
  done

  # --- through B with the kernel's forwarding and masquerade instead
  exit_gateway false >/dev/null
  vpn_consume null >/dev/null
  lab_in b sysctl -qw net.ipv4.ip_forward=1
  lab_in b nft -f - <<EOF
table ip corvane {
	chain prerouting {
		type nat hook prerouting priority -100; policy accept;
		ip daddr $(ov4 $VB) tcp dport { 80, 5201 } dnat to $EXIT_INET4
	}
	chain postrouting {
		type nat hook postrouting priority 100; policy accept;
		ip saddr 100.64.0.0/10 oifname "${LAB_PREFIX}bi" masquerade
	}
}
EOF
  iperf 1 "$(ov4 $VB)" >/dev/null
  {
    echo "$c kernel1 $(iperf 1 "$(ov4 $VB)")"
    echo "$c kernel4 $(iperf 4 "$(ov4 $VB)")"
    echo "$c kerneldown1 $(iperf 1 "$(ov4 $VB)" -R)"
  } >>"$RESULTS"
  for n in $CONNS; do
    many_connections "$c-kernel" "$n" "$(ov4 $VB)"
  done
}

: >"$RESULTS"
for round in $(seq "$ROUNDS"); do
  LAB_PREFIX=vqbx$$r$round
  # Each round in the other order, so neither build always goes first.
  cases=(ours)
  [ -n "$BASE" ] && { if [ $((round % 2)) = 1 ]; then cases=(ours base); else cases=(base ours); fi; }
  for c in "${cases[@]}"; do
    echo "# round $round of $ROUNDS: $c" >&2
    if [ "$c" = base ]; then run_case base "$BASE"; else run_case ours "$LAB_BUILD"; fi
    down
  done
done

python3 - "$RESULTS" "$(nproc)" "$SECS" "$ROUNDS" "$CONNS" "$LOAD0" "$(cut -d' ' -f1-3 /proc/loadavg)" "$BASE" "$(nice)" <<'PY'
import statistics, sys
path, cores, secs, rounds, conns, load0, load1, base, niceness = sys.argv[1:]
data = {}
for line in open(path):
    p = line.split()
    if len(p) != 3:
        continue
    try:
        data.setdefault((p[0], p[1]), []).append(float(p[2]))
    except ValueError:
        pass
def med(c, k):
    v = data.get((c, k))
    return statistics.median(v) if v else None
def cell(c, k, digits=0):
    v = data.get((c, k))
    if not v:
        return "-"
    f = lambda x: f"{x:.{digits}f}"
    m = f(statistics.median(v))
    return m if len(v) == 1 else f"{m} ({f(min(v))}-{f(max(v))})"
def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "n/a"
print(f"exit_throughput ({cores} cores, {secs} s per run, {rounds} round(s), A -> B -> internet "
      f"namespace; load average {load0} at the start, {load1} at the end; nice {niceness})")
for c in ["ours", "base"]:
    if not any(k[0] == c for k in data):
        continue
    print(f"{c}{' (' + base + ')' if c == 'base' else ''}: median (min-max)")
    print(f"{'':22}{'B NAT':>20}{'kernel+masq':>20}{'ratio':>8}")
    for label, n in (("TCP 1 stream Mbit/s", "1"), ("TCP 4 streams Mbit/s", "4"),
                     ("TCP 1 down Mbit/s", "down1")):
        print(f"{label:22}{cell(c, 'nat' + n):>20}{cell(c, 'kernel' + n):>20}"
              f"{ratio(med(c, 'nat' + n), med(c, 'kernel' + n)):>8}")
    for n in conns.split():
        print(f"  {n} concurrent short HTTP connections through the NAT: "
              f"{cell(c, 'completed' + n)} completed in {cell(c, 'seconds' + n, 1)} s; B's daemon: "
              f"peak RSS {cell(c, 'rss' + n)} MiB, peak threads {cell(c, 'peak_threads' + n)}, "
              f"{cell(c, 'idle_threads' + n)} after; through the kernel instead: "
              f"{cell(c + '-kernel', 'completed' + n)} completed in "
              f"{cell(c + '-kernel', 'seconds' + n, 1)} s")
PY
echo "NAT namespace /proc/net/sockstat at its peak of TCP sockets in use (last round of each build):"
for c in ours base; do
  for n in $CONNS; do grep "^$c $n " "$LAB_TMP/sockstat" 2>/dev/null | tail -6 | sed 's/^/  /'; done
done
