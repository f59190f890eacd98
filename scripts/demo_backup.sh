# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_* names are set by mesh_lab.sh through eval
# Part of the demo (sourced by demo.sh once the tunnel is up): B serves a share with the
# core library (mesh_core_serve) on its overlay IPv4, port 9800; in A the user's backup
# agent (corvane_vudavir --backup-agent, unprivileged) backs a folder up to it over the
# tunnel, driven by vqctl: "watching", the files on B with matching sha256, a new file
# arriving seconds after it is written, and the index query.
demo_backup() {  # vid of A, vid of B
  local va=$1 vb=$2 b4 home src dest bin req status t0 t1
  b4=$(ov4 "$vb")
  home=$LAB_TMP/a/backup-home
  src=$LAB_TMP/a/Documents
  dest=$LAB_TMP/b/backup/Backups
  bin=$LAB_TMP/bin
  mkdir -p "$home" "$src/2024 보고서" "$dest" "$bin"
  cp "$LAB_DAEMON" "$LAB_VQCTL" "$bin/"
  chmod 755 "$LAB_TMP" "$LAB_TMP/a" "$bin"
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$src/2024 보고서/report.pdf"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$src/photo.jpg"
  echo "meeting notes" >"$src/notes.txt"
  chown -R "$LAB_APP_UID:$LAB_APP_UID" "$home" "$src"

  say "backup over the tunnel: B serves the share Backups on $b4:9800 (mesh_core_serve)"
  lab_app_stop b
  lab_core_start b "$(lab_ns b)" "$LAB_TMP/b/core" || die "mesh_core_serve on B"
  lab_core_call b "vq_share_register {\"path\":\"$dest\",\"peers\":\"account\",\"listen\":\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}" | sed 's/^/   /'
  lab_core_call b 'vq_talk_set_folder_acl {"guest_addrs":[],"addr_accounts":[],"acl":[],"files":[],"rooms":[]}' >/dev/null
  lab_wait 10 sh -c "ip netns exec $(lab_ns b) ss -Htln | grep -qF '$b4:9800'" || die "B does not listen on $b4:9800"

  say "A: the backup agent as uid $LAB_APP_UID (HOME $home), beside the root daemon"
  lab_spawn a "$LAB_TMP/a/agent.err" setpriv --reuid="$LAB_APP_UID" --regid="$LAB_APP_UID" \
    --clear-groups env -i PATH=/usr/bin:/bin HOME="$home" "$bin/corvane_vudavir" --backup-agent
  actl() { lab_in a setpriv --reuid="$LAB_APP_UID" --regid="$LAB_APP_UID" --clear-groups \
    "$bin/vqctl" --port 17901 "$1"; }
  lab_wait 10 actl '{"cmd":"get_backup_status"}' || die "the agent does not answer"
  echo "A> daemon (17900) get_backup_status: $(lab_ctl a '{"cmd":"get_backup_status"}')"
  req="{\"cmd\":\"set_backup_config\",\"config\":{\"enabled\":true,\"target_host\":\"$b4\",\
\"target_share\":\"Backups\",\"target_label\":\"mac-b\",\"my_device\":\"mac-a\",\"roots\":[{\"id\":\"docs\",\
\"name\":\"Documents\",\"path\":\"$src\",\"excludes\":[]}]}}"
  echo "A> vqctl --port 17901 set_backup_config (target $b4, share Backups, root $src)"
  actl "$req" | sed 's/^/   /'
  uploaded() { [ "$(lab_json "$(actl '{"cmd":"get_backup_status"}')" uploaded)" = 3 ]; }
  lab_wait 60 uploaded || die "the files did not go up"
  status=$(actl '{"cmd":"get_backup_status"}')
  echo "A> get_backup_status"
  echo "   phase $(lab_json "$status" phase), watching $(lab_json "$status" watching) of $(lab_json "$status" roots) folder(s), uploaded $(lab_json "$status" uploaded), indexed $(lab_json "$status" indexed), root state $(lab_json "$status" root_states.0.state)"
  echo "B> the files in its share, sha256 against A's"
  (cd "$src" && find . -type f | sort) | while read -r f; do
    printf '   %-28s A %s  B %s\n' "${f#./}" "$(sha256sum <"$src/$f" | cut -c1-16)" \
      "$(sha256sum <"$dest/mac-a/Documents/$f" | cut -c1-16)"
  done

  say "a new file on A goes up once it has been quiet for 5 s"
  t0=$(date +%s.%N)
  lab_in a setpriv --reuid="$LAB_APP_UID" --regid="$LAB_APP_UID" --clear-groups \
    sh -c "echo 'written at $(date -u +%T)' >'$src/new idea.txt'"
  lab_wait 60 test -f "$dest/mac-a/Documents/new idea.txt" || die "the new file did not arrive"
  t1=$(date +%s.%N)
  echo "   on B after $(python3 -c "print(f'{$t1 - $t0:.1f}')") s: $(cat "$dest/mac-a/Documents/new idea.txt")"
  echo "A> query_backup_index \"IDEA\""
  actl '{"cmd":"query_backup_index","query":"IDEA","limit":200}' | sed 's/^/   /'
  echo "A> the agent's log"
  sed 's/^/   /' "$home/Library/Application Support/com.corvane/dax_backup_agent.log" | grep 'backup:'
  : "$va"
}
