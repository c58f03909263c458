#!/usr/bin/env bash
# Drives the real client through the demo world (scripts/demo-world.sh) under
# Xvfb, as a screen reader user would: widgets are found by the names they
# are announced by and acted on through the accessibility bus (AT-SPI, with
# scripts/tour_driver.py), and each step waits on what the window shows or the
# client logs. Sign in with a PIN, connect with a protocol, fetch the demo site
# through it, disconnect. Writes a screenshot per step and summary.md to OUT;
# exits non-zero when a step failed, and then prints the client namespace's
# network state before and after.
#
#   bash scripts/demo-tour.sh OUT STEP...
# Steps, run in order:
#   signin     from a fresh configuration: PIN shown, device linked, servers listed
#   v1 v2      connect with "VPN v1" / "VPN v2", fetch site.demo.test through
#              the tunnel (name and page), disconnect, the namespace as before
#   proxy      connect with "Proxy": the desktop's proxy set, the site fetched
#              through it (a site outside the tunnel too: by the server), the
#              proxy removed after
#   collect    "Proxy" again: record the domains fetched, save them as a new
#              collection, tick it with "all traffic" off, connect: the
#              collection's site goes through the server, another one direct
#   kill       SIGKILL the service while connected; the client started again
#              recovers and nothing stale remains
#   mesh       (instead of signin) the backend's public front refused: sign-in
#              from a fresh configuration over the mesh
# The world is made in OUT/world and removed on every way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "demo-tour: needs root (network namespaces); skipped" >&2
  exit 77
