# shellcheck shell=bash
# A lab of two devices for end-to-end tests, the demo and benchmarks: two network
# namespaces joined by a veth pair, each able to run its own helper daemon with its own
# temporary directories. Source this file, set LAB_BUILD (build directory), LAB_TMP (a
# temporary directory the caller removes) and LAB_PREFIX (a short name part holding
# this process's pid, so that no other run can own the same names; at most 12
# characters), then call lab_up. lab_down removes everything it created;
# call it from an EXIT trap.
#
# Names: namespaces ${LAB_PREFIX}a / ${LAB_PREFIX}b, veth ends ${LAB_PREFIX}va /
# ${LAB_PREFIX}vb with 10.<octet>.0.1 and 10.<octet>.0.2. Sides are called a and b.
#
# lab_coord_add_c adds a third device (side c) on the coordination server's bridge.
#
# lab_up_hub builds the larger lab instead: sides a, b and r (a third device, such as
# a relay) and a bystander namespace x, each joined by a veth to one bridge inside a
# hub namespace ${LAB_PREFIX}h, with 10.<octet>.0.1 (a), .2 (b), .3 (r) and .4 (x).

LAB_DAEMON="$LAB_BUILD/client/helper/corvane_vudavir"
LAB_VQCTL="$LAB_BUILD/client/helper/vqctl"
LAB_PIDS=()
LAB_NSS=()
# Per side, set by lab_daemon_start (pid) and lab_start_tunnel (hex key, UDP port) and
# read by the scripts that source this file.
# shellcheck disable=SC2034
LAB_PID_a='' LAB_PID_b='' LAB_PID_r='' LAB_KEY_a='' LAB_KEY_b='' LAB_KEY_r='' LAB_PORT_a=''
# shellcheck disable=SC2034
LAB_PORT_b='' LAB_PORT_r='' LAB_ADDR_R='' LAB_ADDR_X='' LAB_ADDR_C=''
LAB_WGGO_SOCKS=()

lab_ns() { echo "${LAB_PREFIX}$1"; }  # side: a, b, r, x, or h for the hub
lab_addr() {
  case $1 in
    a) echo "$LAB_ADDR_A" ;;
    b) echo "$LAB_ADDR_B" ;;
    r) echo "$LAB_ADDR_R" ;;
    c) echo "$LAB_ADDR_C" ;;
    x) echo "$LAB_ADDR_X" ;;
  esac
}
lab_in() { local side=$1; shift; ip netns exec "$(lab_ns "$side")" "$@"; }

# Overlay addresses of a vid (the low 22 bits after 100.64.0.0; fd2f:9c0a:71e4::/96 + vid).
ov4() { echo "100.$((64 + (($1 >> 16) & 63))).$((($1 >> 8) & 255)).$(($1 & 255))"; }
ov6() { printf 'fd2f:9c0a:71e4::%x:%x\n' $((($1 >> 16) & 65535)) $(($1 & 65535)) | sed 's/::0:/::/'; }

# LAB_WAIT_SCALE (a whole number, 1 by default) stretches every wait and stop of the lab,
# for runs under a slow tool such as valgrind.
# A bench's first step: root (it makes network namespaces) and the tools it runs.
lab_bench_needs() {  # tool...
  [ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)"; exit 1; }
  local tool
  for tool; do command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }; done
}

lab_wait() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10 * ${LAB_WAIT_SCALE:-1}))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# Whether a namespace can be entered.
lab_netns_usable() { ip netns exec "$1" true 2>/dev/null; }

# A namespace with lo up, removed by lab_down. It is listed before it is made: a signal
# while "ip netns add" runs still finds it at the exit. One that was made but cannot be
# entered (its mount hidden: another process's first "ip netns add" on the machine can
# mount over /run/netns at the same moment) is made again, twice at most; each such
# failure is named on standard error as the lab's. A name that exists already is not
# ours to touch.
lab_netns_add() {  # name
  local try
  [[ " ${LAB_NSS[*]-} " == *" $1 "* ]] || LAB_NSS+=("$1")
  for try in 1 2 3; do
    ip netns add "$1" || return 1
    lab_netns_usable "$1" && ip -n "$1" link set lo up && return 0
    echo "# lab: namespace $1 was made but cannot be entered (try $try)" >&2
    ip netns del "$1" 2>/dev/null || rm -f "/run/netns/$1"
  done
  return 1
}

