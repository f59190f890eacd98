#!/usr/bin/env bash
# A guest device's room outputs moved into the room's share on its host, over our own
# share server (mesh_core_serve, TCP 9800, running as an unprivileged user) between two
# namespaces on the overlay's IPv6 addresses:
#   - B is a guest of account 7, which the share's "rooms" entry lists;
#   - `corvane_cli push-outputs` on B of a tree (nested, Korean and blank names, a
#     "<share>-share/" prefix, a dot-folder, a symlink out of the tree, a file bound for
#     a read-only folder): "pushed=N left=1 err=HTTP 403: …", every pushed file's sha256
#     on A, the refused file, the dot-folder and the symlink still on B and none of them
#     on A, emptied folders pruned;
#   - a second push, with nothing accepted, leaves the tree as it was;
#   - `corvane_cli list-shares` from B names the share;
#   - davfs2 (in a mount namespace of B's own): `mount-member` prints the mountinfo
#     line, reads a file of A (sha256) and writes one that appears on A; after reset the
#     mount is gone; with A's link down, the failure line and no second attempt.
set -uo pipefail

E2E_NAME=room_push
LAB_PREFIX=vqp$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
CLI=$LAB_BUILD/client/app/corvane_cli
e2e_on_failure() {
  echo "# core log:"; sed 's/^/#   /' "$LAB_TMP/a/app/dax_log.txt" 2>/dev/null | tail -20
  sed 's/^/#   /' "$LAB_TMP/a/app/core.err" 2>/dev/null | tail -10
}

need_tools setpriv sha256sum ss
[ -x "$LAB_CORE" ] || { notok "mesh_core_serve not built"; finish; }
[ -x "$CLI" ] || { notok "corvane_cli not built"; finish; }

HOST_VID=1793; GUEST_VID=$((7 * 256 + 20))
A6=$(ov6 $HOST_VID); B6=$(ov6 $GUEST_VID)
check "namespaces and veth" lab_up 97 || finish
# The overlay addresses live on the veth, which stands for the tunnel adapter here.
export CORVANE_TUNNEL_IFACE="${LAB_PREFIX}va,${LAB_PREFIX}vb"
lab_in a ip addr add "$A6/64" dev "${LAB_PREFIX}va" nodad
lab_in b ip addr add "$B6/64" dev "${LAB_PREFIX}vb" nodad

# A's share, owned by the server's user, with a folder it may not write.
chmod 755 "$LAB_TMP"
SHARE=$LAB_TMP/a/room
mkdir -p "$SHARE/readonly" "$LAB_TMP/a/app"
chown -R 65534:65534 "$LAB_TMP/a"
chmod 555 "$SHARE/readonly"
LAB_CORE_AS=65534 check "core A starts as an unprivileged user" \
  lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app"
lab_core_call a "vq_share_register {\"path\":\"$SHARE\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" >/dev/null
ACL="{\"guest_addrs\":[\"$(ov4 $GUEST_VID)\"],\"addr_accounts\":[{\"addr\":\"$(ov4 $GUEST_VID)\",\"account\":7}],\
\"acl\":[],\"files\":[],\"rooms\":[{\"share\":\"room\",\"room\":\"R1\",\"host\":\"h\",\"device\":\"d\",\"accounts\":[7],\"parent\":\"\"}]}"
OUT=$(lab_core_call a "vq_talk_set_folder_acl $ACL")
check "folder access handed over" grep -q '"ok":true' <<<"$OUT"
check "A listens on [$A6]:9800" lab_wait 10 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '[$A6]:9800'"

# B's outputs.
OUTD=$LAB_TMP/b/out
mkdir -p "$OUTD/notes/deep" "$OUTD/room-share" "$OUTD/보고서 최종" "$OUTD/.talk" "$OUTD/readonly"
head -c 300000 /dev/urandom >"$OUTD/notes/deep/data.bin"
echo "top" >"$OUTD/room-share/top.md"
echo "결과" >"$OUTD/보고서 최종/결과 1.md"
echo "talk" >"$OUTD/.talk/line"
echo "refused" >"$OUTD/readonly/refused.txt"
echo "secret" >"$LAB_TMP/b/secret.txt"
ln -s "$LAB_TMP/b/secret.txt" "$OUTD/link-out"
declare -A WANT=(
  ["notes/deep/data.bin"]="notes/deep/data.bin"
  ["room-share/top.md"]="top.md"
  ["보고서 최종/결과 1.md"]="보고서 최종/결과 1.md"
)
declare -A SUMS
for f in "${!WANT[@]}"; do SUMS[$f]=$(sha256sum <"$OUTD/$f"); done

