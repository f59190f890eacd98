#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

PACKAGES=(
  # build, and the checks CI runs on the sources
  build-essential cmake ninja-build pkg-config ccache git clang-format shellcheck
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libicu-dev
  # the desktop app, its HTTP server and the development coordination server
  qt6-base-dev qcoro-qt6-dev libhttp-parser-dev libsqlite3-dev
  # tools the daemon drives and the tests use as real peers
  iproute2 nftables procps util-linux iputils-ping
  wireguard-go wireguard-tools coturn iperf3 tcpdump python3 coreutils
  curl openssl findutils sudo
  miniupnpd-nftables miniupnpc
  # the app's widget kit (SVG icons), its offscreen tests and the fonts its screens name
  qt6-svg-dev qt6-qpa-plugins fonts-noto-cjk fonts-dejavu-core fonts-noto-color-emoji
  # the exit's tests: a DNS server (binary only, no service) and dig
  dnsmasq-base bind9-dnsutils
  # WebDAV clients and a reference WebDAV server for the share server's tests and bench
  rclone davfs2 cadaver litmus nginx libnginx-mod-http-dav-ext
  gvfs-backends libglib2.0-bin dbus-daemon
  # keeping a room host awake: systemd-inhibit, against a mocked logind in the tests
  systemd python3-dbusmock
  # the desktop application under a real X server: tray host, link handler, Qt's own texts
  xvfb xauth xdotool tint2 xdg-utils x11-utils qt6-translations-l10n libxcb1-dev
  # the screens' tests read the window through the accessibility tree on a bus of their own
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 dbus
  # the meeting recorder: audio input, and ffmpeg (with ffprobe) as its encoder
  qt6-multimedia-dev ffmpeg
  # the ASan+UBSan tree CI builds: clang and its sanitizer runtimes (its compile also
  # checks the lock annotations: clang's thread-safety analysis)
  clang-16 libclang-rt-16-dev
  # the linker every tree uses where it is present (several times faster than ld.bfd)
  lld
  # the composer's test types Korean through a real input method and pastes images
  ibus ibus-hangul xclip
  # the app cores of an end-to-end script under memcheck (scripts/valgrind_headless.sh)
  valgrind
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -o DPkg::Lock::Timeout=300
# coturn's and nginx's packages start system services; our tests start their own
# instances. Where no policy forbids starting services during the install, one is put
# in place for its duration.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
status=0
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" || status=$?
if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi
if command -v systemctl >/dev/null 2>&1; then
  for unit in coturn nginx; do
    $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
  done
fi
exit "$status"
