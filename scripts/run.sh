#!/usr/bin/env bash
# Sets up, builds and runs the product against loopback-only deployment
# settings: nothing it starts reaches beyond this machine. Without arguments
# it starts the local service (velmora --server), which, not started by a
# client, keeps its own token in /run/velmora (root only); arguments are
# passed to velmora instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export VELMORA_DEPLOY="${VELMORA_DEPLOY:-$PWD/scripts/loopback.deploy.json}"
./build/src/app/velmora --version
if [ $# -eq 0 ]; then
  # No client hands it a token: standard input carries none.
  exec ./build/src/app/velmora --server </dev/null
fi
exec ./build/src/app/velmora "$@"
