# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_* names are set by mesh_lab.sh through eval
# Part of the demo (sourced by demo.sh, after the backup): device A's My Cloud page and
# backup screen, rendered offscreen from A's live state by corvane_headless --cloud-shots. B
# comes back as an app core sharing the backup's folder, so A's page lists it; A's
# backup screen reads the agent that is still running.
demo_cloud() {  # output folder for the pictures
  local out=$1 shots=$LAB_TMP/a/shots dest=$LAB_TMP/b/backup/Backups
  say "device A's My Cloud page and backup screen, rendered offscreen from its live state"
  lab_core_stop b
  chown -R "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/b/backup"
  lab_app_start b --tick-ms 2000 --share "$dest"
  lab_app_stop a
  mkdir -p "$shots"
  chown "$LAB_APP_UID:$LAB_APP_UID" "$shots"
  lab_app_start a --tick-ms 2000 --cloud-shots "$shots"
  lab_wait 180 grep -q '^shot .*backup.png' "$LAB_TMP/a/headless.out" ||
    die "A did not render its pages"
  mkdir -p "$out"
  cp "$shots"/*.png "$out/"
  echo "   $out/mycloud.png"
  echo "   $out/backup.png"
}
