#!/usr/bin/env bash
# The demo world: every server the client needs, on this machine, in network
# namespaces of its own (root).
#
#   bash scripts/demo-world.sh up [DIR]     make it (DIR: default build/demo-world)
#   bash scripts/demo-world.sh down [DIR]   remove it
#   bash scripts/demo-world.sh state [DIR]  the client namespace's network state
#   bash scripts/demo-world.sh folder DIR   make DIR if missing; print it once trusted
#   bash scripts/demo-world.sh track DIR NS PID   have "down" end PID too (NS: its namespace)
#
# Root removes what DIR's state file names, so DIR must be root's alone: every
# folder on the way to it belongs to root and nobody else may write it (a
# sticky one such as /tmp may be passed through), and DIR is no link. Anything
# else is refused.
#
# "up" removes what a crashed earlier run left in DIR (its state file names
# it), then makes two namespaces joined by a veth pair:
#   world   10.231.0.1  VLESS server (v2ray, TCP 443), WireGuard peer
#                       (wireguard-go, UDP 51820), mesh peer (yggdrasil,
#                       tls://10.231.0.1:8443), resolver (unbound, port 53),
#                       the direct site (direct.demo.test, HTTP 80)
#           10.231.0.4  the backend (velmora-backend, HTTPS 443)
#           10.231.80.80  the demo site (HTTP 80), on the world's loopback
#           10.231.53.53  the same resolver, on the world's loopback
#           the mesh peer's own mesh address: the backend's private front
#                       (backend.mesh.demo.test) and the mesh resolver
#   client  10.231.0.2  where `velmora --server` and `velmora` run
# The client's default route leads into the world, but the demo site and the
# resolver the client namespace is given (10.231.53.53) refuse what comes
# straight over the veth: they answer only through a tunnel.
# DIR then holds deploy.json (the deployment settings of this world),
# fixture.json (the backend's answers; rewrite it to change them), env (the
# variables to run the client with), logs, and "state" (what to remove).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-up}
build=${VELMORA_BUILD:-$root/build}
dir=${2:-$build/demo-world}

# Walks DIR from "/" as the kernel would, following only links root made in a
# folder nobody else may write, and prints its canonical path when it is root's
# alone (see above). Status 3: DIR does not exist, but what exists of the way
# to it may be trusted; 1: refused, and why.
trustedDir() {
  python3 - "$1" <<'EOF'
import os, stat, sys
path = sys.argv[1]
def refuse(p, why):
    sys.exit("demo-world: refusing %s: %s %s" % (path, p, why))
def checkDir(p, st, last):
    if st.st_uid != 0:
        refuse(p, "is owned by uid %d, not root" % st.st_uid)
    if not stat.S_ISDIR(st.st_mode):
        refuse(p, "is not a folder")
    # A sticky folder keeps others from replacing what root made in it.
    if st.st_mode & 0o022 and (last or not st.st_mode & stat.S_ISVTX):
        refuse(p, "may be written by others")
todo = os.path.join(os.getcwd(), path).split("/")
cur, hops = "/", 0
checkDir(cur, os.lstat(cur), False)
while todo:
    c = todo.pop(0)
    if c in ("", "."):
        continue
    if c == "..":
        cur = os.path.dirname(cur)
        continue
    p = os.path.join(cur, c)
    try:
        st = os.lstat(p)
    except FileNotFoundError:
        if ".." in todo:
            refuse(p, "does not exist")
        sys.exit(3)
    if stat.S_ISLNK(st.st_mode):
        if all(x in ("", ".") for x in todo):
            refuse(p, "is a symbolic link")
        if st.st_uid != 0:
            refuse(p, "is a link owned by uid %d" % st.st_uid)
        hops += 1
        if hops > 40:
            refuse(p, "leads through too many links")
        target = os.readlink(p)
        if target.startswith("/"):
            cur = "/"
        todo = target.split("/") + todo
        continue
    checkDir(p, st, False)
    cur = p
if cur == "/":
    refuse(cur, "is the root folder")
checkDir(cur, os.lstat(cur), True)
print(cur)
EOF
}
# A file in a trusted folder: a regular file (no link) only root may write.
trustedFile() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = 0 ] && ((($(stat -c 0%a "$1") & 022) == 0))
}
# The folder root works in: made when missing (up), refused when not trusted.
useDir() {  # DIR [create]
  local d rc=0
  d=$(trustedDir "$1") || rc=$?
  if [ "$rc" = 3 ] && [ "${2:-}" = create ]; then
    mkdir -p -- "$1"
    # Checked again: someone may have put something there in between.
    rc=0
    d=$(trustedDir "$1") || rc=$?
  fi
  [ "$rc" = 0 ] || return "$rc"
  echo "$d"
}

