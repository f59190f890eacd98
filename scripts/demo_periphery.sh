#!/usr/bin/env bash
# The room host's periphery between two devices in namespaces a and b, on their overlay
# IPv6 addresses: A serves a room share with the core library (mesh_core_serve, as an
# unprivileged user); B, a guest of an account the share's room lists, pushes a folder
# of bot outputs into it (corvane_cli push-outputs: the pushed/left line, the sha256 on
# A), then mounts the share as its member folder through davfs2 (the mountinfo line, a
# file read), and unmounts it. Everything is removed at the end, also on failure.
set -uo pipefail
build=${1:-build}
LAB_BUILD=$(cd "$build" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
LAB_TMP=$(mktemp -d /tmp/corvane-demo-periphery.XXXXXX)
LAB_PREFIX=vqe$(( $$ % 100000 ))
. "$SRC/scripts/mesh_lab.sh"
CLI=$LAB_BUILD/client/app/corvane_cli
for f in "$LAB_CORE" "$CLI"; do [ -x "$f" ] || { echo "missing $f (run make build first)"; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "the demo creates network namespaces: run it as root"; exit 1; }

cleanup() {
  lab_down
  rm -rf "$LAB_TMP"
  echo
  echo "== cleaned up: the share server stopped, namespaces $(lab_ns a) and $(lab_ns b) removed"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
say() { printf '\n== %s\n' "$*"; }
die() { echo "demo failed: $*"; exit 1; }

A6=$(ov6 1793); GUEST_VID=$((7 * 256 + 20)); B6=$(ov6 $GUEST_VID)
say "namespaces a ($A6) and b ($B6) joined by a veth"
lab_up 93 || die "namespaces"
lab_in a ip addr add "$A6/64" dev "${LAB_PREFIX}va" nodad
lab_in b ip addr add "$B6/64" dev "${LAB_PREFIX}vb" nodad

say "A shares the room folder 'room' (WebDAV on TCP 9800, as user 65534); B's account 7 is in the room"
chmod 755 "$LAB_TMP"
SHARE=$LAB_TMP/a/room
mkdir -p "$SHARE" "$LAB_TMP/a/app"
echo "notes the host keeps for the room" >"$SHARE/README.md"
chown -R 65534:65534 "$LAB_TMP/a"
LAB_CORE_AS=65534 lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app" || die "mesh_core_serve on A"
lab_core_call a "vq_share_register {\"path\":\"$SHARE\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" | sed 's/^/   /'
lab_core_call a "vq_talk_set_folder_acl {\"guest_addrs\":[\"$(ov4 $GUEST_VID)\"],\"addr_accounts\":[{\"addr\":\"$(ov4 $GUEST_VID)\",\"account\":7}],\"acl\":[],\"files\":[],\"rooms\":[{\"share\":\"room\",\"room\":\"R1\",\"host\":\"h\",\"device\":\"d\",\"accounts\":[7],\"parent\":\"\"}]}" | sed 's/^/   /'
lab_wait 10 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '[$A6]:9800'" || die "A does not listen"

say "B's bot outputs"
OUT=$LAB_TMP/b/out
mkdir -p "$OUT/room-share/charts" "$OUT/보고서" "$OUT/.talk"
head -c 200000 /dev/urandom >"$OUT/room-share/charts/sales.png"
echo "# 결과" >"$OUT/보고서/결과 요약.md"
echo "talk" >"$OUT/.talk/line"
(cd "$OUT" && find . -type f | sort | sed 's/^/   /')
echo "B> corvane_cli list-shares $A6"
lab_in b "$CLI" list-shares "$A6" | sed 's/^/   /'
echo "B> corvane_cli push-outputs $A6 $OUT room"
lab_in b "$CLI" push-outputs "$A6" "$OUT" room | sed 's/^/   /'
echo "   left on B:"; (cd "$OUT" && find . -type f | sort | sed 's/^/     /')
echo "   on A (sha256):"; (cd "$SHARE" && find . -type f | sort | while read -r f; do echo "     $(sha256sum <"$f" | cut -c1-16)…  $f"; done)

if [ -e /dev/fuse ] && command -v mount.davfs >/dev/null; then
  say "B mounts the share as its member folder through davfs2, reads a file, unmounts"
  mkdir -p "$LAB_TMP/b/home"
  echo "B> corvane_cli mount-member $A6 room --read README.md"
  lab_in b unshare -m --propagation private env HOME="$LAB_TMP/b/home" \
    "$CLI" mount-member "$A6" room --read README.md | sed 's/^/   /'
  echo "   on A: README.md sha256=$(sha256sum <"$SHARE/README.md" | cut -d' ' -f1)"
else
  say "no /dev/fuse or davfs2 here: the member folder mount is left out"
fi
