#!/usr/bin/env bash
# Two devices talking over the mesh: two network namespaces on one bridge, our daemon in
# each with temporary directories, the tunnel started and the peers set with vqctl, then
# a ping and a file transfer over the overlay addresses and each side's view of its
# peer; the coordination server and the app's clients; then B becomes A's internet
# exit: A downloads a file from another namespace standing for the internet, through
# B's NAT, and switches back. Then a third device serves as their personal relay: with
# UDP between A and B blocked they reach each other through it, and directly again once
# the block is lifted. Everything is removed at the end, also on failure.
set -uo pipefail
build=${1:-build}
LAB_BUILD=$(cd "$build" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
LAB_TMP=$(mktemp -d /tmp/corvane-demo.XXXXXX)
LAB_PREFIX=vqd$(( $$ % 100000 ))
. "$SRC/scripts/mesh_lab.sh"
. "$SRC/scripts/exit_lab.sh"
. "$SRC/scripts/demo_shares.sh"
COORD="$LAB_BUILD/devtools/coord_server/coord_dev_server"
CLI="$LAB_BUILD/client/app/corvane_cli"
for f in "$LAB_DAEMON" "$LAB_VQCTL" "$COORD" "$CLI" "$LAB_CORE"; do
  [ -x "$f" ] || { echo "missing $f (run make build first)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "the demo creates network namespaces: run it as root"; exit 1; }

cleanup() {
  exit_nat_ns_del
  lab_down
  rm -rf "$LAB_TMP"
  echo
  echo "== cleaned up: daemons and coordination server stopped, namespaces $(lab_ns a), $(lab_ns b), $(lab_ns r), $(lab_ns x), $(lab_ns h), ${LAB_PREFIX}c and $(exit_ns) removed"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

say() { printf '\n== %s\n' "$*"; }
ask() {  # side, request
  printf '%s> %s\n' "$1" "$2"
  lab_ctl "$1" "$2" | sed 's/^/   /'
}
die() { echo "demo failed: $*"; exit 1; }

VA=300; VB=301; VR=302
say "two devices: namespace $(lab_ns a) (device A, vid $VA) and $(lab_ns b) (device B, vid $VB), on one bridge"
echo "behind B, namespace $(exit_ns) stands for the internet ($EXIT_INET4, $EXIT_INET6)"
{ lab_up_hub 77 && exit_inet_up; } || die "namespaces"
printf 'nameserver 192.0.2.53\n' >"$LAB_TMP/resolv.conf"
lab_daemon_start a CORVANE_EXIT_PROBE_TARGET="$EXIT_INET4" \
  CORVANE_RESOLV_CONF="$LAB_TMP/resolv.conf" || die "daemon A"
lab_daemon_start b || die "daemon B"
echo "daemons running (pids $LAB_PID_a, $LAB_PID_b), each answering on 127.0.0.1:17900 in its namespace"

say "start the tunnels"
ask a "{\"cmd\":\"start_tunnel\",\"virtual_id\":$VA,\"wintun_dll_path\":\"\"}"
ask b "{\"cmd\":\"start_tunnel\",\"virtual_id\":$VB,\"wintun_dll_path\":\"\"}"
{ lab_start_tunnel a $VA && lab_start_tunnel b $VB; } || die "tunnels"
echo "A: overlay $(ov4 $VA) / $(ov6 $VA), WireGuard UDP $LAB_ADDR_A:$LAB_PORT_a"
echo "B: overlay $(ov4 $VB) / $(ov6 $VB), WireGuard UDP $LAB_ADDR_B:$LAB_PORT_b"

say "give each device the other as a peer"
ask a "{\"cmd\":\"set_peers\",\"peers\":[$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")]}"
ask b "{\"cmd\":\"set_peers\",\"peers\":[$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")]}"

say "ping over the overlay"
lab_in a ping -c 3 -i 0.3 "$(ov4 $VB)"
lab_in b ping -6 -c 3 -i 0.3 "$(ov6 $VA)"

say "transfer 50 MB from A to B over the overlay"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/data"
echo "sent:     $(sha256sum "$LAB_TMP/data" | awk '{print $1}')"
read -r sum bytes secs <<<"$(lab_transfer a b "$(ov4 $VB)" "$LAB_TMP/data")"
echo "received: $sum ($bytes bytes in $secs s, $(python3 -c "print(round($bytes*8/$secs/1e6))") Mbit/s)"

demo_shares $VA $VB

say "each side's view (vqctl status)"
for side in a b; do
  echo "$side> vqctl status"
  lab_in "$side" "$LAB_VQCTL" status | sed 's/^/   /'
done

