#!/usr/bin/env bash
# Installs every Debian package Velmora needs to build, test and run.
# Idempotent; safe to run again. No package may start a daemon while installing:
# the mesh node and the engine would try to reach their default public peers.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-format git
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libldns-dev libasio-dev
  libssl-dev libidn2-dev libunistring-dev libspdlog-dev libfmt-dev
  libnl-3-dev libnl-route-3-dev
  # tests
  libgtest-dev libgmock-dev googletest xvfb xauth iproute2 procps
  # Windows syntax check
  mingw-w64 g++-mingw-w64-x86-64
  # external components run by the service
  v2ray yggdrasil wireguard-go wireguard-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# policy-rc.d with status 101 tells invoke-rc.d not to start any service.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  created_policy=1
fi
cleanup() { if [ "$created_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# systemd units may still have been enabled; make sure none of them is running.
for unit in yggdrasil v2ray; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$unit" 2>/dev/null; then
    $SUDO systemctl stop "$unit" || true
  fi
  if command -v systemctl >/dev/null 2>&1; then
    $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
  fi
done
echo "setup: installed ${missing[*]}"
