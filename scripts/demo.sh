#!/usr/bin/env bash
# Starts the helper daemon in a private network namespace with temporary directories,
# sends it a few commands with vqctl, and prints the answers and the daemon's log.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
daemon="$build/client/helper/corvane_vudavir"
vqctl="$build/client/helper/vqctl"
for f in "$daemon" "$vqctl"; do
  [ -x "$f" ] || { echo "missing $f (run make build first)"; exit 1; }
done

work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# Everything below runs in a new network namespace that ends with the inner shell, so
# the host's ports and interfaces are never touched.
unshare -n bash -s -- "$daemon" "$vqctl" "$work" <<'INNER'
set -euo pipefail
daemon=$1; vqctl=$2; work=$3
ip link set lo up
export CORVANE_DAEMON_DIR="$work/daemon" CORVANE_LOG_DIR="$work/log" CORVANE_AGENT_DIR="$work/agent"
# The tunnel's STUN queries stay inside this namespace (a closed loopback port).
export CORVANE_STUN_SERVERS="127.0.0.1:9,127.0.0.1:9"
mkdir -p "$work/log"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

"$daemon" 2>"$work/daemon.stderr" & pids+=($!)
"$daemon" --backup-agent 2>"$work/agent.stderr" & pids+=($!)
for _ in $(seq 1 100); do
  "$vqctl" --timeout 2 '{"cmd":"get_status"}' >/dev/null 2>&1 && break
  sleep 0.05
done

ask() {
  local port=$1 req=$2
  printf '\n> [%s] %s\n' "$port" "$req"
  "$vqctl" --port "$port" "$req" || echo "(no answer)"
}
ask 17900 '{"cmd":"get_status"}'
ask 17900 '{"cmd":"log","line":"hello from the demo"}'
ask 17900 '{"cmd":"install_exit_capability"}'
ask 17900 '{"cmd":"set_guest_caps","caps":[{"addr":"100.64.0.7","capabilities":2},{"addr":"fd00::1"}]}'
ask 17900 '{"cmd":"set_folder_acl","acl":[{"share":"docs","accounts":[1,2]}],"files":[{"account":1,"paths":["docs\\a\\.\\b.txt"]}]}'
ask 17900 '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}'
ask 17900 '{"cmd":"get_status","cmd":"get_status"}'
ask 17900 '{"cmd":7}'
ask 17900 ''
ask 17901 '{"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""}'
printf '\n> [17900] as uid 65534 (not an allowed caller): {"cmd":"get_status"}\n'
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$vqctl" '{"cmd":"get_status"}' || true

printf '\n> a second daemon while the first one runs:\n'
"$daemon" 2>&1 && echo "(exited with status 0)"

sleep 0.7   # the log writer drains its queue
printf '\n===== daemon log (%s) =====\n' "$CORVANE_LOG_DIR/dax_service.log"
cat "$work/log/dax_service.log"
printf '\n===== agent log (%s) =====\n' "$CORVANE_AGENT_DIR/dax_backup_agent.log"
cat "$work/agent/dax_backup_agent.log"
INNER
