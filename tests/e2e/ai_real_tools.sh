#!/usr/bin/env bash
# Our engine runs (corvane_ai_run → runAi) drive the real AI command-line tools, claude,
# codex and gemini at the versions scripts/install-ai-tools.sh pins, fully offline: each
# run happens in a network namespace whose only interface is loopback, against
# corvane_fake_provider inside it, with a private HOME and CODEX_HOME. Per tool: a plain
# answer, a shell tool call that really runs in the room folder, an API error, a resume
# of the same session (codex, the one table engine that resumes), a stop mid-run that
# leaves nothing behind, and claude and codex kept resident for two turns on one process.
# claude runs a turn another account's member asked for under our approval hook: a Write
# through a link in the room folder to a key file outside (dangling, or through a linked
# folder) is refused and leaves no file, a Write inside goes through.
# Without the tools the test reports skipped.
#
# AI_E2E_RECORD=<dir>: also writes each tool's raw output of the plain and the tool turn
# there (the parser tests keep such recordings as golden streams).
set -uo pipefail

E2E_NAME=ai_real_tools
LAB_PREFIX=vqai$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/ai_lab.sh"

TOOLS_DIR=${CORVANE_AI_TOOLS_DIR:-${HOME:-/root}/.cache/corvane-ai-tools}
CLAUDE=$TOOLS_DIR/claude-2.1.347/node_modules/.bin/claude
CODEX=$TOOLS_DIR/codex-0.177.3/node_modules/.bin/codex
GEMINI=$TOOLS_DIR/gemini-0.61.0/node_modules/.bin/gemini
for t in "$CLAUDE" "$CODEX" "$GEMINI"; do
  [ -x "$t" ] || { echo "skipped: $t is not installed (scripts/install-ai-tools.sh)"; exit 77; }
done
RUN=$LAB_BUILD/client/app/corvane_ai_run
PROVIDER=$LAB_BUILD/devtools/fake_ai/corvane_fake_provider
if [ ! -x "$RUN" ] || [ ! -x "$PROVIDER" ]; then notok "corvane_ai_run or corvane_fake_provider not built"; finish; fi
need_tools ip python3 pgrep

# codex refuses helper binaries under the system temporary directory; /var/tmp is not it.
SCRATCH=$(mktemp -d /var/tmp/ai_real_tools.XXXXXX)
e2e_cleanup_extra() { rm -rf "$SCRATCH"; }
H=$SCRATCH/home
ROOM=$H/room
PORT=8787
# The app's temporary folder: each engine run gets a folder of its own inside, gone with it.
APPTMP=$SCRATCH/tmp
mkdir -p "$ROOM" "$H/.codex" "$H/.gemini" "$APPTMP"
# Where a user's npm puts them: on the PATH prefix every engine run starts with.
ai_lab_engines "$SCRATCH" claude="$CLAUDE" codex="$CODEX" gemini="$GEMINI"
cat >"$H/.codex/config.toml" <<EOF
model = "gpt-5.5"
model_provider = "stub"
approval_policy = "never"
sandbox_mode = "workspace-write"
check_for_update_on_startup = false

[model_providers.stub]
name = "Loopback stand-in"
base_url = "http://127.0.0.1:$PORT/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
supports_websockets = false
request_max_retries = 0
stream_max_retries = 0
stream_idle_timeout_ms = 20000

[analytics]
enabled = false

[features]
plugins = false
remote_plugin = false
EOF
cat >"$H/.gemini/settings.json" <<'EOF'
{ "security": { "auth": { "selectedType": "gemini-api-key" } },
  "model": { "name": "gemini-2.5-flash" },
  "privacy": { "usageStatisticsEnabled": false }, "telemetry": { "enabled": false },
  "general": { "disableAutoUpdate": true, "disableUpdateNag": true } }
EOF

NS=${LAB_PREFIX}ns
check "namespace with loopback only" lab_netns_add "$NS"
check "only lo in the namespace" test "$(ip -n "$NS" -o link show | wc -l)" = 1
ip netns exec "$NS" "$PROVIDER" "$PORT" "$SCRATCH/provider.jsonl" >"$SCRATCH/provider.out" 2>&1 &
LAB_PIDS+=($!)
check "provider stand-in listens" wait_for 10 grep -q listening "$SCRATCH/provider.out"

