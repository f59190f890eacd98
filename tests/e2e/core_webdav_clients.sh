#!/usr/bin/env bash
# The core library's share server (TCP 9800, through mesh_core_serve) against real
# WebDAV clients. Device A serves in its namespace; B reaches it over a veth from its
# overlay addresses: as an own device (100.64.7.2), as a guest of account 7
# (100.64.7.20 and the IPv6 of the same vid) and as a guest without account
# (100.64.7.21).
#   - rclone copy and sync of a fixture tree (nested, empty files, 50 MB, names with
#     blanks and Korean) into a share and back, every sha256 matching;
#   - a davfs2 mount with locks on writing, reading, copying and renaming files;
#   - cadaver listing, uploading, downloading, creating, moving and copying, setting and
#     reading a property, locking a file, writing it under the lock and unlocking it;
#   - gio (GNOME's file layer, as a file manager uses it) copying and renaming inside
#     the mounted share;
#   - a guest lists only its granted share and is refused elsewhere; a file grant
#     allows GET of that file only; a local caller of another uid is refused.
# VQ_WEBDAV_BIG_MB sets the big file's size (default 50).
set -uo pipefail

E2E_NAME=core_webdav_clients
LAB_PREFIX=vqw$(( $$ % 100000 ))
BIG_MB=${VQ_WEBDAV_BIG_MB:-50}
. "$(dirname "$0")/lib/common.sh"
e2e_on_failure() {
  echo "# core log:"; sed 's/^/#   /' "$LAB_TMP/a/app/dax_log.txt" 2>/dev/null | tail -20
}

need_tools python3 curl rclone cadaver setpriv sha256sum
[ -x "$LAB_CORE" ] || { notok "mesh_core_serve not built"; finish; }

A4=100.64.7.1; OWN=100.64.7.2; GUEST=100.64.7.20; NOACC=100.64.7.21
GUEST_VID=$((7 * 256 + 20)); GUEST6=$(ov6 $GUEST_VID); A6=$(ov6 1793)
check "namespaces and veth" lab_up 95 || finish
# The overlay addresses live on the veth, which stands for the tunnel adapter here.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
lab_in a ip addr add "$A4/24" dev "${LAB_PREFIX}va"
lab_in a ip addr add "$A6/64" dev "${LAB_PREFIX}va" nodad
for addr in $OWN $GUEST $NOACC; do lab_in b ip addr add "$addr/24" dev "${LAB_PREFIX}vb"; done
lab_in b ip addr add "$GUEST6/64" dev "${LAB_PREFIX}vb" nodad

# The davfs2 daemon runs as its own user: the folders it uses must be reachable.
chmod 755 "$LAB_TMP"
SHARES=$LAB_TMP/shares
mkdir -p "$SHARES/docs" "$SHARES/music" "$SHARES/photos"
echo "la la" >"$SHARES/music/song.mp3"
echo p >"$SHARES/photos/p.jpg"
echo q >"$SHARES/photos/q.jpg"

check "core A starts" lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app"
for s in docs music photos; do
  lab_core_call a "vq_share_register {\"path\":\"$SHARES/$s\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" >/dev/null
done
ACL="{\"guest_addrs\":[\"$GUEST\",\"$NOACC\"],\"addr_accounts\":[{\"addr\":\"$GUEST\",\"account\":7}],\
\"acl\":[{\"share\":\"docs\",\"accounts\":[7]}],\"files\":[{\"account\":7,\"paths\":[\"photos/p.jpg\"]}],\"rooms\":[]}"
OUT=$(lab_core_call a "vq_talk_set_folder_acl $ACL")
check "folder access handed over" grep -q '"ok":true' <<<"$OUT"
check "A listens on $A4:9800" lab_wait 10 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '$A4:9800'"

# --- the fixture tree
FIX=$LAB_TMP/fixture
mkdir -p "$FIX/a/b/c" "$FIX/한글 폴더" "$FIX/with blanks"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$FIX/big.bin"
: >"$FIX/empty.txt"
: >"$FIX/a/b/c/also empty"
echo "nested" >"$FIX/a/b/c/deep.txt"
echo "안녕하세요" >"$FIX/한글 폴더/파일 이름.txt"
echo "blank" >"$FIX/with blanks/a file.txt"
head -c 70000 /dev/urandom >"$FIX/a/b/middle.bin"
# "<sha256>  <relative path>" of every file, sorted.
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="http://$A4:9800/" \
  RCLONE_CONFIG_DAV_VENDOR=other RCLONE_CONFIG=/nonexistent
rcl() { ip netns exec "$(lab_ns b)" rclone --config /nonexistent -q --retries 1 "$@" 2>>"$LAB_TMP/rclone.err"; }

