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

cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(format dns_message engine_config server_list settings_file catalogue punycode_domain)
fi
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}" -- -j"${JOBS:-$(nproc)}"

failed=()
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t" artifacts="build-fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  seeds=("fuzz/corpus/$t")
  # The shipped catalogues are seeds of the catalogue target as they are.
  if [ "$t" = catalogue ]; then seeds+=(resources/locales); fi
  dict=()
  case "$t" in
    engine_config | server_list | settings_file) dict=(-dict=fuzz/dict/json.dict) ;;
    catalogue | format | dns_message) dict=(-dict="fuzz/dict/$t.dict") ;;
  esac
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