ourNs='^velmora-[wc][0-9]+$'
# A process's start time (field 22 of its stat; the name before it may hold spaces).
started() { sed -n 's/.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
# PID START NET still names the process recorded then: same start time, same
# network namespace. A pid alone may by now be anyone's.
ours() {
  [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ && $3 =~ ^net:\[[0-9]+\]$ ]] || return 1
  [ "$(started "$1")" = "$2" ] && [ "$(readlink "/proc/$1/ns/net" 2>/dev/null)" = "$3" ]
}
# Records PID, started for the namespace NS, in the state file.
track() {  # NS PID
  [[ $1 =~ $ourNs ]] || { echo "demo-world: $1 is not a namespace of the demo" >&2; return 1; }
  local start net
  net="net:[$(stat -L -c %i "/run/netns/$1")]"
  # Gone already (nothing to end), or not ours to end.
  start=$(started "$2") && [ -n "$start" ] || return 0
  echo "pid $2 $start $net" >> "$state"
}

# The state file, one line each, newest last:
#   netns NAME            a namespace of the world (velmora-w<n>, velmora-c<n>)
#   pid PID START NET     a process: its start time and namespace (net:[inode])
#   pidfile service.pid   the file in DIR where the service launcher writes
#                         the service's PID START NET
# Anything else is ignored.
down() {
  [ -e "$state" ] || [ -L "$state" ] || return 0
  trustedFile "$state" || { echo "demo-world: refusing $state: not a regular file only root may write" >&2; return 1; }
  local line kind a b c rest procs=() service=() nss=()
  while IFS= read -r line; do
    read -r kind a b c rest <<< "$line" || true
    case "$kind:${rest:-}" in
      pid:)
        # Gone, or no longer the process that was started: left alone.
        if ours "$a" "$b" "$c"; then procs=("$a $b $c" "${procs[@]}"); fi
        continue
        ;;
      pidfile:)
        if [ "$a" = service.pid ] && [ -z "$b" ]; then
          if trustedFile "$dir/service.pid"; then
            read -r a b c rest < "$dir/service.pid" || true
            if [ -z "${rest:-}" ] && ours "$a" "$b" "$c"; then service=("$a $b $c"); fi
          fi
          continue
        fi
        ;;
      netns:) if [[ $a =~ $ourNs ]] && [ -z "$b" ]; then nss=("$a" "${nss[@]}") && continue; fi ;;
    esac
    echo "demo-world: ignoring state line: $line" >&2
  done < "$state"
  local p pid start net
  # Processes first (newest first), then the namespaces they lived in.
  for p in "${procs[@]}"; do
    read -r pid start net <<< "$p"
    if ours "$pid" "$start" "$net"; then kill "$pid" 2>/dev/null || true; fi
  done
  sleep 0.3
  for p in "${procs[@]}" "${service[@]}"; do
    read -r pid start net <<< "$p"
    if ours "$pid" "$start" "$net"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  # Gone before their namespaces go.
  for _ in $(seq 30); do
    local alive=0
    for p in "${procs[@]}" "${service[@]}"; do
      read -r pid start net <<< "$p"
      if ours "$pid" "$start" "$net"; then alive=1; fi
    done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${nss[@]}"; do
    # Whatever still runs inside (a service the client started) ends with it.
    for pid in $(ip netns pids "$p" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$p" 2>/dev/null || true
    rm -rf "/etc/netns/$p"
  done
  rm -f "$state" "$dir/service.pid"
}

netstate() {
  local ns=$1
  for c in "link show" "addr show" "-4 route show table all" "-6 route show table all" "-4 rule show" "-6 rule show"; do
    echo "\$ ip $c"
    # shellcheck disable=SC2086
    ip -n "$ns" -o $c 2>&1 | sed -E 's/ +link-netns [^ ]+//; s/(valid|preferred)_lft [^ ]+//g'
  done
  echo "\$ cat /etc/resolv.conf"
  ip netns exec "$ns" cat /etc/resolv.conf 2>&1
}

