#!/usr/bin/env bash
# The chat pane on an account's second device: H runs the account's rooms with the
# stand-in engine as its `claude`; M, the real window (Corvane under Xvfb), follows H.
# H makes a room and its AI answers slowly; M's window is saved while the answer grows:
# <build>/demo-chat/chat-e2e-streaming.png. The end-to-end script's two-device
# part does the work (and removes everything it started at the end).
set -uo pipefail
build=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "$build" && pwd) || exit 1
[ "$(id -u)" = 0 ] || { echo "the demo creates network namespaces: run it as root"; exit 1; }
OUT=$BUILD_DIR/demo-chat
mkdir -p "$OUT"
printf '\n== the chat pane on a second device, following the AI host\n'
VQ_BUILD_DIR=$BUILD_DIR VQ_SOURCE_DIR=$SRC VQ_E2E_SHOTS=$OUT CHAT_PANE_DEMO=1 \
  bash "$SRC/tests/e2e/chat_pane.sh" || { echo "demo failed"; exit 1; }
echo "== M's window while H's AI answered: $OUT/chat-e2e-streaming.png"
