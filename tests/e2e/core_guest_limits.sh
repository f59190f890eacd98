#!/usr/bin/env bash
# The core library's share server (TCP 9800, through mesh_core_serve) when guests try to
# take what the owner's devices need. Device A serves in its namespace; B reaches it over
# a veth as an own device (100.64.7.2), as ten addresses of guest account 7
# (100.64.7.20-29) and as one address each of guest accounts 8 to 19 (100.64.7.40-51);
# every guest may write the shares "team" and "docs".
#   - a guest's depth-infinity lock on the root of "team": another guest cannot end it,
#     the owner's device finds and ends it, the local owner ends the next one;
#   - client text in answers: a PROPPATCH whose namespace holds '" > < &' is refused; a
#     namespace with "&" (a URI may hold one), a lock owner with one and a file named
#     with U+FFFE are kept, every PROPFIND of the folder is well-formed XML that reads
#     them back, and rclone on the owner's device lists the folder;
#   - the guests lock all they may: each account stops at its cap, all of them together
#     leave the owner's part free, and the owner's device still locks (and davfs2 on it,
#     which locks before saving, still saves);
#   - account 7's member folder (a quota of 1 MiB, the host's records in it): the guest
#     writes until refused (507), rclone on its device is refused the same and leaves
#     nothing behind, the owner's device still writes there, the guest cannot write the
#     host's records, and the core log names the refusals once (every 30 s at most);
#   - the ten addresses of account 7 open 32 connections each: the account holds no
#     more than its cap, and the owner's device and another account are served.
set -uo pipefail

E2E_NAME=core_guest_limits
LAB_PREFIX=vqg$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  echo "# core log:"; sed 's/^/#   /' "$LAB_TMP/a/app/dax_log.txt" 2>/dev/null | tail -20
  echo "# rclone:"; sed 's/^/#   /' "$LAB_TMP/rclone.err" 2>/dev/null | tail -5
  echo "# davfs2:"; sed 's/^/#   /' "$LAB_TMP/davfs2.err" 2>/dev/null | tail -5
}
need_tools python3 curl rclone
[ -x "$LAB_CORE" ] || { notok "mesh_core_serve not built"; finish; }

A4=100.64.7.1; OWN=100.64.7.2
GUEST7=(); for i in $(seq 20 29); do GUEST7+=("100.64.7.$i"); done
OTHER=(); for i in $(seq 40 51); do OTHER+=("100.64.7.$i"); done  # accounts 8 to 19
G=${GUEST7[0]}
check "namespaces and veth" lab_up 99 || finish
# The overlay addresses live on the veth, which stands for the tunnel adapter here. The
# own device's address comes first: it is the source of connections that name none.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
lab_in a ip addr add "$A4/24" dev "${LAB_PREFIX}va"
for addr in "$OWN" "${GUEST7[@]}" "${OTHER[@]}"; do lab_in b ip addr add "$addr/24" dev "${LAB_PREFIX}vb"; done

# The davfs2 daemon runs as its own user: the folders it uses must be reachable.
chmod 755 "$LAB_TMP"
SHARES=$LAB_TMP/shares
mkdir -p "$SHARES/docs" "$SHARES/team"

check "core A starts" lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app"
for s in docs team; do
  lab_core_call a "vq_share_register {\"path\":\"$SHARES/$s\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" >/dev/null
done
ACL=$(python3 - "${GUEST7[*]}" "${OTHER[*]}" <<'EOF'
import json, sys
seven, others = sys.argv[1].split(), sys.argv[2].split()
pairs = [(a, 7) for a in seven] + [(a, 8 + i) for i, a in enumerate(others)]
print(json.dumps({"guest_addrs": [a for a, _ in pairs],
                  "addr_accounts": [{"addr": a, "account": n} for a, n in pairs],
                  "acl": [{"share": s, "accounts": sorted({n for _, n in pairs})}
                          for s in ("docs", "team")],
                  "files": [], "rooms": []}))
EOF
)
check "folder access handed over" grep -q '"ok":true' <<<"$(lab_core_call a "vq_talk_set_folder_acl $ACL")"
check "A listens on $A4:9800" lab_wait 10 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '$A4:9800'"