case $cmd in
  down)
    rc=0
    dir=$(useDir "$dir") || rc=$?
    [ "$rc" = 3 ] && exit 0
    [ "$rc" = 0 ] || exit 1
    state=$dir/state
    down
    exit 0
    ;;
  state)
    dir=$(useDir "$dir") || { [ $? = 3 ] && echo "demo-world: no folder $dir" >&2; exit 1; }
    trustedFile "$dir/env" || { echo "demo-world: refusing $dir/env: not a regular file only root may write" >&2; exit 1; }
    ns=$(sed -n 's/^VELMORA_DEMO_CLIENT_NS=//p' "$dir/env")
    [[ $ns =~ $ourNs ]] || { echo "demo-world: $dir/env names no client namespace of the demo" >&2; exit 1; }
    netstate "$ns"
    exit 0
    ;;
  folder)
    useDir "${2:?usage: $0 folder DIR}" create
    exit 0
    ;;
  track)
    dir=$(useDir "$dir") || { [ $? = 3 ] && echo "demo-world: no folder $dir" >&2; exit 1; }
    state=$dir/state
    trustedFile "$state" || { echo "demo-world: $state: no world here" >&2; exit 1; }
    track "${3:?usage: $0 track DIR NS PID}" "${4:?usage: $0 track DIR NS PID}"
    exit 0
    ;;
  up) ;;
  *) echo "usage: $0 up|down|state|folder|track [DIR]" >&2; exit 2 ;;
esac

[ "$(id -u)" = 0 ] || { echo "demo-world: needs root (network namespaces)" >&2; exit 1; }
for b in src/app/velmora tools/backend/velmora-backend; do
  [ -x "$build/$b" ] || { echo "demo-world: $build/$b missing; run scripts/build.sh" >&2; exit 1; }
done
dir=$(useDir "$dir" create)
state=$dir/state
down
find "$dir" -mindepth 1 -maxdepth 1 ! -name screens -exec rm -rf {} +
mkdir -p "$dir"/{ca,cfg,home,tmp,run,svc,uapi,mesh,site,bin,log}
chmod 700 "$dir/run" "$dir/svc"

tag=$$
world=velmora-w$tag
client=velmora-c$tag
: > "$state"
note() { echo "$1 $2" >> "$state"; }

ip netns add "$world"; note netns "$world"
ip netns add "$client"; note netns "$client"
W() { ip netns exec "$world" "$@"; }
C() { ip netns exec "$client" "$@"; }
# Started in the world and recorded for "down".
spawn() {
  local log=$1
  shift
  ip netns exec "$world" "$@" > "$dir/log/$log" 2>&1 &
  track "$world" $!
}
waitFor() {  # what, test command...
  local what=$1
  shift
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "demo-world: $what did not come up" >&2
  return 1
}

ip link add "vw$tag" netns "$world" type veth peer name "vc$tag" netns "$client"
W ip link set lo up
C ip link set lo up
W ip addr add 10.231.0.1/24 dev "vw$tag"
W ip addr add 10.231.0.4/24 dev "vw$tag"
W ip -6 addr add fd00:231::1/64 dev "vw$tag" nodad
W ip addr add 10.231.80.80/32 dev lo
W ip addr add 10.231.53.53/32 dev lo
W ip link set "vw$tag" up
C ip addr add 10.231.0.2/24 dev "vc$tag"
C ip -6 addr add fd00:231::2/64 dev "vc$tag" nodad
C ip link set "vc$tag" up
# The world is the client's way out, as the internet is a machine's...
C ip route add default via 10.231.0.1
C ip -6 route add default via fd00:231::1 dev "vc$tag"
# ...but the site and its resolver answer only what arrives through a tunnel
# (or from the VLESS server, which runs in the world): packets for them that
# come straight over the veth are refused before local delivery.
W ip rule add pref 100 lookup local
W ip rule del pref 0
for a in 10.231.80.80 10.231.53.53; do
  W ip rule add pref 10 iif "vw$tag" to "$a" prohibit
done
# The client namespace's resolver (ip netns exec mounts it over
# /etc/resolv.conf): reachable through a tunnel only.
# The world's own lookups (the VLESS server's) stay in the world too.
for ns in "$client" "$world"; do
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 10.231.53.53" > "/etc/netns/$ns/resolv.conf"
done
# The direct site is known without a tunnel, as a local resolver would know it.
printf '127.0.0.1 localhost\n::1 localhost\n10.231.0.1 direct.demo.test\n' > "/etc/netns/$client/hosts"

# Keys and names of this world.
(umask 077 && wg genkey > "$dir/wg-server.key" && wg genkey > "$dir/wg-client.key")
wgServerPub=$(wg pubkey < "$dir/wg-server.key")
vlessUser=$(cat /proc/sys/kernel/random/uuid)

