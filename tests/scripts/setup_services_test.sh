#!/usr/bin/env bash
# scripts/setup.sh stops and disables the units of the daemons the product
# starts itself only when this run installed their package, never ones the
# machine already ran. The machine's package manager and service manager are
# stand-ins on PATH that record what they were asked; the test runs in a mount
# namespace of its own whose /usr/sbin (where setup.sh puts its policy-rc.d)
# is an empty folder of the test's. Root only.
#
#   setup_services_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: $0 SOURCE_DIR}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (a mount namespace)"
  exit 77
fi
if [ -z "${VELMORA_SETUP_TEST_NS:-}" ]; then
  exec env VELMORA_SETUP_TEST_NS=1 unshare --mount --propagation private -- bash "$0" "$@"
fi
ulimit -f 10240
tmp=$(mktemp -d /tmp/velmora-setup-test.XXXXXX)
trap 'umount /usr/sbin 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir "$tmp/sbin" "$tmp/bin"
mount --bind "$tmp/sbin" /usr/sbin

# The stand-ins. $tmp/installed and $tmp/active list packages and units, one
# a line; $tmp/starts the units a package install starts; $tmp/calls what
# apt-get and systemctl were asked.
cat >"$tmp/bin/dpkg-query" <<EOF
#!/bin/sh
pkg=\$(eval echo "\\\${\$#}")
grep -qx "\$pkg" "$tmp/installed" && echo "install ok installed"
EOF
cat >"$tmp/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$tmp/calls"
[ "\$1" = install ] || exit 0
for a in "\$@"; do
  case \$a in
    -* | install) ;;
    *) echo "\$a" >>"$tmp/installed"
       if grep -qx "\$a" "$tmp/starts"; then echo "\$a" >>"$tmp/active"; fi ;;
  esac
done
EOF
cat >"$tmp/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$tmp/calls"
if [ "\$1" = is-active ]; then grep -qx "\$3" "$tmp/active"; fi
EOF
chmod 755 "$tmp/bin"/*

# Every package setup.sh asks for, as the machine has them.
all=$(cat "$src"/scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
failures=0
# Case: packages missing before the run, units running before it, units a
# package install starts; then the systemctl calls expected, in order.
while IFS='|' read -r name missing active starts expected; do
  grep -vxF -f <(tr ' ' '\n' <<<"$missing" | sed '/^$/d') <<<"$all" >"$tmp/installed" || true
  tr ' ' '\n' <<<"$active" | sed '/^$/d' >"$tmp/active"
  tr ' ' '\n' <<<"$starts" | sed '/^$/d' >"$tmp/starts"
  : >"$tmp/calls"
  rc=0
  out=$(PATH=$tmp/bin:$PATH bash "$src/scripts/setup.sh" 2>&1) || rc=$?
  got=$(sed -n 's/^systemctl //p' "$tmp/calls" | grep -v '^is-active' | paste -sd';' || true)
  if [ "$rc" != 0 ]; then
    echo "FAIL: $name: setup.sh failed: $out" >&2
    failures=$((failures + 1))
  elif [ "$got" != "$expected" ]; then
    echo "FAIL: $name: systemctl was asked '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
  [ ! -e /usr/sbin/policy-rc.d ] || {
    echo "FAIL: $name: policy-rc.d left behind" >&2
    failures=$((failures + 1))
  }
done <<'CASES'
the machine's mesh node runs; the engine installed now|v2ray|yggdrasil||disable v2ray
both daemons the machine's; another package installed now|curl|yggdrasil v2ray||
both installed now, one started anyway|yggdrasil v2ray||v2ray|disable yggdrasil;stop v2ray;disable v2ray
nothing missing||yggdrasil v2ray||
CASES

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "setup.sh touched only the units of packages it installed"
