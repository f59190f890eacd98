#!/usr/bin/env bash
# A peer list of 1,000 devices, then another 1,000 in its place: how long "set_peers"
# takes (printed), that every host route is in place afterwards, and that "get_status"
# keeps answering while the lists are applied (its slowest answer is printed).
set -uo pipefail

E2E_NAME=many_peers
LAB_PREFIX=vqy$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() { dump_log a 20; }

need_tools python3
need_daemon

check "namespace" lab_up 96 || finish
check "daemon starts" lab_daemon_start a
check "tunnel starts" lab_start_tunnel a 11
[ "$FAIL" -eq 0 ] || finish

peer_list() {  # first vid, file
  python3 - "$1" "$2" <<'EOF'
import json, os, sys
first = int(sys.argv[1])
peers = [{"virtual_id": first + i, "wg_public_key": os.urandom(32).hex(),
          "endpoints": ["10.96.%d.%d:51820" % (i // 250, 1 + i % 250)], "live": True}
         for i in range(1000)]
json.dump(peers, open(sys.argv[2], "w"))
EOF
}
peer_list 1000 "$LAB_TMP/first.json"
peer_list 5000 "$LAB_TMP/second.json"

# Runs set_peers from FILE while get_status is asked over and over (each given 60 s);
# prints "<set_peers seconds, -1 on failure> <status answers> <slowest status ms>
# <status calls that failed>".
timed_set_peers() {  # file
  lab_in a python3 - "$LAB_VQCTL" "$1" <<'EOF'
import subprocess, sys, threading, time
vqctl, path = sys.argv[1], sys.argv[2]
done = threading.Event()
slowest, answers, failed = 0.0, 0, 0
def poll():
    global slowest, answers, failed
    while not done.is_set():
        t = time.monotonic()
        r = subprocess.run([vqctl, "--timeout", "60", '{"cmd":"get_status"}'], capture_output=True)
        if r.returncode == 0 and b"service_version" in r.stdout:
            answers += 1
            slowest = max(slowest, time.monotonic() - t)
        else:
            failed += 1
poller = threading.Thread(target=poll)
poller.start()
time.sleep(0.2)
t = time.monotonic()
r = subprocess.run([vqctl, "--timeout", "300", "peers", path], capture_output=True)
took = time.monotonic() - t
done.set()
poller.join()
print("%.2f %d %.0f %d" % (took if r.returncode == 0 else -1, answers, slowest * 1000, failed))
EOF
}
# Host routes of peers only (not the device's own, nor prefix routes, which carry a "/").
routes() { lab_in a ip -4 route show | grep -v "^$(ov4 11) " | grep -c '^100\.[0-9.]* '; }
routes6() { lab_in a ip -6 route show | grep -v "^$(ov6 11) " | grep -c '^fd2f:[0-9a-f:]* '; }

read -r SECS ANSWERS SLOWEST MISSED <<<"$(timed_set_peers "$LAB_TMP/first.json")"
echo "# 1,000 peers: set_peers took $SECS s; get_status meanwhile: $ANSWERS answers, slowest $SLOWEST ms, $MISSED without an answer"
check "set_peers with 1,000 peers succeeds" python3 -c "import sys; sys.exit(0 if $SECS >= 0 else 1)"
check "get_status answered meanwhile, every time" test "$ANSWERS" -gt 0 -a "$MISSED" -eq 0
echo "# host routes: $(routes) IPv4, $(routes6) IPv6"
check "1,000 IPv4 host routes" test "$(routes)" -eq 1000
check "1,000 IPv6 host routes" test "$(routes6)" -eq 1000
check "get_status lists 1,000 peers" \
  test "$(lab_ctl a '{"cmd":"get_status"}' | python3 -c 'import json,sys;print(len(json.load(sys.stdin)["peers"]))')" -eq 1000

read -r SECS ANSWERS SLOWEST MISSED <<<"$(timed_set_peers "$LAB_TMP/second.json")"
echo "# 1,000 other peers in their place: set_peers took $SECS s; get_status meanwhile: $ANSWERS answers, slowest $SLOWEST ms, $MISSED without an answer"
check "replacing them succeeds" python3 -c "import sys; sys.exit(0 if $SECS >= 0 else 1)"
check "get_status answered meanwhile, every time" test "$ANSWERS" -gt 0 -a "$MISSED" -eq 0
echo "# host routes: $(routes) IPv4, $(routes6) IPv6"
check "still 1,000 IPv4 and IPv6 host routes" test "$(routes)" -eq 1000 -a "$(routes6)" -eq 1000
check "the new ones" test "$(lab_in a ip -4 route show | grep -c '^100\.64\.19\.')" -ge 100
check "log names the change" log_has a "peer route(s) synced in"

finish
