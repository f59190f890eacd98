#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

PACKAGES=(
  # build, and the checks CI runs on the sources
  build-essential cmake ninja-build pkg-config ccache git clang-format shellcheck
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev
  # the desktop app, its HTTP server and the development coordination server
  qt6-base-dev qcoro-qt6-dev libhttp-parser-dev libsqlite3-dev
  # tools the daemon drives and the tests use as real peers
  iproute2 nftables procps util-linux iputils-ping
  wireguard-go wireguard-tools coturn iperf3 tcpdump python3 coreutils
  curl openssl
  # the app's widget kit (SVG icons), its offscreen tests and the fonts its screens name
  qt6-svg-dev qt6-qpa-plugins fonts-noto-cjk fonts-dejavu-core
  # the exit's tests: a DNS server (binary only, no service) and dig
  dnsmasq-base bind9-dnsutils
)
# libFuzzer comes with clang's runtime; only `make fuzz` needs it.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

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
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
# coturn's package starts a system service; our tests start their own instances.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true
fi
