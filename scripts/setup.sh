#!/usr/bin/env bash
# Installs every Debian package Velmora needs to build, test and run.
# Idempotent; safe to run again. No package may start a daemon while installing:
# the mesh node and the engine would try to reach their default public peers.
set -euo pipefail

# One list per concern in scripts/packages/*.txt ("#" starts a comment).
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t PACKAGES < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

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

# The product starts the mesh node and the engine itself, but their packages
# may still have enabled a unit, or started one despite the policy above. Only
# the units of packages this run installed are ours to stop and disable: a
# daemon the machine already ran stays as its administrator left it.
for unit in yggdrasil v2ray; do
  case " ${missing[*]} " in
    *" $unit "*) ;;
    *) continue ;;
  esac
  command -v systemctl >/dev/null 2>&1 || continue
  if systemctl is-active --quiet "$unit" 2>/dev/null; then
    $SUDO systemctl stop "$unit" || true
  fi
  $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
done
echo "setup: installed ${missing[*]}"
