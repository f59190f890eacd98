#!/bin/sh
# corvane_headless under valgrind's memcheck, for the end-to-end lab. Give this script
# as LAB_HEADLESS (scripts/mesh_lab.sh), with the lab's waits stretched:
#
#   LAB_HEADLESS=$PWD/scripts/valgrind_headless.sh LAB_WAIT_SCALE=8 \
#     LAB_VG_DIR=/tmp/vg-coop bash tests/e2e/ai_coop.sh
#   scripts/valgrind_headless.sh --report /tmp/vg-coop
#
# Each app core writes one log, <LAB_VG_DIR>/headless.<pid>.log (LAB_VG_DIR defaults to
# /tmp/corvane-vg). The program is LAB_HEADLESS_BIN (the lab passes it), else the one in
# build/ beside this script. Qt's regular-expression JIT is off and Qt's own known reports
# are suppressed (scripts/valgrind/qt.supp). "--report DIR" prints the logs that hold an
# error and exits 1 when there is one.
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = --report ]; then
  dir=${2:-${LAB_VG_DIR:-/tmp/corvane-vg}}
  bad=0 all=0
  for log in "$dir"/headless.*.log; do
    [ -f "$log" ] || continue
    summary=$(grep 'ERROR SUMMARY' "$log" | tail -n 1)
    parent=$(sed -n 's/.*Parent PID: //p' "$log" | head -n 1)
    # A process an app core forked writes a log of its own until it runs its program.
    if [ -z "$summary" ] && [ -f "$dir/headless.$parent.log" ]; then
      grep -q '^==[0-9]*== \(Invalid\|Conditional\|Use of\|Mismatched\|Syscall\)' "$log" &&
        { echo "$log: errors before the child ran its program"; bad=$((bad + 1)); }
      continue
    fi
    all=$((all + 1))
    case $summary in
      *"ERROR SUMMARY: 0 errors"*) ;;
      "") echo "$log: no summary (the process did not end by itself)"; bad=$((bad + 1)) ;;
      *) echo "$log: ${summary#*== }"; bad=$((bad + 1)) ;;
    esac
  done
  echo "$all app cores, $bad logs with errors or without a summary"
  [ "$bad" -eq 0 ]
  exit
fi
bin=${LAB_HEADLESS_BIN:-$here/../build/devtools/headless/corvane_headless}
dir=${LAB_VG_DIR:-/tmp/corvane-vg}
mkdir -p "$dir" || exit 1
exec env QT_ENABLE_REGEXP_JIT=0 valgrind --tool=memcheck --leak-check=no --num-callers=40 \
  --error-limit=no --suppressions="$here/valgrind/qt.supp" --log-file="$dir/headless.%p.log" \
  "$bin" "$@"
