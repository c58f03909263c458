#!/usr/bin/env bash
# Builds the tests labelled "sanitize" with AddressSanitizer (LeakSanitizer
# comes with it on Linux) and UndefinedBehaviorSanitizer into build-san/, and
# runs them. Undefined behaviour, an invalid access and a leak all fail the
# test. Only the test executables declared with LABELS ... sanitize are built
# (the target sanitize_tests); arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Cache entries do not depend on where the clone lies, so a fresh clone
# reuses what an earlier one compiled.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# GCC leaves float-cast-overflow out of "undefined"; out-of-range conversions
# are exactly what the parsers must not do, so it is asked for by name.
san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 $san" -DCMAKE_C_FLAGS="-O1 $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
cmake --build build-san --target sanitize_tests -- -j"${JOBS:-$(nproc)}"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd build-san
ctest --output-on-failure -L sanitize -j"${JOBS:-$(nproc)}" "$@"
