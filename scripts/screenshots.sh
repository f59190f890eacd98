#!/usr/bin/env bash
# Renders every picture under docs/screenshots from the build in <build> and puts them in
# place of the old ones; a picture that nothing renders any more goes.
#
#   1. the widget gallery offscreen, in the light, dark and midnight palettes
#      (English and Korean; the cloud and devices pages in both too)
#   2. the sign-in page, the tray menu, the invitation dialog and the chat pane's notice
#      of an AI host that withdrew its AI, drawn offscreen by their unit tests
#   3. the real application under Xvfb, by the desktop end-to-end scripts (root: they
#      run in network namespaces of their own); each keeps the steps named below
#
# Everything is rendered into a folder of its own first; docs/screenshots changes only
# when every step worked and every picture named below came out. Usage (as root):
#   bash scripts/screenshots.sh [build]       (make screenshots)
set -uo pipefail
build=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "$build" && pwd) || { echo "no build folder $build"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "the end-to-end pictures need network namespaces: run it as root"; exit 1; }
DOCS=$SRC/docs/screenshots
FOLDERS=(kit home chat cloud app)
GALLERY=$BUILD_DIR/devtools/ui_gallery/corvane_ui_gallery
APP_TESTS=$BUILD_DIR/client/app/app_tests
PANE_TESTS=$BUILD_DIR/client/app/ui/chat/chat_pane_tests
for program in "$GALLERY" "$APP_TESTS" "$PANE_TESTS" "$BUILD_DIR/client/runner/Corvane"; do
  [ -x "$program" ] || { echo "$program is not built (make build)"; exit 1; }
done

