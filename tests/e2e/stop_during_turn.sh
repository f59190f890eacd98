#!/usr/bin/env bash
# Stopping the app core while a room's AI turn runs. A holds a room with the stand-in
# engine as `claude` in its HOME; each round starts corvane_headless, sends a message
# into the room and, once the engine is at work, sends SIGTERM: the engine has printed
# nothing (it hangs), waits on an approval (its hook asks about "rm -rf build"), or is
# streaming an answer. Every round: exit status 0, nothing of the app core's user left
# in the namespace (the engine's group included), the thread file whole JSON with the
# user's message and its answer marked stopped, and no turn started after the stop.
# Rounds: VQ_STOP_TURN_ROUNDS, default 10 (three of each kind, and one more).
# VQ_BUILD_DIR=build-asan runs the same against the ASan+UBSan tree.
set -uo pipefail

E2E_NAME=stop_during_turn
LAB_PREFIX=vqs$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
ROUNDS=${VQ_STOP_TURN_ROUNDS:-10}
e2e_on_failure() {
  dump_log a 10
  echo "# app core:"; sed 's/^/#   /' "$LAB_TMP/a/headless.out" 2>/dev/null | tail -n 15 | cut -c1-300
  echo "# app log:"; sed 's/^/#   /' "$(lab_app_dir a)/vq_client.log" 2>/dev/null | tail -n 30
  echo "# stand-in calls:"; sed 's/^/#   /' "$LAB_TMP/a/fake_ai.jsonl" 2>/dev/null | cut -c1-300 | tail -n 4
}

need_tools python3 curl setpriv
need_daemon
FAKE_AI=$LAB_BUILD/devtools/fake_ai/corvane_fake_ai
for p in "$LAB_HEADLESS" "$LAB_COORD" "$FAKE_AI"; do
  [ -x "$p" ] || { notok "$p not built"; finish; }
done

lab() { lab_up 74 && lab_default_routes && lab_coord_up 75; }
check "namespaces, default routes and the server's bridge" lab
[ "$FAIL" -eq 0 ] || finish
check "coord_dev_server answers" lab_coord_start
LAB_ALLOWED_UIDS=$LAB_APP_UID
check "daemon a starts" lab_daemon_start a
[ "$FAIL" -eq 0 ] || finish

OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"owner@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id); USER_ID=$(lab_json "$OWNER" user_id)

AHOME=$LAB_TMP/a/home
mkdir -p "$AHOME/.local/bin"
cp "$FAKE_AI" "$AHOME/.local/bin/claude"
# What the engine does this round (the stand-in reads the file again for every turn,
# and a round's prompt holds the earlier rounds' messages too).
scenario() {  # kind
  local steps
  case $1 in
    hang) steps='[{"hang": true}]' ;;
    approval) steps='[{"tool": "Bash", "input": {"command": "rm -rf build"}}, {"text": "정리했습니다"}]' ;;
    stream) steps='[{"raw": "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"half an answer \"}}}"}, {"sleep_ms": 120000}]' ;;
  esac
  echo "{\"steps\": $steps}" >"$LAB_TMP/a/scenario.json"
  chmod 644 "$LAB_TMP/a/scenario.json"
}
scenario hang
touch "$LAB_TMP/a/fake_ai.jsonl"
chown -R "$LAB_APP_UID:$LAB_APP_UID" "$LAB_TMP/a/fake_ai.jsonl" "$AHOME"
LAB_APP_ENV=(SHELL=/bin/bash "FAKE_AI_LOG=$LAB_TMP/a/fake_ai.jsonl" "FAKE_AI_SCENARIO=$LAB_TMP/a/scenario.json")
# A sanitizer tree's settings reach the app core.
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS ASAN_SYMBOLIZER_PATH; do
  [ -n "${!v:-}" ] && LAB_APP_ENV+=("$v=${!v}")
done
lab_app_input a

