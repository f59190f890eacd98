# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_* names are set by mesh_lab.sh through eval
# Part of the demo (sourced by demo.sh after demo_rooms, with A, B and C reading commands):
# files in rooms. A room "Files" with a folder and C's account as a member; B, the
# account's own device, uploads into it unasked with progress; C's large upload waits
# for A's user ("gate allow"); A's user sends a file of its share "Documents" into a
# room without a folder, and C fetches the reference from A's WebDAV server.
demo_files() {  # vid of A, the guest account, C's vid
  local va=$1 guest=$2 vc=$3 host files refs folder gid ref
  host="http://127.0.0.1:9820"
  files=1700000000000_f11e
  refs=1700000000001_4ef5
  folder=$LAB_TMP/a/home/rooms/Files
  say "files: two rooms on A (\"Files\" with a folder, \"Refs\" without), C's account a member"
  for r in "$files Files $folder" "$refs Refs -"; do
    read -r id title dir <<<"$r"
    python3 -c 'import json,sys
t={"id":sys.argv[1],"title":sys.argv[2],"updatedAt":1700000000,"messages":[],"room":True,
   "members":["guest@corvane.test"],"memberAccounts":{"guest@corvane.test":int(sys.argv[4])}}
if sys.argv[3] != "-": t["folder"]=sys.argv[3]
print(json.dumps(t))' "$id" "$title" "$dir" "$guest" >"$LAB_TMP/room.json"
    echo "A> POST /import $title: $(lab_in a curl -s -m 10 -X POST "$host/import" --data-binary @"$LAB_TMP/room.json")"
  done
  lab_coord_admin POST /dev/grants "{\"device_vid\":$va,\"grantee_account\":$guest,\"capabilities\":17,\"origin\":\"share\"}" >/dev/null
  lab_coord_admin POST /dev/grants "{\"device_vid\":$va,\"grantee_account\":$guest,\"capabilities\":17,\"origin\":\"share\",\"room_id\":\"$files\",\"grantee_ipv4\":\"$(ov4 "$va")\"}" >/dev/null
  member() { [ "$(lab_in c curl -s -m 5 -o /dev/null -w '%{http_code}' "http://[$(ov6 "$va")]:9820/roommeta?id=$files")" = 200 ]; }
  lab_wait 40 member || die "C did not become a member of the room"
  echo "   C (vid $vc) reaches the room (capabilities 17 on A for its account)"

  say "B uploads 30 MB into \"Files\": an own device, never asked"
  head -c $((30 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/b/home/plan.bin"
  chmod 644 "$LAB_TMP/b/home/plan.bin"
  lab_app_say b "upload $va $files $LAB_TMP/b/home/plan.bin"
  lab_wait 60 grep -q '^upload ok ' "$LAB_TMP/b/headless.out" || die "B's upload did not land"
  grep -E '^(transfer|upload ok) ' "$LAB_TMP/b/headless.out" | sed 's/^/   B> /'
  grep -F '§6bz-73 /upload landed' "$(lab_app_dir a)/vq_client.log" | tail -n 1 | sed 's/^/   A> /'

  say "C uploads 120 MB: over 100 MB, so A's user is asked first"
  head -c $((120 * 1024 * 1024)) /dev/urandom >"$LAB_TMP/c/home/big.bin"
  chmod 644 "$LAB_TMP/c/home/big.bin"
  lab_app_say c "upload $va $files $LAB_TMP/c/home/big.bin"
  lab_wait 30 grep -q '^gate asked ' "$LAB_TMP/a/headless.out" || die "A was not asked"
  grep '^gate asked ' "$LAB_TMP/a/headless.out" | tail -n 1 | sed 's/^/   A> /'
  grep -F '§6bd.14 approval asked' "$(lab_app_dir a)/vq_client.log" | tail -n 1 | sed 's/^/   A> /'
  lab_wait 10 grep -q '^transfer .* waitingApproval ' "$LAB_TMP/c/headless.out" || die "C shows no wait"
  grep '^transfer .* waitingApproval ' "$LAB_TMP/c/headless.out" | head -n 1 | sed 's/^/   C> /'
  gid=$(grep '^gate asked ' "$LAB_TMP/a/headless.out" | tail -n 1 | awk '{print $3}')
  echo "A> gate allow $gid"
  lab_app_say a "gate allow $gid"
  lab_wait 120 grep -q '^upload ok ' "$LAB_TMP/c/headless.out" || die "C's upload did not land"
  grep '^upload ok ' "$LAB_TMP/c/headless.out" | sed 's/^/   C> /'

  say "A's user sends report.txt of its share \"Documents\" into \"Refs\"; C fetches the reference"
  lab_app_say a "send $refs the figures --attach $LAB_TMP/a/shares/Documents/report.txt"
  ref="xilshare://$va/Documents/report.txt"
  sent() { lab_in a curl -s -m 5 "$host/thread?id=$refs" | grep -qF "$ref"; }
  lab_wait 15 sent || die "no reference in the message"
  echo "   the message holds $ref"
  lab_app_say c "fetch $refs $ref"
  lab_wait 40 grep -q '^fetch ok ' "$LAB_TMP/c/headless.out" || die "C could not fetch the reference"
  local got
  got=$(grep '^fetch ok ' "$LAB_TMP/c/headless.out" | tail -n 1 | awk '{print $3}')
  echo "   C> fetch ok $got: \"$(cat "$got")\""
}
