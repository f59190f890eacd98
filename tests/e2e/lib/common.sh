# shellcheck shell=bash
# Shared by the end-to-end scripts: the "ok"/"not ok" tally and its closing line, tool
# checks, waiting, and the lab of scripts/mesh_lab.sh, removed on exit. Before sourcing,
# set E2E_NAME (names the temporary directory) and LAB_PREFIX (see mesh_lab.sh).
# A script may define e2e_on_failure (diagnostics that finish prints when a check
# failed) and e2e_cleanup_extra (run on exit before the lab goes).

# Without root there are no namespaces to test in: the test reports skipped (exit 77).
if [ "$(id -u)" != 0 ]; then echo "skipped: network namespaces need root"; exit 77; fi

SRC=${VQ_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
LAB_BUILD=${VQ_BUILD_DIR:-$SRC/build}
LAB_TMP=$(mktemp -d "/tmp/$E2E_NAME.XXXXXX")
. "$SRC/scripts/mesh_lab.sh"

e2e_exit() {
  # A second signal (a second Ctrl-C, a runner's TERM after its first) must not cut the
  # clean-up short: the namespaces would stay.
  trap '' INT TERM HUP
  if declare -F e2e_cleanup_extra >/dev/null; then e2e_cleanup_extra; fi
  lab_down
  rm -rf "$LAB_TMP"
}
trap e2e_exit EXIT
trap 'exit 1' INT TERM HUP

PASS=0; FAIL=0
ok() { PASS=$((PASS + 1)); echo "ok - $1"; }
notok() { FAIL=$((FAIL + 1)); echo "not ok - $1"; }
# Both return whether the check passed, so that "check ... || finish" stops a script
# whose set-up failed.
check() { local name=$1; shift; if "$@"; then ok "$name"; else notok "$name"; return 1; fi; }
# A check that must fail: ok when the command does not succeed.
check_not() { local name=$1; shift; if "$@"; then notok "$name"; return 1; else ok "$name"; fi; }
finish() {
  if [ "$FAIL" -ne 0 ] && declare -F e2e_on_failure >/dev/null; then e2e_on_failure; fi
  echo "$PASS passed, $FAIL failed"
  [ "$FAIL" -eq 0 ]
  exit $?
}

need_tools() {  # tool...
  local tool
  for tool; do command -v "$tool" >/dev/null || { notok "tool $tool missing"; finish; }; done
}
need_built() {  # program...
  local f
  for f; do [ -x "$f" ] || { notok "$f not built"; finish; }; done
}
need_daemon() {
  if [ ! -x "$LAB_DAEMON" ] || [ ! -x "$LAB_VQCTL" ]; then notok "daemon or vqctl not built"; finish; fi
}

wait_for() { lab_wait "$@"; }  # seconds, command...
# Waits up to SECS seconds of the clock for a command: lab_wait counts tries, and on a
# loaded machine one try (a look at the window, a request) can take seconds.
within() {  # seconds, command...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.2; done
}
log_has() { grep -qF -- "$2" "$(lab_log "$1")" 2>/dev/null; }  # side, text
peer_is() {  # side, vid, state, path
  [ "$(lab_peer_field "$1" "$2" state)" = "$3" ] && [ "$(lab_peer_field "$1" "$2" path)" = "$4" ]
}
registered() { lab_app_ready "$1"; }  # side
# The last lines of a side's daemon log, indented as a diagnostic, and its peers.
dump_log() {  # side, lines
  echo "# daemon log $1:"
  sed 's/^/#   /' "$(lab_log "$1")" 2>/dev/null | tail -"$2"
  dump_peers "$1"
}
# Each peer of a side's daemon as its status answer has it: its state and path, how long
# it has been silent, and the handshakes: initiations sent, initiations, answers and
# cookie replies received (a daemon that does not answer within 5 s is named as such).
DUMP_PEERS_PY='
import json,sys
side,text=sys.argv[1],sys.argv[2]
try: st=json.loads(text)
except ValueError as e: print("# daemon %s: status not JSON (%s)" % (side, e)); sys.exit(0)
peers=st.get("peers") or []
print("# daemon %s: tunnel_active %s, vid %s, %d peer(s)" % (side, st.get("tunnel_active"), st.get("virtual_id"), len(peers)))
def ago(v): return "never" if v is None else "%s s ago" % v
for p in peers:
    t=p.get("traffic") or {}
    n=lambda k: t.get(k, 0)
    print("#   peer %s: %s, path %s, heard %s (direct %s, relay %s); handshakes: sent %s, got %s initiation(s), %s answer(s), %s cookie(s); rx data %s keepalive %s off-path %s relay %s; tx data %s" % (
        p.get("virtual_id"), p.get("state"), p.get("path"), ago(p.get("silent_secs")),
        ago(p.get("direct_silent_secs")), ago(p.get("relay_silent_secs")), n("tx_hs_init"),
        n("rx_hs_init"), n("rx_hs_resp"), n("rx_cookie"), n("rx_data"), n("rx_keepalive"),
        n("rx_off_path"), n("rx_relay"), n("tx_data")))
'
dump_peers() {  # side
  local out
  out=$(lab_in "$1" "$LAB_VQCTL" --timeout 5 '{"cmd":"get_status"}' 2>&1) ||
    { echo "# daemon $1: no status answer (${out:0:200})"; return 0; }
  python3 -c "$DUMP_PEERS_PY" "$1" "$out"
}

hex2b64() { python3 -c 'import base64,sys;print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$1"; }
b642hex() { python3 -c 'import base64,sys;print(base64.b64decode(sys.argv[1]).hex())' "$1"; }