# A veth pair whose ends are made inside their namespaces, so that nothing is ever left
# on the host. When a namespace's reference went bad meanwhile ("Peer netns reference is
# invalid"), that namespace (still empty: only for namespaces just made) is made again
# and the pair tried again, twice at most.
lab_veth_add() {  # name, namespace, peer name, peer namespace
  local try ns
  for try in 1 2 3; do
    ip link add "$1" netns "$2" type veth peer name "$3" netns "$4" && return 0
    echo "# lab: veth $1 in $2 to $3 in $4 could not be made (try $try)" >&2
    for ns in "$2" "$4"; do
      lab_netns_usable "$ns" && continue
      ip netns del "$ns" 2>/dev/null || rm -f "/run/netns/$ns"
      lab_netns_add "$ns" || return 1
    done
  done
  return 1
}

# A namespace that will not go is tried again for two seconds, then named on standard
# error (one passed run of the end-to-end scripts once left a namespace behind without a
# word; "ip netns del" had been silenced).
lab_netns_del() {  # name
  local _
  for _ in $(seq 20); do
    [ -e "/run/netns/$1" ] || return 0
    ip netns del "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "# namespace $1 could not be removed" >&2
  return 1
}

lab_up() {  # second octet of the veth subnet
  local a b
  a=$(lab_ns a); b=$(lab_ns b)
  LAB_ADDR_A=10.$1.0.1
  LAB_ADDR_B=10.$1.0.2
  lab_netns_add "$a" || return 1
  lab_netns_add "$b" || return 1
  lab_veth_add "${LAB_PREFIX}va" "$a" "${LAB_PREFIX}vb" "$b" || return 1
  lab_in a ip addr add "$LAB_ADDR_A/24" dev "${LAB_PREFIX}va"
  lab_in b ip addr add "$LAB_ADDR_B/24" dev "${LAB_PREFIX}vb"
  lab_in a ip link set "${LAB_PREFIX}va" up
  lab_in b ip link set "${LAB_PREFIX}vb" up
}

# Overlay addresses on the link of lab_up as well, for what accepts only a device's
# overlay address (a backup target): a gets 100.64.OCTET.1, b 100.64.OCTET.2.
lab_overlay_link() {  # third octet
  LAB_OV_A=100.64.$1.1
  LAB_OV_B=100.64.$1.2
  lab_in a ip addr add "$LAB_OV_A/24" dev "${LAB_PREFIX}va" || return 1
  lab_in b ip addr add "$LAB_OV_B/24" dev "${LAB_PREFIX}vb"
}

lab_up_hub() {  # second octet of the bridge's subnet
  local hub side i=0
  hub=$(lab_ns h)
  LAB_ADDR_A=10.$1.0.1
  LAB_ADDR_B=10.$1.0.2
  LAB_ADDR_R=10.$1.0.3
  LAB_ADDR_X=10.$1.0.4
  lab_netns_add "$hub" || return 1
  ip -n "$hub" link add br0 type bridge || return 1
  ip -n "$hub" link set br0 up
  for side in a b r x; do
    i=$((i + 1))
    lab_netns_add "$(lab_ns $side)" || return 1
    # Both ends are made inside their namespaces, so no name is ever taken on the host.
    ip link add "${LAB_PREFIX}v$side" netns "$(lab_ns $side)" type veth \
      peer name "hub$side" netns "$hub" || return 1
    ip -n "$hub" link set "hub$side" master br0 up
    lab_in $side ip addr add "10.$1.0.$i/24" dev "${LAB_PREFIX}v$side"
    lab_in $side ip link set "${LAB_PREFIX}v$side" up
  done
}