check "rclone copy of the tree into the share" rcl copy "$FIX" dav:docs/tree
check "every file arrived with its sha256" test "$(sums "$FIX")" = "$(sums "$SHARES/docs/tree")"
check "rclone copy back" rcl copy dav:docs/tree "$LAB_TMP/back"
check "copied back, every sha256 matches" test "$(sums "$FIX")" = "$(sums "$LAB_TMP/back")"
rm -f "$FIX/a/b/middle.bin"
echo "changed" >"$FIX/a/b/c/deep.txt"
echo "new" >"$FIX/한글 폴더/새 파일.txt"
check "rclone sync after a delete, a change and an addition" rcl sync "$FIX" dav:docs/tree
check "the share holds exactly the tree" test "$(sums "$FIX")" = "$(sums "$SHARES/docs/tree")"
check "rclone sync back" rcl sync dav:docs/tree "$LAB_TMP/back"
check "synced back, every sha256 matches" test "$(sums "$FIX")" = "$(sums "$LAB_TMP/back")"
check "rclone lsf lists the Korean folder" sh -c \
  "ip netns exec $(lab_ns b) rclone --config /nonexistent -q lsf dav:docs/tree 2>/dev/null | grep -qx '한글 폴더/'"

# --- davfs2
if [ -e /dev/fuse ] && command -v mount.davfs >/dev/null; then
  mkdir -p "$LAB_TMP/mnt" "$LAB_TMP/davcache"
  chgrp davfs2 "$LAB_TMP/davcache" && chmod 775 "$LAB_TMP/davcache"
  printf 'use_locks 1\ncache_dir %s\nask_auth 0\nsecrets %s\n' "$LAB_TMP/davcache" \
    "$LAB_TMP/secrets" >"$LAB_TMP/davfs2.conf"
  install -m 600 /dev/null "$LAB_TMP/secrets"
  BIG_SUM=$(sha256sum <"$FIX/big.bin" | cut -d' ' -f1)
  # Everything in one namespace and mount namespace: mount, write, read, unmount.
  OUT=$(ip netns exec "$(lab_ns b)" sh -c "
    mount -t davfs -o conf='$LAB_TMP/davfs2.conf' 'http://$A4:9800/docs/' '$LAB_TMP/mnt' </dev/null || exit 1
    cp '$FIX/with blanks/a file.txt' '$LAB_TMP/mnt/from davfs2.txt'
    mkdir '$LAB_TMP/mnt/davdir' && cp '$FIX/big.bin' '$LAB_TMP/mnt/davdir/big copy.bin'
    cp '$LAB_TMP/mnt/davdir/big copy.bin' '$LAB_TMP/mnt/davdir/copied in mount.bin'
    mv '$LAB_TMP/mnt/from davfs2.txt' '$LAB_TMP/mnt/renamed by davfs2.txt'
    echo read=\$(sha256sum <'$LAB_TMP/mnt/tree/big.bin' | cut -d' ' -f1)
    echo korean=\$(cat '$LAB_TMP/mnt/tree/한글 폴더/파일 이름.txt')
    umount '$LAB_TMP/mnt'" 2>"$LAB_TMP/davfs2.err")
  check "davfs2 mounts the share and reads the 50 MB file intact" grep -qx "read=$BIG_SUM" <<<"$OUT"
  check "davfs2 reads a Korean path" grep -qx "korean=안녕하세요" <<<"$OUT"
  check "davfs2 wrote a file and renamed it" \
    cmp -s "$FIX/with blanks/a file.txt" "$SHARES/docs/renamed by davfs2.txt"
  check "davfs2 copied inside the mount" \
    test "$(sha256sum <"$SHARES/docs/davdir/copied in mount.bin" | cut -d' ' -f1)" = "$BIG_SUM"
  check "davfs2 released its locks at unmount" test "$(lab_in a curl -s -o /dev/null \
    -w '%{http_code}' -m 20 -X PROPPATCH --data '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>\
<Z:k xmlns:Z="urn:z">v</Z:k></D:prop></D:set></D:propertyupdate>' \
    "http://127.0.0.1:9800/docs/davdir/copied%20in%20mount.bin")" = 207
  check "davfs2 wrote the big file into a new folder" \
    test "$(sha256sum <"$SHARES/docs/davdir/big copy.bin" | cut -d' ' -f1)" = "$BIG_SUM"
else
  echo "# davfs2 not tried: no FUSE here"
fi

# --- cadaver
printf '%s\n' "cd tree" "ls" "put $FIX/big.bin cad.bin" "get big.bin $LAB_TMP/cad-get.bin" \
  "mkcol cadaver-dir" "move cad.bin cadaver-dir/moved.bin" "quit" >"$LAB_TMP/cadaver.cmds"
OUT=$(ip netns exec "$(lab_ns b)" cadaver "http://$A4:9800/docs/" <"$LAB_TMP/cadaver.cmds" 2>&1)
check "cadaver lists the collection" grep -q "Listing collection \`/docs/tree/': succeeded" <<<"$OUT"
check "cadaver's listing shows the Korean folder" grep -q "한글 폴더" <<<"$OUT"
check "cadaver get matches" cmp -s "$FIX/big.bin" "$LAB_TMP/cad-get.bin"
check "cadaver put, mkcol and move" cmp -s "$FIX/big.bin" "$SHARES/docs/tree/cadaver-dir/moved.bin"

printf '%s\n' "cd tree" "copy big.bin cad-copy.bin" "propset cad-copy.bin color blue" \
  "propget cad-copy.bin color" "put $FIX/a/b/c/deep.txt locked.txt" "lock locked.txt" \
  "discover locked.txt" "put $FIX/empty.txt locked.txt" "unlock locked.txt" "quit" \
  >"$LAB_TMP/cadaver2.cmds"
OUT=$(ip netns exec "$(lab_ns b)" cadaver "http://$A4:9800/docs/" <"$LAB_TMP/cadaver2.cmds" 2>&1)
check "cadaver copy: the sha256 matches" \
  test "$(sha256sum <"$SHARES/docs/tree/cad-copy.bin")" = "$(sha256sum <"$FIX/big.bin")"
check "cadaver sets a property" grep -q "Setting property on \`cad-copy.bin': succeeded" <<<"$OUT"
check "cadaver reads the property back" grep -qx "Value of color is: blue" <<<"$OUT"
check "cadaver locks a file" grep -q "Locking \`locked.txt': succeeded" <<<"$OUT"
check "cadaver discovers its exclusive lock" grep -q "Scope: exclusive" <<<"$OUT"
check "cadaver writes under its lock" cmp -s "$FIX/empty.txt" "$SHARES/docs/tree/locked.txt"
check "cadaver unlocks" grep -q "Unlocking \`locked.txt': succeeded" <<<"$OUT"

# --- gio (gvfs), on a session bus of its own
if command -v gio >/dev/null && command -v dbus-run-session >/dev/null &&
  [ -e /usr/libexec/gvfsd-dav ]; then
  U="dav://$A4:9800/docs/tree"
  OUT=$(ip netns exec "$(lab_ns b)" env -u DBUS_SESSION_BUS_ADDRESS HOME="$LAB_TMP" \
    XDG_RUNTIME_DIR="$LAB_TMP" dbus-run-session -- sh -c "
    gio mount '$U/' </dev/null || exit 1
    gio copy '$U/big.bin' '$U/gio copy.bin' && echo copied
    gio rename '$U/gio copy.bin' 'gio renamed.bin' && echo renamed
    gio mount -u '$U/'" 2>"$LAB_TMP/gio.err")
  check "gio copies inside the mounted share" grep -qx copied <<<"$OUT"
  check "gio renames" grep -qx renamed <<<"$OUT"
  check "gio's copy, renamed: the sha256 matches" test \
    "$(sha256sum <"$SHARES/docs/tree/gio renamed.bin" 2>/dev/null)" = "$(sha256sum <"$FIX/big.bin")"
  check "gio left no copy under the old name" test ! -e "$SHARES/docs/tree/gio copy.bin"
else
  echo "# gio not tried: gio, dbus-run-session or the gvfs WebDAV backend missing"
fi

# --- guests and local callers
code() {  # source, method, url path, extra curl args...
  local src=$1 m=$2 p=$3 host=$A4; shift 3
  [[ $src == *:* ]] && host="[$A6]"
  ip netns exec "$(lab_ns b)" curl -s -o /dev/null -w '%{http_code}' -m 20 --interface "$src" \
    -X "$m" "$@" "http://$host:9800$p"
}
check "a guest's rclone lists only its granted share" \
  test "$(rcl lsf dav: --bind "$GUEST" 2>/dev/null)" = "docs/"
check "the own device lists all three" \
  test "$(rcl lsf dav: --bind "$OWN" 2>/dev/null | sort | tr '\n' ' ')" = "docs/ music/ photos/ "
check "a guest without account lists nothing" test -z "$(rcl lsf dav: --bind "$NOACC" 2>/dev/null)"
check_not "the guest's rclone is refused on another share" rcl lsf dav:music --bind "$GUEST"
check "guest GET of its granted file" test "$(code $GUEST GET /photos/p.jpg)" = 200
check "guest GET of another file in that share: 403" test "$(code $GUEST GET /photos/q.jpg)" = 403
check "guest PUT over its granted file: 403" test "$(code $GUEST PUT /photos/p.jpg --data x)" = 403
check "guest listing of that share: 403" test "$(code $GUEST PROPFIND /photos/ -H 'Depth: 1')" = 403
check "guest writes into its granted share" test "$(code $GUEST PUT /docs/guest.txt --data g)" = 201
check "guest by IPv6 (same vid) reads its share" test "$(code "$GUEST6" GET /docs/guest.txt)" = 200
check "guest by IPv6 is refused elsewhere" test "$(code "$GUEST6" GET /music/song.mp3)" = 403
# Callers without any right are closed before their request is read (curl: 000).
check "guest without account is refused" test "$(code $NOACC GET /docs/guest.txt)" = 000
check "own device reads any share" test "$(code $OWN GET /music/song.mp3)" = 200
LOCAL=$(lab_in a setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  curl -s -o /dev/null -w '%{http_code}' -m 20 http://127.0.0.1:9800/docs/guest.txt)
check "a local caller of another uid is refused ($LOCAL)" test "$LOCAL" = 000
check "root on A is served" test "$(lab_in a curl -s -o /dev/null -w '%{http_code}' -m 20 \
  http://127.0.0.1:9800/docs/guest.txt)" = 200
check "no upload left a temporary file" test -z "$(find "$SHARES" -name '.vq-put-*')"

finish