say "the coordination server: coord_dev_server in namespace ${LAB_PREFIX}c, reached from A over a veth"
NSC=${LAB_PREFIX}c
lab_netns_add "$NSC" || die "namespace $NSC"
ip link add "${LAB_PREFIX}ca" type veth peer name "${LAB_PREFIX}cc" || die "veth"
ip link set "${LAB_PREFIX}ca" netns "$(lab_ns a)"
ip link set "${LAB_PREFIX}cc" netns "$NSC"
lab_in a ip addr add 10.78.0.2/24 dev "${LAB_PREFIX}ca"
lab_in a ip link set "${LAB_PREFIX}ca" up
ip -n "$NSC" addr add 10.78.0.1/24 dev "${LAB_PREFIX}cc"
ip -n "$NSC" link set "${LAB_PREFIX}cc" up
ip netns exec "$NSC" "$COORD" --listen 127.0.0.1:8443 --listen 10.78.0.1:8443 \
  --data "$LAB_TMP/coord" >"$LAB_TMP/coord.out" 2>&1 &
LAB_PIDS+=("$!")
lab_wait 10 test -s "$LAB_TMP/coord/ca.pem" || die "coord_dev_server did not start"
lab_wait 10 grep -q 10.78.0.1 "$LAB_TMP/coord.out" || die "coord_dev_server did not listen"
sed 's/^/   /' "$LAB_TMP/coord.out"
admin() {  # method, path, body: the admin API answers loopback callers in its namespace
  ip netns exec "$NSC" curl -sS --cacert "$LAB_TMP/coord/ca.pem" -X "$1" \
    "https://127.0.0.1:8443$2" --data-binary "$3"
}
account=$(admin POST /dev/accounts '{"email":"demo@corvane.test"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["account_id"])')
echo "account $account (demo@corvane.test) with both devices, their real keys and endpoints:"
admin POST /dev/devices "{\"account_id\":$account,\"virtual_id\":$VA,\"device_name\":\"device-a\",\"os_info\":\"linux\",\"wg_public_key\":\"$LAB_KEY_a\",\"endpoints\":[\"$LAB_ADDR_A:$LAB_PORT_a\"]}" | sed 's/^/   /'; echo
admin POST /dev/devices "{\"account_id\":$account,\"virtual_id\":$VB,\"device_name\":\"device-b\",\"os_info\":\"linux\",\"wg_public_key\":\"$LAB_KEY_b\",\"endpoints\":[\"$LAB_ADDR_B:$LAB_PORT_b\"]}" | sed 's/^/   /'; echo

say "the app's clients (corvane_cli) on device A: the account's device list over HTTPS"
cli() {  # side, args...
  local side=$1; shift
  printf '%s$ corvane_cli %s\n' "$side" "$*"
  lab_in "$side" env CORVANE_COORD_URL=https://10.78.0.1:8443 \
    CORVANE_COORD_CA="$LAB_TMP/coord/ca.pem" "$CLI" "$@" 2>&1 | sed 's/^/   /'
}
cli a devices "$account"
say "each daemon's status, parsed by the app's daemon client"
cli a status
cli b status

say "B becomes A's internet exit"
exit_web_start || die "web server"
exit_dns_start || die "dnsmasq"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/web/file"
echo "the internet namespace serves a 5 MB file: $(sha256sum "$LAB_TMP/web/file" | awk '{print $1}')"
echo "A's default route points at B, which does not forward:"
lab_in a curl -sS --max-time 3 -o /dev/null "http://$EXIT_INET4/file" 2>&1 | sed 's/^/   /'
ask b '{"cmd":"set_exit_gateway","enabled":true}'
ask a "{\"cmd\":\"set_vpn_consume\",\"exit_virtual_id\":$VB}"
echo "A's routes now:"
lab_in a ip -4 route show | sed 's/^/   /'
say "download from the internet namespace through B's NAT"
lab_in a curl -sS --max-time 60 -o "$LAB_TMP/got" -w '   %{size_download} bytes in %{time_total} s\n' \
  "http://$EXIT_INET4/file"
echo "received: $(sha256sum "$LAB_TMP/got" | awk '{print $1}')"
echo "B's NAT lines (the first ones; replies are logged 1 to 5, then every 50th):"
grep -F "usernat:" "$(lab_log b)" | head -8 | sed 's/^/   /'
echo "   ... $(grep -cF "usernat:" "$(lab_log b)") lines in all"
say "and off again"
ask a '{"cmd":"set_vpn_consume","exit_virtual_id":null}'
ask b '{"cmd":"set_exit_gateway","enabled":false}'
lab_in a curl -sS --max-time 3 -o /dev/null "http://$EXIT_INET4/file" 2>&1 | sed 's/^/   /'

say "device A's log"
sed 's/^/   /' "$(lab_log a)"