# The demo site.
cat > "$dir/site/index.html" <<'EOF'
<!doctype html><title>Velmora demo site</title>
<h1>Velmora demo site</h1><p>You reached this page through the tunnel.</p>
EOF
spawn site.log python3 -m http.server --bind 10.231.80.80 --directory "$dir/site" 80
# A second site that answers straight over the veth, as any site on the
# internet would; its log shows who asked (the client itself, or a server).
mkdir -p "$dir/direct"
cat > "$dir/direct/index.html" <<'EOF'
<!doctype html><title>Velmora direct site</title>
<h1>Velmora direct site</h1><p>Reachable with or without a tunnel.</p>
EOF
spawn direct-site.log python3 -m http.server --bind 10.231.0.1 --directory "$dir/direct" 80

# The mesh peer: TLS on the veth address, and a TUN of its own: the
# backend's private front and the mesh resolver listen on its mesh address.
yggdrasil -genconf -json | python3 -c '
import json, sys
c = json.loads(sys.stdin.read())
c.update({"Listen": ["tls://10.231.0.1:8443"], "Peers": [], "AdminListen": "none",
          "IfName": sys.argv[1], "MulticastInterfaces": []})
print(json.dumps(c))' "ygw$tag" > "$dir/mesh-peer.json"
meshAddr=$(yggdrasil -useconffile "$dir/mesh-peer.json" -address)
spawn mesh.log yggdrasil -useconffile "$dir/mesh-peer.json"
# Listened on once duplicate address detection is through.
meshAddrReady() { [ -n "$(W ip -6 addr show dev "ygw$tag" to "$meshAddr" -tentative 2>/dev/null)" ]; }
waitFor "the mesh peer's address" meshAddrReady

# The resolver: the demo names, nothing else.
cat > "$dir/unbound.conf" <<EOF
server:
  interface: 10.231.0.1
  interface: 10.231.53.53
  interface: $meshAddr
  port: 53
  access-control: 0.0.0.0/0 allow
  access-control: ::/0 allow
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  logfile: ""
  do-daemonize: no
  module-config: "iterator"
  do-not-query-localhost: yes
  local-zone: "." refuse
  local-zone: "demo.test." static
  local-data: "site.demo.test. 60 IN A 10.231.80.80"
  local-data: "direct.demo.test. 60 IN A 10.231.0.1"
  local-data: "echo.demo.test. 60 IN A 10.231.80.80"
  local-data: "backend.demo.test. 60 IN A 10.231.0.4"
  local-data: "nl.demo.test. 60 IN A 10.231.0.1"
  local-data: "de.demo.test. 60 IN A 10.231.0.1"
  local-data: "mesh.demo.test. 60 IN A 10.231.0.1"
  local-data: "backend.mesh.demo.test. 60 IN AAAA $meshAddr"
  local-data: 'discovery.demo.test. 60 IN TXT "10.231.0.4:443"'
remote-control:
  control-enable: no
EOF
spawn unbound.log unbound -d -c "$dir/unbound.conf"

# The WireGuard peer.
spawn wireguard.log env WG_PROCESS_FOREGROUND=1 wireguard-go -f "wgw$tag"
waitFor "wireguard-go" W wg show "wgw$tag"
W wg set "wgw$tag" listen-port 51820 private-key "$dir/wg-server.key" \
  peer "$(wg pubkey < "$dir/wg-client.key")" allowed-ips 10.231.100.2/32
W ip addr add 10.231.100.1/24 dev "wgw$tag"
W ip link set "wgw$tag" up

# The VLESS server: its "freedom" side reaches the site and the resolver.
cat > "$dir/vless-server.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "10.231.0.1", "port": 443, "protocol": "vless",
   "settings": {"clients": [{"id": "$vlessUser"}], "decryption": "none"}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
spawn vless.log v2ray -config "$dir/vless-server.json"

# The backend, its fixture and the deployment settings of this world.
python3 - "$dir" "$wgServerPub" "$(cat "$dir/wg-client.key")" "$vlessUser" "$build" "$meshAddr" <<'EOF'
import json, sys
d, wgPub, wgKey, user, build, meshAddr = sys.argv[1:]
def engine():
    return {"log": {"loglevel": "warning"}, "routing": {"domainStrategy": "AsIs", "rules": []},
            "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks",
                          "settings": {"auth": "noauth", "udp": True}}],
            "outbounds": [{"protocol": "vless", "tag": "proxy",
                           "settings": {"vnext": [{"address": "10.231.0.1", "port": 443,
                                                   "users": [{"id": user, "encryption": "none"}]}]},
                           "streamSettings": {"network": "tcp", "security": "none"}},
                          {"protocol": "freedom", "tag": "direct"}]}
