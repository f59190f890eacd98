#!/usr/bin/env bash
# Three devices on one bridge; A's namespace drops ALL UDP. R serves as personal relay
# (granted UDP mapping, allowlist of the three keys) and so runs its TLS server on TCP,
# which to a stranger is a web server's 404 page. A's relay pool lists R's UDP entry,
# then R's TCP entry with the certificate pin read as any client could (openssl
# s_client); B's lists R's UDP entry. A falls back to TCP, and A and B reach each other
# through R (pings both ways, a transfer checked with sha256, "relay" in get_status).
# With a wrong pin A refuses R's certificate and no session starts.
# VQ_RELAY_TRANSFER_MB sets the transfer size (default 100).
set -uo pipefail

E2E_NAME=relay_tls443
LAB_PREFIX=vqt$(( $$ % 100000 ))
MB=${VQ_RELAY_TRANSFER_MB:-100}
. "$(dirname "$0")/lib/common.sh"
GOLDEN="$SRC/client/mesh_core/tests/unit/data/relay_404.golden"
e2e_on_failure() { for s in a b r; do dump_log $s 30; done; }

need_tools python3 ping nft curl openssl sha256sum
need_daemon

VA=41; VB=42; VR=43
check "hub, bridge and four namespaces" lab_up_hub 96 || finish
check "daemon A starts" lab_daemon_start a
check "daemon B starts" lab_daemon_start b
check "daemon R starts with a granted UDP mapping" lab_daemon_start r CORVANE_TEST_UDP_MAPPING=40043
check "tunnel A starts" lab_start_tunnel a $VA
check "tunnel B starts" lab_start_tunnel b $VB
check "tunnel R starts" lab_start_tunnel r $VR
[ "$FAIL" -eq 0 ] || finish

check "all UDP dropped in A's namespace" sh -c "ip netns exec $(lab_ns a) nft -f - <<'EOF'
table inet no_udp {
  chain out { type filter hook output priority 0; meta l4proto udp drop; }
  chain in { type filter hook input priority 0; meta l4proto udp drop; }
}
EOF"

check "R's allowlist names A, B and R" sh -c "ip netns exec $(lab_ns r) '$LAB_VQCTL' \
  '{\"cmd\":\"set_relay_allowlist\",\"own\":[\"$LAB_KEY_a\",\"$LAB_KEY_b\",\"$LAB_KEY_r\"],\"grants\":[]}' |
  grep -q '\"ok\":true'"
check "R: network_changed" sh -c "ip netns exec $(lab_ns r) '$LAB_VQCTL' '{\"cmd\":\"network_changed\"}' |
  grep -q '\"ok\":true'"
check "R serves as relay" wait_for 10 log_has r \
  "data_plane: relay serving ON (reachable — acting as personal relay)"
check "R's TLS server listens" wait_for 10 log_has r "relay_tls_server: 443 disguise listening on 0.0.0.0:"
TLS_PORT=$(sed -n 's/.*relay_tls_server: 443 disguise listening on 0\.0\.0\.0:\([0-9]*\).*/\1/p' \
  "$(lab_log r)" | head -1)
TLS="$LAB_ADDR_R:$TLS_PORT"
echo "# R's TLS relay: $TLS"

page() { lab_in a curl -sk --http1.1 -i --max-time 10 "https://$TLS/" 2>/dev/null; }
check "curl from A gets R's 404 page byte for byte" sh -c "[ \"\$(ip netns exec $(lab_ns a) \
  curl -sk --http1.1 -i --max-time 10 https://$TLS/ 2>/dev/null | sha256sum)\" = \
  \"\$(sha256sum <'$GOLDEN')\" ]"
page | head -1 | sed 's/^/# /'
PIN=$(lab_in a openssl s_client -connect "$TLS" </dev/null 2>/dev/null |
  openssl x509 -outform DER 2>/dev/null | sha256sum | awk '{print $1}')
echo "# pin read with openssl: $PIN"
check "pin read from R's certificate" test "${#PIN}" -eq 64

candidates() {  # side, JSON list
  lab_ctl "$1" "{\"cmd\":\"set_relay_candidates\",\"candidates\":$2}" | grep -q '"ok":true'
}
UDP_ENTRY="{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"}"
TLS_ENTRY="{\"transport_mode\":1,\"address\":\"$TLS\",\"cert_fp\":\"$PIN\"}"
check "A's pool: R over UDP, then R over TCP with the pin" candidates a "[$UDP_ENTRY,$TLS_ENTRY]"
check "B's pool: R over UDP" candidates b "[$UDP_ENTRY]"
check "set_peers on A" lab_set_peers a "$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")"
check "set_peers on B" lab_set_peers b "$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")"

check "A falls back to TCP" wait_for 60 log_has a "data_plane: relay transport Udp → Tcp443 ("
check "A takes R's TLS relay" wait_for 10 log_has a "data_plane: relay via TCP:443 disguise $TLS"
check "A's session is pinned" wait_for 20 log_has a \
  "relay_tcp443: session established with $TLS (pin verified)"
check "R sees the upgrade" wait_for 10 sh -c \
  "grep -qE 'relay_tls_server: conn [0-9]+ from $LAB_ADDR_A:[0-9]+ entered the relay stream \\(101 vq-relay\\)' '$(lab_log r)'"

check "ICMP v4 A -> B through R" wait_for 30 lab_ping a "$(ov4 $VB)"
check "ICMP v4 B -> A through R" lab_ping b "$(ov4 $VA)"
check "ICMP v6 A -> B through R" lab_ping a "$(ov6 $VB)"
check "get_status on A: B over the relay" wait_for 10 peer_is a $VB connected relay
check "get_status on B: A over the relay" wait_for 10 peer_is b $VA connected relay

head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
SUM=$(sha256sum "$LAB_TMP/data" | awk '{print $1}')
OUT=$(lab_transfer a b "$(ov4 $VB)" "$LAB_TMP/data")
echo "# ${MB} MB A -> B through R's TLS relay: $OUT s"
check "${MB} MB A -> B through R, sha256 matches" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
OUT=$(lab_transfer b a "$(ov4 $VA)" "$LAB_TMP/data")
echo "# ${MB} MB B -> A through R's TLS relay: $OUT s"
check "${MB} MB B -> A through R, sha256 matches" test "$(awk '{print $1}' <<<"$OUT")" = "$SUM"
rm -f "$LAB_TMP/data"

# --- A wrong pin: R's certificate is refused and no session starts.
SESSIONS=$(grep -c "relay_tcp443: session established" "$(lab_log a)")
WRONG=$(printf '%064d' 0)
BAD_ENTRY="{\"transport_mode\":1,\"address\":\"$TLS\",\"cert_fp\":\"$WRONG\"}"
check "A's pool: R over TCP with a wrong pin" candidates a "[$UDP_ENTRY,$BAD_ENTRY]"
check "A refuses R's certificate" wait_for 30 log_has a "relay_tcp443: PIN MISMATCH dialing $TLS — "
check "no further session" test "$(grep -c "relay_tcp443: session established" "$(lab_log a)")" -eq "$SESSIONS"
grep -F "PIN MISMATCH" "$(lab_log a)" | head -1 | sed 's/^/# /'

finish
