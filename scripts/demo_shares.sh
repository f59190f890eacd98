# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_* names are set by mesh_lab.sh through eval
# Part of the demo (sourced by demo.sh once the tunnel is up): device A runs the core
# library (mesh_core_serve) and shares two folders over WebDAV; B lists them by PROPFIND
# on A's overlay address and copies a file; then A is told that B belongs to another
# account granted one share, and B sees only that one.
demo_shares() {  # vid of A, vid of B
  local va=$1 vb=$2 a6 got sent acl
  a6=$(ov6 "$va")
  say "share two folders of A over the tunnel (libmesh_core, WebDAV on TCP 9800)"
  mkdir -p "$LAB_TMP/A-shares/Photos" "$LAB_TMP/A-shares/Documents/2024 보고서"
  head -c $((8 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/A-shares/Photos/summer.jpg"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/A-shares/Documents/2024 보고서/report.pdf"
  lab_core_start a "$(lab_ns a)" "$LAB_TMP/a/app" || die "mesh_core_serve on A"
  for f in Photos Documents; do
    printf 'A> vq_share_register %s\n' "$f"
    lab_core_call a "vq_share_register {\"path\":\"$LAB_TMP/A-shares/$f\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" | sed 's/^/   /'
  done
  echo "A> vq_talk_set_folder_acl (no guests: B is a device of the same account)"
  lab_core_call a 'vq_talk_set_folder_acl {"guest_addrs":[],"addr_accounts":[],"acl":[],"files":[],"rooms":[]}' | sed 's/^/   /'
  lab_wait 10 sh -c "ip netns exec $(lab_ns a) ss -Htln | grep -qF '[$a6]:9800'" || die "A does not listen on its overlay address"

  hrefs() { lab_in b curl -s -m 10 -X PROPFIND -H 'Depth: 1' "http://[$a6]:9800/" |
    python3 -c 'import re,sys,urllib.parse; [print("   ", urllib.parse.unquote(h)) for h in re.findall(r"<D:href>([^<]*)</D:href>", sys.stdin.read())]'; }
  echo "B> PROPFIND http://[$a6]:9800/ (Depth 1)"
  hrefs
  echo "B> GET /Documents/2024 보고서/report.pdf"
  lab_in b curl -s -m 30 -o "$LAB_TMP/report.pdf" "http://[$a6]:9800/Documents/2024%20%EB%B3%B4%EA%B3%A0%EC%84%9C/report.pdf"
  sent=$(sha256sum <"$LAB_TMP/A-shares/Documents/2024 보고서/report.pdf" | cut -d' ' -f1)
  got=$(sha256sum <"$LAB_TMP/report.pdf" | cut -d' ' -f1)
  echo "   on A: $sent"
  echo "   on B: $got $([ "$sent" = "$got" ] && echo "(matches)" || echo "(DIFFERS)")"

  say "B as a peer of another account (account 2), granted only Photos"
  local guest=100.80.0.7
  ask a "{\"cmd\":\"set_peers\",\"peers\":[$(lab_peer "$vb" "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b" $guest)]}"
  ask a "{\"cmd\":\"set_guest_caps\",\"caps\":[{\"addr\":\"$guest\",\"capabilities\":1}]}"
  acl="{\"guest_addrs\":[\"$(ov4 "$vb")\"],\"addr_accounts\":[{\"addr\":\"$(ov4 "$vb")\",\"account\":2}],\"acl\":[{\"share\":\"Photos\",\"accounts\":[2]}],\"files\":[],\"rooms\":[]}"
  echo "A> vq_talk_set_folder_acl $acl"
  lab_core_call a "vq_talk_set_folder_acl $acl" | sed 's/^/   /'
  echo "B> PROPFIND http://[$a6]:9800/ (Depth 1)"
  lab_wait 10 sh -c "ip netns exec $(lab_ns b) curl -s -m 5 -X PROPFIND -H 'Depth: 1' 'http://[$a6]:9800/' | grep -q Photos"
  hrefs
  echo "B> GET /Documents/2024 보고서/report.pdf -> HTTP $(lab_in b curl -s -m 10 -o /dev/null -w '%{http_code}' "http://[$a6]:9800/Documents/2024%20%EB%B3%B4%EA%B3%A0%EC%84%9C/report.pdf")"
  echo "B> GET /Photos/summer.jpg -> HTTP $(lab_in b curl -s -m 30 -o /dev/null -w '%{http_code}' "http://[$a6]:9800/Photos/summer.jpg")"
  lab_core_stop a
}
