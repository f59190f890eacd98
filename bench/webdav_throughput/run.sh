#!/usr/bin/env bash
# WebDAV throughput: our share server (libmesh_core through mesh_core_serve) and nginx
# with dav-ext serving the same directory in one namespace; curl PUTs and GETs one big
# file to and from each, best of BENCH_ROUNDS. Prints the rates, the ratio ours / nginx
# (target at least 0.5) and our peak RSS during the PUT above idle (target under 64 MB).
# Usage: run.sh [build-dir]. Env: BENCH_MB (default 2048), BENCH_ROUNDS (default 2).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
export LAB_BUILD
LAB_TMP=$(mktemp -d /tmp/webdav_bench.XXXXXX)
LAB_PREFIX=vqbw$(( $$ % 10000 ))
MB=${BENCH_MB:-2048}
ROUNDS=${BENCH_ROUNDS:-2}
. "$SRC/scripts/mesh_lab.sh"
NGINX_MOD=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
lab_bench_needs curl nginx python3
[ -f "$NGINX_MOD" ] || { echo "missing $NGINX_MOD (libnginx-mod-http-dav-ext)"; exit 1; }
[ -x "$LAB_CORE" ] || { echo "missing $LAB_CORE (run make build first)"; exit 1; }
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && lab_stop_pid "$NGINX_PID"
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

NS=${LAB_PREFIX}n
lab_netns_add "$NS" || exit 1
WWW=$LAB_TMP/www
mkdir -p "$WWW/data" "$LAB_TMP/nginx/body"
echo "writing a ${MB} MiB test file"
head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/src.bin"

lab_core_start ours "$NS" "$LAB_TMP/app" || { echo "mesh_core_serve did not start"; exit 1; }
lab_core_call ours "vq_share_register {\"path\":\"$WWW/data\",\"origin\":\"user\"}" >/dev/null
# shellcheck disable=SC2154  # set by lab_core_start through eval
PID_OURS=$LAB_CORE_PID_ours

cat >"$LAB_TMP/nginx/nginx.conf" <<EOF
load_module $NGINX_MOD;
# Root like our server here, so both write into the same directory the same way.
user root;
worker_processes 1;
pid $LAB_TMP/nginx/nginx.pid;
error_log $LAB_TMP/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $LAB_TMP/nginx/body;
  server {
    listen 127.0.0.1:8800;
    root $WWW;
    location /data/ {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      client_max_body_size 0;
    }
  }
}
EOF
ip netns exec "$NS" nginx -c "$LAB_TMP/nginx/nginx.conf" -p "$LAB_TMP/nginx" -g 'daemon off;' \
  >>"$LAB_TMP/nginx/out.log" 2>&1 &
NGINX_PID=$!
up() { ip netns exec "$NS" curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$1/data/"; }
lab_wait 10 up 8800 || { echo "nginx did not start"; cat "$LAB_TMP/nginx/error.log"; exit 1; }
lab_wait 10 up 9800 || { echo "our server does not answer"; exit 1; }

rss_kb() { awk "/$2/ {print \$2}" "/proc/$1/status"; }
put() {  # port, name: prints bytes/s
  ip netns exec "$NS" curl -sS -o /dev/null -T "$LAB_TMP/src.bin" -w '%{speed_upload}' \
    "http://127.0.0.1:$1/data/$2"
}
get() {  # port, name: prints bytes/s
  ip netns exec "$NS" curl -sS -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/data/$2"
}
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }

PUT_OURS=(); PUT_NGINX=(); GET_OURS=(); GET_NGINX=(); PEAK=0
IDLE=$(rss_kb "$PID_OURS" VmRSS)
for r in $(seq "$ROUNDS"); do
  echo 5 >"/proc/$PID_OURS/clear_refs"  # the peak below is this PUT's
  PUT_OURS+=("$(put 9800 "ours-$r.bin")")
  hwm=$(rss_kb "$PID_OURS" VmHWM)
  [ "$hwm" -gt "$PEAK" ] && PEAK=$hwm
  cmp -s "$LAB_TMP/src.bin" "$WWW/data/ours-$r.bin" || { echo "our PUT stored other bytes"; exit 1; }
  PUT_NGINX+=("$(put 8800 "nginx-$r.bin")")
  cmp -s "$LAB_TMP/src.bin" "$WWW/data/nginx-$r.bin" || { echo "nginx's PUT stored other bytes"; exit 1; }
  GET_OURS+=("$(get 9800 "ours-$r.bin")")
  GET_NGINX+=("$(get 8800 "nginx-$r.bin")")
  rm -f "$WWW/data/ours-$r.bin" "$WWW/data/nginx-$r.bin"
done

mbs() { python3 -c "print(f'{$1/1048576:.0f}')"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
P_O=$(best "${PUT_OURS[@]}"); P_N=$(best "${PUT_NGINX[@]}")
G_O=$(best "${GET_OURS[@]}"); G_N=$(best "${GET_NGINX[@]}")
ABOVE=$(( (PEAK - IDLE) / 1024 ))
echo "webdav_throughput ($(nproc) cores, ${MB} MiB file, best of $ROUNDS, curl over loopback, $(nginx -v 2>&1 | sed 's/.*: //') with dav-ext)"
printf '%-26s %10s %10s %8s\n' "" ours nginx ratio
printf '%-26s %10s %10s %8s\n' "PUT MiB/s" "$(mbs "$P_O")" "$(mbs "$P_N")" "$(ratio "$P_O" "$P_N")"
printf '%-26s %10s %10s %8s\n' "GET MiB/s" "$(mbs "$G_O")" "$(mbs "$G_N")" "$(ratio "$G_O" "$G_N")"
printf '%-26s %10s\n' "our RSS idle MiB" "$((IDLE / 1024))"
printf '%-26s %10s   (target: under 64)\n' "our peak during PUT, +MiB" "$ABOVE"
ok=1
python3 -c "import sys; sys.exit(0 if $P_O/$P_N >= 0.5 and $G_O/$G_N >= 0.5 else 1)" || ok=0
[ "$ABOVE" -lt 64 ] || ok=0
if [ $ok = 1 ]; then echo "targets met"; else echo "targets missed"; fi
