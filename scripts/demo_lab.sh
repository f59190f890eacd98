# shellcheck shell=bash
# What the demos of the app core start with: the lab of mesh_lab.sh in a temporary
# directory, removed with everything it started when the demo ends (also on failure or a
# signal), and the demo's words. Set DEMO_NAME (names the temporary directory) and
# LAB_PREFIX, then source this file with the build directory as its argument and call
# demo_need with the programs the demo runs.
#
#   say TEXT          a heading
#   die TEXT          "demo failed: TEXT", exit 1
#   field JSON PATH   a member of a JSON text (lab_json)
#   ready SIDE        the side's app core is registered and its tunnel is up
# DEMO_CLEANED is the closing line's text; demo_cleanup_extra, when defined, runs first.

set -uo pipefail
[ "$(id -u)" = 0 ] || { echo "the demo creates network namespaces: run it as root"; exit 1; }
LAB_BUILD=$(cd "${1:-build}" && pwd) || exit 1
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LAB_TMP=$(mktemp -d "/tmp/corvane-$DEMO_NAME.XXXXXX")
# shellcheck source-path=SCRIPTDIR
. "$SRC/scripts/mesh_lab.sh"
DEMO_CLEANED="app cores, daemons and coordination server stopped, namespaces removed"

cleanup() {
  # A second signal must not cut the clean-up short.
  trap '' INT TERM HUP
  if declare -F demo_cleanup_extra >/dev/null; then demo_cleanup_extra; fi
  lab_down
  rm -rf "$LAB_TMP"
  echo
  echo "== cleaned up: $DEMO_CLEANED"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

demo_need() {  # program...
  local f
  for f; do [ -x "$f" ] || { echo "missing $f (run make build first)"; exit 1; }; done
}
say() { printf '\n== %s\n' "$*"; }
die() { echo "demo failed: $*"; exit 1; }
field() { lab_json "$@"; }
ready() { lab_app_ready "$1"; }