say "a third device, R (namespace $(lab_ns r), vid $VR), serves as personal relay"
echo "B is a device of A's own account again"
ask a "{\"cmd\":\"set_peers\",\"peers\":[$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")]}"
ask a '{"cmd":"set_guest_caps","caps":[]}'
lab_daemon_start r CORVANE_TEST_UDP_MAPPING=40302 || die "daemon R"
lab_start_tunnel r $VR || die "tunnel R"
echo "R: WireGuard UDP $LAB_ADDR_R:$LAB_PORT_r; the router mapping it needs to serve is the test setting"
ask r "{\"cmd\":\"set_relay_allowlist\",\"own\":[\"$LAB_KEY_a\",\"$LAB_KEY_b\",\"$LAB_KEY_r\"],\"grants\":[]}"
ask r '{"cmd":"network_changed"}'
lab_wait 10 grep -qF "relay serving ON" "$(lab_log r)" || die "R does not serve"
grep -F "relay serving ON" "$(lab_log r)" | sed 's/^/   /'
RELAY_POOL="[{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"}]"
ask a "{\"cmd\":\"set_relay_candidates\",\"candidates\":$RELAY_POOL}"
ask b "{\"cmd\":\"set_relay_candidates\",\"candidates\":$RELAY_POOL}"

say "block UDP between A and B (nftables in both namespaces); their networks change"
{ lab_udp_block a "$LAB_ADDR_B" && lab_udp_block b "$LAB_ADDR_A"; } || die "nftables"
ask a '{"cmd":"network_changed"}'
ask b '{"cmd":"network_changed"}'
path_of() { lab_peer_field "$1" "$2" path; }
paths_are() { [ "$(path_of a $VB)" = "$1" ] && [ "$(path_of b $VA)" = "$1" ]; }
lab_wait 30 paths_are relay || die "no relay path"
lab_in a ping -c 3 -i 0.3 "$(ov4 $VB)" || die "no ping through R"
echo "A's view of B: path $(path_of a $VB); B's view of A: path $(path_of b $VA)"
grep -E "relay via UDP|relay handshake established" "$(lab_log a)" | sed 's/^/   /'

say "lift the block: A and B find the direct path again"
{ lab_udp_unblock a && lab_udp_unblock b; } || die "nftables"
lab_wait 60 paths_are direct || die "no direct path"
lab_in a ping -c 3 -i 0.3 "$(ov4 $VB)" || die "no direct ping"
echo "A's view of B: path $(path_of a $VB); B's view of A: path $(path_of b $VA)"

say "R also runs its TLS relay on TCP: to anyone else it is a web server"
TLS_PORT=$(sed -n 's/.*443 disguise listening on 0\.0\.0\.0:\([0-9]*\).*/\1/p' "$(lab_log r)" | head -1)
[ -n "$TLS_PORT" ] || die "R's TLS relay does not listen"
TLS="$LAB_ADDR_R:$TLS_PORT"
grep -F "443 disguise listening" "$(lab_log r)" | sed 's/^/   /'
echo "a$ curl -sk --http1.1 -i https://$TLS/"
lab_in a curl -sk --http1.1 -i --max-time 10 "https://$TLS/" 2>/dev/null | sed 's/^/   /'
PIN=$(lab_in a openssl s_client -connect "$TLS" </dev/null 2>/dev/null |
  openssl x509 -outform DER 2>/dev/null | sha256sum | awk '{print $1}')
echo "R's certificate pin, as any client reads it (openssl s_client | sha256sum): $PIN"

say "block ALL UDP in A's namespace: A reaches B through R's TLS relay"
lab_in a nft -f - <<'EOF_NFT' || die "nftables"
table inet demo_no_udp {
  chain out { type filter hook output priority 0; meta l4proto udp drop; }
  chain in { type filter hook input priority 0; meta l4proto udp drop; }
}
EOF_NFT
TLS_POOL="[{\"transport_mode\":0,\"address\":\"$LAB_ADDR_R:$LAB_PORT_r\",\"cert_fp\":\"\"},{\"transport_mode\":1,\"address\":\"$TLS\",\"cert_fp\":\"$PIN\"}]"
ask a "{\"cmd\":\"set_relay_candidates\",\"candidates\":$TLS_POOL}"
ask a '{"cmd":"network_changed"}'
lab_wait 60 grep -qF "relay_tcp443: session established with $TLS" "$(lab_log a)" ||
  die "no TLS relay session"
lab_wait 30 lab_ping a "$(ov4 $VB)" || die "no ping through R's TLS relay"
lab_in a ping -c 3 -i 0.3 "$(ov4 $VB)" || die "no ping through R's TLS relay"
lab_wait 10 paths_are relay || die "not over the relay"
echo "A's view of B: path $(path_of a $VB); B's view of A: path $(path_of b $VA)"
grep -E "relay transport Udp → Tcp443|relay via TCP:443|relay_tcp443:" "$(lab_log a)" | sed 's/^/   /'
grep -F "entered the relay stream" "$(lab_log r)" | sed 's/^/   /'
lab_in a nft delete table inet demo_no_udp
