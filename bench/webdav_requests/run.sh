#!/usr/bin/env bash
# Many small WebDAV requests on kept-alive connections: our share server (libmesh_core
# through mesh_core_serve) and nginx with dav-ext and one worker, serving the same
# folder in one namespace, each driven by the same epoll client (webdav_requests_load)
# for BENCH_SECONDS per case:
#   - GET of a 4 KB file and PROPFIND Depth 1 of a folder of 100 files;
#   - at 1 and at 50 keep-alive clients.
# Prints requests per second, ours / nginx, the median and 99th percentile latency of
# ours and nginx's median, with the load average at the start (the figures of a shared
# machine only compare within one run).
# Targets: at one client a median under 1 ms; at 50 clients at least 0.3 of nginx's
# requests per second (goal 0.5).
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 3).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
export LAB_BUILD
LAB_TMP=$(mktemp -d /tmp/webdav_requests.XXXXXX)
LAB_PREFIX=vqbq$(( $$ % 10000 ))
SECS=${BENCH_SECONDS:-3}
. "$SRC/scripts/mesh_lab.sh"
NGINX_MOD=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
LOAD=$LAB_BUILD/bench/webdav_requests_load
lab_bench_needs nginx python3
[ -f "$NGINX_MOD" ] || { echo "missing $NGINX_MOD (libnginx-mod-http-dav-ext)"; exit 1; }
[ -x "$LAB_CORE" ] || { echo "missing $LAB_CORE (run make build first)"; exit 1; }
[ -x "$LOAD" ] || { echo "missing $LOAD (cmake --build $LAB_BUILD --target webdav_requests_load)"; exit 1; }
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
mkdir -p "$WWW/data/folder" "$LAB_TMP/nginx/body"
head -c 4096 /dev/urandom >"$WWW/data/small.bin"
for i in $(seq 100); do head -c $((i * 97)) /dev/urandom >"$WWW/data/folder/file-$i.txt"; done

lab_core_start ours "$NS" "$LAB_TMP/app" || { echo "mesh_core_serve did not start"; exit 1; }
lab_core_call ours "vq_share_register {\"path\":\"$WWW/data\",\"origin\":\"user\"}" >/dev/null

cat >"$LAB_TMP/nginx/nginx.conf" <<EOF
load_module $NGINX_MOD;
user root;
worker_processes 1;
pid $LAB_TMP/nginx/nginx.pid;
error_log $LAB_TMP/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $LAB_TMP/nginx/body;
  server {
    listen 127.0.0.1:8800;
    root $WWW;
    location /data/ {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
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

field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo "webdav_requests ($(nproc) cores, ${SECS} s a case, keep-alive over loopback, $(nginx -v 2>&1 | sed 's/.*: //') with dav-ext, one worker; load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-22s %8s %10s %10s %7s %10s %10s %10s\n' "" clients "ours r/s" "nginx r/s" ratio \
  "ours p50" "ours p99" "nginx p50"
ok=1
for kind in get propfind; do
  for n in 1 50; do
    if [ $kind = get ]; then args=(GET /data/small.bin); else args=(PROPFIND /data/folder/ 1); fi
    o=$(ip netns exec "$NS" "$LOAD" 127.0.0.1 9800 "${args[0]}" "${args[1]}" "$n" "$SECS" \
      "${args[@]:2}") || { echo "our server answered with errors: $o"; ok=0; }
    g=$(ip netns exec "$NS" "$LOAD" 127.0.0.1 8800 "${args[0]}" "${args[1]}" "$n" "$SECS" \
      "${args[@]:2}") || { echo "nginx answered with errors: $g"; ok=0; }
    r=$(ratio "$(field rps "$o")" "$(field rps "$g")")
    printf '%-22s %8s %10s %10s %7s %8sus %8sus %8sus\n' "$kind" "$n" "$(field rps "$o")" \
      "$(field rps "$g")" "$r" "$(field p50_us "$o")" "$(field p99_us "$o")" "$(field p50_us "$g")"
    if [ "$n" = 1 ] && [ "$(field p50_us "$o")" -ge 1000 ]; then ok=0; fi
    if [ "$n" = 50 ]; then python3 -c "import sys; sys.exit(0 if $r >= 0.3 else 1)" || ok=0; fi
  done
done
if [ $ok = 1 ]; then echo "targets met"; else echo "targets missed"; fi
