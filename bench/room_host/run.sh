#!/usr/bin/env bash
# The room host under load, in a namespace of its own: our server (room_host_bench, a
# store with a room of 2,000 messages, one of 100 and 300 more rooms) and nginx serving the very same
# answer bytes as static files, each asked by the same client (four keep-alive
# connections) for BENCH_SECONDS:
#   - GET /thread of the 2,000-message room and GET /threads of the 302 rooms: requests
#     per second, ours / nginx (target at least 0.2);
#   - 200 long polls held on the 100-message room, woken by one message: time until the
#     last answer is in (target within 1 s);
#   - the longest stall of our event loop over all of it (target under 100 ms): the work
#     it did in one go (processor time), and the wall time, which also holds the time
#     the machine gave to other processes.
# Usage: run.sh [build-dir]. Env: BENCH_SECONDS (default 3).
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LAB_BUILD=$(cd "${1:-$SRC/build}" && pwd)
export LAB_BUILD
LAB_TMP=$(mktemp -d /tmp/room_host_bench.XXXXXX)
LAB_PREFIX=vqbr$(( $$ % 10000 ))
SECONDS_EACH=${BENCH_SECONDS:-3}
. "$SRC/scripts/mesh_lab.sh"
BENCH=$LAB_BUILD/bench/room_host_bench
lab_bench_needs nginx python3
[ -x "$BENCH" ] || { echo "missing $BENCH (cmake --build $LAB_BUILD --target room_host_bench)"; exit 1; }
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && lab_stop_pid "$NGINX_PID"
  [ -n "${CTL:-}" ] && exec {CTL}>&-
  lab_down
  rm -rf "$LAB_TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

NS=${LAB_PREFIX}n
lab_netns_add "$NS" || exit 1
PORT_OURS=9820
PORT_NGINX=8820

mkfifo "$LAB_TMP/ctl"
exec {CTL}<>"$LAB_TMP/ctl"
LAB_SPAWN_STDIN=$LAB_TMP/ctl lab_spawn_in "$NS" "$LAB_TMP/ours.out" "$BENCH" "$LAB_TMP" "$PORT_OURS"
lab_wait 60 grep -q '^ready' "$LAB_TMP/ours.out" || { echo "room_host_bench did not start"; cat "$LAB_TMP/ours.out"; exit 1; }
SEQ=$(awk '/^ready/ {print $3}' "$LAB_TMP/ours.out")

mkdir -p "$LAB_TMP/nginx/body"
cat >"$LAB_TMP/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $LAB_TMP/nginx/nginx.pid;
error_log $LAB_TMP/nginx/error.log;
events { worker_connections 512; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $LAB_TMP/nginx/body;
  server {
    listen 127.0.0.1:$PORT_NGINX;
    root $LAB_TMP/www;
    location / { default_type application/json; }
  }
}
EOF
chmod -R a+rX "$LAB_TMP"
lab_spawn_in "$NS" "$LAB_TMP/nginx.out" nginx -g 'daemon off;' -c "$LAB_TMP/nginx/nginx.conf"
NGINX_PID=$LAB_LAST_PID
lab_wait 10 ip netns exec "$NS" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT_NGINX" || { echo "nginx did not start"; exit 1; }

echo reset >&"$CTL"
ip netns exec "$NS" python3 - "$PORT_OURS" "$PORT_NGINX" "$SECONDS_EACH" "$LAB_TMP" "$SEQ" <<'EOF'
import http.client, os, selectors, socket, sys, threading, time

ours, theirs, seconds, tmp, seq = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5])

def rate(port, path, want):
    done, stop = [0], time.monotonic() + seconds
    def worker():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        n = 0
        while time.monotonic() < stop:
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            if r.status != 200 or len(body) != want:
                raise SystemExit("bad answer from %d%s: %d, %d bytes" % (port, path, r.status, len(body)))
            n += 1
        done[0] += n
    ts = [threading.Thread(target=worker) for _ in range(4)]
    t0 = time.monotonic()
    for t in ts: t.start()
    for t in ts: t.join()
    return done[0] / (time.monotonic() - t0)

for name, path, file in (("GET /thread (2,000 messages)", "/thread?id=big", "thread"),
                         ("GET /threads (302 rooms)", "/threads", "threads")):
    size = os.path.getsize(os.path.join(tmp, "www", file))
    a, b = rate(ours, path, size), rate(theirs, path, size)
    print("%-30s %7.0f req/s ours, %7.0f req/s nginx, %6.1f MB/s ours, ratio %.2f (target >= 0.2)"
          % (name, a, b, a * size / 1e6, a / b))

# 200 long polls on the big room, then one message. The server holds at most 32
# connections per source address: the polls come from 127.0.0.2 .. 127.0.0.11, 20 each.
socks = []
for i in range(200):
    s = socket.create_connection(("127.0.0.1", ours), source_address=("127.0.0.%d" % (2 + i // 20), 0))
    s.sendall(b"GET /watch?id=mid&since=%d HTTP/1.1\r\nHost: x\r\n\r\n" % seq)
    socks.append(s)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    with open(os.path.join(tmp, "ours.out")) as f:
        if "waiters 200\n" in f.read(): break
    time.sleep(0.01)
else:
    raise SystemExit("the 200 long polls were not all held")
sel = selectors.DefaultSelector()
for s in socks:
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, {"head": b"", "want": None, "got": 0})
t0 = time.monotonic()
c = http.client.HTTPConnection("127.0.0.1", ours, timeout=30)
c.request("POST", "/message?id=mid", body=b'{"text":"wake up","client_msg_id":"bench-1","sender":"owner@bench.test"}')
r = c.getresponse(); r.read()
pending, last = set(socks), t0
while pending and time.monotonic() < t0 + 30:
    for key, _ in sel.select(timeout=1):
        st = key.data
        chunk = key.fileobj.recv(1 << 20)
        if not chunk:
            if key.fileobj in pending: raise SystemExit("a long poll closed without its answer")
            sel.unregister(key.fileobj)
            continue
        if st["want"] is None:
            st["head"] += chunk
            head, sep, body = st["head"].partition(b"\r\n\r\n")
            if not sep: continue
            st["want"] = int([l.split(b":")[1] for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length")][0])
            st["got"] = len(body)
        else:
            st["got"] += len(chunk)
        if st["got"] >= st["want"] and key.fileobj in pending:
            pending.discard(key.fileobj)
            last = time.monotonic()
print("200 long polls (100-message room) woken by one message: all answered %.0f ms after it was sent (target <= 1000)"
      % ((last - t0) * 1000) + ("" if not pending else ", %d never" % len(pending)))
EOF
status=$?
echo stall >&"$CTL"
lab_wait 10 grep -q '^stall' "$LAB_TMP/ours.out"
read -r _ WALL CPU < <(grep '^stall' "$LAB_TMP/ours.out")
echo "longest stall of our event loop: $CPU ms of its own work ($WALL ms of wall time on a machine with load $(cut -d' ' -f1 /proc/loadavg)) (target < 100)"
exit $status
