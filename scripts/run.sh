#!/usr/bin/env bash
# Sets up, builds and runs the product against the demo world
# (scripts/demo-world.sh): every server it uses lives on this machine, in
# network namespaces this script makes and removes (root).
#
#   bash scripts/run.sh            with a display: the client window on it;
#                                  without one: a tour under Xvfb, screenshots
#                                  and a summary in build/demo-tour
#   bash scripts/run.sh ARGS...    velmora ARGS against loopback-only settings
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
./build/src/app/velmora --version
if [ $# -gt 0 ]; then
  export VELMORA_DEPLOY="${VELMORA_DEPLOY:-$PWD/scripts/loopback.deploy.json}"
  # A service no client started is handed no token: standard input carries none.
  if [ "$1" = --server ]; then exec ./build/src/app/velmora "$@" </dev/null; fi
  exec ./build/src/app/velmora "$@"
fi
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  # The demo's own home hides the user's; the display's key stays reachable.
  export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
  exec bash scripts/demo-tour.sh build/demo --interactive
fi
out=build/demo-tour
bash scripts/demo-tour.sh "$out" signin v1 v2 proxy collect
echo "screenshots and summary: $PWD/$out"
