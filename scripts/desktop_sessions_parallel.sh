#!/usr/bin/env bash
# Many desktop sessions of tests/e2e/lib/desktop_session.sh started at once, as the
# desktop end-to-end scripts start them side by side: each in a namespace of its own,
# Xvfb, the session bus and the accessibility bus, then Corvane while the window is
# looked for (xwininfo), as the scripts do. Prints, for every round, how many apps
# could not connect to their display, and the sum.
#
#   scripts/desktop_sessions_parallel.sh [build] [sessions at once] [rounds]
#
# VQ_SOURCE_DIR picks the tree whose library is exercised (this one by default).
set -uo pipefail

if [ "${1:-}" = --one ]; then
  # One session: the library's own start, then the app as corvane_start starts it.
  E2E_NAME=desktop_parallel
  LAB_PREFIX=vqp$(($$ % 100000))
  . "$VQ_SOURCE_DIR/tests/e2e/lib/common.sh"
  . "$VQ_SOURCE_DIR/tests/e2e/lib/desktop_session.sh"
  e2e_cleanup_extra() { desktop_session_down; }
  # No server: the app shows its sign-in page.
  LAB_COORD_URL=https://127.0.0.1:9 LAB_COORD_CA=/dev/null
  lab_netns_add "$(lab_ns a)" || { echo "result namespace"; exit 1; }
  desktop_session_up || { echo "result session"; exit 1; }
  # shellcheck disable=SC2119 # Corvane without arguments of its own
  corvane_start
  lab_wait 30 main_up
  if grep -q "could not connect to display" "$LAB_TMP/corvane.out"; then
    echo "result no-display"
  elif main_up; then
    echo "result window"
  else
    echo "result other: $(tail -n 3 "$LAB_TMP/corvane.out" | tr '\n' ' ' | cut -c1-300)"
  fi
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "the sessions need network namespaces: run as root"; exit 1; }
build=${1:-build}
SESSIONS=${2:-4}
ROUNDS=${3:-20}
VQ_SOURCE_DIR=${VQ_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
VQ_BUILD_DIR=$(cd "$build" && pwd) || exit 1
export VQ_SOURCE_DIR VQ_BUILD_DIR
OUT=$(mktemp -d /tmp/desktop_parallel.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

total=0 bad=0
for round in $(seq "$ROUNDS"); do
  pids=()
  for i in $(seq "$SESSIONS"); do
    bash "$0" --one >"$OUT/$round.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  n=0
  for i in $(seq "$SESSIONS"); do
    total=$((total + 1))
    if ! grep -q '^result window' "$OUT/$round.$i"; then
      n=$((n + 1))
      echo "# round $round session $i: $(grep '^result' "$OUT/$round.$i" || tail -n 2 "$OUT/$round.$i")"
    fi
  done
  bad=$((bad + n))
  echo "round $round: $n of $SESSIONS without a window"
done
echo "sessions $total, without a window $bad"
