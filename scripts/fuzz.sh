#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs
# each for a fixed time, failing when one finds a crash, a leak or undefined
# behaviour.
#
#   bash scripts/fuzz.sh                  every target for 15 s (what CI runs)
#   bash scripts/fuzz.sh 300 dns_message  one target for five minutes
#
# Seeds come from fuzz/corpus/<target>/ (kept as they are); what a run learns
# goes to build-fuzz/corpus/<target>/, so longer local runs build on each
# other. A finding is written to build-fuzz/artifacts/<target>/ and becomes a
# regression test in the unit tests. Extra libFuzzer flags: FUZZ_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
shift || true
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Cache entries do not depend on where the clone lies, so a fresh clone
# reuses what an earlier one compiled.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# The fuzz build is the main project with the fuzz targets on, its libraries
# compiled by clang with the fuzzer's coverage and the sanitizers. A build
# folder configured from fuzz/ alone (as it once was) is configured anew; what
# the runs learned stays.
if grep -qs '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/fuzz$' build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz/CMakeCache.txt build-fuzz/CMakeFiles
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_GUI=OFF -DVELMORA_BUILD_TESTS=OFF >/dev/null
# Each line of the list fuzz/CMakeLists.txt wrote: name, dictionary, more seeds.
declare -A dicts extra_seeds
known=()
while IFS='|' read -r name dict seeds; do
  known+=("$name")
  dicts[$name]="$dict"
  extra_seeds[$name]="$seeds"
done <build-fuzz/fuzz/fuzz-targets.txt
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${known[@]}"); fi
for t in "${targets[@]}"; do
  [ -n "${dicts[$t]+set}" ] || { echo "fuzz: no target $t (targets: ${known[*]})" >&2; exit 2; }
done
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}" -- -j"${JOBS:-$(nproc)}"

failed=()
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t" artifacts="build-fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  # shellcheck disable=SC2206
  seeds=("fuzz/corpus/$t" ${extra_seeds[$t]})
  dict=()
  if [ -n "${dicts[$t]}" ]; then dict=(-dict="${dicts[$t]}"); fi
  echo "fuzz: $t for ${seconds}s"
  # shellcheck disable=SC2086
  if ! "build-fuzz/fuzz_$t" "$work" "${seeds[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    ${FUZZ_ARGS:-} 2>"build-fuzz/$t.log"; then
    tail -n 60 "build-fuzz/$t.log" >&2
    failed+=("$t")
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/$t.log" | sed "s/^/fuzz: $t /" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under build-fuzz/artifacts/)" >&2
  exit 1
fi
