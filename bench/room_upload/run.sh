#!/usr/bin/env bash
# The attachment upload from a member device to its room host against curl -T to nginx
# with dav-ext, in two namespaces on a veth (the host's ULA, no tunnel), the same host
# namespace and disk: BENCH_ROUNDS alternating rounds of a BENCH_MB file. Prints MB/s of
# each, the ratio ours / curl (target at least 0.5), and the peak resident memory of the
# sender and of the host above their idle (target under 64 MB each).
# Usage: run.sh [build-dir]. Env: BENCH_MB (default 1024), BENCH_ROUNDS (default 2).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
export LAB_BUILD
LAB_TMP=$(mktemp -d /tmp/room_upload_bench.XXXXXX)
LAB_PREFIX=vqbu$(( $$ % 10000 ))
MB=${BENCH_MB:-1024}
ROUNDS=${BENCH_ROUNDS:-2}
. "$SRC/scripts/mesh_lab.sh"
BENCH=$LAB_BUILD/bench/room_upload_bench
NGINX_MOD=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
lab_bench_needs nginx curl python3
[ -f "$NGINX_MOD" ] || { echo "missing $NGINX_MOD (libnginx-mod-http-dav-ext)"; exit 1; }
[ -x "$BENCH" ] || { echo "missing $BENCH (cmake --build $LAB_BUILD --target room_upload_bench)"; exit 1; }
HOST_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && lab_stop_pid "$HOST_PID"
  [ -n "$NGINX_PID" ] && lab_stop_pid "$NGINX_PID"
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

HOST6=fd2f:9c0a:71e4::5
SEND6=fd2f:9c0a:71e4::1:203
lab_up 91 || exit 1
# The host takes a caller's device only from what arrives on the tunnel adapter: here the
# veth stands for it.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
lab_in a ip addr add "$HOST6/64" dev "${LAB_PREFIX}va" nodad
lab_in b ip addr add "$SEND6/64" dev "${LAB_PREFIX}vb" nodad
echo "writing a ${MB} MiB test file"
head -c $((MB * 1024 * 1024)) /dev/urandom >"$LAB_TMP/src.bin"
chmod 755 "$LAB_TMP"; chmod 644 "$LAB_TMP/src.bin"

mkdir -p "$LAB_TMP/host" "$LAB_TMP/www/data" "$LAB_TMP/nginx/body"
lab_spawn a "$LAB_TMP/host.out" "$BENCH" host "$LAB_TMP/host" "$HOST6"
HOST_PID=$LAB_LAST_PID
lab_wait 10 grep -q '^ready 1' "$LAB_TMP/host.out" || { echo "the room host did not start"; exit 1; }
cat >"$LAB_TMP/nginx/nginx.conf" <<EOF_NGINX
load_module $NGINX_MOD;
user root;
worker_processes 1;
pid $LAB_TMP/nginx/nginx.pid;
error_log $LAB_TMP/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $LAB_TMP/nginx/body;
  server {
    listen [$HOST6]:8800;
    root $LAB_TMP/www;
    location /data/ { dav_methods PUT DELETE; client_max_body_size 0; }
  }
}
EOF_NGINX
lab_spawn a "$LAB_TMP/nginx/out.log" nginx -c "$LAB_TMP/nginx/nginx.conf" -p "$LAB_TMP/nginx" -g 'daemon off;'
NGINX_PID=$LAB_LAST_PID
lab_wait 10 lab_in b curl -s -o /dev/null "http://[$HOST6]:8800/" || { echo "nginx did not start"; exit 1; }
rss() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status"; }  # pid, VmRSS or VmHWM
HOST_IDLE=$(rss "$HOST_PID" VmRSS)

OURS=(); CURL=(); SEND_PEAK=0
for r in $(seq 1 "$ROUNDS"); do
  line=$(lab_in b env TMPDIR="$LAB_TMP" "$BENCH" send "$HOST6" "$LAB_TMP/src.bin" 1700000000000_beef | grep '^ours ')
  read -r _ secs bytes idle peak <<<"$line"
  [ "$bytes" = $((MB * 1024 * 1024)) ] || { echo "our upload moved $bytes bytes"; exit 1; }
  OURS+=("$(python3 -c "print($bytes / 1e6 / $secs)")")
  SEND_PEAK=$(python3 -c "print(max($SEND_PEAK, ($peak - $idle) / 1024))")
  rm -f "$LAB_TMP"/host/rooms/Bench/Bench-share/attach/*
  secs=$(lab_in b curl -s -o /dev/null -w '%{time_total}' -T "$LAB_TMP/src.bin" "http://[$HOST6]:8800/data/c$r.bin")
  CURL+=("$(python3 -c "print($MB * 1048576 / 1e6 / $secs)")")
  rm -f "$LAB_TMP/www/data/c$r.bin"
done
HOST_PEAK=$(python3 -c "print(($(rss "$HOST_PID" VmHWM) - $HOST_IDLE) / 1024)")
python3 - "${OURS[*]}" "${CURL[*]}" "$SEND_PEAK" "$HOST_PEAK" <<'PY'
import sys
ours = [float(x) for x in sys.argv[1].split()]
curl = [float(x) for x in sys.argv[2].split()]
o, c = max(ours), max(curl)
print("upload, best of %d: ours %.0f MB/s, curl -T to nginx %.0f MB/s, ratio %.2f (target >= 0.5)" % (len(ours), o, c, o / c))
print("rounds ours:", " ".join("%.0f" % x for x in ours), "| curl:", " ".join("%.0f" % x for x in curl))
print("peak RSS above idle: sender %.1f MB, host %.1f MB (target < 64 MB each)" % (float(sys.argv[3]), float(sys.argv[4])))
PY