fi
# Root writes into OUT: a folder root's alone, as the world's must be.
out=$(bash "$root/scripts/demo-world.sh" folder "${1:?usage: $0 OUT STEP...}")
shift
steps=("$@")
build=${VELMORA_BUILD:-$root/build}
world=$out/world
rm -f "$out"/*.png "$out/summary.md"

finish() {
  local rc=$?
  trap - EXIT INT TERM
  bash "$root/scripts/demo-world.sh" down "$world" || true
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

bash "$root/scripts/demo-world.sh" up "$world"
set -a
# shellcheck disable=SC1091
. "$world/env"
set +a
ns=$VELMORA_DEMO_CLIENT_NS
# Ended by "down" with the world (a process started in the client namespace).
track() { bash "$root/scripts/demo-world.sh" track "$world" "$ns" "$1"; }
C() { ip netns exec "$ns" "$@"; }
# The driver talks to the client through the accessibility bus (a socket
# file of the demo's own); Debian's interpreter, which has pyatspi. A
# timeout in seconds may come first.
drive() {
  local wait=()
  [[ ${1:-} =~ ^[0-9]+$ ]] && { wait=(--timeout "$1"); shift; }
  C /usr/bin/python3 "$root/scripts/tour_driver.py" --pid "${client:-0}" "${wait[@]}" "$@"
}

# The display (Xvfb, or the user's own with --interactive) and a desktop
# session bus of the demo's own: the proxy settings the client makes never
# reach the user's desktop.
if [ "${steps[0]:-}" = --interactive ]; then
  export QT_QPA_PLATFORM=xcb
else
  exec 3<> "$world/display"
  ip netns exec "$ns" Xvfb -displayfd 3 -screen 0 1050x800x24 -nolisten tcp > "$world/log/xvfb.log" 2>&1 &
  track $!
  for _ in $(seq 100); do [ -s "$world/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$world/display")"
fi
export DBUS_SESSION_BUS_ADDRESS=unix:path=$world/run/bus
ip netns exec "$ns" dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" > "$world/log/dbus.log" 2>&1 &
track $!
if [ "${steps[0]:-}" != --interactive ]; then
  # The session's accessibility bus (its socket under XDG_RUNTIME_DIR, the
  # world's run folder), which the client joins at start; it ends with the
  # session bus.
  ip netns exec "$ns" /usr/libexec/at-spi-bus-launcher --launch-immediately > "$world/log/at-spi.log" 2>&1 &
  track $!
  for _ in $(seq 100); do
    C gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
      > /dev/null 2>&1 && break
    sleep 0.1
  done
fi
export VELMORA_LOG_LEVEL=debug
client=
failed=0
results=()
before=$(bash "$root/scripts/demo-world.sh" state "$world")

pass() { results+=("| $1 | ok | $2 |"); echo "ok: $1 — $2"; }
fail() {
  results+=("| $1 | FAILED | $2 |")
  echo "FAILED: $1 — $2" >&2
  failed=1
  if [ -n "$client" ]; then
    echo "--- the client's windows as the accessibility bus shows them" >&2
    drive 5 dump >&2 || true
  fi
}
shot() {  # name [window title]: the main window unless told, "" for the whole screen
  local title=${2-Velmora} place=
  if [ -n "$title" ]; then place=$(drive 5 geometry "$title") || place=; fi
  # Each step waited for what it shows; a moment more lets it be painted.
  sleep 0.3
  C "$build/tools/screenshot/velmora-screenshot" --grab-screen "$out/$1.png" $place >/dev/null 2>&1 || true
}
startClient() {
  # Not through C: $! must be the client itself (env runs it in its place).
  # Qt's accessibility bridge is off unless a screen reader asked for it.
  ip netns exec "$ns" env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$build/src/app/velmora" \
    >> "$world/log/client.out" 2>> "$world/log/client.log" &
  client=$!
  track "$client"
  shown=1
  drive window Velmora || shown=
}
stopClient() {
  [ -n "$client" ] || return 0
  kill -INT "$client" 2>/dev/null || true
  for _ in $(seq 50); do [ -d "/proc/$client" ] || break; sleep 0.1; done
  kill -KILL "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=
}
# A line of the client's log (pattern), after line $2, within $3 tenths of a second.
logged() {
  local from=${2:-0}
  for _ in $(seq "${3:-300}"); do
    tail -n +"$((from + 1))" "$world/log/client.log" | grep -q "$1" && return 0
    sleep 0.1
  done
  return 1
}
logLines() { wc -l < "$world/log/client.log"; }
# A connection state the client reported ("on", "off").
reported() { logged "Connection state $1 " "${@:2}"; }
fetchSite() {  # through whatever the client namespace routes; a few tries
  local i
  for i in 1 2 3; do
    C curl -sS --max-time 4 "$@" http://site.demo.test/ 2>&1 | grep -q "Velmora demo site" && return 0
  done
  return 1
}
proxyPort() { C gsettings get org.gnome.system.proxy.socks port 2>/dev/null; }
proxyMode() { C gsettings get org.gnome.system.proxy mode 2>/dev/null; }
netState() { bash "$root/scripts/demo-world.sh" state "$world"; }
# The mesh link comes and goes on its own while no tunnel is up (the
# client starts it every ten seconds); a tunnel's leftovers are the rest.
sameState() {
  local now
  for _ in $(seq 50); do
    now=$(netState)
    [ "$(grep -v VelmoraMesh <<< "$now")" = "$before" ] && return 0
    sleep 0.2
  done
  echo "--- network state before" >&2
  echo "$before" >&2
  echo "--- network state after" >&2
  echo "$now" >&2
  return 1
}

# When the backend links a registered device (ms; -1: not yet).
linkAfter() {
  python3 - "$world/fixture.json" "$1" <<'EOF'
import json, sys
f = json.load(open(sys.argv[1]))
f["pin_delay_ms"] = int(sys.argv[2])
json.dump(f, open(sys.argv[1], "w"), ensure_ascii=False)
EOF
}

signIn() {  # [step name, file prefix, seconds to wait for the first answer]
  local name=${1:-sign-in} n=${2:-0} wait=${3:-30}
  linkAfter -1
  [ -n "$client" ] || startClient
  [ -n "$shown" ] || { fail "$name" "no client window"; return 1; }
  # A fresh configuration registers the device at once; the sign-in
  # button shows once the backend answered.
  drive "$wait" press "Log in" || { fail "$name" "the client never asked for sign-in"; return 1; }
  # Over a slow route (the mesh, while the public front times out) the PIN
  # comes as late as the first answer did.
  drive "$wait" wait "Your PIN: .*" --role label > /dev/null || { fail "$name" "no PIN shown"; return 1; }
  shot "$(printf %02d $((10#$n + 1)))-pin"
  # Now the backend links the device, as the bot would once the user sent the PIN.
  linkAfter 0
  drive 30 wait "Log out" > /dev/null || { fail "$name" "never linked"; return 1; }
  # The server list comes over the same route as the first answer.
  drive "$wait" rows > /dev/null || { fail "$name" "no servers listed"; return 1; }
  local listed=0
  for _ in $(seq "$((wait * 10))"); do
    grep -q "^GET /api/v6/get_device_awg/ auth=yes 200" "$world/log/backend-requests.log" && { listed=1; break; }
    sleep 0.1
  done
  [ "$listed" = 1 ] || { fail "$name" "the server list was never downloaded"; return 1; }
  shot "$(printf %02d $((10#$n + 2)))-servers"
  [ "$name" = sign-in ] && pass "$name" "PIN shown, device linked, server list downloaded"
  return 0
}

# The backend's public front refuses the client (as a blocked network
# would); sign-in goes over the mesh, to the backend's private front.
meshStep() {
  local name="sign-in over the mesh"
  ip netns exec "$VELMORA_DEMO_WORLD_NS" ip rule add pref 10 iif "$VELMORA_DEMO_WORLD_LINK" to 10.231.0.4 prohibit
  if C curl -sk --max-time 3 https://10.231.0.4/hcheck/ >/dev/null; then
    fail "$name" "the public front still answers"
    return 1
  fi
  startClient
  [ -n "$shown" ] || { fail "$name" "no client window"; return 1; }
  # The service's mesh node links to the world's peer: it resolves the
  # peer's name ten seconds after starting, asking the mesh's resolvers
  # (not reachable yet) before the public ones.
  local up=0
  for _ in $(seq 90); do
    C timeout 2 bash -c "exec 3<>/dev/tcp/$VELMORA_DEMO_MESH_ADDR/443" 2>/dev/null && { up=1; break; }
    sleep 1
  done
  [ "$up" = 1 ] || { fail "$name" "the mesh never came up"; return 1; }
  # Registration tries every route, five times, before it gives up; the
  # mesh route is taken once the service reports the mesh up (every 10 s).
  signIn "$name" 08 150 || return 1
  local log=$world/log/backend-requests.log
  grep -q "^PUT /api/register_new_device/ auth=no 201 host=backend.mesh.demo.test" "$log" &&
    grep -q "^GET /api/v6/get_device_awg/ auth=yes 200 host=backend.mesh.demo.test" "$log" ||
    { fail "$name" "the backend's private front did not serve the sign-in"; cat "$log" >&2; return 1; }
  pass "$name" "public front refused; registered, linked and servers listed through the backend's mesh front"
}

# The first server row, once the list shows the current protocol's
# servers; selecting a row connects to it.
connectFirst() {
  local from protocol i
  from=$(logLines)
  protocol=$(drive 5 wait "$protocolNames" --role label) || return 1
  # Again while no connection starts: a refresh of the list may have
  # dropped the selection.
  for i in 1 2 3; do
    drive select ".*" --described "$protocol[ ,].*" && reported connecting "$from" 50 && return 0
  done
  return 1
}
disconnect() { drive press Disconnect; }

tunnelStep() {  # name, protocol, file prefix
  local name=$1 proto=$2 n=$3
  if fetchSite; then fail "$name" "the site answered before connecting"; return 1; fi
  selectProtocol "$proto" || { fail "$name" "cannot switch to $proto"; return 1; }
  local from
  from=$(logLines)
  connectFirst
  reported on "$from" || { fail "$name" "never connected"; shot "$n-failed"; return 1; }
  shot "$n-connected"
  if ! fetchSite; then fail "$name" "the demo site did not load through the tunnel"; return 1; fi
  from=$(logLines)
  disconnect
  reported off "$from" || { fail "$name" "never disconnected"; return 1; }
  sameState || { fail "$name" "the client namespace differs after disconnecting"; return 1; }
  fetchSite && { fail "$name" "the site still answers after disconnecting"; return 1; }
  pass "$name" "connected, site.demo.test resolved and loaded through the tunnel, disconnected, network as before"
}

proxyStep() {
  local name=$1 n=$2
  selectProtocol "Proxy" || { fail "$name" "cannot switch to Proxy"; return 1; }
  local port from
  from=$(logLines)
  connectFirst
  reported on "$from" || { fail "$name" "never connected"; shot "$n-failed"; return 1; }
  for _ in $(seq 50); do port=$(proxyPort); [ "$(proxyMode)" = "'manual'" ] && break; sleep 0.1; done
  [ "$(proxyMode)" = "'manual'" ] || { fail "$name" "the desktop proxy was not set ($(proxyMode))"; return 1; }
  shot "$n-connected"
  fetchSite --socks5-hostname "127.0.0.1:$port" || { fail "$name" "the site did not load through the proxy"; return 1; }
  local asker
  asker=$(directAsker --socks5-hostname "127.0.0.1:$port")
  [ "$asker" = 10.231.0.1 ] || { fail "$name" "the direct site was not asked by the server but by '$asker'"; return 1; }
  from=$(logLines)
  disconnect
  reported off "$from" || { fail "$name" "never disconnected"; return 1; }
  [ "$(proxyMode)" = "'none'" ] || { fail "$name" "the desktop proxy stayed ($(proxyMode))"; return 1; }
  pass "$name" "desktop proxy set to 127.0.0.1:$port, every site reached through the server, proxy removed after"
}

# Who fetched the direct site (the address in its log): through the
# client's proxy, the VLESS server (10.231.0.1) or the client itself
# (10.231.0.2).
directAsker() {
  local before
  before=$(wc -l < "$world/log/direct-site.log")
  C curl -sS --max-time 4 "$@" http://direct.demo.test/ 2>/dev/null | grep -q "Velmora direct site" || return 0
  for _ in $(seq 20); do
    [ "$(wc -l < "$world/log/direct-site.log")" -gt "$before" ] && break
    sleep 0.1
  done
  tail -n +"$((before + 1))" "$world/log/direct-site.log" | awk '/"GET \/ /{print $1; exit}'
}

# Recording: the domains visited while recording become a new collection;
# enabled, with "all traffic through the proxy" off, only its domains go
# through the server.
collectStep() {
  local name="domain collection" from port cwin asker
  selectProtocol "Proxy" || { fail "$name" "cannot switch to Proxy"; return 1; }
  from=$(logLines)
  connectFirst
  reported on "$from" || { fail "$name" "never connected"; return 1; }
  port=$(proxyPort)
  # "Proxy settings" opens (or closes) below the list.
  drive 0 wait "Create collection" > /dev/null 2>&1 || drive press "Proxy settings"
  drive wait "Create collection" > /dev/null || { fail "$name" "the proxy settings did not open"; return 1; }
  # The collections' check boxes before: the saved one is the new name after.
  local known
  known=$(drive names --role "check box")
  drive press "Create collection" && drive window "Domain collection" ||
    { fail "$name" "the domain collector did not open"; shot 07-failed ""; return 1; }
  drive press "Start recording" --in "Domain collection" && drive wait "Stop recording" > /dev/null ||
    { fail "$name" "recording did not start"; shot 07-failed ""; return 1; }
  from=$(logLines)
  fetchSite --socks5-hostname "127.0.0.1:$port" || { fail "$name" "the site did not load through the proxy"; return 1; }
  logged "Received domain: site.demo.test" "$from" 50 ||
    { fail "$name" "site.demo.test was not recorded"; shot 07-failed ""; return 1; }
  shot 07-recording "Domain collection"  # it opens over the main window
  drive press "Stop recording" --in "Domain collection" && drive wait "Start recording" > /dev/null ||
    { fail "$name" "recording did not stop"; shot 07-failed ""; return 1; }
  drive press Save --in "Domain collection" && drive window "Save collection" ||
    { fail "$name" "no confirmation to save"; shot 07-failed ""; return 1; }
  drive press Yes --in "Save collection" && drive closed "Domain collection" ||
    { fail "$name" "the collection was not saved"; shot 07-failed ""; return 1; }
  from=$(logLines)
  disconnect
  reported off "$from" || { fail "$name" "never disconnected"; return 1; }
  # Only the new collection through the server: "all traffic" off, its row ticked.
  local added
  added=$(drive names --role "check box" | grep -vxF -f <(printf '%s\n' "$known") | head -n1)
  [ -n "$added" ] || { fail "$name" "the saved collection is not listed"; return 1; }
  drive check "Send all traffic through the proxy" off &&
    drive --exact check "$added" on ||
    { fail "$name" "cannot route only the collection '$added'"; return 1; }
  shot 08-collection
  from=$(logLines)
  connectFirst
  reported on "$from" || { fail "$name" "never connected with the collection"; return 1; }
  port=$(proxyPort)
  fetchSite --socks5-hostname "127.0.0.1:$port" ||
    { fail "$name" "site.demo.test (in the collection) did not load through the server"; return 1; }
  asker=$(directAsker --socks5-hostname "127.0.0.1:$port")
  [ "$asker" = 10.231.0.2 ] ||
    { fail "$name" "direct.demo.test (outside the collection) was asked by '$asker', not the client itself"; return 1; }
  from=$(logLines)
  disconnect
  reported off "$from" || { fail "$name" "never disconnected"; return 1; }
  pass "$name" "site.demo.test recorded and saved as a new collection; with it enabled, site.demo.test went through the server and direct.demo.test direct"
}

# The protocol's name shows between the arrows; the next one moves round
# the list.
protocolNames="VPN v1|VPN v2|Proxy"
selectProtocol() {
  local want=$1 now i
  for i in 1 2 3; do
    now=$(drive wait "$protocolNames" --role label) || return 1
    [ "$now" = "$want" ] && return 0
    drive press "Next connection type" || return 1
    drive wait "$(tr '|' '\n' <<< "$protocolNames" | grep -vxF "$now" | paste -sd'|')" --role label > /dev/null ||
      return 1
  done
  return 1
}

if [ "${steps[0]:-}" = --interactive ]; then
  startClient
  cat <<EOF

The client runs in the network namespace $ns; the servers in $VELMORA_DEMO_WORLD_NS.
Sign in, pick a server, then browse through the tunnel from a shell in the client namespace:
  sudo ip netns exec $ns bash
  curl http://site.demo.test/          (answers through a tunnel only)
  ip route; ip addr                    (what the service made)
  DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS gsettings list-recursively org.gnome.system.proxy
Quit from the tray menu or press Ctrl-C here to end; everything is removed.
EOF
  wait "$client" || true
  exit 0
fi

killStep() {
  local name="service killed" from pid
  selectProtocol "VPN v1" || { fail "$name" "cannot switch to VPN v1"; return 1; }
  from=$(logLines)
  connectFirst
  reported on "$from" || { fail "$name" "never connected"; return 1; }
  read -r pid _ 2>/dev/null < "$world/service.pid" || true
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || { fail "$name" "no service process to kill"; return 1; }
  kill -KILL "$pid"
  stopClient
  # The user starts the client again: it starts a new service, which finds
  # what the killed one left.
  from=$(logLines)
  startClient
  [ -n "$shown" ] || { fail "$name" "no client window after the restart"; return 1; }
  drive 30 rows > /dev/null || { fail "$name" "the restarted client never listed servers"; return 1; }
  shot 06-restarted
  sameState || { fail "$name" "stale network state after the restart"; return 1; }
  from=$(logLines)
  connectFirst
  reported on "$from" || { fail "$name" "no connection after the restart"; return 1; }
  fetchSite || { fail "$name" "the site did not load after the restart"; return 1; }
  from=$(logLines)
  disconnect
  reported off "$from" || { fail "$name" "never disconnected"; return 1; }
  sameState || { fail "$name" "the client namespace differs after disconnecting"; return 1; }
  pass "$name" "service SIGKILLed while connected; the restarted client and service left nothing stale and connected again"
}

for step in "${steps[@]}"; do
  case $step in
    signin) signIn || true ;;
    v1) tunnelStep "VPN v1" "VPN v1" 03 || true ;;
    v2) tunnelStep "VPN v2" "VPN v2" 04 || true ;;
    proxy) proxyStep "Proxy" 05 || true ;;
    collect) collectStep || true ;;
    kill) killStep || true ;;
    mesh) meshStep || true ;;
    *) fail "$step" "unknown step" ;;
  esac
done
stopClient

{
  echo "# Velmora demo tour"
  echo
  echo "Client namespace $ns (removed at the end); logs in $world/log."
  echo
  echo "| step | result | what was checked |"
  echo "|---|---|---|"
  printf '%s\n' "${results[@]}"
  echo
  for p in "$out"/*.png; do if [ -e "$p" ]; then echo "![$(basename "$p" .png)]($(basename "$p"))"; fi; done
} > "$out/summary.md"
if [ "$failed" != 0 ]; then
  echo "--- client namespace network state at the start" >&2
  echo "$before" >&2
  echo "--- client namespace network state now" >&2
  netState >&2 || true
  echo "--- client log (last 40 lines)" >&2
  tail -n 40 "$world/log/client.log" >&2 || true
  echo "--- service log (last 40 lines)" >&2
  tail -n 40 "$world/log/service.log" >&2 || true
fi
echo "summary: $out/summary.md"
exit "$failed"
