#!/usr/bin/env bash
# velmora-dev settings-encrypt / settings-decrypt: a document sealed by one is
# read back by the other; a damaged file is refused.
set -euo pipefail
dev="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/deploy.json" <<'JSON'
{"SettingsPassphrase": "velmora-test-passphrase-0123456789abcdefgh", "BackendHosts": ["127.0.0.1"]}
JSON
export VELMORA_DEPLOY="$work/deploy.json"
doc='{"token":"t","port":1080,"domain_collections":[]}'
printf '%s' "$doc" | "$dev" settings-encrypt "$work/settings.dat"
[ "$(stat -c %a "$work/settings.dat")" = 600 ] || { echo "file mode is not 600"; exit 1; }
out=$("$dev" settings-decrypt "$work/settings.dat")
[ "$out" = "$doc" ] || { echo "decrypted: $out"; exit 1; }
if grep -q '"token"' "$work/settings.dat"; then echo "plaintext in the file"; exit 1; fi
head -c 11 "$work/settings.dat" >"$work/short.dat"
if err=$("$dev" settings-decrypt "$work/short.dat" 2>&1); then echo "short file accepted"; exit 1; fi
case "$err" in *"storage file is too short"*) ;; *) echo "unexpected error: $err"; exit 1 ;; esac
if printf '[1]' | "$dev" settings-encrypt "$work/bad.dat" 2>/dev/null; then echo "wrong shape sealed"; exit 1; fi
echo ok
