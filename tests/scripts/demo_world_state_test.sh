#!/usr/bin/env bash
# "demo-world.sh down" and "state" (root) against folders and state files
# another user planted: a link in place of the folder, a folder someone else
# owns or may write, and, in a folder root's alone, state lines naming a path
# outside the demo as a namespace and pids not (or no longer) the demo's.
# Each must leave the planted target and the test's own process untouched.
#
#   demo_world_state_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: $0 SOURCE_DIR}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the demo's scripts run as root"
  exit 77
fi
ulimit -f 10240
world=$src/scripts/demo-world.sh
other=65534 # nobody: the user who plants

tmp=$(mktemp -d /tmp/velmora-demo-state.XXXXXX)
chmod 755 "$tmp"
sleeper=
cleanup() {
  if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Field N of a process's stat counted from its state letter (1; the start
# time is 20), past the name, which may hold spaces.
procField() { sed -n 's/.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"; }
alive() {
  local s
  s=$(procField "$1" 1)
  [ -n "$s" ] && [ "$s" != Z ]
}

# "down" removes /etc/netns/NAME; the standard folder of `ip netns` is made
# when missing, so that a name climbing out of it would reach the target
# (it is left in place: a demo running beside the test may use it).
mkdir -p /etc/netns

# A process of the test's own, with its start time and namespace, read from
# /proc as any user can.
newSleeper() {
  sleep 600 &
  sleeper=$!
  start=$(procField "$sleeper" 20)
  net=$(readlink "/proc/$sleeper/ns/net")
}
# A folder some program trusts, with a file in it.
newTarget() {
  target=$tmp/target-$1
  mkdir -p "$target"
  echo keep >"$target/keep"
}
# What a planter writes: the process by its bare pid and as recorded, and the
# target as a namespace's name.
plantedState() {
  printf 'pid %s\npid %s %s %s\nnetns ../..%s\n' "$sleeper" "$sleeper" "$start" "$net" "$target"
}
listing() {
  (cd "$1" && find . -printf '%p %u %m\n' -exec sh -c 'if [ -f "$1" ]; then cat "$1"; fi' _ {} \; | sort)
}
endSleeper() {
  kill "$sleeper" 2>/dev/null || true
  wait "$sleeper" 2>/dev/null || true
  sleeper=
}

# "down" must refuse the folder DEMO and change nothing in it or beside it,
# in the target, or the process.
refusedCase() {
  local name=$1 demo=$2 out rc=0 before
  before=$(listing "$(dirname "$demo")")
  out=$(bash "$world" down "$demo" 2>&1) || rc=$?
  [ "$rc" != 0 ] || fail "$name: down accepted the folder ($out)"
  grep -q refusing <<<"$out" || fail "$name: down did not say it refused ($out)"
  alive "$sleeper" || fail "$name: the test's own process was ended"
  [ -f "$target/keep" ] || fail "$name: the target $target was removed"
  [ "$(listing "$(dirname "$demo")")" = "$before" ] || fail "$name: the planted folder was changed"
  endSleeper
}

# A link, owned by the user, in a folder everyone may write (as /tmp): it
# leads to a folder of root's, whose state names the test's process.
newSleeper
newTarget link
mkdir -m 1777 "$tmp/pub"
plantedState >"$target/state"
ln -s "$target" "$tmp/pub/demo"
chown -h "$other" "$tmp/pub/demo"
refusedCase "a link in place of the folder" "$tmp/pub/demo"
[ -f "$target/state" ] || fail "a link in place of the folder: its target's state was removed"

# Folders root may not trust: the mode and owner of the folder (and of its
# state file), and the owner of the folder it is in.
while read -r name mode owner parentOwner; do
  newSleeper
  newTarget "$name"
  mkdir -p "$tmp/$name/demo"
  plantedState >"$tmp/$name/demo/state"
  chown "$parentOwner" "$tmp/$name"
  chown "$owner" "$tmp/$name/demo" "$tmp/$name/demo/state"
  chmod "$mode" "$tmp/$name/demo"
  refusedCase "$name" "$tmp/$name/demo"
done <<CASES
owned-by-another-user 755 $other 0
world-writable 777 0 0
world-writable-sticky 1777 0 0
group-writable 775 0 0
in-a-folder-of-another-user 755 0 $other
CASES

# "state" takes the namespace's name from DIR/env (it used to source it).
mkdir -p "$tmp/env/demo"
printf 'VELMORA_DEMO_CLIENT_NS=velmora-c1\ntouch %s/sourced\n' "$tmp" >"$tmp/env/demo/env"
chown -R "$other" "$tmp/env/demo"
rc=0
out=$(bash "$world" state "$tmp/env/demo" 2>&1) || rc=$?
[ "$rc" != 0 ] || fail "state accepted a folder of another user's ($out)"
[ ! -e "$tmp/sourced" ] || fail "state ran what another user's env file said"

# A folder of root's alone whose state lines name what is not the demo's: a
# namespace name climbing out of /etc/netns, and the process by its bare pid,
# with another start time, in another namespace, and through a pid file
# outside the folder. "down" ignores them and leaves everything be.
newSleeper
newTarget lines
mkdir -p "$tmp/lines/demo"
echo "$sleeper" >"$tmp/lines/pidfile"
{
  echo "netns ../..$target"
  echo "netns velmora-c1/../../..$target"
  echo "pid $sleeper"
  echo "pid $sleeper $((start + 1)) $net"
  echo "pid $sleeper $start net:[1]"
  echo "pidfile $tmp/lines/pidfile"
} >"$tmp/lines/demo/state"
rc=0
out=$(bash "$world" down "$tmp/lines/demo" 2>&1) || rc=$?
[ "$rc" = 0 ] || fail "state lines: down failed on a folder of root's ($out)"
alive "$sleeper" || fail "state lines: a pid not matching the recorded process was ended"
[ -f "$target/keep" ] || fail "state lines: a namespace's name removed $target"
[ ! -e "$tmp/lines/demo/state" ] || fail "state lines: the state file stayed"

# The same process as recorded (start time and namespace) is the demo's: ended.
mkdir -p "$tmp/recorded/demo"
echo "pid $sleeper $start $net" >"$tmp/recorded/demo/state"
out=$(bash "$world" down "$tmp/recorded/demo" 2>&1) || fail "recorded: down failed ($out)"
wait "$sleeper" 2>/dev/null || true
if alive "$sleeper"; then fail "recorded: the process as recorded was not ended"; fi
sleeper=

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "every planted folder refused, every foreign state line ignored"
