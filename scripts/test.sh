#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, integration and, as root, netns);
# then, unless ctest arguments were given, the sanitizer build of the tests
# labelled "sanitize" and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"${JOBS:-$(nproc)}" "$@")
if [ $# -eq 0 ]; then
  bash scripts/test-sanitizers.sh
  bash scripts/fuzz.sh
fi