code() {  # source, method, path, curl args...: the status
  local src=$1 m=$2 p=$3; shift 3
  ip netns exec "$(lab_ns b)" curl -s -o /dev/null -w '%{http_code}' -m 20 --interface "$src" \
    -X "$m" "$@" "http://$A4:9800$p"
}
dav() {  # source, method, path, curl args...: the answer's head and body
  local src=$1 m=$2 p=$3; shift 3
  ip netns exec "$(lab_ns b)" curl -s -D - -m 20 --interface "$src" -X "$m" "$@" "http://$A4:9800$p"
}
lock_token() { tr -d '\r' | sed -n 's/^Lock-Token: <\(.*\)>$/\1/p'; }
LOCKINFO='<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>'
DISCOVER='<D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>'

# --- a guest's depth-infinity lock on the root of "team"
T=$(dav "$G" LOCK /team/ -H 'Depth: infinity' -H 'Timeout: Second-3600' --data "$LOCKINFO" | lock_token)
check "a guest locks the share's root in depth" test -n "$T"
check "the owner's device cannot write under it (423)" test "$(code $OWN PUT /team/own.txt --data x)" = 423
FOUND=$(dav $OWN PROPFIND /team/ -H 'Depth: 0' --data "$DISCOVER" | grep -o 'opaquelocktoken:[0-9a-f-]*' | head -1)
check "the owner's device finds the guest's lock" test -n "$T" -a "$FOUND" = "$T"
check "another guest account cannot end it (403)" \
  test "$(code "${OTHER[0]}" UNLOCK /team/ -H "Lock-Token: <$T>")" = 403
