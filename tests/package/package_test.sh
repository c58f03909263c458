#!/usr/bin/env bash
# The Debian package on this machine: built from the build tree, installed
# with apt-get, run from /usr/bin and purged again. Root only. Everything
# after the build runs in a network namespace of its own with nothing but
# loopback, so neither apt nor the program can reach beyond this machine.
#
#   package_test.sh build          BUILD_DIR VERSION
#   package_test.sh install-purge  BUILD_DIR VERSION DEV_TOOL SOURCE_DIR
#   package_test.sh client         BUILD_DIR VERSION DEV_TOOL SOURCE_DIR
set -euo pipefail

mode=$1 build=$2 version=$3 devtool=${4:-} src=${5:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
deb="$build/package/velmora_${version}_$(dpkg --print-architecture).deb"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$mode" = build ]; then
  rm -f "$deb"
  cmake --build "$build" --target package
  [ -f "$deb" ] || fail "the package target made no $deb"
  exit 0
fi

if [ -z "${VELMORA_PACKAGE_NETNS:-}" ]; then
  exec env VELMORA_PACKAGE_NETNS=$$ unshare --net -- bash "$0" "$@"
fi
ip link set lo up

[ -f "$deb" ] || fail "no package at $deb (the package_build test makes it)"
# One installation at a time on this machine, whichever tree it comes from.
exec 9>/run/lock/velmora-package-test.lock
flock -w 900 9 || fail "another package test holds the machine's lock"
# Set while the test's installation exists: a run killed past its trap
# (a timeout's SIGKILL) leaves it, and the next run purges what it left.
marker=/run/lock/velmora-package-test.installed
if dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed'; then
  [ -e "$marker" ] ||
    fail "velmora is already installed on this machine; the test leaves an installation it did not make alone"
  echo "purging the installation a killed run left"
  dpkg --purge velmora >/dev/null
fi
rm -f "$marker"

tmp=$(mktemp -d /tmp/velmora-package.XXXXXX)
chmod 755 "$tmp"
pids=()
installed=0
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  if [ "$installed" = 1 ]; then
    if dpkg --purge velmora >/dev/null 2>&1; then rm -f "$marker"; else echo "could not purge velmora" >&2; fi
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Every path the package owns, and our folders; what exists now must be all
# that exists after the purge.
listing() {
  {
    dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$'
    printf '%s\n' /etc/velmora /usr/share/velmora /usr/share/doc/velmora
  } | sort -u | while read -r p; do
    if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi
  done
}
listing >"$tmp/before"

# apt has no network here (and apt-get's --no-download mistakes a local
# package's path); a missing dependency is named, never fetched.
missing=()
IFS=',' read -ra items <<<"$(dpkg-deb -f "$deb" Depends)"
for item in "${items[@]}"; do
  have=0
  IFS='|' read -ra alts <<<"$item"
  for alt in "${alts[@]}"; do
    name=$(awk '{print $1}' <<<"$alt")
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then have=1; fi
  done
  [ "$have" = 1 ] || missing+=("$(echo "$item" | xargs)")
done
[ ${#missing[@]} -eq 0 ] || fail "not installed on this machine (scripts/setup.sh installs them): ${missing[*]}"

installed=1
touch "$marker"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >"$tmp/apt.log" 2>&1 || {
  cat "$tmp/apt.log" >&2
  fail "apt-get install $deb"
}
[ "$(dpkg-query -W -f='${Status} ${Version}' velmora)" = "install ok installed $version" ] ||
  fail "velmora $version is not installed"
[ "$(/usr/bin/velmora --version)" = "Velmora version: $version" ] || fail "/usr/bin/velmora --version"

# The program's settings for this run: loopback only, a port of the test's
# own, the service's token in the test's folder, a client that starts no
# service. Written where an installed copy reads them, the conffile itself.
conf=/etc/velmora/velmora.deploy.json
port=41415
mkdir -m 700 "$tmp/token" "$tmp/run"
mkdir -p "$tmp/home"
sed -e "0,/{/s||{\n  \"ServicePort\": $port,\n  \"ServiceLauncher\": \"/bin/true\",\n  \"ServiceTokenFolder\": \"$tmp/token\",|" \
  "$src/scripts/loopback.deploy.json" >"$conf"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_RUNTIME_DIR="$tmp/run"

# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

case $mode in
install-purge)
  dpkg-query -W -f='${Conffiles}\n' velmora | grep -q "^ $conf " || fail "$conf is not a conffile"
  dpkg-deb -c "$deb" | grep -E 'velmora-(dev|screenshot|backend|scripted-service)|test_' &&
    fail "the package holds developer tools or tests"
  dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "no dependency on Qt"
  dpkg-deb -f "$deb" Depends | grep -q 'libgrpc++' || fail "no dependency on gRPC"
  recommends=$(dpkg-deb -f "$deb" Recommends)
  for r in v2ray yggdrasil wireguard-go; do
    grep -qw "$r" <<<"$recommends" || fail "$r is not recommended"
  done
  policy=/usr/share/polkit-1/actions/com.velmora.velmoradesktop.policy
  grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/velmora</annotate>' "$policy" &&
    grep -q '<annotate key="org.freedesktop.policykit.exec.argv1">--server</annotate>' "$policy" ||
    fail "the polkit action does not name /usr/bin/velmora --server"
  xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "$policy is not valid"
  # The proxy engine's account: a system one, without a login or a home.
  IFS=: read -r _ _ engineUid _ _ engineHome engineShell < <(getent passwd velmora-engine) ||
    fail "the package made no account velmora-engine"
  [ "$engineUid" -gt 0 ] && [ "$engineUid" -lt 1000 ] && [ "$engineHome" = /nonexistent ] &&
    [ "$engineShell" = /usr/sbin/nologin ] || fail "velmora-engine is not a system account without login"
  desktop-file-validate /usr/share/applications/com.velmora.velmoradesktop.desktop ||
    fail "desktop-file-validate"
  # Warnings are shown; an error fails.
  lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb" ||
    fail "lintian found errors"

  # The installed service on the test's port, found by its settings in /etc.
  /usr/bin/velmora --server </dev/null >"$tmp/service.log" 2>&1 &
  service=$!
  pids+=("$service")
  healthy() { VELMORA_DEPLOY=$conf "$devtool" service-health "$port" 2>&1 | grep -q ' ok$'; }
  eventually 30 healthy || {
    cat "$tmp/service.log" >&2
    fail "the installed service does not answer on 127.0.0.1:$port"
  }
  kill -TERM "$service"
  status=0
  wait "$service" || status=$?
  pids=()
  [ "$status" = 0 ] || fail "the service ended with status $status"
  ;;
client)
  # A real X server with a tray host, so the tray loads its icons.
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
  pids+=($!)
  eventually 20 test -s "$tmp/display" || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$tmp/display")"
  trayer --edge top --align right --widthtype pixel --width 64 --height 32 --SetDockType false \
    >/dev/null 2>&1 &
  pids+=($!)
  # Russian, so a translated text cannot be the message id's English default.
  env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=ru_RU.UTF-8 QT_QPA_PLATFORM=xcb VELMORA_LOG_LEVEL=debug \
    /usr/bin/velmora >"$tmp/client.log" 2>&1 &
  client=$!
  pids+=("$client")
  seen() { grep -q "$1" "$tmp/client.log"; }
  if ! eventually 30 seen 'tray: icon set' || ! eventually 5 seen 'tray: menu entry .*Открыть Velmora'; then
    cat "$tmp/client.log" >&2
    fail "the installed client did not show its translated tray menu with its icon"
  fi
  if seen 'could not load icon\|did not decode\|No catalogue'; then
    cat "$tmp/client.log" >&2
    fail "the installed client misses some of its resources"
  fi
  kill -TERM "$client"
  status=0
  wait "$client" || status=$?
  [ "$status" = 0 ] || fail "the client ended with status $status"
  ;;
*) fail "unknown mode $mode" ;;
esac

installed=0
dpkg --purge velmora >"$tmp/purge.log" 2>&1 || {
  cat "$tmp/purge.log" >&2
  fail "dpkg --purge velmora"
}
rm -f "$marker"
dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed' && fail "velmora is still installed"
getent passwd velmora-engine >/dev/null && fail "the purge left the account velmora-engine"
listing >"$tmp/after"
diff -u "$tmp/before" "$tmp/after" || fail "the purge left files behind"
echo "ok: $mode"
