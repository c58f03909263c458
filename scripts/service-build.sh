#!/usr/bin/env bash
# Builds the service-only executable (no GUI, no tests) into build-service/
# and checks it: it links no Qt, `velmora --server` answers a health check,
# and the client mode refuses to start. The health check uses velmora-dev of
# the main build (VELMORA_DEV names another). Run by scripts/test.sh; needs
# root, since the service runs in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Shares cache entries with build/ (scripts/build.sh): same sources, same flags.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
dev="${VELMORA_DEV:-$PWD/build/tools/dev/velmora-dev}"

cmake -S . -B build-service -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DVELMORA_BUILD_GUI=OFF -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build build-service --target velmora -- -j"${JOBS:-$(nproc)}"
exe="$PWD/build-service/src/app/velmora"

fail() {
  echo "service build: $*" >&2
  exit 1
}
libs="$(ldd "$exe")" || fail "ldd $exe failed"
if grep -i 'libQt' <<<"$libs"; then fail "links Qt"; fi
if nm -C "$exe" | grep -E ' (Q[A-Z][A-Za-z]*::|velmora::gui::[A-Za-z]*Window)'; then fail "holds Qt code"; fi

status=0
"$exe" >/dev/null 2>build-service/client.err || status=$?
if [ "$status" -ne 69 ] || ! grep -q 'no client' build-service/client.err; then
  fail "the client mode gave status $status: $(cat build-service/client.err)"
fi

[ "$(id -u)" -eq 0 ] || fail "needs root to run the service in a network namespace"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/admin" "$work/cfg"
port=31415
python3 - "$work" "$port" <<'PY'
import json, sys
work, port = sys.argv[1], int(sys.argv[2])
cfg = json.load(open("scripts/loopback.deploy.json"))
cfg["ServicePort"] = port
cfg["ServiceTokenFolder"] = work + "/admin"
json.dump(cfg, open(work + "/deploy.json", "w"))
PY
# The service cleans up tunnels and filters a killed predecessor left: in a
# network namespace of its own that touches nothing of this machine.
export VELMORA_DEPLOY="$work/deploy.json" XDG_CONFIG_HOME="$work/cfg"
# shellcheck disable=SC2016 # the inner script's own arguments
answer="$(unshare --net --kill-child -- bash -c '
  set -u
  ip link set lo up
  "$1" --server 2>"$3/service.log" &
  service=$!
  for _ in $(seq 100); do
    if out="$("$2" service-health "$4" 2>/dev/null)" && [[ "$out" == *" ok" ]]; then
      echo ok
      break
    fi
    sleep 0.1
  done
  kill "$service"
  wait "$service"
' _ "$exe" "$dev" "$work" "$port")" || true
[ "$answer" = ok ] || fail "velmora --server did not answer its health check: $(tail -n 20 "$work/service.log")"
echo "service build: velmora --server answers, links no Qt, refuses the client"
