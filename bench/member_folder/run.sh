#!/usr/bin/env bash
# A guest's writes into a member folder: our share server (libmesh_core through
# mesh_core_serve) in one namespace, a guest of account 7 calling from an overlay
# address (lo stands for the tunnel). Measures:
#   - curl PUTs of one big file into a share without limits and into a member folder
#     (quota and disk floor counted on every chunk), best of BENCH_ROUNDS: the rates and
#     the ratio member / open (target at least 0.9);
#   - the first count of a member folder holding BENCH_FILES files after the folder
#     access arrives: until the guest's first write is taken (it waits with 503 meanwhile).
# Usage: run.sh [build-dir]. Env: BENCH_MB (default 1024), BENCH_ROUNDS (default 3),
# BENCH_FILES (default 100000).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
export LAB_BUILD
LAB_TMP=$(mktemp -d /tmp/member_folder_bench.XXXXXX)
LAB_PREFIX=vqbm$(( $$ % 10000 ))
MB=${BENCH_MB:-1024}
ROUNDS=${BENCH_ROUNDS:-3}
FILES=${BENCH_FILES:-100000}
. "$SRC/scripts/mesh_lab.sh"
lab_bench_needs curl python3
[ -x "$LAB_CORE" ] || { echo "missing $LAB_CORE (run make build first)"; exit 1; }
cleanup() {
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

NS=${LAB_PREFIX}n
lab_netns_add "$NS" || exit 1
SERVER=100.64.0.1 GUEST=100.64.0.20
for a in $SERVER $GUEST; do ip -n "$NS" addr add "$a/32" dev lo; done
export CORVANE_TUNNEL_IFACE=lo
mkdir -p "$LAB_TMP/open" "$LAB_TMP/member/.corvane" "$LAB_TMP/full"
echo "writing a ${MB} MiB test file and ${FILES} small files"
head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/src.bin"
python3 - "$LAB_TMP/full" "$FILES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"d{i // 1000}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}"), "wb") as f:
        f.write(b"x" * 100)
PY

lab_core_start ours "$NS" "$LAB_TMP/app" || { echo "mesh_core_serve did not start"; exit 1; }
for s in open member full; do
  lab_core_call ours "vq_share_register {\"path\":\"$LAB_TMP/$s\",\"origin\":\"app\"}" >/dev/null
done
acl() {  # the shares with limits, as JSON
  echo "vq_talk_set_folder_acl {\"guest_addrs\":[\"$GUEST\"],\"addr_accounts\":[{\"addr\":\"$GUEST\",\"account\":7}],\"acl\":[{\"share\":\"open\",\"accounts\":[7]},{\"share\":\"member\",\"accounts\":[7]},{\"share\":\"full\",\"accounts\":[7]}],\"limits\":$1}"
}
limit() { echo "{\"share\":\"$1\",\"quota\":68719476736,\"min_free\":1048576,\"kept\":[\".corvane\"]}"; }
lab_core_call ours "$(acl "[$(limit member)]")" >/dev/null
code() {  # method, path, curl args...: the status
  local m=$1 p=$2; shift 2
  ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --interface "$GUEST" -X "$m" "$@" \
    "http://$SERVER:9800$p"
}
lab_wait 10 sh -c "[ \"\$(ip netns exec $NS curl -s -o /dev/null -w '%{http_code}' --interface $GUEST -X OPTIONS http://$SERVER:9800/)\" = 200 ]" \
  || { echo "our server does not answer the guest"; exit 1; }
lab_wait 30 sh -c "[ \"\$(ip netns exec $NS curl -s -o /dev/null -w '%{http_code}' --interface $GUEST -X PUT --data-binary x http://$SERVER:9800/member/probe)\" = 201 ]" \
  || { echo "the member folder was never counted"; exit 1; }

put() {  # share, name: prints bytes/s
  ip netns exec "$NS" curl -sS -o /dev/null --interface "$GUEST" -T "$LAB_TMP/src.bin" \
    -w '%{speed_upload}' "http://$SERVER:9800/$1/$2"
}
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
OPEN=(); MEMBER=()
for r in $(seq "$ROUNDS"); do
  OPEN+=("$(put open "o-$r.bin")")
  MEMBER+=("$(put member "m-$r.bin")")
  cmp -s "$LAB_TMP/src.bin" "$LAB_TMP/member/m-$r.bin" || { echo "the member's PUT stored other bytes"; exit 1; }
  rm -f "$LAB_TMP/open/o-$r.bin" "$LAB_TMP/member/m-$r.bin"
done

# The first count of a folder of many files: from the folder access that limits it to
# the guest's first write taken.
START=$(date +%s.%N)
lab_core_call ours "$(acl "[$(limit member),$(limit full)]")" >/dev/null
until [ "$(code PUT /full/probe --data-binary x)" = 201 ]; do
  python3 -c "import time, sys; sys.exit(0 if time.time() - $START < 300 else 1)" || { echo "never counted"; exit 1; }
  sleep 0.05
done
COUNTED=$(python3 -c "import time; print(f'{time.time() - $START:.2f}')")

mbs() { python3 -c "print(f'{$1/1048576:.0f}')"; }
P_O=$(best "${OPEN[@]}"); P_M=$(best "${MEMBER[@]}")
RATIO=$(python3 -c "print(f'{$P_M/$P_O:.2f}')")
echo "member_folder ($(nproc) cores, ${MB} MiB file, best of $ROUNDS, a guest's curl over loopback)"
printf '%-36s %10s\n' "PUT into an open share, MiB/s" "$(mbs "$P_O")"
printf '%-36s %10s\n' "PUT into a member folder, MiB/s" "$(mbs "$P_M")"
printf '%-36s %10s   (target: at least 0.90)\n' "ratio member / open" "$RATIO"
printf '%-36s %10s\n' "first count of ${FILES} files, s" "$COUNTED"
if python3 -c "import sys; sys.exit(0 if $P_M/$P_O >= 0.9 else 1)"; then echo "targets met"; else echo "targets missed"; fi