# Drops every UDP datagram between a side and an address, both ways, with an nftables
# table of the side's own namespace; lab_udp_unblock removes it.
lab_udp_block() {  # side, address
  lab_in "$1" nft -f - <<EOF_NFT
table inet lab_udp_block {
  chain out { type filter hook output priority 0; ip daddr $2 meta l4proto udp drop; }
  chain in { type filter hook input priority 0; ip saddr $2 meta l4proto udp drop; }
}
EOF_NFT
}
lab_udp_unblock() { lab_in "$1" nft delete table inet lab_udp_block; }  # side

# A pid names a process of this shell still (its child, not yet reaped): once a process
# has ended and been reaped, its pid may be another's (the pid space wraps), and no
# signal goes there.
lab_is_child() {  # pid
  local stat ppid
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r _ ppid _ <<<"${stat##*) }"
  [ "$ppid" = "$$" ] || [ "$ppid" = "$BASHPID" ]
}
# A process's start (clock ticks after boot): with its pid it names one process, which
# the pid alone no longer does once that process has ended and been reaped.
lab_pid_start() {  # pid
  local stat f
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a f <<<"${stat##*) }"
  echo "${f[19]}"
}
# A process that runs (a zombie has ended); given its start, still the same process.
lab_pid_runs() {  # pid [start]
  local stat f
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a f <<<"${stat##*) }"
  [ "${f[0]}" != Z ] && { [ -z "${2:-}" ] || [ "${f[19]}" = "$2" ]; }
}
lab_any_runs() {  # pid:start...
  local p
  for p; do lab_pid_runs "${p%%:*}" "${p#*:}" && return 0; done
  return 1
}
# TERM, then KILL what still runs after LAB_STOP_SECS (5 s unless set; times
# LAB_WAIT_SCALE); the children among them are reaped. Each process is known by its pid
# and start: one that ends may leave its pid to another test's process (an AI engine,
# a daemon) within the wait, and no signal goes there.
lab_stop_pids() {  # pid...
  local pid p start procs=() _
  [ $# -gt 0 ] || return 0
  for pid; do start=$(lab_pid_start "$pid") && procs+=("$pid:$start"); done
  for p in ${procs[@]+"${procs[@]}"}; do
    lab_pid_runs "${p%%:*}" "${p#*:}" && kill "${p%%:*}" 2>/dev/null
  done
  for _ in $(seq $((${LAB_STOP_SECS:-5} * 10 * ${LAB_WAIT_SCALE:-1}))); do
    lab_any_runs ${procs[@]+"${procs[@]}"} || break
    sleep 0.1
  done
  for p in ${procs[@]+"${procs[@]}"}; do
    lab_pid_runs "${p%%:*}" "${p#*:}" && kill -9 "${p%%:*}" 2>/dev/null
  done
  for pid; do wait "$pid" 2>/dev/null; done
  return 0
}
# Stops one process started by the lab, the test waiting on it: its own end on TERM is
# given 30 s on a loaded machine before it is killed (what it does on its way out is
# what the test may check next). The final clean-up keeps to 5 s.
lab_stop_pid() {
  local pid=$1
  lab_forget_pid "$pid"
  if lab_is_child "$pid"; then LAB_STOP_SECS=30 lab_stop_pids "$pid"; else wait "$pid" 2>/dev/null; fi
  return 0
}

# A pid lab_down no longer has to stop (it has been stopped and reaped).
lab_forget_pid() {
  local p keep=()
  for p in "${LAB_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  LAB_PIDS=("${keep[@]}")
}

# The lab's processes and whatever still runs in its namespaces (what they started in
# turn) stop together; then the namespaces go.
lab_down() {
  local pid ns sock stop=()
  for pid in "${LAB_PIDS[@]}"; do lab_is_child "$pid" && stop+=("$pid"); done
  for ns in "${LAB_NSS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop+=("$pid"); done
  done
  lab_stop_pids ${stop[@]+"${stop[@]}"}
  for pid in "${LAB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  LAB_PIDS=()
  for sock in "${LAB_WGGO_SOCKS[@]}"; do rm -f "$sock"; done
  LAB_WGGO_SOCKS=()
  for ns in "${LAB_NSS[@]}"; do lab_netns_del "$ns"; done
  LAB_NSS=()
}

# Background process inside a namespace, stopped by lab_down. Sets LAB_LAST_PID. It is
# started by "ip netns exec" directly so that the pid is the program's own. Its standard
# input is LAB_SPAWN_STDIN when set, else nothing.
lab_spawn_in() {  # namespace, output file, command...
  local ns=$1 out=$2; shift 2
  ip netns exec "$ns" "$@" <"${LAB_SPAWN_STDIN:-/dev/null}" >>"$out" 2>&1 &
  LAB_LAST_PID=$!
  LAB_PIDS+=("$LAB_LAST_PID")
}
lab_spawn() {  # side, output file, command...
  local side=$1; shift
  lab_spawn_in "$(lab_ns "$side")" "$@"
}

# wireguard-go in the foreground as interface IFNAME in a side's namespace, once an
# earlier one of that name is gone; waits for its control socket. Sets LAB_LAST_PID.
lab_wggo_start() {  # side, interface name, output file
  local side=$1 ifname=$2 out=$3 sock=/var/run/wireguard/$2.sock
  rm -f "$sock"
  lab_wait 10 lab_link_gone "$side" "$ifname"
  LAB_WGGO_SOCKS+=("$sock")
  lab_spawn "$side" "$out" env WG_PROCESS_FOREGROUND=1 \
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$ifname"
  lab_wait 10 test -S "$sock"
}
lab_wggo_stop() {  # pid, interface name
  [ -n "$1" ] && lab_stop_pid "$1"
  rm -f "/var/run/wireguard/$2.sock"
}
lab_link_gone() { ! lab_in "$1" ip link show "$2" >/dev/null 2>&1; }

lab_dir() { echo "$LAB_TMP/$1"; }
lab_log() { echo "$LAB_TMP/$1/log/dax_service.log"; }
lab_ctl() { lab_in "$1" "$LAB_VQCTL" --timeout 30 "$2"; }

# Starts the side's daemon. Its STUN queries go to LAB_STUN_SERVERS, by default to a
# closed port of its own namespace; LAB_ALLOWED_UIDS lets those users (besides root)
# use its local channel. Further NAME=value arguments go to its environment.
lab_daemon_start() {  # side, [NAME=value...]
  local side=$1 dir
  shift
  dir=$(lab_dir "$side")
  mkdir -p "$dir/log"
  local extra=()
  [ -n "${LAB_ALLOWED_UIDS:-}" ] && extra+=(CORVANE_ALLOWED_UIDS="$LAB_ALLOWED_UIDS")
  lab_spawn "$side" "$dir/daemon.err" env CORVANE_DAEMON_DIR="$dir/daemon" \
    CORVANE_LOG_DIR="$dir/log" CORVANE_AGENT_DIR="$dir/agent" \
    CORVANE_STUN_SERVERS="${LAB_STUN_SERVERS:-127.0.0.1:9,127.0.0.1:9}" "${extra[@]}" "$@" \
    "$LAB_DAEMON"
  eval "LAB_PID_$side=$LAB_LAST_PID"
  lab_wait 10 lab_ctl "$side" '{"cmd":"get_status"}'
}

# start_tunnel for a vid; sets LAB_KEY_<side> (hex public key) and LAB_PORT_<side>.
lab_start_tunnel() {  # side, vid
  local side=$1 vid=$2 out key
  out=$(lab_ctl "$side" "{\"cmd\":\"start_tunnel\",\"virtual_id\":$vid,\"wintun_dll_path\":\"\"}")
  grep -q "\"address\":\"$(ov4 "$vid")\"" <<<"$out" || { echo "# start_tunnel: $out"; return 1; }
  key=$(lab_ctl "$side" '{"cmd":"get_wg_info"}' |
    python3 -c 'import json,sys;print(json.load(sys.stdin)["wg_public_key"])') || return 1
  eval "LAB_KEY_$side=$key"
  eval "LAB_PORT_$side=$(cat "$(lab_dir "$side")/daemon/wg_port")"
}

# One peer record: vid, hex key, endpoint ("" for none), guest source address ("" for none).
lab_peer() {
  local eps="[]" src=""
  [ -n "$3" ] && eps="[\"$3\"]"
  [ -n "${4:-}" ] && src=",\"my_source_ipv4\":\"$4\""
  echo "{\"virtual_id\":$1,\"wg_public_key\":\"$2\",\"endpoints\":$eps,\"live\":true$src}"
}

lab_set_peers() {  # side, peer records...
  local side=$1 list
  shift
  list=$(IFS=,; echo "$*")
  lab_ctl "$side" "{\"cmd\":\"set_peers\",\"peers\":[$list]}" | grep -q '"ok":true'
}

# A field of one peer in get_status: state, path, or traffic.<counter>.
lab_peer_field() {  # side, vid, field
  lab_ctl "$1" '{"cmd":"get_status"}' | python3 -c '
import json,sys
vid,field=int(sys.argv[1]),sys.argv[2]
for p in json.load(sys.stdin).get("peers") or []:
    if p["virtual_id"]==vid:
        v=p
        for part in field.split("."): v=v[part]
        print(v); break
' "$2" "$3"
}

lab_ping() {  # side, address
  lab_in "$1" ping -c 3 -i 0.2 -W 2 "$2" >/dev/null 2>&1 ||
    lab_in "$1" ping -c 3 -i 0.5 -W 3 "$2" >/dev/null 2>&1
}

# The first packets through a tunnel whose peers were just set: a ping at a time (each
# waiting 2 s for its answer) until one is answered, for up to LIMIT seconds of the clock
# (60 by default, times LAB_WAIT_SCALE). On a loaded machine starting the ping alone can
# take a second, a lost handshake is tried again only after 5 s, and lab_ping's few
# seconds are too few. Says how long it took.
lab_ping_new() {  # side, address, [limit]
  local start=${EPOCHREALTIME/./} limit=$((${3:-60} * ${LAB_WAIT_SCALE:-1} * 1000000)) took
  until lab_in "$1" ping -c 1 -W 2 "$2" >/dev/null 2>&1; do
    took=$((${EPOCHREALTIME/./} - start))
    [ "$took" -lt "$limit" ] || { echo "# $1: no answer from $2 in $((took / 1000000)) s"; return 1; }
    sleep 0.2
  done
  took=$((${EPOCHREALTIME/./} - start))
  printf '# %s: first answer from %s after %d.%01d s\n' "$1" "$2" $((took / 1000000)) $((took / 100000 % 10))
}

# TCP transfer of a file with sha256 on the receiving side: "<sha256> <bytes>".
LAB_RECV_PY='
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
LAB_SEND_PY='
import socket,sys,time
a,p,f=sys.argv[1],int(sys.argv[2]),sys.argv[3]
for i in range(100):
    try:
        s=socket.create_connection((a,p),timeout=120); break
    except OSError: time.sleep(0.1)
with open(f,"rb") as fh: s.sendfile(fh)
s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
'
# Sends FILE from one side to an address of the other; prints "<sha256> <bytes> <seconds>".
lab_transfer() {  # from-side, to-side, listen address, file
  local port=$((20000 + RANDOM % 20000)) rpid t0 t1 out
  lab_in "$2" python3 -c "$LAB_RECV_PY" "$3" "$port" >"$LAB_TMP/recv.out" 2>"$LAB_TMP/recv.err" &
  rpid=$!
  t0=$(date +%s.%N)
  timeout 300 ip netns exec "$(lab_ns "$1")" python3 -c "$LAB_SEND_PY" "$3" "$port" "$4" \
    2>>"$LAB_TMP/send.err"
  wait "$rpid"
  t1=$(date +%s.%N)
  out=$(cat "$LAB_TMP/recv.out")
  echo "$out $(python3 -c "print(round($t1 - $t0, 2))")"
}

# --- the core library (libmesh_core) through mesh_core_serve
LAB_CORE="$LAB_BUILD/client/libmesh_core/mesh_core_serve"

# Starts mesh_core_serve in a namespace with DIR as its app directory. Calls go in
# through a FIFO (lab_core_call), answers are appended to DIR/core.out one per line.
lab_core_start() {  # name, namespace, app dir
  local name=$1 ns=$2 dir=$3 fd
  mkdir -p "$dir"
  rm -f "$dir/core.in"
  mkfifo "$dir/core.in"
  # LAB_CORE_AS=USER runs it as that user instead of root.
  ip netns exec "$ns" ${LAB_CORE_AS:+setpriv --reuid="$LAB_CORE_AS" --regid="$LAB_CORE_AS" --clear-groups} \
    "$LAB_CORE" --app-dir "$dir" --stdin <"$dir/core.in" >"$dir/core.out" 2>>"$dir/core.err" &
  LAB_LAST_PID=$!
  LAB_PIDS+=("$LAB_LAST_PID")
  exec {fd}>"$dir/core.in"  # held open: the server reads until it is closed
  eval "LAB_CORE_FD_$name=$fd LAB_CORE_DIR_$name='$dir' LAB_CORE_PID_$name=$LAB_LAST_PID"
  lab_wait 10 grep -qx ready "$dir/core.out"
}

# One call ("vq_share_list", "vq_share_register {...}"); prints its answer.
lab_core_call() {  # name, call
  local fd dir n
  eval "fd=\$LAB_CORE_FD_$1 dir=\$LAB_CORE_DIR_$1"
  n=$(wc -l <"$dir/core.out")
  echo "$2" >&"$fd"
  lab_wait 30 lab_lines_above "$dir/core.out" "$n" || return 1
  tail -n 1 "$dir/core.out"
}
lab_lines_above() { [ "$(wc -l <"$1")" -gt "$2" ]; }  # file, count

lab_core_stop() {  # name
  local fd pid
  eval "fd=\$LAB_CORE_FD_$1 pid=\$LAB_CORE_PID_$1"
  exec {fd}>&-
  lab_stop_pid "$pid"
}

# A JSON member of a text (python3): lab_json '{"a":{"b":1}}' a.b
lab_json() {
  python3 -c '
import json,sys
v=json.loads(sys.argv[1])
for part in sys.argv[2].split(".") if sys.argv[2] else []:
    v=v[int(part)] if isinstance(v,list) else v[part]
print(v if not isinstance(v,(dict,list)) else json.dumps(v,ensure_ascii=False))
' "$1" "$2"
}

# --- default routes: a daemon finds its LAN candidate from the route towards the
# internet (a UDP socket is connected, nothing is sent); each side points at the other.
lab_default_routes() {
  lab_in a ip route replace default via "$LAB_ADDR_B" dev "${LAB_PREFIX}va" || return 1
  lab_in b ip route replace default via "$LAB_ADDR_A" dev "${LAB_PREFIX}vb"
}

# --- the coordination server: coord_dev_server in namespace ${LAB_PREFIX}s, on a bridge
# that both sides join with a veth each: one subnet 10.<octet>.0.0/24, a .1, b .2, the
# server .254. Sets LAB_COORD_URL and LAB_COORD_CA.
LAB_COORD="$LAB_BUILD/devtools/coord_server/coord_dev_server"
lab_coord_ns() { echo "${LAB_PREFIX}s"; }
lab_coord_up() {  # second octet of the bridge subnet
  local ns side n
  ns=$(lab_coord_ns)
  LAB_COORD_ADDR=10.$1.0.254
  lab_netns_add "$ns" || return 1
  ip -n "$ns" link add "${LAB_PREFIX}br" type bridge || return 1
  ip -n "$ns" addr add "$LAB_COORD_ADDR/24" dev "${LAB_PREFIX}br"
  ip -n "$ns" link set "${LAB_PREFIX}br" up
  for side in a b; do
    if [ "$side" = a ]; then n=1; else n=2; fi
    ip link add "${LAB_PREFIX}s$side" netns "$ns" type veth \
      peer name "${LAB_PREFIX}${side}s" netns "$(lab_ns "$side")" || return 1
    ip -n "$ns" link set "${LAB_PREFIX}s$side" master "${LAB_PREFIX}br" up
    lab_in "$side" ip addr add "10.$1.0.$n/24" dev "${LAB_PREFIX}${side}s"
    lab_in "$side" ip link set "${LAB_PREFIX}${side}s" up
  done
}
# A third device, side c, in namespace ${LAB_PREFIX}c on the server's bridge as .3. Its
# default route leads to A's address on the bridge, so that A's candidate (its address
# on the a-b link, where its own default route points) is reachable from c, and A reaches
# c's candidate on the bridge directly. Call after lab_coord_up.
lab_coord_add_c() {
  local ns net
  ns=$(lab_coord_ns)
  net=${LAB_COORD_ADDR%.254}
  lab_netns_add "$(lab_ns c)" || return 1
  ip link add "${LAB_PREFIX}sc" netns "$ns" type veth peer name "${LAB_PREFIX}cs" netns "$(lab_ns c)" ||
    return 1
  ip -n "$ns" link set "${LAB_PREFIX}sc" master "${LAB_PREFIX}br" up
  LAB_ADDR_C=$net.3
  lab_in c ip addr add "$LAB_ADDR_C/24" dev "${LAB_PREFIX}cs"
  lab_in c ip link set "${LAB_PREFIX}cs" up
  lab_in c ip route replace default via "$net.1" dev "${LAB_PREFIX}cs"
}

# Starts the server (data in $LAB_TMP/coord), with the words of the array LAB_COORD_ARGS
# if set (--require-token); its CA certificate is copied to a place every user may read.
lab_coord_start() {
  local ns
  ns=$(lab_coord_ns)
  lab_spawn_in "$ns" "$LAB_TMP/coord.out" "$LAB_COORD" --listen 127.0.0.1:8443 \
    --listen "$LAB_COORD_ADDR:8443" --data "$LAB_TMP/coord" ${LAB_COORD_ARGS[@]+"${LAB_COORD_ARGS[@]}"}
  lab_wait 10 test -s "$LAB_TMP/coord/ca.pem" || return 1
  lab_wait 10 ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$LAB_COORD_ADDR/8443" || return 1
  mkdir -p "$LAB_TMP/pub"
  chmod 755 "$LAB_TMP/pub"
  install -m 0644 "$LAB_TMP/coord/ca.pem" "$LAB_TMP/pub/ca.pem"
  LAB_COORD_URL=https://$LAB_COORD_ADDR:8443
  LAB_COORD_CA=$LAB_TMP/pub/ca.pem
}
# A session token for an e-mail through the server's sign-in exchange (the browser's
# form post, then the app's exchange of the code it was sent back with).
lab_coord_token() {  # e-mail
  local ns back code
  ns=$(lab_coord_ns)
  back=$(ip netns exec "$ns" curl -sS --cacert "$LAB_TMP/coord/ca.pem" -o /dev/null -w '%{redirect_url}' \
    --data-urlencode app_state=lab --data-urlencode "email=$1" "https://127.0.0.1:8443/v1/auth/oidc/start/google")
  code=$(python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlparse(sys.argv[1]).query)["code"][0])' "$back") || return 1
  ip netns exec "$ns" curl -sS --cacert "$LAB_TMP/coord/ca.pem" -X POST "https://127.0.0.1:8443/v1/auth/oidc/exchange" \
    --data-binary "{\"code\":\"$code\"}" | python3 -c 'import json, sys; print(json.load(sys.stdin)["session_token"])'
}
# The server's admin API (it answers loopback callers of its own namespace only).
lab_coord_admin() {  # method, path, body
  ip netns exec "$(lab_coord_ns)" curl -sS --cacert "$LAB_TMP/coord/ca.pem" -X "$1" \
    "https://127.0.0.1:8443$2" ${3:+--data-binary "$3"}
}