RES=$(lab_in b "$CLI" push-outputs "$A6" "$OUTD" room 2>&1)
echo "# push: $RES"
check "push: pushed=3 left=1 err=HTTP 403: …" grep -q '^pushed=3 left=1 err=HTTP 403: ' <<<"$RES"
for f in "${!WANT[@]}"; do
  check "on A with its sha256: ${WANT[$f]}" test "$(sha256sum <"$SHARE/${WANT[$f]}" 2>/dev/null)" = "${SUMS[$f]}"
  check_not "gone from B: $f" test -e "$OUTD/$f"
done
check "refused file stays on B" test -f "$OUTD/readonly/refused.txt"
check "dot-folder stays on B" test -f "$OUTD/.talk/line"
check "symlink stays on B" test -L "$OUTD/link-out"
check_not "refused file not on A" test -e "$SHARE/readonly/refused.txt"
check_not "dot-folder not on A" test -e "$SHARE/.talk"
check_not "symlink's target not on A" test -e "$SHARE/link-out"
check_not "no share-named folder on A" test -e "$SHARE/room-share"
for d in notes room-share "보고서 최종"; do check_not "emptied folder pruned: $d" test -e "$OUTD/$d"; done

BEFORE=$(cd "$OUTD" && find . | sort)
RES2=$(lab_in b "$CLI" push-outputs "$A6" "$OUTD" room 2>&1)
check "second push: pushed=0 left=1" grep -q '^pushed=0 left=1 err=HTTP 403' <<<"$RES2"
check "second push leaves the tree as it was" test "$(cd "$OUTD" && find . | sort)" = "$BEFORE"

SHARES=$(lab_in b "$CLI" list-shares "$A6" 2>&1)
check "list-shares from B names the share" grep -qx room <<<"$SHARES"

# --- the share as B's member folder
if [ -e /dev/fuse ] && command -v mount.davfs >/dev/null; then
  mkdir -p "$LAB_TMP/b/home"
  echo "from the host" >"$SHARE/hello.txt"; chown 65534:65534 "$SHARE/hello.txt"
  echo "from the member" >"$LAB_TMP/b/written.txt"
  member() {
    lab_in b unshare -m --propagation private env HOME="$LAB_TMP/b/home" \
      "$CLI" mount-member "$A6" room "$@" 2>&1
  }
  M=$(member --read hello.txt --write "$LAB_TMP/b/written.txt")
  printf '# %s\n' "${M//$'\n'/$'\n# '}"
  check "mount-member: mounted line" grep -qF "§6bz-121 host member folder mounted: http://[$A6]:9800/room/ -> $LAB_TMP/b/home/.corvane-host/room" <<<"$M"
  check "mount-member: the mountinfo line" grep -qE "^mountinfo: .* fuse http://\[$A6\]:9800/room/ " <<<"$M"
  check "mount-member: a file of A read (sha256)" grep -qF "read hello.txt sha256=$(sha256sum <"$SHARE/hello.txt" | cut -d' ' -f1)" <<<"$M"
  check "mount-member: the written file appears on A" \
    test "$(sha256sum <"$SHARE/written.txt" 2>/dev/null)" = "$(sha256sum <"$LAB_TMP/b/written.txt")"
  check "mount-member: gone after reset" grep -qx "after reset: not mounted" <<<"$M"
  lab_in a ip link set "${LAB_PREFIX}va" down
  M=$(member)
  printf '# %s\n' "${M//$'\n'/$'\n# '}"
  check "A's link down: the failure line" grep -qF "§6bz-121 host member folder mount failed: http://[$A6]:9800/room/ (" <<<"$M"
  check "A's link down: one attempt until reset" test "$(grep -c '§6bz-121' <<<"$M")" = 1
  check "A's link down: no second attempt" grep -qx "no second attempt before reset" <<<"$M"
  lab_in a ip link set "${LAB_PREFIX}va" up
else
  echo "# no /dev/fuse or davfs2: the member folder mount is not checked"
fi

finish