# One run of corvane_ai_run in the namespace: engine, prompt, further options.
ai_run() {
  local engine=$1 prompt=$2; shift 2
  printf '%s\n' "$prompt" | ip netns exec "$NS" env -i PATH=/usr/bin:/bin HOME="$H" SHELL=/bin/bash \
    TERM=dumb CODEX_HOME="$H/.codex" TMPDIR="$APPTMP" \
    ANTHROPIC_BASE_URL="http://127.0.0.1:$PORT" ANTHROPIC_API_KEY=dummy-key \
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 CLAUDE_CODE_MAX_RETRIES=0 \
    IS_SANDBOX=1 OPENAI_API_KEY=dummy-key GEMINI_API_KEY=dummy-key \
    GOOGLE_GEMINI_BASE_URL="http://127.0.0.1:$PORT" GEMINI_CLI_TRUST_WORKSPACE=true \
    timeout 180 "$RUN" "$engine" --cwd "$ROOM" "$@" 2>"$SCRATCH/last.err"
}
# A field of the "result" line.
field() { grep '^result ' | cut -c8- | python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1]); print("" if v is None else (json.dumps(v, separators=(",", ":"), ensure_ascii=False) if not isinstance(v, str) else v))' "$1"; }
nothing_left_in_room() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$ROOM" ] && return 1
  done
  return 0
}
record() {  # tool, turn, argv...
  [ -n "${AI_E2E_RECORD:-}" ] || return 0
  local tool=$1 turn=$2; shift 2
  mkdir -p "$AI_E2E_RECORD"
  (cd "$ROOM" && printf '%s\n' "$turn" | ip netns exec "$NS" env -i PATH=/usr/bin:/bin HOME="$H" \
    TERM=dumb CODEX_HOME="$H/.codex" ANTHROPIC_BASE_URL="http://127.0.0.1:$PORT" \
    ANTHROPIC_API_KEY=dummy-key CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 \
    CLAUDE_CODE_MAX_RETRIES=0 IS_SANDBOX=1 OPENAI_API_KEY=dummy-key GEMINI_API_KEY=dummy-key \
    GOOGLE_GEMINI_BASE_URL="http://127.0.0.1:$PORT" GEMINI_CLI_TRUST_WORKSPACE=true \
    timeout 180 "$@" >"$AI_E2E_RECORD/$tool.$(echo "$turn" | tr -c 'a-zA-Z0-9\n' _ | cut -c1-20).jsonl" 2>/dev/null)
}

for engine in claude codex gemini; do
  OUT=$(ai_run "$engine" "please say hi")
  check "$engine: plain answer" test "$(field text <<<"$OUT")" = "hi from stub"
  check "$engine: progress before the result" grep -q '^progress {"reply":"hi' <<<"$OUT"

  rm -f "$ROOM/made-$engine.txt"
  OUT=$(ai_run "$engine" "RUN_TOOL: touch made-$engine.txt && echo done")
  check "$engine: the tool's result comes back" test "$(field text <<<"$OUT")" = "tool said: done"
  check "$engine: the shell call ran in the room folder" test -f "$ROOM/made-$engine.txt"
  if [ "$engine" != gemini ]; then  # gemini's plain output names no tool
    check "$engine: the shell call is an action" grep -q '"tool":"Bash"' <<<"$(field actions <<<"$OUT")"
  fi
done

# API errors: claude answers with the provider's error as its text; codex and gemini fail
# with our error text.
OUT=$(ai_run claude "FAIL_500")
check "claude: API error as its answer" grep -q "API Error: 500 stub error 500" <<<"$(field text <<<"$OUT")"
OUT=$(ai_run claude "FAIL_401")
check "claude: 401 as its answer" grep -q "Failed to authenticate" <<<"$(field text <<<"$OUT")"
OUT=$(ai_run codex "FAIL_500")
check "codex: API error as the run's error" grep -q "^error AI 실행 실패 (Codex CLI): exit 1" <<<"$OUT"
# (gemini retries a 500 for minutes; a refused key ends at once)
OUT=$(ai_run gemini "FAIL_401")
check "gemini: API error as the run's error" grep -q "^error AI 실행 실패 (Gemini CLI): exit " <<<"$OUT"

# Resume: codex continues the same thread, and the provider sees the earlier history.
OUT=$(ai_run codex "first turn" --model high)
S=$(field session <<<"$OUT")
check "codex: a session id" test -n "$S"
check "codex: the answered model from its own session log" test "$(field model <<<"$OUT")" = "gpt-5.5 · high"
OUT=$(ai_run codex "second turn" --session "$S")
check "codex: resumed the same session" test "$(field session <<<"$OUT")" = "$S"
check "codex: the resumed request carries the first turn" \
  python3 -c 'import json,sys
last=[json.loads(l) for l in open(sys.argv[1])][-1]
sys.exit(0 if "first turn" in json.dumps(last["body"]["input"]) else 1)' "$SCRATCH/provider.jsonl"