check "the owner's device ends it" test "$(code $OWN UNLOCK /team/ -H "Lock-Token: <$FOUND>")" = 204
check "and writes in the share" test "$(code $OWN PUT /team/own.txt --data x)" = 201
T=$(dav "$G" LOCK /team/ -H 'Depth: infinity' -H 'Timeout: Second-3600' --data "$LOCKINFO" | lock_token)
check "the guest locks the root again" test -n "$T"
LOCAL=$(lab_in a curl -s -o /dev/null -w '%{http_code}' -m 20 -X UNLOCK -H "Lock-Token: <$T>" \
  http://127.0.0.1:9800/team/)
check "the local owner ends it ($LOCAL)" test "$LOCAL" = 204
check "the owner's device writes again" test "$(code $OWN PUT /team/own.txt --data y)" = 204
OT=$(dav $OWN LOCK /team/own.txt --data "$LOCKINFO" | lock_token)
check "a guest cannot end the owner's lock (403)" \
  test "$(code "$G" UNLOCK /team/own.txt -H "Lock-Token: <$OT>")" = 403
check "the owner's device ends its own" test "$(code $OWN UNLOCK /team/own.txt -H "Lock-Token: <$OT>")" = 204
check "the core log names the locks the owner ended" \
  test "$(grep -c 'the owner ended a lock of guest:7 on team' "$LAB_TMP/a/app/dax_log.txt")" = 2

# --- client text in answers
check "the owner's device writes a file" test "$(code $OWN PUT /docs/own.txt --data x)" = 201
patch() {  # property element
  printf '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>%s</D:prop></D:set></D:propertyupdate>' "$1"
}
check "a namespace holding quote, markup and ampersand is refused at PROPPATCH (400)" \
  test "$(code "$G" PROPPATCH /docs/own.txt --data "$(patch '<Z:c xmlns:Z="urn:x&quot; &gt;&lt;&amp;">v</Z:c>')")" = 400
check "so is one inside the value (400)" \
  test "$(code "$G" PROPPATCH /docs/own.txt --data "$(patch '<Z:c xmlns:Z="urn:z"><Q:i xmlns:Q="urn:&lt;q&gt;"/></Z:c>')")" = 400
stored() { python3 -c 'import os, sys; print("\n".join(os.listxattr(sys.argv[1])))' "$1"; }
check "nothing of them was stored" test -z "$(stored "$SHARES/docs/own.txt")"
check "a namespace with an ampersand is kept (207)" \
  test "$(code "$G" PROPPATCH /docs/own.txt --data "$(patch '<Z:color xmlns:Z="urn:a&amp;b">red &amp; blue</Z:color>')")" = 207
NAMED='a&b <c> "d".txt'
check "the guest adds a file named with markup" test "$(code "$G" PUT '/docs/a%26b%20%3Cc%3E%20%22d%22.txt' --data z)" = 201
check "and one whose name holds U+FFFE, valid UTF-8 but no character of XML" \
  test "$(code "$G" PUT '/docs/odd%EF%BF%BE.txt' --data z)" = 201
OWNER_LOCK='<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><o:who xmlns:o="urn:o&amp;p">g&amp;h</o:who></D:owner></D:lockinfo>'
check "and locks its file with an owner naming such a namespace" \
  test -n "$(dav "$G" LOCK '/docs/a%26b%20%3Cc%3E%20%22d%22.txt' --data "$OWNER_LOCK" | lock_token)"
# Reads a multistatus on stdin: whether it is XML holding the kept property and the lock
# owner (those asked for, where they have a value), as they were sent.
cat >"$LAB_TMP/listing.py" <<'EOF'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.fromstring(sys.stdin.buffer.read())
except ET.ParseError as e:
    print("not XML:", e); sys.exit(1)
color = [e.text for e in root.iter("{urn:a&b}color") if e.text]
who = [e.text for e in root.iter("{urn:o&p}who") if e.text]
want = sys.argv[1:]
if "color" in want and color != ["red & blue"]: print("property:", color); sys.exit(1)
if "owner" in want and who != ["g&h"]: print("lock owner:", who); sys.exit(1)
EOF
listing() {  # request body...: checks the folder's listing as the owner's device reads it
  local body=$1; shift
  ip netns exec "$(lab_ns b)" curl -s -m 20 --interface "$OWN" -X PROPFIND -H 'Depth: 1' \
    ${body:+--data "$body"} "http://$A4:9800/docs/" | python3 "$LAB_TMP/listing.py" "$@"
}
check "allprop of the folder is well-formed and reads back both" listing '' color owner
check "propname of the folder is well-formed" listing '<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>'
check "asking for the property and the locks reads back both" \
  listing '<D:propfind xmlns:D="DAV:" xmlns:Z="urn:a&amp;b"><D:prop><Z:color/><D:lockdiscovery/></D:prop></D:propfind>' color owner
check "asking for a name in a namespace that is no URI is well-formed" \
  listing '<D:propfind xmlns:D="DAV:" xmlns:Z="urn:&quot;&lt;"><D:prop><Z:x/></D:prop></D:propfind>'
export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="http://$A4:9800/" \
  RCLONE_CONFIG_DAV_VENDOR=other RCLONE_CONFIG=/nonexistent
LISTED=$(ip netns exec "$(lab_ns b)" rclone --config /nonexistent -q --retries 1 lsf dav:docs \
  --bind $OWN 2>>"$LAB_TMP/rclone.err")
check "rclone on the owner's device lists the folder" grep -qxF "$NAMED" <<<"$LISTED"
check "rclone lists the owner's file beside it" grep -qx own.txt <<<"$LISTED"

# --- the guests lock all they may
check "a folder for the guests' locks" test "$(code $OWN MKCOL /docs/flood)" = 201
PAIRS="$G=7"; for i in "${!OTHER[@]}"; do PAIRS+=" ${OTHER[$i]}=$((8 + i))"; done
# One line per account, in order: "<account> <locks taken> <status> <text of the refusal>".
ip netns exec "$(lab_ns b)" python3 - "$A4" "$PAIRS" "$LOCKINFO" >"$LAB_TMP/flood.out" <<'EOF'
import http.client, sys
a4, pairs, body = sys.argv[1], sys.argv[2].split(), sys.argv[3]
for pair in pairs:
    addr, account = pair.split("=")
    c = http.client.HTTPConnection(a4, 9800, source_address=(addr, 0), timeout=20)
    n = 0
    while n <= 5000:
        c.request("LOCK", f"/docs/flood/{account}-{n}", body,
                  {"Timeout": "Second-3600", "Content-Type": "application/xml"})
        r = c.getresponse()
        text = r.read().decode(errors="replace").strip()
        if r.status not in (200, 201):
            break
        n += 1
    print(account, n, r.status, text, flush=True)
    c.close()
EOF
sed 's/^/# /' "$LAB_TMP/flood.out"
FIRST=$(head -1 "$LAB_TMP/flood.out")
check "account 7 stops at its cap: \"too many locks held by this account\"" \
  grep -q '^7 [1-9][0-9]* 503 too many locks held by this account$' <<<"$FIRST"
TAKEN=$(awk '{ n += $2 } END { print n }' "$LAB_TMP/flood.out")
check "the guests together stop short of the whole table ($TAKEN)" \
  grep -q '^[0-9]* 0 503 too many locks$' "$LAB_TMP/flood.out"
check "the guests hold every lock they were given" \
  test "$(find "$SHARES/docs/flood" -type f | wc -l)" = "$TAKEN"
OWNED=0
for i in $(seq 20); do
  [ -n "$(dav $OWN LOCK "/docs/flood/owner-$i" --data "$LOCKINFO" | lock_token)" ] && OWNED=$((OWNED + 1))
done
check "the owner's device still locks, 20 of 20 ($OWNED)" test "$OWNED" = 20
check "the guests still cannot" test "$(code "${OTHER[5]}" LOCK /docs/flood/more --data "$LOCKINFO")" = 503

if [ -e /dev/fuse ] && command -v mount.davfs >/dev/null; then
  mkdir -p "$LAB_TMP/mnt" "$LAB_TMP/davcache"
  chgrp davfs2 "$LAB_TMP/davcache" && chmod 775 "$LAB_TMP/davcache"
  printf 'use_locks 1\ncache_dir %s\nask_auth 0\nsecrets %s\n' "$LAB_TMP/davcache" \
    "$LAB_TMP/secrets" >"$LAB_TMP/davfs2.conf"
  install -m 600 /dev/null "$LAB_TMP/secrets"
  # davfs2 connects from the namespace's first address: the own device.
  ip netns exec "$(lab_ns b)" sh -c "
    mount -t davfs -o conf='$LAB_TMP/davfs2.conf' 'http://$A4:9800/docs/' '$LAB_TMP/mnt' </dev/null || exit 1
    echo 'saved by the owner' >'$LAB_TMP/mnt/davfs2 save.txt'
    umount '$LAB_TMP/mnt'" >/dev/null 2>"$LAB_TMP/davfs2.err"
  check "davfs2 on the owner's device saves a file meanwhile" \
    grep -qx 'saved by the owner' "$SHARES/docs/davfs2 save.txt"
else
  echo "# davfs2 not tried: no FUSE here"
fi

# --- a member folder: account 7's, bounded to 1 MiB, with the host's records in it
MEMBER=$SHARES/bob@x.test
mkdir -p "$MEMBER/.corvane/chat/chat_threads"
echo '{}' >"$MEMBER/.corvane/chat/chat_threads/1700000000000_aaaa.json"
lab_core_call a "vq_share_register {\"path\":\"$MEMBER\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"app\"}" >/dev/null
BOUNDED=$(python3 - "$ACL" "$MEMBER" <<'EOF'
import json, sys
acl, member = json.loads(sys.argv[1]), sys.argv[2]
acl["acl"].append({"share": member, "accounts": [7, 4294967295]})
acl["limits"] = [{"share": member, "quota": 1048576, "min_free": 0, "kept": [".corvane"]}]
print(json.dumps(acl))
EOF
)
check "folder access with the member folder's bounds handed over" \
  grep -q '"ok":true' <<<"$(lab_core_call a "vq_talk_set_folder_acl $BOUNDED")"
head -c 102400 /dev/urandom >"$LAB_TMP/100k.bin"
# The folder is counted first: meanwhile a guest's write is answered 503.
counted() { [ "$(code "$G" PUT /bob@x.test/f0 --data-binary @"$LAB_TMP/100k.bin")" = 201 ]; }
check "account 7 writes into its member folder once it is counted" lab_wait 20 counted
WROTE=1 LAST=201
while [ "$LAST" = 201 ] && [ "$WROTE" -lt 20 ]; do
  LAST=$(code "$G" PUT "/bob@x.test/f$WROTE" --data-binary @"$LAB_TMP/100k.bin")
  [ "$LAST" = 201 ] && WROTE=$((WROTE + 1))
done
echo "# account 7 wrote $WROTE files of 100 KiB before $LAST"
check "its writes stop at the folder's quota (507)" test "$LAST" = 507
held() { python3 -c 'import os, sys; print(sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(sys.argv[1]) for f in fs))' "$MEMBER"; }
check "the folder holds no more than 1 MiB ($(held))" test "$(held)" -le 1048576
mkdir -p "$LAB_TMP/more"
for i in 1 2 3; do cp "$LAB_TMP/100k.bin" "$LAB_TMP/more/m$i.bin"; done
ip netns exec "$(lab_ns b)" rclone --config /nonexistent -q --retries 1 --low-level-retries 1 \
  copy "$LAB_TMP/more" dav:bob@x.test/more --bind "$G" 2>>"$LAB_TMP/rclone.err"
check "rclone on the guest's device is refused" test $? -ne 0
left() { find "$MEMBER" \( -name 'm?.bin' -o -name '.vq-put-*' \) | wc -l; }
check "and leaves nothing behind ($(left))" test "$(left)" = 0
check "the owner's device still writes there" \
  test "$(code $OWN PUT /bob@x.test/own.bin --data-binary @"$LAB_TMP/100k.bin")" = 201
check "the guest cannot write a record of the host's (403)" \
  test "$(code "$G" PUT /bob@x.test/.corvane/chat/chat_threads/1700000000001_bbbb.json --data-binary '{}')" = 403
check "nor move one there (403)" \
  test "$(code "$G" MOVE /bob@x.test/f0 -H "Destination: http://$A4:9800/bob@x.test/.corvane/x.json")" = 403
QUOTA_LINES=$(grep -c 'over the quota of bob@x.test' "$LAB_TMP/a/app/dax_log.txt")
# Named at most every 30 s: once, or twice on a machine slow enough to pass that.
check "the core log names the quota refusals once ($QUOTA_LINES)" test "$QUOTA_LINES" -ge 1 -a "$QUOTA_LINES" -le 2

# --- connections: ten addresses of one account, 32 each, held open without a word (an
# idle connection is closed after a minute); those turned away get 503 at once.
ip netns exec "$(lab_ns b)" python3 - "$A4" "$LAB_TMP/held" "${GUEST7[@]}" <<'EOF' &
import socket, sys, time
dst, flag, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
pending = []
for src in sources:
    for _ in range(32):
        s = socket.socket()
        s.bind((src, 0))
        s.settimeout(5)
        try:
            s.connect((dst, 9800))
            s.setblocking(False)
            pending.append(s)
        except OSError:
            s.close()
# Until nothing has changed for two seconds: each connection is kept, or answered 503.
refused, quiet, deadline = 0, 0, time.monotonic() + 40
while quiet < 4 and time.monotonic() < deadline:
    time.sleep(0.5)
    quiet += 1
    for s in list(pending):
        try:
            got = s.recv(64)
        except BlockingIOError:
            continue
        except OSError:
            got = b""
        refused += got.startswith(b"HTTP/1.1 503")
        pending.remove(s)
        s.close()
        quiet = 0
open(flag, "w").write(f"{len(pending)} {refused}")
time.sleep(50)
EOF
HOLDER=$!
LAB_PIDS+=("$HOLDER")
check "the guest opened its connections" lab_wait 60 test -s "$LAB_TMP/held"
read -r KEPT REFUSED <"$LAB_TMP/held"
echo "# account 7 kept $KEPT connections; $REFUSED were answered 503"
check "the account holds no more than its cap ($KEPT)" test "$KEPT" -le 64 -a "$KEPT" -gt 0
check "the rest were answered 503 ($REFUSED)" test "$REFUSED" -ge $((320 - 64 - 8))
SERVED=0
for _ in $(seq 12); do [ "$(code $OWN GET /docs/own.txt)" = 200 ] && SERVED=$((SERVED + 1)); done
check "the owner's device is served 12 of 12 times meanwhile ($SERVED)" test "$SERVED" = 12
check "another guest account is served meanwhile" test "$(code "${OTHER[1]}" GET /docs/own.txt)" = 200
check "account 7 itself is refused meanwhile (503)" test "$(code "${GUEST7[9]}" GET /docs/own.txt)" = 503
HELD=$(ip netns exec "$(lab_ns a)" ss -Htn state established "( sport = :9800 )" | grep -c '100\.64\.7\.2[0-9]:')
check "the server holds no more than the cap for the account ($HELD)" test "$HELD" -le 64
lab_stop_pid "$HOLDER"
check "once they are gone, the account is served again" \
  lab_wait 20 sh -c "test \"\$(ip netns exec $(lab_ns b) curl -s -o /dev/null -w '%{http_code}' -m 5 --interface ${GUEST7[9]} http://$A4:9800/docs/own.txt)\" = 200"

finish
