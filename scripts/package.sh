#!/usr/bin/env bash
# Sets up, builds and makes the Debian package build/package/velmora_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cmake --build build --target package
ls build/package/*.deb