# --- the app core without a screen (corvane_headless), as an unprivileged user the
# daemon admits (start the daemons with LAB_ALLOWED_UIDS=$LAB_APP_UID). LAB_HEADLESS, when
# set by the caller, is run in its place with LAB_HEADLESS_BIN (and LAB_VG_DIR, when set)
# in its environment: a wrapper such as scripts/valgrind_headless.sh.
LAB_HEADLESS_BIN="$LAB_BUILD/devtools/headless/corvane_headless"
LAB_HEADLESS=${LAB_HEADLESS:-$LAB_HEADLESS_BIN}
LAB_APP_UID=65534
lab_app_dir() { echo "$LAB_TMP/$1/app"; }
# Starts corvane_headless in a side's namespace with its own application directory;
# its output goes to <side>/headless.out. Sets LAB_APP_PID_<side>. After lab_app_input,
# it reads commands that lab_app_say sends. The array LAB_APP_ENV (NAME=value words)
# adds to its environment; LAB_APP_HOSTNAME, when set, is the host name it sees (and
# registers as its device name), in a UTS namespace of its own.
lab_app_start() {  # side, arguments...
  local side=$1 dir input uts=()
  shift
  dir=$(lab_app_dir "$side")
  chmod 711 "$LAB_TMP" "$LAB_TMP/$side" 2>/dev/null
  mkdir -p "$dir" "$LAB_TMP/$side/home"
  chown "$LAB_APP_UID:$LAB_APP_UID" "$dir" "$LAB_TMP/$side/home"
  chmod 700 "$dir"
  # A wrapper's log folder is written by the app core's user.
  if [ -n "${LAB_VG_DIR:-}" ]; then mkdir -p "$LAB_VG_DIR" && chmod 1777 "$LAB_VG_DIR"; fi
  input=$LAB_TMP/$side/app.in
  [ -p "$input" ] || input=/dev/null
  # shellcheck disable=SC2016 # $0 and $@ are the inner shell's
  [ -n "${LAB_APP_HOSTNAME:-}" ] &&
    uts=(unshare --uts sh -c 'hostname "$0" && exec "$@"' "$LAB_APP_HOSTNAME")
  LAB_SPAWN_STDIN=$input lab_spawn "$side" "$LAB_TMP/$side/headless.out" ${uts[@]+"${uts[@]}"} \
    setpriv --reuid="$LAB_APP_UID" \
    --regid="$LAB_APP_UID" --clear-groups env -i PATH=/usr/bin:/bin HOME="$LAB_TMP/$side/home" \
    CORVANE_APP_DIR="$dir" CORVANE_COORD_URL="$LAB_COORD_URL" CORVANE_COORD_CA="$LAB_COORD_CA" \
    QT_QPA_PLATFORM=offscreen LAB_HEADLESS_BIN="$LAB_HEADLESS_BIN" ${LAB_VG_DIR:+"LAB_VG_DIR=$LAB_VG_DIR"} \
    ${LAB_APP_ENV[@]+"${LAB_APP_ENV[@]}"} "$LAB_HEADLESS" "$@"
  eval "LAB_APP_PID_$side=$LAB_LAST_PID"
}
# A command channel into a side's app core (its standard input), held open by this shell.
lab_app_input() {  # side
  local fifo=$LAB_TMP/$1/app.in fd
  mkdir -p "$LAB_TMP/$1"
  [ -p "$fifo" ] || mkfifo "$fifo" || return 1
  exec {fd}<>"$fifo"
  eval "LAB_APP_IN_$1=$fd"
}
lab_app_say() {  # side, line
  local fd
  eval "fd=\${LAB_APP_IN_$1:-}"
  [ -n "$fd" ] && echo "$2" >&"$fd"
}
lab_app_stop() {  # side
  local pid
  eval "pid=\${LAB_APP_PID_$1:-}"
  [ -n "$pid" ] && lab_stop_pid "$pid"
}
# The last state line of a side's app core, and one field of it ("vid", "tunnel", ...).
lab_app_state() {  # side, field
  grep '^state ' "$LAB_TMP/$1/headless.out" 2>/dev/null | tail -n 1 |
    tr ' ' '\n' | sed -n "s/^$2=//p"
}
# A side's app core is registered and its tunnel is up.
lab_app_ready() {  # side
  [ "$(lab_app_state "$1" registration)" = RegistrationState.registered ] &&
    [ "$(lab_app_state "$1" tunnel)" = TunnelState.active ]
}
