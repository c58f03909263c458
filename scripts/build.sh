#!/usr/bin/env bash
# Configures and builds into build/ (incremental; ccache when present):
# everything, or only the targets given (bash scripts/build.sh unit_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Cache entries do not depend on the build folder or where the clone lies:
# build/ and build-service/ compile the same sources with the same flags, and
# a fresh clone reuses what an earlier one compiled.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Configured once: afterwards the build itself runs CMake again when a
# CMakeLists.txt or a globbed folder changes, which saves the inner loop a
# configure run each time.
type="${BUILD_TYPE:-RelWithDebInfo}"
if [ ! -f build/build.ninja ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$type" build/CMakeCache.txt; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
fi
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build build "${targets[@]}" -- -j"${JOBS:-$(nproc)}"
