#!/usr/bin/env bash
# velmora-dev: the help lists the commands; a failure prints its error text
# alone on standard error and exits 1; deployment settings come from
# VELMORA_DEPLOY like the product's.
set -u
dev="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failed=1; fi; }

"$dev" --help >"$tmp/out" 2>"$tmp/err"; rc=$?
check "help exits 0" '[ $rc -eq 0 ]'
check "help lists quote" 'grep -q "^  quote TEXT" "$tmp/out"'
check "help lists deploy-config" 'grep -q "^  deploy-config" "$tmp/out"'

"$dev" no-such-command >"$tmp/out" 2>"$tmp/err"; rc=$?
check "unknown command exits 1" '[ $rc -eq 1 ]'
check "unknown command prints nothing on stdout" '[ ! -s "$tmp/out" ]'
check "unknown command names itself" 'grep -q "unknown command \"no-such-command\"" "$tmp/err"'

"$dev" quote 'a"b' >"$tmp/out" 2>"$tmp/err"; rc=$?
check "quote exits 0" '[ $rc -eq 0 ]'
check "quote prints %q then %#q" '[ "$(cat "$tmp/out")" = "$(printf "\"a\\\\\"b\"\n\`a\"b\`")" ]'

"$dev" quote >"$tmp/out" 2>"$tmp/err"; rc=$?
check "usage error exits 1" '[ $rc -eq 1 ]'
check "usage error is the only stderr line" '[ "$(cat "$tmp/err")" = "usage: velmora-dev quote TEXT" ]'

echo '{"AddressEchoHost": "127.0.0.9"}' >"$tmp/deploy.json"
VELMORA_DEPLOY="$tmp/deploy.json" "$dev" deploy-config >"$tmp/out" 2>"$tmp/err"; rc=$?
check "deploy-config exits 0" '[ $rc -eq 0 ]'
check "override applied" 'grep -q "\"AddressEchoHost\": \"127.0.0.9\"" "$tmp/out"'
check "secrets masked" '! grep -q "Rt7wPzLq2XnBv4Kd" "$tmp/out"'

echo '{"AddressEchoHost": 9}' >"$tmp/bad.json"
VELMORA_DEPLOY="$tmp/bad.json" "$dev" deploy-config >"$tmp/out" 2>"$tmp/err"; rc=$?
check "bad override exits 1" '[ $rc -eq 1 ]'
check "bad override names the key" 'grep -q "\"AddressEchoHost\": want a string" "$tmp/err"'

exit $failed
