#!/usr/bin/env bash
# Writing in a room, in the real window: Corvane under Xvfb with the Hangul input method,
# the stand-in engine as its `claude`. "안녕" is typed through the input method and sent
# from the composer while the account's second device posts into the room; the stand-in
# answers; a device of another account joins a room by the invite sheet's code and its
# 150 MiB upload waits in the approval dialog, is allowed there and lands whole. The
# windows are saved as <build>/demo-composer/*.png. The end-to-end script's demo part
# does the work (and removes everything it started).
set -uo pipefail
build=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "$build" && pwd) || exit 1
[ "$(id -u)" = 0 ] || { echo "the demo creates network namespaces: run it as root"; exit 1; }
OUT=$BUILD_DIR/demo-composer
mkdir -p "$OUT"
printf '\n== writing in a room: a Korean message through the input method, an upload of another account approved\n'
VQ_BUILD_DIR=$BUILD_DIR VQ_SOURCE_DIR=$SRC VQ_E2E_SHOTS=$OUT COMPOSER_DEMO=1 \
  bash "$SRC/tests/e2e/chat_composer.sh" || { echo "demo failed"; exit 1; }
echo "== sent from the composer and answered: $OUT/composer-demo-answered.png"
echo "== the guest's upload in the approval dialog: $OUT/composer-demo-upload.png"