def server(flag, name, host):
    return {"endpoint": host + ":51820", "flag": flag, "name": name, "awg": True,
            "ipv4": "10.231.100.2/32",
            "client_config": "[Interface]\nPrivateKey = %s\nAddress = 10.231.100.2/32\n\n"
                             "[Peer]\nPublicKey = %s\nAllowedIPs = 0.0.0.0/0\n"
                             "Endpoint = 10.231.0.1:51820\nPersistentKeepalive = 25\n" % (wgKey, wgPub),
            "ipc_commands": "replace_peers=true\n", "vless": engine()}
fixture = {"registration_hash_key": "VelmoraDemoKey", "pin_delay_ms": 10000,
           "customer": {"id": 1, "first_name": "Demo"},
           "servers": {"servers": [server("🇳🇱", "Amsterdam", "nl.demo.test"),
                                   server("🇩🇪", "Frankfurt", "de.demo.test")], "subscription_id": 1},
           "collections": [{"name": "Demo sites", "domains": ["site.demo.test"]}],
           "ipv4_ru": {}, "ipv6_ru": {},
           "update": {"version": 0, "url": "https://backend.demo.test/download"}}
json.dump(fixture, open(d + "/fixture.json", "w"), ensure_ascii=False, indent=1)
deploy = {"ServicePort": 31415, "ServiceTokenFolder": d + "/svc",
          "BackendHosts": ["10.231.0.4"], "BackendDiscoveryDomain": "discovery.demo.test",
          "MeshBackendHost": "backend.mesh.demo.test", "MeshDnsServers": ["[%s]:53" % meshAddr],
          "BackendProxyHosts": {}, "AddressEchoHost": "echo.demo.test",
          "PublicResolvers": ["10.231.0.1:53"], "DotEndpoints": [],
          "EngineDohServer": "https://10.231.53.53/dns-query",
          "MeshPeerHosts": ["mesh.demo.test"],
          "ExtraRootCAFile": d + "/ca/ca.pem", "RegistrationHashKey": "VelmoraDemoKey",
          "SignInBotUrl": "https://backend.demo.test/bot",
          "DomainCollectionHelpUrl": "https://backend.demo.test/help",
          "EnginePath": "v2ray", "MeshNodePath": "yggdrasil", "MeshSocketDir": d + "/mesh",
          "WireGuardPath": "wireguard-go", "WireGuardSocketDir": d + "/uapi",
          "ServiceLauncher": d + "/bin/launch-service"}
json.dump(deploy, open(d + "/deploy.json", "w"), indent=1)
EOF
spawn backend.log "$build/tools/backend/velmora-backend" --listen 10.231.0.4:443 --name backend.demo.test \
  --listen "[$meshAddr]:443" --name backend.mesh.demo.test \
  --fixture "$dir/fixture.json" --ca-dir "$dir/ca" --log "$dir/log/backend-requests.log"
backendReady() { [ "$(grep -c https "$dir/log/backend.log")" = 2 ]; }
waitFor "the backend" backendReady
waitFor "the resolver" C bash -c 'exec 3<>/dev/tcp/10.231.0.1/53'
waitFor "the VLESS server" C bash -c 'exec 3<>/dev/tcp/10.231.0.1/443'
waitFor "the mesh peer" C bash -c 'exec 3<>/dev/tcp/10.231.0.1/8443'

# The client starts the service through this launcher (the program and its
# arguments follow), in its own namespace, without an elevation prompt.
# It notes the service's pid, start time and namespace for "down".
cat > "$dir/bin/launch-service" <<EOF
#!/bin/sh
echo "\$\$ \$(sed 's/.*) //' /proc/\$\$/stat | cut -d' ' -f20) \$(readlink /proc/\$\$/ns/net)" > "$dir/service.pid"
exec "\$@" >> "$dir/log/service.log" 2>&1
EOF
chmod +x "$dir/bin/launch-service"
note pidfile service.pid

cat > "$dir/env" <<EOF
VELMORA_DEMO_DIR=$dir
VELMORA_DEMO_WORLD_NS=$world
VELMORA_DEMO_CLIENT_NS=$client
VELMORA_DEMO_WORLD_LINK=vw$tag
VELMORA_DEMO_MESH_ADDR=$meshAddr
VELMORA_DEPLOY=$dir/deploy.json
XDG_CONFIG_HOME=$dir/cfg
XDG_RUNTIME_DIR=$dir/run
HOME=$dir/home
TMPDIR=$dir/tmp
EOF
echo "demo world up: client namespace $client, world namespace $world, folder $dir"
