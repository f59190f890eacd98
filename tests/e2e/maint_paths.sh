#!/usr/bin/env bash
# Two daemons in namespaces of their own, joined by a veth pair, keep their path alive by
# themselves: when B stops, A re-races from 20 s and logs the drop after about 35 s and
# get_status shows it; when B comes back (its tunnel restarts from its autostart record
# and it is given its peer again) the pair reconnects with no command to A. Then A's veth
# address changes and "network_changed" makes the path recover within seconds.
set -uo pipefail

BUILD=${VQ_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
DAEMON="$BUILD/client/helper/corvane_vudavir"
VQCTL="$BUILD/client/helper/vqctl"
ID=$(( $$ % 100000 ))
NA=vqma$ID; NB=vqmb$ID; VA=vqmva$ID; VB=vqmvb$ID
TMP=$(mktemp -d /tmp/maint_paths.XXXXXX)
PASS=0; FAIL=0
PID_a=""; PID_b=""

ok() { PASS=$((PASS + 1)); echo "ok - $1"; }
notok() { FAIL=$((FAIL + 1)); echo "not ok - $1"; }
check() { local name=$1; shift; if "$@"; then ok "$name"; else notok "$name"; fi; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
stop_daemon() {  # side
  local var=PID_$1 pid
  pid=${!var}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  printf -v "$var" '%s' ""
}
cleanup() {
  stop_daemon a; stop_daemon b
  ip netns del "$NA" 2>/dev/null; ip netns del "$NB" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
finish() {
  if [ "$FAIL" -ne 0 ]; then
    for s in a b; do echo "# daemon log $s:"; sed 's/^/#   /' "$(logf $s)" 2>/dev/null | tail -30; done
  fi
  echo "$PASS passed, $FAIL failed"
  [ "$FAIL" -eq 0 ]
  exit $?
}

ns() { [ "$1" = a ] && echo "$NA" || echo "$NB"; }
logf() { echo "$TMP/$1/log/dax_service.log"; }
ctl() { ip netns exec "$(ns "$1")" "$VQCTL" --timeout 30 "$2"; }
log_has() { grep -qF -- "$2" "$(logf "$1")" 2>/dev/null; }
start_daemon() {  # side
  mkdir -p "$TMP/$1/log"
  # STUN goes to a closed port inside the side's own namespace.
  CORVANE_DAEMON_DIR="$TMP/$1/daemon" CORVANE_LOG_DIR="$TMP/$1/log" \
    CORVANE_AGENT_DIR="$TMP/$1/agent" CORVANE_STUN_SERVERS="127.0.0.1:9,127.0.0.1:9" \
    ip netns exec "$(ns "$1")" "$DAEMON" >>"$TMP/$1/daemon.err" 2>&1 &
  printf -v "PID_$1" '%s' "$!"
  wait_for 10 ctl "$1" '{"cmd":"get_status"}'
}
# One field of the peer's liveness in get_status.
peer_field() {  # side, vid, field
  ctl "$1" '{"cmd":"get_status"}' | python3 -c '
import json,sys
vid,field=int(sys.argv[1]),sys.argv[2]
for p in json.load(sys.stdin).get("peers") or []:
    if p["virtual_id"]==vid: print(p[field]); break' "$2" "$3"
}
peer_is() {  # side, vid, state, path
  [ "$(peer_field "$1" "$2" state)" = "$3" ] && [ "$(peer_field "$1" "$2" path)" = "$4" ]
}
peer_json() {  # vid, key, endpoint
  echo "{\"virtual_id\":$1,\"wg_public_key\":\"$2\",\"endpoints\":[\"$3\"],\"live\":true}"
}
set_peers() { ctl "$1" "{\"cmd\":\"set_peers\",\"peers\":[$2]}" | grep -q '"ok":true'; }

command -v python3 >/dev/null || { notok "tool python3 missing"; finish; }
[ -x "$DAEMON" ] && [ -x "$VQCTL" ] || { notok "daemon or vqctl not built"; finish; }

ip netns add "$NA" && ip netns add "$NB" || { notok "namespaces"; finish; }
ip link add "$VA" type veth peer name "$VB"
ip link set "$VA" netns "$NA"; ip link set "$VB" netns "$NB"
ip -n "$NA" link set lo up; ip -n "$NB" link set lo up
ip -n "$NA" addr add 10.89.0.1/24 dev "$VA"; ip -n "$NB" addr add 10.89.0.2/24 dev "$VB"
ip -n "$NA" link set "$VA" up; ip -n "$NB" link set "$VB" up
ip -n "$NA" route add default via 10.89.0.2; ip -n "$NB" route add default via 10.89.0.1

VIDA=21; VIDB=22
for s in a b; do check "daemon $s starts" start_daemon $s; done
start_tunnel() { ctl "$1" "{\"cmd\":\"start_tunnel\",\"virtual_id\":$2,\"wintun_dll_path\":\"\"}" | grep -q '"ok":true'; }
check "tunnel a starts" start_tunnel a $VIDA
check "tunnel b starts" start_tunnel b $VIDB
[ "$FAIL" -eq 0 ] || finish
key() { ctl "$1" '{"cmd":"get_wg_info"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["wg_public_key"])'; }
KA=$(key a); KB=$(key b)
PA=$(cat "$TMP/a/daemon/wg_port" 2>/dev/null); PB=$(cat "$TMP/b/daemon/wg_port" 2>/dev/null)
check "both tunnels up with keys and ports" test -n "$KA" -a -n "$KB" -a -n "$PA" -a -n "$PB"
[ "$FAIL" -eq 0 ] || finish

PEER_B=$(peer_json $VIDB "$KB" "10.89.0.2:$PB")
PEER_A=$(peer_json $VIDA "$KA" "10.89.0.1:$PA")
check "set_peers on a" set_peers a "$PEER_B"
check "set_peers on b" set_peers b "$PEER_A"
check "a sees b connected, direct" wait_for 15 peer_is a $VIDB connected direct
check "b sees a connected, direct" wait_for 15 peer_is b $VIDA connected direct
# "new" when the handshake finished before the peer's first tick, "none" when after it.
check "path line on a" wait_for 10 grep -qE \
  "data_plane: peer $VIDB path (new|none) → direct 10\.89\.0\.2:$PB " "$(logf a)"

# --- B goes away; A alone notices.
stop_daemon b
T0=$(date +%s)
check "a re-races after 20 s of silence" \
  wait_for 40 log_has a "data_plane: peer $VIDB silent 20s — re-racing all candidates (holding 10.89.0.2:$PB;"
check "a logs the drop" wait_for 30 log_has a "data_plane: peer $VIDB confirmed DROPPED — silent "
DROP=$(grep -F "data_plane: peer $VIDB confirmed DROPPED" "$(logf a)" | head -1 | sed -E 's/.*silent ([0-9]+)s.*/\1/')
echo "# drop logged with silent ${DROP}s, $(( $(date +%s) - T0 ))s after B stopped"
check "the drop comes at 35 s of silence" test "${DROP:-0}" -ge 35 -a "${DROP:-0}" -le 36
check "a's get_status shows b dropped, no path" wait_for 3 peer_is a $VIDB dropped none
check "path line to none" wait_for 10 log_has a "data_plane: peer $VIDB path direct 10.89.0.2:$PB → none"

# --- B comes back: its tunnel restarts from the autostart record; the app gives it its
# peer again. A is not told anything.
check "daemon b restarts" start_daemon b
check "b's tunnel restarted on its port" wait_for 15 log_has b "data_plane: started, UDP :$PB,"
check "set_peers on b again" set_peers b "$PEER_A"
check "a reconnects by itself" wait_for 15 peer_is a $VIDB connected direct
check "b connected, direct" wait_for 15 peer_is b $VIDA connected direct

# --- A's address changes; the network-change command makes the path recover at once.
ip -n "$NA" addr del 10.89.0.1/24 dev "$VA"
ip -n "$NA" addr add 10.89.0.3/24 dev "$VA"
ip -n "$NA" route replace default via 10.89.0.2
check "network_changed answers ok" sh -c "ip netns exec $NA '$VQCTL' '{\"cmd\":\"network_changed\"}' | grep -q '\"ok\":true'"
check "a logs the network change" \
  log_has a "data_plane: network changed — re-racing peers + forcing STUN/NAT refresh"
check "b moves its path to a's new address" \
  wait_for 5 log_has b "data_plane: peer $VIDA path direct 10.89.0.1:$PA → direct 10.89.0.3:$PA"
check "a sees b connected, direct, after the change" wait_for 5 peer_is a $VIDB connected direct
check "b sees a connected, direct, after the change" wait_for 5 peer_is b $VIDA connected direct

finish