OUT=$LAB_TMP/a/headless.out
NS=$(lab_ns a)
bound() { grep -q '^chat serving=.*127\.0\.0\.1 ' "$OUT"; }
said() { grep -c "^chat-command ok $1\$" "$OUT"; }
calls() { wc -l <"$LAB_TMP/a/fake_ai.jsonl"; }
# The processes of the app core's user in A's namespace (the app core, its engines and
# whatever they started).
app_user_pids() {
  local p
  for p in $(ip netns pids "$NS" 2>/dev/null); do
    [ "$(stat -c %u "/proc/$p" 2>/dev/null)" = "$LAB_APP_UID" ] && echo "$p"
  done
}
# shellcheck disable=SC2154  # set by lab_app_start
engine_runs() {
  local others
  others=$(app_user_pids | grep -vx "$LAB_APP_PID_a")
  [ -n "$others" ]
}
# Lines of engine starts, one-shot runs and retries in A's app log.
engine_lines() { grep -c '엔진 기동\|runAi ENGINE done\|재시도' "$(lab_app_dir a)/vq_client.log" 2>/dev/null; }
thread_json() { lab_in a curl -s -m 5 "http://127.0.0.1:9820/thread?id=$ROOM"; }
waiting_approval() { thread_json | python3 -c '
import json,sys
sys.exit(0 if json.load(sys.stdin).get("approvals") else 1)' 2>/dev/null; }
streamed() { thread_json | grep -qF 'half an answer'; }
# The round's message in the thread file: "user|stopped" when the user's message is kept
# and the one answer after it is marked stopped (notes of the room may come between;
# no failure does).
settled() {  # text
  python3 - "$TFILE" "$1" <<'EOF_PY'
import json, sys
t = json.load(open(sys.argv[1]))
msgs = t["messages"]
idx = [i for i, m in enumerate(msgs) if m.get("role") == "user" and m.get("text") == sys.argv[2]]
if len(idx) != 1:
    print("user x%d" % len(idx)); sys.exit(1)
after = msgs[idx[0] + 1:]
answers = [m.get("text", "") for m in after if m.get("role") == "assistant"]
failures = [m.get("text", "") for m in after if m.get("role") == "system" and m.get("text", "").startswith(("⚠", "ℹ️"))]
ok = len(answers) == 1 and answers[0].rstrip().endswith("⏹ 중단됨") and not failures
print("user|" + ("stopped" if ok else repr(answers + failures)))
sys.exit(0 if ok else 1)
EOF_PY
}

KINDS=(hang approval stream)
exits_ok=0 none_left=0 files_ok=0 no_retry=0 started=0
for round in $(seq "$ROUNDS"); do
  kind=${KINDS[$(( (round - 1) % 3 ))]}
  : >"$OUT"
  if [ "$round" = 1 ]; then
    lab_app_start a --tick-ms 1000 --sign-in "$ACCOUNT" "$USER_ID" owner@e2e.test --connect
  else
    lab_app_start a --tick-ms 1000
  fi
  if ! wait_for 60 bound; then notok "round $round: the app core serves its rooms"; break; fi
  if [ "$round" = 1 ]; then
    lab_app_say a "new-room Stops"
    wait_for 30 test "$(said new-room)" -ge 1
    ROOM=$(lab_in a curl -s -m 5 http://127.0.0.1:9820/threads | python3 -c '
import json,sys
t=[x["id"] for x in json.load(sys.stdin)["threads"] if x.get("title")=="Stops"]
print(t[0] if t else "")')
    check "a room on A ($ROOM)" test -n "$ROOM"
    [ -n "$ROOM" ] || break
    TFILE=$(lab_app_dir a)/chat/$ACCOUNT/chat_threads/$ROOM.json
  fi
  scenario "$kind"
  lab_app_say a "select $ROOM"
  wait_for 30 test "$(said select)" -ge 1
  before=$(calls)
  case $kind in
    hang) text="ZQ_HANG round $round" ;;
    approval) text="ZQ_RM round $round" ;;
    stream) text="ZQ_STREAM round $round" ;;
  esac
  lab_app_say a "send $text"
  case $kind in
    hang) at_work() { [ "$(calls)" -gt "$before" ]; } ;;
    approval) at_work() { waiting_approval; } ;;
    stream) at_work() { streamed; } ;;
  esac
  if wait_for 60 at_work && engine_runs; then
    started=$((started + 1))
  else
    echo "# round $round ($kind): the engine did not get to work (the app core's user runs" \
      "$(app_user_pids | tr '\n' ' ')); the thread: $(thread_json | tail -c 700)"
  fi
  spawned=$(engine_lines)
  lab_forget_pid "$LAB_APP_PID_a"
  kill -TERM "$LAB_APP_PID_a"
  wait "$LAB_APP_PID_a"
  code=$?
  if [ "$code" = 0 ]; then
    exits_ok=$((exits_ok + 1))
  else
    echo "# round $round ($kind): exit status $code"
    grep -E -A70 'ERROR: |runtime error' "$OUT" | head -n 40 | sed 's/^/#   /'
  fi
  if wait_for 10 test -z "$(app_user_pids)"; then
    none_left=$((none_left + 1))
  else
    echo "# round $round ($kind): left running: $(app_user_pids | tr '\n' ' ')"
    for p in $(app_user_pids); do kill -9 "$p" 2>/dev/null; done
  fi
  if state=$(settled "$text"); then
    files_ok=$((files_ok + 1))
  else
    echo "# round $round ($kind): thread file: $state"
  fi
  after=$(engine_lines)
  if [ "$after" = "$spawned" ]; then
    no_retry=$((no_retry + 1))
  else
    echo "# round $round ($kind): an engine started after the stop"
  fi
done

check "the engine was at work when each of $ROUNDS stops came" test "$started" = "$ROUNDS"
check "the app core exited with status 0 each time" test "$exits_ok" = "$ROUNDS"
check "nothing of the app core's user was left each time" test "$none_left" = "$ROUNDS"
check "the thread file kept each message, its answer marked stopped" test "$files_ok" = "$ROUNDS"
check "no engine started after a stop" test "$no_retry" = "$ROUNDS"
check "the app log names no failed turn" sh -c "! grep -q 'runTurnInThread FAILED' '$(lab_app_dir a)/vq_client.log'"
check "nothing reached for the program's root after it was gone" \
  sh -c "! grep -q 'holds no root' '$OUT' '$(lab_app_dir a)/vq_client.log'"
finish
