#!/usr/bin/env bash
# velmora-dev adapt-config / free-proxy-config on loopback-only deployment settings.
set -euo pipefail
dev="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/deploy.json" <<'JSON'
{"AddressEchoHost": "echo.test", "BackendHostPattern": "%s.mirror.test", "EngineDohServer": "https://127.0.0.1/dns-query"}
JSON
export VELMORA_DEPLOY="$work/deploy.json"
src='{"inbounds":[{"port":"1","protocol":"socks","sniffing":{}}],
      "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"x","port":443}]}},{"protocol":"freedom","tag":"direct"}]}'
out=$(printf '%s' "$src" | "$dev" adapt-config --port 2080 --server 127.0.0.2 --domain a.test --ex4 10.0.0.0/8)
for want in '"port": "2080"' '"address": "127.0.0.2"' '"echo.test"' '"tag": "vless-out"' '"loglevel": "none"' \
            '"queryStrategy": "UseIP"'; do
  grep -qF "$want" <<<"$out" || { echo "missing $want"; echo "$out"; exit 1; }
done
if grep -q sniffing <<<"$out"; then echo "unknown key kept"; exit 1; fi
if printf '{"inbounds":[]}' | "$dev" adapt-config --port 2080 --server 127.0.0.2 2>"$work/err"; then
  echo "config without inbounds adapted"; exit 1
fi
grep -q "config has no inbounds" "$work/err"
out=$("$dev" free-proxy-config --port 2081 de=127.0.0.3)
for want in '"de.mirror.test"' '"vless-out-de"' '"address": "127.0.0.3"' '"port": "2081"'; do
  grep -qF "$want" <<<"$out" || { echo "missing $want"; exit 1; }
done
echo ok
