#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, integration and, as root, netns).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j"${JOBS:-$(nproc)}" "$@"
