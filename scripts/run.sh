#!/usr/bin/env bash
# Sets up, builds and runs the product against loopback-only deployment
# settings: nothing it starts reaches beyond this machine. Without arguments
# it starts the local service (velmora --server); arguments are passed to
# velmora instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export VELMORA_DEPLOY="${VELMORA_DEPLOY:-$PWD/scripts/loopback.deploy.json}"
./build/src/app/velmora --version
if [ $# -eq 0 ]; then
  set -- --server
fi
exec ./build/src/app/velmora "$@"