STAGE=$(mktemp -d /tmp/vq-screenshots.XXXXXX)
trap 'rm -rf "$STAGE"' EXIT
for f in "${FOLDERS[@]}"; do mkdir -p "$STAGE/out/$f"; done
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Where a picture goes, by its name.
folder_of() {
  case $1 in
    kit-* | dialog-*) echo kit ;;
    home-* | connect-* | devices-* | settings-*) echo home ;;
    chat-* | around-* | composer-* | invite-e2e-* | join-app-*) echo chat ;;
    cloud-*) echo cloud ;;
    desktop-* | login-* | tray-* | invite-consent-*) echo app ;;
    *) return 1 ;;
  esac
}
# Moves the named pictures (or, with no names, every picture) of a folder into place;
# a named picture that is missing fails the run.
take() {
  local from=$1 what=$2
  shift 2
  local names=("$@") name dest
  if [ ${#names[@]} -eq 0 ]; then
    for f in "$from"/*.png; do [ -e "$f" ] && names+=("$(basename "$f" .png)"); done
    [ ${#names[@]} -gt 0 ] || { fail "$what rendered nothing"; return; }
  fi
  for name in "${names[@]}"; do
    if [ ! -s "$from/$name.png" ]; then fail "$what did not render $name"; continue; fi
    dest=$(folder_of "$name") || { fail "$what: no folder for $name"; continue; }
    cp "$from/$name.png" "$STAGE/out/$dest/$name.png"
  done
}

# 1. The gallery.
echo "== the gallery, offscreen"
for palette in light dark midnight; do
  QT_QPA_PLATFORM=offscreen "$GALLERY" --palette "$palette" --out "$STAGE/gallery" \
    > "$STAGE/gallery-$palette.log" 2>&1 || fail "gallery ($palette), see its log: $(tail -3 "$STAGE/gallery-$palette.log")"
  for lang in en ko; do
    for page in cloud devices; do
      QT_QPA_PLATFORM=offscreen "$GALLERY" --palette "$palette" --lang "$lang" --$page \
        --out "$STAGE/gallery" > "$STAGE/gallery-$page-$palette-$lang.log" 2>&1 ||
        fail "gallery --$page ($palette, $lang)"
    done
  done
done
take "$STAGE/gallery" "the gallery"

# 2. The unit tests' pictures.
echo "== the sign-in page, the tray menu, the invitation dialog and the pane's notice, offscreen"
mkdir -p "$STAGE/unit"
(cd "$BUILD_DIR/client/app" && QT_QPA_PLATFORM=offscreen VQ_BUILD_DIR=$BUILD_DIR \
  VQ_SHOT_DIR=$STAGE/unit "$APP_TESTS" \
  --gtest_filter='LoginScreenTest.Screenshots:TrayMenuTest.MenuAndIconScreenshots:DeepLinkTest.ConsentDialogScreenshots' \
  > "$STAGE/unit.log" 2>&1) || fail "the unit tests' pictures: $(tail -5 "$STAGE/unit.log")"
(cd "$BUILD_DIR/client/app/ui/chat" && QT_QPA_PLATFORM=offscreen VQ_BUILD_DIR=$BUILD_DIR \
  VQ_SHOT_DIR=$STAGE/unit "$PANE_TESTS" \
  --gtest_filter='PaneActionsTest.AWithdrawnHostIsNoticedOnceAndOpensTheSettings' \
  > "$STAGE/unit-pane.log" 2>&1) || fail "the pane test's picture: $(tail -5 "$STAGE/unit-pane.log")"
take "$STAGE/unit" "the unit tests" login-en login-ko login-waiting-en login-waiting-ko \
  login-adopted-en login-adopted-ko tray-menu-en tray-menu-ko tray-icons \
  invite-consent-en invite-consent-ko chat-host-withdrawn

# 3. The end-to-end scripts, one at a time (the desktop ones share the machine's X
# displays and input methods badly when loaded). A run with a failed check is run once
# more, its failures printed: the pictures come only from a run where every check held.
e2e() {
  local script=$1 try
  shift
  for try in first second; do
    echo "== tests/e2e/$script.sh under Xvfb ($try run)"
    rm -rf "$STAGE/e2e-$script"
    mkdir -p "$STAGE/e2e-$script"
    if VQ_BUILD_DIR=$BUILD_DIR VQ_SOURCE_DIR=$SRC VQ_E2E_SHOTS=$STAGE/e2e-$script \
      bash "$SRC/tests/e2e/$script.sh" > "$STAGE/e2e-$script.log" 2>&1; then
      take "$STAGE/e2e-$script" "tests/e2e/$script.sh" "$@"
      return
    fi
    grep -E '^not ok|FAIL' "$STAGE/e2e-$script.log" | head -5 | sed 's/^/   /'
  done
  fail "tests/e2e/$script.sh"
}
e2e app_desktop desktop-login desktop-home desktop-guide-new-chat desktop-highlight \
  desktop-ask-ai desktop-invite-consent desktop-invite-cancelled desktop-invite-failed \
  desktop-missing-library
e2e chat_pane chat-e2e-empty chat-e2e-new-chat chat-e2e-streaming chat-e2e-light chat-e2e-dark \
  chat-e2e-midnight chat-e2e-pill chat-e2e-room-panel chat-e2e-room-panel-sheet \
  chat-e2e-transfer chat-e2e-unread-badge chat-e2e-rule-log chat-e2e-korean \
  chat-e2e-room-panel-korean
e2e chat_composer composer-e2e-composing composer-e2e-two-lines composer-e2e-model-sheet \
  composer-e2e-midnight composer-e2e-korean
e2e room_invite invite-e2e-created invite-e2e-sheet-after invite-e2e-narrow-header \
  invite-e2e-link-loopback invite-e2e-unread-mention
e2e room_join_app join-app-not-served
e2e devices_desktop devices-e2e-wide-exit devices-e2e-590-reconnected devices-e2e-no-cap \
  settings-e2e-korean

if [ $failed -ne 0 ]; then
  echo "docs/screenshots left as it was: a step failed (its logs were in $STAGE)"
  trap - EXIT
  exit 1
fi

# Into place: the old pictures go, the new ones come.
for f in "${FOLDERS[@]}"; do
  mkdir -p "$DOCS/$f"
  rm -f "$DOCS/$f"/*.png
  cp "$STAGE/out/$f"/*.png "$DOCS/$f/"
done
echo "== $(find "$DOCS" -name '*.png' | wc -l) pictures in docs/screenshots; against the last commit:"
git -C "$SRC" status --short -- docs/screenshots | awk '{print $1}' | sort | uniq -c |
  sed 's/ M$/ changed/; s/ D$/ removed/; s/ ??$/ new/'
