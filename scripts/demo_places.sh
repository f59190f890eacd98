# shellcheck shell=bash
# The demo's step on where rooms live (sourced by demo.sh after A hosts the account's
# rooms): the guide threads a new account got, a room folder before and after its
# rename, and B following the account's AI host when it moves to a third device.
demo_places() {  # A's vid, account, user id
  local va=$1 account=$2 user=$3 store room vc
  say "where rooms live: A's guide threads, a room folder renamed once, B following the account's AI host"
  store=$(lab_app_dir a)/chat/$account
  echo "   A's seeded_guides.json: $(cat "$store/seeded_guides.json" 2>/dev/null)"
  for f in "$store"/chat_threads/guide_*.json; do
    [ -f "$f" ] || continue
    python3 -c 'import json,sys; t=json.load(open(sys.argv[1])); print("   %-22s %s (%d messages)" % (t["id"], t["title"], len(t["messages"])))' "$f"
  done
  a_call() { lab_in a curl -sS -m 10 -H 'Content-Type: application/json' "$@"; }
  room=$(a_call -X POST http://127.0.0.1:9820/new --data-binary '{"room":true,"deviceName":"mac-a"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  folder() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("folder",""))' \
    "$store/chat_threads/$room.json"; }
  echo "   a new room without a title: $(folder)"
  a_call -X POST "http://127.0.0.1:9820/rename?id=$room" --data-binary '{"title":"Q3: plan / review?"}' >/dev/null
  lab_wait 10 sh -c "grep -q Q3_plan_review '$store/chat_threads/$room.json'"
  echo "   renamed to \"Q3: plan / review?\": $(folder)"
  grep -F 'room folder renamed' "$(lab_app_dir a)/vq_client.log" | tail -n 1 | sed 's/^/   A> /'

  lab_app_stop b
  lab_app_start b --tick-ms 2000 --host "$va" account
  lab_wait 30 grep -qF "chat §15 remote host := $va (account)" "$(lab_app_dir b)/vq_client.log"
  echo "   B follows A as the account's AI host"
  vc=$(lab_coord_admin POST /dev/devices "{\"account_id\":$account,\"device_name\":\"mac-c\",\"os_info\":\"macOS 14\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual_id"])')
  lab_coord_admin POST /dev/ai-host "{\"account_id\":$account,\"vid\":$vc}" >/dev/null
  echo "   the account's AI host becomes device C ($vc, a device-list record of user $user)"
  lab_wait 30 grep -qF "chat §15 remote host := $vc (account)" "$(lab_app_dir b)/vq_client.log" ||
    echo "   (B did not move along)"
  grep -F 'chat §15' "$(lab_app_dir b)/vq_client.log" | tail -n 3 | sed 's/^/   B> /'
  echo "   B's chat_config.json: $(cat "$(lab_app_dir b)/chat/$account/chat_config.json")"
}
