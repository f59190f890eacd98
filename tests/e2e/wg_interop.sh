#!/usr/bin/env bash
# Our WireGuard session (wg_harness: WgSession + TUN + UDP socket) against wireguard-go
# configured with wg, each in a network namespace of its own joined by a veth pair.
# VQ_LONG_TESTS=1 adds the 5 % loss transfers and a 200 s run that must see a rekey.
# VQ_WG_TRANSFER_MB sets the transfer size (default 100).
set -uo pipefail

E2E_NAME=wg_interop
LAB_PREFIX=vqj$(( $$ % 100000 ))
MB=${VQ_WG_TRANSFER_MB:-100}
. "$(dirname "$0")/lib/common.sh"
HARNESS="$LAB_BUILD/client/mesh_core/wg_harness"
TMP=$LAB_TMP
VA=${LAB_PREFIX}va; TUNA=${LAB_PREFIX}t; WGB=${LAB_PREFIX}w
HPID=""; GPID=""

log() { echo "# $*"; }
stop_harness() { [ -n "$HPID" ] && lab_stop_pid "$HPID"; HPID=""; }
stop_wggo() { lab_wggo_stop "$GPID" "$WGB"; GPID=""; }
A() { lab_in a "$@"; }
B() { lab_in b "$@"; }

need_tools wireguard-go wg python3
[ -x "$HARNESS" ] || { notok "wg_harness not built"; finish; }

lab_up 231 || { notok "namespaces"; finish; }

umask 077
wg genkey > "$TMP/a.key"; wg genkey > "$TMP/b.key"; wg genkey > "$TMP/x.key"
APUB=$(wg pubkey < "$TMP/a.key"); BPUB=$(wg pubkey < "$TMP/b.key"); XPUB=$(wg pubkey < "$TMP/x.key")
chmod 600 "$TMP"/*.key

start_wggo() {  # [endpoint]
  lab_wggo_start b "$WGB" "$TMP/wggo.log" || { log "wireguard-go did not start"; return 1; }
  GPID=$LAB_LAST_PID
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
  wait_for 10 lab_link_gone a "$TUNA"
  # stderr apart: the harness must stay silent there.
  ip netns exec "$(lab_ns a)" "$HARNESS" --tun "$TUNA" --private-key "$TMP/a.key" --peer-public "$peer" \
    --listen-port 51821 "$@" >"$TMP/h.out" 2>"$TMP/h.err" &
  HPID=$!
  LAB_PIDS+=("$HPID")
  wait_for 10 A ip link show "$TUNA" || { log "harness did not start"; cat "$TMP/h.out"; return 1; }
  A ip addr add 10.77.0.1/24 dev "$TUNA"
  A ip -6 addr add fd77::1/64 dev "$TUNA" nodad
  A ip link set "$TUNA" mtu 1420 up
}

handshake_time() { B wg show "$WGB" latest-handshakes | awk '{print $2}'; }

head -c $((MB * 1024 * 1024)) /dev/urandom >"$TMP/data"
SUM=$(sha256sum "$TMP/data" | awk '{print $1}')

transfer() {  # from-side, to-side, listen-address, label
  local out
  out=$(lab_transfer "$1" "$2" "$3" "$TMP/data")
  log "$4: $out s"
  [ "$(awk '{print $1}' <<<"$out")" = "$SUM" ]
}

# 1. We initiate.
start_wggo ""
start_harness "$BPUB" --endpoint 10.231.0.2:51820 --initiate
handshake_seen() { local t; t=$(handshake_time); [ -n "$t" ] && [ "$t" != 0 ]; }
check "we initiate: wireguard-go completes the handshake" wait_for 10 handshake_seen
check "we initiate: harness saw the handshake complete" wait_for 10 grep -q "handshake complete" "$TMP/h.out"
check "ICMP v4 ours -> theirs" lab_ping a 10.77.0.2
check "ICMP v6 ours -> theirs" lab_ping a fd77::2
check "ICMP v4 theirs -> ours" lab_ping b 10.77.0.1
check "ICMP v6 theirs -> ours" lab_ping b fd77::1
check "${MB} MB v4 ours -> theirs, sha256 matches" transfer a b 10.77.0.2 "v4 a->b"
check "${MB} MB v4 theirs -> ours, sha256 matches" transfer b a 10.77.0.1 "v4 b->a"
check "${MB} MB v6 ours -> theirs, sha256 matches" transfer a b fd77::2 "v6 a->b"
check "${MB} MB v6 theirs -> ours, sha256 matches" transfer b a fd77::1 "v6 b->a"
stop_harness; stop_wggo

# 2. They initiate (only they know where we are).
start_wggo 10.231.0.1:51821
start_harness "$BPUB"
check "they initiate: ICMP v4 theirs -> ours" lab_ping_new b 10.77.0.1
check "they initiate: we answered their handshake" wait_for 10 grep -q "answered handshake" "$TMP/h.out"
check "they initiate: ICMP v6 ours -> theirs" lab_ping a fd77::2

# 3. A restarted wireguard-go (new handshake state, same key) is accepted again.
stop_wggo
start_wggo 10.231.0.1:51821
check "restarted wireguard-go: ICMP v4 theirs -> ours" lab_ping_new b 10.77.0.1
check "restarted wireguard-go: ICMP v4 ours -> theirs" lab_ping a 10.77.0.2

if [ "${VQ_LONG_TESTS:-0}" = 1 ]; then
  # 4. 5 % random loss on our side of the veth.
  A nft add table inet vqloss
  A nft add chain inet vqloss in '{ type filter hook input priority 0; }'
  A nft add chain inet vqloss out '{ type filter hook output priority 0; }'
  A nft add rule inet vqloss in iifname "$VA" udp dport 51821 numgen random mod 100 '<' 5 counter drop
  A nft add rule inet vqloss out oifname "$VA" udp sport 51821 numgen random mod 100 '<' 5 counter drop
  check "5% loss: ${MB} MB v4 ours -> theirs" transfer a b 10.77.0.2 "loss v4 a->b"
  check "5% loss: ${MB} MB v4 theirs -> ours" transfer b a 10.77.0.1 "loss v4 b->a"
  check "5% loss: ${MB} MB v6 ours -> theirs" transfer a b fd77::2 "loss v6 a->b"
  check "5% loss: ${MB} MB v6 theirs -> ours" transfer b a fd77::1 "loss v6 b->a"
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
check_not "wrong key: no traffic passes" lab_ping b 10.77.0.1
sleep 1
check "wrong key: harness received their initiations" test "$(B wg show "$WGB" transfer | awk '{print $3}')" -gt 0
check "wrong key: nothing on our stderr" test ! -s "$TMP/h.err"
[ -s "$TMP/h.err" ] && { log "stderr:"; cat "$TMP/h.err"; }

finish
