#!/usr/bin/env bash
# Sets up, builds and runs the product against loopback-only deployment
# settings: nothing it starts reaches beyond this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export VELMORA_DEPLOY="${VELMORA_DEPLOY:-$PWD/scripts/loopback.deploy.json}"
./build/src/app/velmora --version
exec ./build/src/app/velmora "$@"
