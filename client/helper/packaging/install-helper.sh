#!/bin/bash
# Installs (or replaces) the Corvane helper daemon. The desktop app runs it with
# administrator rights (pkexec, which sets PKEXEC_UID; sudo sets SUDO_UID) when the
# daemon is missing or outdated.
#
#   install-helper.sh [--root DIR] [--binary PATH]
#
# --root stages everything below DIR instead of / (tests, packaging); --binary names the
# daemon to install (default: libexec/corvane/corvane_vudavir of the app's prefix, two
# levels above this script).
#
# What it does, in order:
#   1. copies the daemon to /usr/local/libexec/corvane/corvane_vudavir (root, 0755), so
#      the program that runs as root cannot be changed by the user who installed the app;
#   2. lets the installing user reach the daemon's local channel:
#      /var/lib/corvane-helper/ipc_allowed_uids.json (root, 0644, directory 0700);
#   3. writes the systemd unit of the daemon and the user unit of the backup agent;
#   4. starts the new daemon, ending an older one: through systemd when it runs (and DIR
#      is /), otherwise in the background with its pid in /run/corvane/vudavir.pid.
set -euo pipefail
umask 022
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

root=/
binary=
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?}; shift 2 ;;
    --binary) binary=${2:?}; shift 2 ;;
    *) echo "install-helper: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "install-helper: must run as root" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
[ -n "$binary" ] || binary=$here/../../libexec/corvane/corvane_vudavir
if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
  echo "install-helper: no daemon at $binary" >&2
  exit 1
fi
root=${root%/}
# Paths as the running system sees them, and where they are written.
bin_path=/usr/local/libexec/corvane/corvane_vudavir
daemon_dir=/var/lib/corvane-helper
log_dir=/var/log/corvane
unit=/etc/systemd/system/corvane-vudavir.service
agent_unit=/etc/systemd/user/corvane-backup-agent.service
pid_file=/run/corvane/vudavir.pid

# The user who asked for the installation.
user_uid=${PKEXEC_UID:-${SUDO_UID:-}}
case "$user_uid" in
  ''|*[!0-9]*) user_uid= ;;
esac

# Writes stdin to a file with owner root and the given mode, replacing it in one step.
put() {  # mode, path
  local tmp
  tmp=$(mktemp "$2.XXXXXX")
  cat >"$tmp"
  chown 0:0 "$tmp"
  chmod "$1" "$tmp"
  mv -f "$tmp" "$2"
}

install -d -o 0 -g 0 -m 0755 "$root/usr/local/libexec/corvane" "$root/etc/systemd/system" \
  "$root/etc/systemd/user" "$root/run/corvane"
install -d -o 0 -g 0 -m 0700 "$root$daemon_dir"
install -d -o 0 -g 0 -m 0755 "$root$log_dir"
# A new inode: a daemon still running keeps the old file until it ends.
put 0755 "$root$bin_path" <"$binary"

if [ -n "$user_uid" ]; then
  printf '{"allowed_uids":[%s]}\n' "$user_uid" | put 0644 "$root$daemon_dir/ipc_allowed_uids.json"
fi

put 0644 "$root$unit" <<EOF
[Unit]
Description=Corvane helper daemon (mesh network and backups)
After=network-online.target
Wants=network-online.target

[Service]
ExecStart=$bin_path
Environment=CORVANE_LOG_DIR=$log_dir
Restart=on-failure
RestartSec=2

[Install]
WantedBy=multi-user.target
EOF

put 0644 "$root$agent_unit" <<EOF
[Unit]
Description=Corvane backup agent

[Service]
ExecStart=$bin_path --backup-agent
Restart=on-failure
RestartSec=5

[Install]
WantedBy=default.target
EOF

if [ "$root" = "" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable corvane-vudavir.service
  systemctl restart corvane-vudavir.service
  systemctl --global enable corvane-backup-agent.service
  if [ -n "$user_uid" ]; then
    user_name=$(id -nu "$user_uid" 2>/dev/null || true)
    if [ -n "$user_name" ]; then
      systemctl --user -M "$user_name@" start corvane-backup-agent.service 2>/dev/null || true
    fi
  fi
  exit 0
fi

# No systemd here: end the daemon this script started before, then start the new one.
# The backup agent is left to the user's session; the daemon answers backup commands
# itself while no agent runs.
running() {  # pid: alive and not a zombie waiting to be reaped
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
if [ -f "$root$pid_file" ]; then
  old=$(cat "$root$pid_file" 2>/dev/null || true)
  case "$old" in ''|*[!0-9]*) old= ;; esac
  if [ -n "$old" ] && exe=$(readlink "/proc/$old/exe" 2>/dev/null); then
    if [ "${exe% (deleted)}" = "$root$bin_path" ]; then
      kill "$old" 2>/dev/null || true
      for _ in $(seq 50); do running "$old" || break; sleep 0.1; done
      if running "$old"; then
        kill -9 "$old" 2>/dev/null || true
        for _ in $(seq 50); do running "$old" || break; sleep 0.1; done
      fi
    fi
  fi
fi
env CORVANE_DAEMON_DIR="$root$daemon_dir" CORVANE_LOG_DIR="$root$log_dir" \
  setsid "$root$bin_path" </dev/null >>"$root$log_dir/daemon.out" 2>&1 &
echo $! | put 0644 "$root$pid_file"
