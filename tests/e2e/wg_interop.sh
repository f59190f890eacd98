#!/usr/bin/env bash
# Our WireGuard session (wg_harness: WgSession + TUN + UDP socket) against wireguard-go
# configured with wg, each in a network namespace of its own joined by a veth pair.
# VQ_LONG_TESTS=1 adds the 5 % loss transfers and a 200 s run that must see a rekey.
# VQ_WG_TRANSFER_MB sets the transfer size (default 100).
set -uo pipefail

BUILD=${VQ_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
HARNESS="$BUILD/client/mesh_core/wg_harness"
MB=${VQ_WG_TRANSFER_MB:-100}
ID=$(( $$ % 100000 ))
NA=vqwa$ID; NB=vqwb$ID; VA=vqva$ID; VB=vqvb$ID; TUNA=vqta$ID; WGB=vqwg$ID
TMP=$(mktemp -d /tmp/wg_interop.XXXXXX)
PASS=0; FAIL=0
HPID=""; GPID=""

log() { echo "# $*"; }
ok() { PASS=$((PASS + 1)); echo "ok - $1"; }
notok() { FAIL=$((FAIL + 1)); echo "not ok - $1"; }
check() { local name=$1; shift; if "$@"; then ok "$name"; else notok "$name"; fi; }

stop_harness() { [ -n "$HPID" ] && kill "$HPID" 2>/dev/null && wait "$HPID" 2>/dev/null; HPID=""; }
stop_wggo() {
  [ -n "$GPID" ] && kill "$GPID" 2>/dev/null && wait "$GPID" 2>/dev/null; GPID=""
  rm -f "/var/run/wireguard/$WGB.sock"
}
cleanup() {
  stop_harness; stop_wggo
  ip netns del "$NA" 2>/dev/null; ip netns del "$NB" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

A() { ip netns exec "$NA" "$@"; }
B() { ip netns exec "$NB" "$@"; }
gone() { ! "$1" ip link show "$2" >/dev/null 2>&1; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

if [ ! -x "$HARNESS" ] || ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
  echo "missing harness, wireguard-go or wg"; echo "0 passed, 1 failed"; exit 1
fi

ip netns add "$NA" && ip netns add "$NB" || { echo "0 passed, 1 failed"; exit 1; }
ip link add "$VA" type veth peer name "$VB"
ip link set "$VA" netns "$NA"; ip link set "$VB" netns "$NB"
A ip link set lo up; B ip link set lo up
A ip addr add 10.231.0.1/24 dev "$VA"; B ip addr add 10.231.0.2/24 dev "$VB"
A ip link set "$VA" up; B ip link set "$VB" up

umask 077
wg genkey > "$TMP/a.key"; wg genkey > "$TMP/b.key"; wg genkey > "$TMP/x.key"
APUB=$(wg pubkey < "$TMP/a.key"); BPUB=$(wg pubkey < "$TMP/b.key"); XPUB=$(wg pubkey < "$TMP/x.key")
chmod 600 "$TMP"/*.key

start_wggo() {  # [endpoint]
  rm -f "/var/run/wireguard/$WGB.sock"
  wait_for 10 gone B "$WGB"
  ip netns exec "$NB" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f "$WGB" >>"$TMP/wggo.log" 2>&1 &
  GPID=$!
  wait_for 10 test -S "/var/run/wireguard/$WGB.sock" || { log "wireguard-go did not start"; return 1; }
  local ep=()
  [ -n "${1:-}" ] && ep=(endpoint "$1")
  B wg set "$WGB" private-key "$TMP/b.key" listen-port 51820 \
    peer "$APUB" allowed-ips 10.77.0.1/32,fd77::1/128 "${ep[@]}"
  B ip addr add 10.77.0.2/24 dev "$WGB"
  B ip -6 addr add fd77::2/64 dev "$WGB" nodad
  B ip link set "$WGB" mtu 1420 up
}

start_harness() {  # peer-public, extra args...
  local peer=$1; shift
  : >"$TMP/h.out"; : >"$TMP/h.err"
  wait_for 10 gone A "$TUNA"
  ip netns exec "$NA" "$HARNESS" --tun "$TUNA" --private-key "$TMP/a.key" --peer-public "$peer" \
    --listen-port 51821 "$@" >"$TMP/h.out" 2>"$TMP/h.err" &
  HPID=$!
  wait_for 10 A ip link show "$TUNA" || { log "harness did not start"; cat "$TMP/h.out"; return 1; }
  A ip addr add 10.77.0.1/24 dev "$TUNA"
  A ip -6 addr add fd77::1/64 dev "$TUNA" nodad
  A ip link set "$TUNA" mtu 1420 up
}

pings() {  # ns-runner, target
  "$1" ping -c 3 -i 0.2 -W 2 "$2" >/dev/null 2>&1 || "$1" ping -c 3 -i 0.5 -W 3 "$2" >/dev/null 2>&1
}
handshake_time() { B wg show "$WGB" latest-handshakes | awk '{print $2}'; }

RECV_PY='
import socket,hashlib,sys
a,p=sys.argv[1],int(sys.argv[2])
s=socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET,socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind((a,p)); s.listen(1); s.settimeout(60)
c,_=s.accept(); c.settimeout(120); h=hashlib.sha256(); n=0
while True:
    b=c.recv(1<<20)
    if not b: break
    h.update(b); n+=len(b)
c.sendall(b"k"); print(h.hexdigest(), n)
'
SEND_PY='
import socket,sys,time
a,p,f=sys.argv[1],int(sys.argv[2]),sys.argv[3]
for i in range(100):
    try:
        s=socket.create_connection((a,p),timeout=120); break
    except OSError: time.sleep(0.1)
with open(f,"rb") as fh: s.sendfile(fh)
s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
'
head -c $((MB * 1024 * 1024)) /dev/urandom >"$TMP/data"
SUM=$(sha256sum "$TMP/data" | awk '{print $1}')

transfer() {  # from-namespace, to-namespace, listen-address, label
  local from=$1 to=$2 addr=$3 port=$((20000 + RANDOM % 20000))
  ip netns exec "$to" python3 -c "$RECV_PY" "$addr" "$port" >"$TMP/recv.out" 2>"$TMP/recv.err" &
  local rpid=$!
  local t0=$(date +%s.%N)
  timeout 300 ip netns exec "$from" python3 -c "$SEND_PY" "$addr" "$port" "$TMP/data" 2>>"$TMP/send.err"
  wait "$rpid"
  local t1=$(date +%s.%N)
  log "$4: $(cat "$TMP/recv.out") in $(echo "$t1 - $t0" | bc 2>/dev/null || echo ?) s"
  [ "$(awk '{print $1}' "$TMP/recv.out")" = "$SUM" ]
}

# 1. We initiate.
start_wggo ""
start_harness "$BPUB" --endpoint 10.231.0.2:51820 --initiate
check "we initiate: wireguard-go completes the handshake" wait_for 10 test "$(handshake_time)" != 0
check "we initiate: harness saw the handshake complete" grep -q "handshake complete" "$TMP/h.out"
check "ICMP v4 ours -> theirs" pings A 10.77.0.2
check "ICMP v6 ours -> theirs" pings A fd77::2
check "ICMP v4 theirs -> ours" pings B 10.77.0.1
check "ICMP v6 theirs -> ours" pings B fd77::1
check "${MB} MB v4 ours -> theirs, sha256 matches" transfer "$NA" "$NB" 10.77.0.2 "v4 a->b"
check "${MB} MB v4 theirs -> ours, sha256 matches" transfer "$NB" "$NA" 10.77.0.1 "v4 b->a"
check "${MB} MB v6 ours -> theirs, sha256 matches" transfer "$NA" "$NB" fd77::2 "v6 a->b"
check "${MB} MB v6 theirs -> ours, sha256 matches" transfer "$NB" "$NA" fd77::1 "v6 b->a"
stop_harness; stop_wggo

# 2. They initiate (only they know where we are).
start_wggo 10.231.0.1:51821
start_harness "$BPUB"
check "they initiate: ICMP v4 theirs -> ours" pings B 10.77.0.1
check "they initiate: we answered their handshake" grep -q "answered handshake" "$TMP/h.out"
check "they initiate: ICMP v6 ours -> theirs" pings A fd77::2

# 3. A restarted wireguard-go (new handshake state, same key) is accepted again.
stop_wggo
start_wggo 10.231.0.1:51821
check "restarted wireguard-go: ICMP v4 theirs -> ours" pings B 10.77.0.1
check "restarted wireguard-go: ICMP v4 ours -> theirs" pings A 10.77.0.2

if [ "${VQ_LONG_TESTS:-0}" = 1 ]; then
  # 4. 5 % random loss on our side of the veth.
  A nft add table inet vqloss
  A nft add chain inet vqloss in '{ type filter hook input priority 0; }'
  A nft add chain inet vqloss out '{ type filter hook output priority 0; }'
  A nft add rule inet vqloss in iifname "$VA" udp dport 51821 numgen random mod 100 '<' 5 counter drop
  A nft add rule inet vqloss out oifname "$VA" udp sport 51821 numgen random mod 100 '<' 5 counter drop
  check "5% loss: ${MB} MB v4 ours -> theirs" transfer "$NA" "$NB" 10.77.0.2 "loss v4 a->b"
  check "5% loss: ${MB} MB v4 theirs -> ours" transfer "$NB" "$NA" 10.77.0.1 "loss v4 b->a"
  check "5% loss: ${MB} MB v6 ours -> theirs" transfer "$NA" "$NB" fd77::2 "loss v6 a->b"
  check "5% loss: ${MB} MB v6 theirs -> ours" transfer "$NB" "$NA" fd77::1 "loss v6 b->a"
  log "dropped: $(A nft list table inet vqloss | grep -o 'packets [0-9]*' | tr '\n' ' ')"
  A nft delete table inet vqloss

  # 5. A 200 s run with steady traffic sees a new handshake (rekey after 120 s).
  first=$(handshake_time)
  A ping -q -i 1 -c 200 -W 2 10.77.0.2 >"$TMP/longping.out" 2>&1
  last=$(handshake_time)
  log "200 s run: latest handshake $first -> $last; $(grep -o '[0-9]*% packet loss' "$TMP/longping.out")"
  check "200 s run: latest-handshakes advanced (rekey)" test "$last" -gt "$first"
  check "200 s run: pings kept flowing" grep -Eq ' 0(\.[0-9]+)?% packet loss| [0-4](\.[0-9]+)?% packet loss' "$TMP/longping.out"
fi

# 6. Wrong peer key: their initiations are turned down without a word on our stderr.
stop_harness
start_harness "$XPUB"
if pings B 10.77.0.1; then notok "wrong key: no traffic passes"; else ok "wrong key: no traffic passes"; fi
sleep 1
check "wrong key: harness received their initiations" test "$(B wg show "$WGB" transfer | awk '{print $3}')" -gt 0
check "wrong key: nothing on our stderr" test ! -s "$TMP/h.err"
[ -s "$TMP/h.err" ] && { log "stderr:"; cat "$TMP/h.err"; }

echo "$PASS passed, $FAIL failed"
[ "$FAIL" -eq 0 ]