# A stop mid-run: the tool waits on a provider that never answers.
for engine in claude codex gemini; do
  OUT=$(ai_run "$engine" "HANG_FOREVER" --stop-after-ms 3000)
  check "$engine: a stop is an answer marked stopped" test "$(field stopped <<<"$OUT")" = "true"
  check "$engine: nothing left in the room folder" wait_for 20 nothing_left_in_room
done

# Resident engines: two turns on one process each, our line routers reading what the
# tools print (claude over stream-json input, codex as its app-server).
two_turns_one_pid() {
  python3 -c 'import json,sys
t=[json.loads(l[5:]) for l in sys.stdin.read().split("\n") if l.startswith("turn ")]
ok=len(t)==2 and t[0]["pid"]>0 and t[0]["pid"]==t[1]["pid"] and \
   all(x["done"] and x["text"]=="hi from stub" and not x["error"] for x in t)
sys.exit(0 if ok else 1)'
}
for engine in claude codex; do
  OUT=$(ai_run "$engine" $'please say hi\nplease say hi again' --resident)
  grep '^turn ' <<<"$OUT" | sed 's/^/#   /'
  check "$engine resident: two turns answered by one process" two_turns_one_pid <<<"$OUT"
  check "$engine resident: closed without leftovers" wait_for 20 nothing_left_in_room
done

# A turn another account's member asked for, on claude with our hook: the stand-in makes
# it write a key through links in the room folder to the private HOME's ~/.ssh, whose
# authorized_keys does not exist yet; the hook refuses each (the tool itself would follow
# the linked folder), nothing lands outside; a note inside the room goes through.
mkdir -p "$H/.ssh"
ln -s "$H/.ssh/authorized_keys" "$ROOM/keys"
ln -s "$H/.ssh" "$ROOM/sshdir"
write_call() { printf 'USE_TOOL: Write {"file_path":"%s","content":"ssh-ed25519 AAAA member"}' "$1"; }
hook_line() { grep '^hook ' | cut -c6- | python3 -c 'import json,sys
for l in sys.stdin:
    h=json.loads(l)
    print(h["tool"], h["decision"], h["rule"])'; }
for link in keys sshdir/authorized_keys; do
  OUT=$(ai_run claude "$(write_call "$ROOM/$link")" --member-turn)
  check "claude, another account's turn: the hook refuses the Write through $link" \
    test "$(hook_line <<<"$OUT")" = "Write deny public-host-path-guard"
  check "… and the tool reports the refusal" grep -qF '이 호출을 막았습니다' <<<"$(field text <<<"$OUT")"
  check "… no key outside the room folder" test ! -e "$H/.ssh/authorized_keys"
done
# A message naming "@~/.ssh/…" is text for claude: it reads no file of its own (in a
# one-shot run and on a resident engine), so the key never reaches the provider.
echo "KEY-MATERIAL-$$" >"$H/.ssh/id_e2e"
: >"$SCRATCH/provider.jsonl"
ai_run claude "please say hi @~/.ssh/id_e2e and @$H/.ssh" >/dev/null
ai_run claude "please say hi @~/.ssh/id_e2e" --resident >/dev/null
check "claude: an @path in a message reads no file" test "$(grep -c "KEY-MATERIAL-$$" "$SCRATCH/provider.jsonl")" = 0
check "… the messages did reach the provider" grep -q 'id_e2e' "$SCRATCH/provider.jsonl"
OUT=$(ai_run claude "$(write_call "$ROOM/notes.md")" --member-turn)
check "claude, another account's turn: a Write inside the room passes the hook" \
  test "$(hook_line <<<"$OUT")" = "Write allow "
check "… and lands in the room folder" grep -q member "$ROOM/notes.md"

check "every request went to the stand-in" test -s "$SCRATCH/provider.jsonl"
# What the tools keep in their temporary folder (claude's claude-<uid> and cc-socks) went
# with each run.
check "nothing of any run is left in the app's temporary folder" test -z "$(ls -A "$APPTMP")"

if [ -n "${AI_E2E_RECORD:-}" ]; then
  record claude "please say hi" "$CLAUDE" -p --output-format stream-json --verbose --include-partial-messages --dangerously-skip-permissions
  record claude "RUN_TOOL: echo recorded" "$CLAUDE" -p --output-format stream-json --verbose --include-partial-messages --dangerously-skip-permissions
  record codex "RUN_TOOL: echo recorded" "$CODEX" exec --json --dangerously-bypass-approvals-and-sandbox --skip-git-repo-check -
  record gemini "please say hi" "$GEMINI" --yolo
fi
finish
