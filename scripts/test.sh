#!/usr/bin/env bash
# Tests, three ways:
#
#   bash scripts/test.sh            everything (what CI runs): sets up, builds,
#                                   runs every test (unit, local, integration
#                                   and, as root, netns, package, e2e), builds
#                                   and checks the service-only executable,
#                                   then the sanitizer build of the tests
#                                   labelled "sanitize" and a short run of
#                                   every fuzz target
#   bash scripts/test.sh unit       the inner loop: builds only the test
#                                   executables labelled "unit" and runs them
#   bash scripts/test.sh ARGS...    builds, then ctest ARGS... (nothing after)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
if [ "${1:-}" = unit ] && [ $# -eq 1 ]; then
  bash scripts/build.sh unit_tests
  cd build && exec ctest --output-on-failure -L unit -j"$jobs"
fi
bash scripts/setup.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs" "$@")
if [ $# -eq 0 ]; then
  bash scripts/service-build.sh
  bash scripts/test-sanitizers.sh
  bash scripts/fuzz.sh
fi
