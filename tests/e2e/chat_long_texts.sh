#!/usr/bin/env bash
# A room of long texts in the real application on a real X server. coord_dev_server on a
# bridge both sides reach; our daemon on each side; Corvane under Xvfb on side a, signed
# in through a fake browser, with two rooms in its app folder: "Short notes", and "Long
# texts", where a member of another account posted 125 texts of 64,000 characters each
# (words and line breaks), as many as that account's allowance takes. The line driver
# answering a command within 3 s, five times in a row, is the window answering:
#   - on the home page and in My Projects, while the app holds the rooms;
#   - opening "Long texts" from the sidebar: its newest text shows, and the window
#     answers meanwhile;
#   - text typed with xdotool reaches the composer while the room is open;
#   - scrolled up with the wheel, the window keeps answering;
#   - back to "Short notes" and again to "Long texts": the same;
#   - "Fences", a text of 8,000 empty code fences: the same, its last line shown;
#   - SIGTERM as "Long texts" opens once more ends the app (the time it took is printed;
#     the window's promise is 5 s, checked here with room for a loaded machine).
#
# VQ_E2E_SHOTS=DIR keeps the screenshots there.
set -uo pipefail

E2E_NAME=chat_long_texts
LAB_PREFIX=vql$(($$ % 100000))
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/desktop_lab.sh"

need_tools python3
desktop_lab_start 76 77
OWNER=$(lab_coord_admin POST /dev/accounts '{"email":"long@e2e.test"}')
ACCOUNT=$(lab_json "$OWNER" account_id)

# --- the rooms as the chat service keeps them, before the app starts: Mina's 125 texts,
# each its own, the newest ending in a line of its own the test looks for.
NOW=$(date +%s)
THREADS=$APPDIR/chat/$ACCOUNT/chat_threads
mkdir -p "$THREADS"
/usr/bin/python3 - "$THREADS/1741000000000_long1.json" "$NOW" <<'EOF_PY'
import json, random, sys
path, now = sys.argv[1], int(sys.argv[2])
words = ("the rates table export was late again and every number of March follows from it "
         "so we check each step before the backup starts at four while the job writes its log "
         "환율 표가 하루 늦게 갱신되어서 합계가 맞지 않습니다").split()
messages = []
for i in range(125):
    rnd = random.Random(i)
    out, line, size = [], 0, 0
    while size < 64000:
        text = " ".join(rnd.choice(words) for _ in range(rnd.randint(6, 17))) + "\n"
        line += 1
        if line % 5 == 0:
            text += "\n"
        out.append(text)
        size += len(text)
    tail = "\nend of text %d from Mina" % i
    text = "".join(out)[:64000 - len(tail)] + tail
    messages.append({"role": "user", "text": text, "ts": now - 600 - (125 - i) * 60,
                     "sender": "mina@e2e.test"})
json.dump({"id": "1741000000000_long1", "title": "Long texts", "updatedAt": now - 600, "seq": 125,
           "room": True, "members": ["long@e2e.test", "mina@e2e.test"], "messages": messages},
          open(path, "w"), ensure_ascii=False)
EOF_PY
# "Fences": one text of 8,000 empty code fences, as long as the others, and a last line.
/usr/bin/python3 - "$THREADS/1741000000002_fence1.json" "$NOW" <<'EOF_PY'
import json, sys
path, now = sys.argv[1], int(sys.argv[2])
text = "```\n```\n" * 7990 + "end of the fences from Mina"
json.dump({"id": "1741000000002_fence1", "title": "Fences", "updatedAt": now - 300, "seq": 1,
           "room": True, "members": ["long@e2e.test", "mina@e2e.test"],
           "messages": [{"role": "user", "text": text, "ts": now - 300,
                         "sender": "mina@e2e.test"}]}, open(path, "w"))
EOF_PY
cat >"$THREADS/1741000000001_short1.json" <<EOF
{"id":"1741000000001_short1","title":"Short notes","updatedAt":$((NOW - 60)),"seq":1,"room":true,
 "members":["long@e2e.test"],"messages":[
 {"role":"user","text":"a short note of the fixture","ts":$((NOW - 60)),"sender":"long@e2e.test"}]}
EOF
check "the room's file holds 125 texts of 64,000 characters" /usr/bin/python3 -c '
import json, sys
ms = json.load(open(sys.argv[1]))["messages"]
sys.exit(0 if len(ms) == 125 and all(len(m["text"]) == 64000 for m in ms) else 1)' \
  "$THREADS/1741000000000_long1.json"

desktop_lab_a long%40e2e.test
CORVANE_PID=$LAB_LAST_PID

# The driver answers a command within SECS seconds.
# Numbered as `drive` numbers its commands: the answers are read by their number.
answers() { # seconds
  local n
  n=$(($(cat "$DRIVER_SENT") + 1))
  echo "$n" >"$DRIVER_SENT"
  echo "rect modeLabel" >&7
  lab_wait "$1" sh -c "test \$(wc -l <'$DRIVER_OUT') -ge $n"
}
# Five answers in a row, each within 3 s: the window is not held by a room's layout.
live() { local _; for _ in 1 2 3 4 5; do answers 3 || return 1; done; }
typed() { in_a xdotool type --delay 60 "$1"; }

check "the window answers on the home page" live
check "the rail's My Projects" press "My Projects"
check "the projects section" shows '"text":"Pick a project"' 20
check "the window answers in My Projects" live

# A room picked in the sidebar: its newest text shows, and the window answers meanwhile.
opened() {  # title, text it shows
  local start=$SECONDS
  check "$1 is picked in the sidebar" within 30 ui_pick_row "$1"
  check "the window answers while $1 opens" live
  check "$1 shows its newest text" shows "$2" 60
  echo "# $1 showed its newest text $((SECONDS - start)) s after the pick"
}
opened "Long texts" 'end of text 124 from Mina'
check "the composer shows" shows '"name":"composerField"' 20
shot long-texts-open

check "the field takes the focus" click_named composerField
check "xdotool types into it" typed "typed beside long texts"
check "the typed text reaches the composer" ax has "typed beside long texts" 20
shot long-texts-typed

# Up with the wheel over the list, the window answering after every few notches.
check "the pointer over the list" in_a xdotool mousemove 640 300
scrolled_up() {
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    in_a xdotool click --repeat 5 --delay 30 4 || return 1
    answers 3 || return 1
  done
}
check "scrolled up with the wheel, the window keeps answering" scrolled_up
shot long-texts-scrolled

opened "Short notes" 'a short note of the fixture'
opened "Long texts" 'end of text 124 from Mina'
opened "Fences" 'end of the fences from Mina'
shot fences-open
opened "Short notes" 'a short note of the fixture'

# SIGTERM as the room opens.
gone() { ! kill -0 "$CORVANE_PID" 2>/dev/null; }
check "Long texts is picked once more" within 30 ui_pick_row "Long texts"
START_MS=$(date +%s%3N)
check "SIGTERM to the app as the room opens" kill -TERM "$CORVANE_PID"
check "the app ends on SIGTERM" lab_wait 30 gone
ENDED_MS=$(($(date +%s%3N) - START_MS))
echo "# the app ended $ENDED_MS ms after SIGTERM (promised: 5000)"
# With room for a loaded machine; the promise itself is 5 s.
check "within 15 s" test "$ENDED_MS" -lt 15000

finish
