#!/usr/bin/env bash
# velmora-dev pac: the generator's exact text, escaping, and usage errors.
set -euo pipefail
dev="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo '{"AddressEchoHost": "127.0.0.1"}' >"$work/deploy.json"
export VELMORA_DEPLOY="$work/deploy.json"

"$dev" pac --port 1080 a.example '*.b.example' >"$work/out"
printf '%s' 'function FindProxyForURL(url, host) {
        var socksProxy = "SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080";
        var domains = ["a.example", "*.b.example"];
        for (var i = 0; i < domains.length; i++) {
            if (shExpMatch(host, domains[i])) {
                return socksProxy;
            }
        }
        return "DIRECT";
    }' >"$work/want"
cmp "$work/out" "$work/want" || { diff "$work/want" "$work/out"; exit 1; }

"$dev" pac --port 2080 | grep -qF 'var domains = [""];' || { echo "empty list"; exit 1; }
"$dev" pac --port 2080 'x"];alert(1);//' | grep -qF 'var domains = ["x\"];alert(1);//"];' ||
  { echo "domain not escaped"; exit 1; }
for bad in "" "--port" "--port 0" "--port 65536" "--port x1"; do
  # shellcheck disable=SC2086
  if "$dev" pac $bad >/dev/null 2>&1; then echo "accepted: pac $bad"; exit 1; fi
done
echo ok
