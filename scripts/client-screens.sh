#!/usr/bin/env bash
# Shows the real client window in its main states as PNG files: the PIN of a
# new device, the server list, a connection coming up and a connection that
# is up. The client runs under Xvfb against velmora-backend and
# velmora-scripted-service, everything inside a network namespace of its own
# (root), so nothing reaches the machine's network or its proxy settings. It
# is driven through its accessibility tree (scripts/tour_driver.py) on a
# session bus of its own.
#
#   bash scripts/client-screens.sh [OUT_DIR]   (default: build/screens)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-build/screens}")
if [ "${VELMORA_PRIVATE_NET:-}" != 1 ]; then
  exec env VELMORA_PRIVATE_NET=1 unshare --net bash "$0" "$out"
fi
ip link set lo up
mkdir -p "$out"
bin=$root/build
work=$(mktemp -d /tmp/velmora-screens-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/service.pid" ] && kill "$(cat "$work/service.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{cfg,home,tmp,run,bin,ca}
chmod 700 "$work/run"

# The desktop's proxy settings go to a stand-in; the service starts through a
# plain launcher.
printf '#!/bin/sh\necho "$@" >> %s/gsettings.log\n' "$work" > "$work/bin/gsettings"
printf '#!/bin/sh\necho $$ > %s/service.pid\nexec %s "$@"\n' "$work" "$bin/tools/scripted_service/velmora-scripted-service" \
  > "$work/bin/launch-service"
chmod +x "$work/bin/gsettings" "$work/bin/launch-service"
echo '{"awg": {"on_after_ms": 4000}, "engine": {"on_after_ms": 4000}}' > "$work/script.json"

python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
vless = {"log": {"loglevel": "warning"}, "routing": {"domainStrategy": "AsIs", "rules": []},
         "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks", "settings": {"udp": True}}],
         "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "vless.test",
           "port": 443, "users": [{"id": "00000000-0000-0000-0000-000000000000", "encryption": "none"}]}]}}]}
def server(flag, name, host, with_vless):
    s = {"endpoint": host + ":51820", "flag": flag, "name": name, "dns1": "10.8.0.1", "ipv4": "10.8.0.2/32",
         "client_config": "[Interface]\n", "ipc_commands": "replace_peers=true\n", "awg": True}
    if with_vless:
        s["vless"] = vless
    return s
servers = [server("🇳🇱", "Amsterdam", "nl.vpn.test", True), server("🇩🇪", "Frankfurt", "de.vpn.test", True),
           server("🇫🇮", "Helsinki", "fi.vpn.test", False), server("🇹🇷", "Istanbul", "tr.vpn.test", True)]
fixture = {"registration_hash_key": "VelmoraRegKey2024", "pin_delay_ms": -1,
           "customer": {"id": 7, "first_name": "Alice"},
           "servers": {"servers": servers, "subscription_id": 42},
           "dns": {s["endpoint"].split(":")[0]: "127.0.0.1" for s in servers},
           "txt": {"discovery.test": "127.0.0.1:8443"},
           "update": {"version": 2.81, "url": "https://download.test/velmora"}}
json.dump(fixture, open(work + "/fixture.json", "w"))
deploy = {"ServicePort": 31415, "BackendHosts": ["127.0.0.1:8443"], "BackendDiscoveryDomain": "discovery.test",
          "MeshBackendHost": "mesh.test", "MeshDnsServers": ["[::1]:5354"], "PublicResolvers": ["127.0.0.1:5353"],
          "DotEndpoints": [], "BackendProxyHosts": {}, "AddressEchoHost": "127.0.0.1", "MeshPeerHosts": ["127.0.0.1"],
          "ExtraRootCAFile": work + "/ca/ca.pem", "SignInBotUrl": "http://127.0.0.1/bot",
          "DomainCollectionHelpUrl": "http://127.0.0.1/help", "ServiceLauncher": work + "/bin/launch-service",
          "ServiceTokenFolder": work + "/svc",
          "Timings": {"UpdateFirstCheckMs": 5000}}
json.dump(deploy, open(work + "/deploy.json", "w"))
EOF

exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 400x820x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

# The session bus and its accessibility bus (socket files in the run folder).
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/run/bus XDG_RUNTIME_DIR=$work/run
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" > "$work/dbus.log" 2>&1 &
pids+=($!)
DISPLAY=$display /usr/libexec/at-spi-bus-launcher --launch-immediately > "$work/at-spi.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
    > /dev/null 2>&1 && break
  sleep 0.1
done

"$bin/tools/backend/velmora-backend" --listen 127.0.0.1:8443 --dns 127.0.0.1:5353 --fixture "$work/fixture.json" \
  --ca-dir "$work/ca" > "$work/backend.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q https "$work/backend.out" && break; sleep 0.1; done

export VELMORA_DEPLOY=$work/deploy.json VELMORA_SCRIPT=$work/script.json XDG_CONFIG_HOME=$work/cfg \
  HOME=$work/home TMPDIR=$work/tmp PATH=$work/bin:$PATH VELMORA_LOG_LEVEL=debug DISPLAY=$display
# Qt's accessibility bridge is off unless a screen reader asked for it.
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$bin/src/app/velmora" > "$work/client.out" 2> "$work/client.log" &
client=$!
pids+=($client)

drive() {  # tour_driver.py COMMAND...; the client's log when the window never showed it
  /usr/bin/python3 "$root/scripts/tour_driver.py" --pid "$client" "$@" && return 0
  tail -20 "$work/client.log" >&2
  return 1
}
shot() {
  # Each step waited for what it shows; a moment more lets it be painted.
  sleep 0.3
  "$bin/tools/screenshot/velmora-screenshot" --grab-screen "$out/$1.png"
}

drive press "Log in"
drive wait "Your PIN: .*" > /dev/null
shot noreg-pin

python3 - "$work/fixture.json" <<'EOF'
import json, sys
f = json.load(open(sys.argv[1]))
f["pin_delay_ms"] = 0
json.dump(f, open(sys.argv[1], "w"))
EOF
drive rows > /dev/null
shot online

# The first server row; the scripted service reports the tunnel up four
# seconds later.
drive select ".*"
drive wait "VPN - connecting…" > /dev/null
shot connecting
drive wait "VPN - connected ✅" > /dev/null
shot connected
kill -INT "$client"
wait "$client" || true
echo "screens in $out"
