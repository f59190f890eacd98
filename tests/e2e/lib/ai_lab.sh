# shellcheck shell=bash
# The lab of the AI scripts: engines where a user's npm puts them (~/.local/bin, on the
# login shell's PATH), either the stand-in engine with its scenario and call log or links
# to the real tools, and the two-side lab of sides a and b. Sourced after common.sh.

# shellcheck disable=SC2034 # read by the scripts that source this file
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai

# A side's engines, in a side folder that holds its HOME (home/) and, for the stand-in,
# scenario.json and fake_ai.jsonl. A bare name is a copy of the stand-in, which then reads
# its scenario from stdin ("@LAB_TMP@" stands for the lab's folder) and logs its calls for
# the app user; name=program links a real tool. AI_LAB_ENV gets the side's environment.
# Whatever else the app user must own in that HOME is made before this runs.
ai_lab_engines() {  # side folder, engine...
  local dir=$1 bin=$1/home/.local/bin e stand_in=
  shift
  mkdir -p "$bin"
  for e; do
    case $e in
      *=*) ln -s "${e#*=}" "$bin/${e%%=*}" ;;
      *) cp "$FAKE_AI" "$bin/$e"; stand_in=1 ;;
    esac
  done
  [ -n "$stand_in" ] || return 0
  sed "s|@LAB_TMP@|$LAB_TMP|g" >"$dir/scenario.json"
  touch "$dir/fake_ai.jsonl"
  chown -R "$LAB_APP_UID:$LAB_APP_UID" "$dir/fake_ai.jsonl" "$dir/home"
  chmod 644 "$dir/scenario.json"
  ai_lab_env "$dir"
}

# The environment a side's app core runs its stand-in engines with (AI_LAB_ENV, for
# LAB_APP_ENV): a login shell, the scenario and the call log; further NAME=value words
# are added.
ai_lab_env() {  # side folder, NAME=value...
  AI_LAB_ENV=(SHELL=/bin/bash "FAKE_AI_LOG=$1/fake_ai.jsonl" "FAKE_AI_SCENARIO=$1/scenario.json"
    "${@:2}")
}

# The failure dump of the two-side lab: each side's daemon log, app core output and app
# log, then the stand-in's last calls on side a.
ai_lab_dump() {  # app core lines, width of a call, calls
  local s
  for s in a b; do
    dump_log "$s" 10
    echo "# app core $s:"; sed 's/^/#   /' "$LAB_TMP/$s/headless.out" 2>/dev/null | tail -n "$1"
    echo "# app log $s:"; sed 's/^/#   /' "$(lab_app_dir "$s")/vq_client.log" 2>/dev/null | tail -n 25
  done
  echo "# stand-in calls:"
  sed 's/^/#   /' "$LAB_TMP/a/fake_ai.jsonl" 2>/dev/null | cut -c1-"$2" | tail -n "$3"
}

ai_lab_net() { lab_up "$1" && lab_default_routes && lab_coord_up "$2"; }

# Sides a and b with default routes, our daemon on each (admitting the app user) and
# coord_dev_server on a bridge both reach, on the two given networks; or the script
# finishes.
ai_lab_start() {  # lab network, coordination network
  local s
  need_tools python3 curl
  need_daemon
  need_built "$LAB_HEADLESS" "$LAB_COORD" "$FAKE_AI"
  check "namespaces a, b, default routes and the server's bridge" ai_lab_net "$1" "$2"
  [ "$FAIL" -eq 0 ] || finish
  check "coord_dev_server answers" lab_coord_start
  # shellcheck disable=SC2034 # read by lab_daemon_start
  LAB_ALLOWED_UIDS=$LAB_APP_UID
  for s in a b; do check "daemon $s starts" lab_daemon_start "$s"; done
}
